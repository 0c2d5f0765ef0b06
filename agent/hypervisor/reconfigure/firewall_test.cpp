/*
 * Runs GetFirewall and ApplyFirewall against a fake libvirt host that keeps domains and filters as
 * XML. The fixture seeds one running managed domain and its platform filter; the tests apply
 * policies and then inspect three things: the returned policy, the stored filter and the stored
 * metadata. They also cover failures on both sides of the first write, where the error's mark and
 * the host's state must agree. ApplyFirewall needs an expected state in its context, which the
 * fixture's Apply supplies.
 */
#include "agent/hypervisor/reconfigure/firewall.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/firewall_policy.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/operation/expected_state.h"
#include "agent/operation/failure.h"
#include "base/crypto/sha256.h"
#include "base/json/binding.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using managed_domain_testing::GoodDomain;
using managed_domain_testing::kUuid;

// Ports default to 0 for protocols without ports, such as icmp; the metadata then has no port
// attributes.
FirewallRule Rule(std::string direction, std::string action, std::string protocol, std::string cidr,
                  uint16_t from = 0, uint16_t to = 0) {
  return FirewallRule{.direction = std::move(direction),
                      .action = std::move(action),
                      .protocol = std::move(protocol),
                      .cidr = std::move(cidr),
                      .port_from = from,
                      .port_to = to};
}

FirewallPolicy Policy(uint64_t revision, std::string default_in, std::string default_out,
                      std::optional<std::vector<FirewallRule>> rules) {
  FirewallPolicy policy;
  // Set on purpose: the apply test checks that the returned policy has lost it.
  policy.operation_id = "op-firewall-0001";
  policy.revision = revision;
  policy.default_in = std::move(default_in);
  policy.default_out = std::move(default_out);
  policy.rules = std::move(rules);
  return policy;
}

// SSH from anywhere, no ICMP to 10.0.0.0/8, drop everything else inbound.
FirewallPolicy SshPolicy(uint64_t revision = 3) {
  return Policy(revision, "drop", "accept",
                std::vector<FirewallRule>{Rule("ingress", "accept", "tcp", "0.0.0.0/0", 22, 22),
                                          Rule("egress", "drop", "icmp", "10.0.0.0/8")});
}

// Builds the expected state that ApplyFirewall compares with. The digest is computed from the
// policy's content, not copied from its policy_digest, which Policy leaves empty.
operation::ExpectedState FirewallDescriptor(const FirewallPolicy& policy, std::string transition_id) {
  operation::ExpectedState state;
  state.kind = "firewall";
  state.transition_id = std::move(transition_id);
  state.firewall_revision = policy.revision;
  state.firewall_digest = FirewallPolicyDigest(policy);
  return state;
}

class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.AddDomain(kUuid, "vm-1", GoodDomain(), VIR_DOMAIN_RUNNING);
    // ApplyFirewall edits an existing filter and refuses with "firewall_filter_missing" when there
    // is none, so one must be present before any test applies a policy.
    host_.filters[NetworkFilterName(kUuid)] =
        BuildPlatformFilterXML(NetworkFilterName(kUuid), testing::SmtpPolicy(/*base_policy_version=*/2)).value();
  }

  // The descriptor is derived from the same policy, so the descriptor check passes. Tests of a
  // mismatch build their own context and call ApplyFirewall directly.
  Result<FirewallPolicy> Apply(const FirewallPolicy& policy, std::string transition_id = "op-firewall-0001") {
    const Context ctx = operation::WithExpectedState(Background(), FirewallDescriptor(policy, transition_id));
    return ApplyFirewall(ctx, host_.Api(), host_.Connection(), kUuid, policy);
  }
  Result<FirewallPolicy> Read() { return GetFirewall(Background(), host_.Api(), host_.Connection(), kUuid); }
  ManagedMetadata Metadata() { return ParseManagedDomain(host_.domains.at(kUuid).xml).value().metadata; }
  std::string Filter() { return host_.filters.at(NetworkFilterName(kUuid)); }
  // Lists the comments of the filter's rules in document order, which identifies each rule by its
  // origin: "smtp" for the platform's, "zarn-user:N" and "zarn-default:in" or "zarn-default:out"
  // for the rest. References to other filters are not rules and do not appear.
  std::vector<std::string> FilterComments() {
    std::vector<std::string> comments;
    const xml::Document filter = xml::Document::Parse(Filter()).value();
    for (const xml::Element& entry : filter.Root().Children("rule")) {
      comments.push_back(NWFilterRuleComment(entry));
    }
    return comments;
  }

  testing::FakeHost host_;
};

TEST_F(FirewallTest, AMachineWithoutPolicyReadsTheDefault) {
  Result<FirewallPolicy> policy = Read();
  ASSERT_TRUE(policy) << policy.error().message();
  // No digest and no operation id may appear in the encoded default.
  EXPECT_EQ(json::Encode(*policy).value(), R"({"revision":0,"default_in":"accept","default_out":"accept","rules":[]})");
}

TEST_F(FirewallTest, ApplyRewritesTheFilterRecordsThePolicyAndReadsItBack) {
  // A copy of the filter before the change, compared at the end to show that it was rewritten.
  const std::string platform_rules = Filter();
  Result<FirewallPolicy> applied = Apply(SshPolicy());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(applied->operation_id.empty());
  // The digest, from the JSON of the content written out by hand.
  EXPECT_EQ(applied->policy_digest,
            Sha256Hex(R"({"revision":3,"default_in":"drop","default_out":"accept","rules":[)"
                      R"({"direction":"ingress","action":"accept","protocol":"tcp","cidr":"0.0.0.0/0",)"
                      R"("port_from":22,"port_to":22},)"
                      R"({"direction":"egress","action":"drop","protocol":"icmp","cidr":"10.0.0.0/8"}]})"));

  // The platform's drop rule stays, its catch-all accept goes, the user and
  // default rules follow at their priorities.
  EXPECT_EQ(FilterComments(), (std::vector<std::string>{"smtp", "zarn-user:0", "zarn-user:1", "zarn-default:in",
                                                        "zarn-default:out"}));
  // The reference to libvirt's clean-traffic filter is looked for in the text because
  // FilterComments reads rule elements only.
  EXPECT_NE(Filter().find("filter=\"clean-traffic\""), std::string::npos);
  EXPECT_TRUE(FirewallDocumentMatchesPolicy(Filter(), *applied));
  EXPECT_NE(platform_rules, Filter());

  const ManagedMetadata metadata = Metadata();
  EXPECT_EQ(metadata.firewall_transition_id, "op-firewall-0001");
  const std::string& domain_xml = host_.domains.at(kUuid).xml;
  EXPECT_NE(domain_xml.find(R"(protocol="tcp" cidr="0.0.0.0/0" port-from="22" port-to="22")"), std::string::npos);
  // The element closing straight after the cidr shows that no port attributes are written for
  // icmp.
  EXPECT_NE(domain_xml.find(R"(protocol="icmp" cidr="10.0.0.0/8"/>)"), std::string::npos);

  Result<FirewallPolicy> read = Read();
  ASSERT_TRUE(read);
  // The policy returned by the apply and the one parsed from the metadata must encode alike, so no
  // field is lost on the way through the XML.
  EXPECT_EQ(json::Encode(*read).value(), json::Encode(*applied).value());
  // Every domain and filter handle taken in the three calls has been released.
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(FirewallTest, AnEmptyDropPolicyLeavesOnlyThePlatformAndDefaultRules) {
  Result<FirewallPolicy> applied = Apply(Policy(1, "drop", "drop", std::vector<FirewallRule>{}));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(FilterComments(), (std::vector<std::string>{"smtp", "zarn-default:in", "zarn-default:out"}));
  const std::string& domain_xml = host_.domains.at(kUuid).xml;
  // No rule elements are stored for an empty list. The equal digest below shows that reading this
  // back still gives the same policy content.
  EXPECT_EQ(domain_xml.find("<zarn:rule"), std::string::npos);
  Result<FirewallPolicy> read = Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->policy_digest, applied->policy_digest);
}

TEST_F(FirewallTest, ALowerRevisionReplacesAHigherOne) {
  // Revision 7 is in place first, so the apply of revision 3 below is a real step down. Each apply
  // has its own transition id, which shows that the marker is replaced together with the policy.
  ASSERT_TRUE(Apply(SshPolicy(7), "op-firewall-0007"));
  Result<FirewallPolicy> lower = Apply(Policy(3, "accept", "accept", std::vector<FirewallRule>{}), "op-firewall-0003");
  ASSERT_TRUE(lower) << lower.error().message();
  EXPECT_EQ(Metadata().firewall->revision, 3u);
  EXPECT_EQ(Metadata().firewall_transition_id, "op-firewall-0003");
  EXPECT_EQ(Read()->revision, 3u);
}

TEST_F(FirewallTest, RefusalsBeforeTheFilterWriteAreNotAppliedAndWriteNothing) {
  // A well-formed digest of 64 digits that does not belong to the content. Its descriptor below is
  // correct, so the refusal can come only from validating the policy itself.
  FirewallPolicy wrong_digest = SshPolicy();
  wrong_digest.policy_digest = std::string(64, 'a');
  struct Case {
    std::string name;
    FirewallPolicy policy;
    operation::ExpectedState descriptor;
    bool remove_filter;
    std::string code;
  };
  // With revision 4 in the descriptor both revision and digest differ, as the digest covers the
  // revision. The next case keeps revision 3 and changes the content, so only the digest differs.
  // The filter case must stay last: the loop erases the filter and does not put it back.
  const std::vector<Case> cases = {
      {"wrong digest", wrong_digest, FirewallDescriptor(SshPolicy(), "op-firewall-0001"), false,
       "invalid_firewall_digest"},
      {"other revision in the descriptor", SshPolicy(3), FirewallDescriptor(SshPolicy(4), "op-firewall-0001"), false,
       "reconciliation_descriptor_mismatch"},
      {"other digest in the descriptor", SshPolicy(),
       FirewallDescriptor(Policy(3, "drop", "drop", std::vector<FirewallRule>{}), "op-firewall-0001"), false,
       "reconciliation_descriptor_mismatch"},
      {"filter removed", SshPolicy(), FirewallDescriptor(SshPolicy(), "op-firewall-0001"), true,
       "firewall_filter_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remove_filter) host_.filters.erase(NetworkFilterName(kUuid));
    const Context ctx = operation::WithExpectedState(Background(), c.descriptor);
    Result<FirewallPolicy> applied = ApplyFirewall(ctx, host_.Api(), host_.Connection(), kUuid, c.policy);
    ASSERT_FALSE(applied);
    EXPECT_EQ(testing::CodeOf(applied.error()), c.code);
    EXPECT_TRUE(testing::NotApplied(applied.error()));
    // Neither define call may have run, which is what the not applied mark promises.
    EXPECT_EQ(host_.CallCount("virNWFilterDefineXML"), 0);
    EXPECT_EQ(host_.CallCount("virDomainDefineXML"), 0);
  }
  EXPECT_EQ(host_.LiveHandles(), 0);
}

// Stops the second apply between its two writes: the filter is defined, the metadata is not.
TEST_F(FirewallTest, AFailedMetadataDefinitionIsUncertainWithTheNewFilterInForce) {
  ASSERT_TRUE(Apply(SshPolicy(2), "op-firewall-0002"));
  // Set after the first apply, which needs this same call to record revision 2.
  host_.FailCall("virDomainDefineXML", testing::FakeError(VIR_ERR_INTERNAL_ERROR));
  const FirewallPolicy next = Policy(5, "accept", "drop", std::vector<FirewallRule>{});
  Result<FirewallPolicy> applied = Apply(next, "op-firewall-0005");
  ASSERT_FALSE(applied);
  EXPECT_TRUE(operation::IsUncertain(applied.error()));
  EXPECT_NE(applied.error().message().find("persist domain firewall metadata"), std::string::npos);
  EXPECT_TRUE(FirewallDocumentMatchesPolicy(Filter(), next));
  // Reading goes by the metadata, so it still gives revision 2 while the filter already enforces
  // revision 5.
  EXPECT_EQ(Read()->revision, 2u);
}

}  // namespace
}  // namespace zarn::hypervisor
