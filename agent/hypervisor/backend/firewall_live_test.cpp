// The firewall of a managed machine against the libvirt daemon, on a blank
// guest beside a filter defined the way the creation defines it: the filter
// after an application as `virsh nwfilter-dumpxml` shows it (user rules at
// their priorities, the two defaults, the platform's rules kept), the policy
// read back, its digest recomputed by Python's json and hashlib, a lower
// revision replacing a higher one, a missing filter refused with nothing
// written, and the reconciliation's verdicts on filters changed with virsh.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/blank_guest_live_fixture.h"
#include "agent/hypervisor/domain/firewall_policy.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/inspection/reconcile_test_support.h"
#include "agent/hypervisor/reconfigure/firewall.h"
#include "agent/operation/expected_state.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

using testing::RunShell;
using testing::ShellQuote;
using testing::Virsh;

FirewallPolicy Policy(uint64_t revision, std::string default_in, std::vector<FirewallRule> rules) {
  FirewallPolicy policy;
  policy.revision = revision;
  policy.default_in = std::move(default_in);
  policy.default_out = "accept";
  policy.rules = std::move(rules);
  return policy;
}

// SSH and HTTPS from anywhere, DNS to one resolver, no ICMP to 10/8.
FirewallPolicy WebPolicy(uint64_t revision) {
  return Policy(revision, "drop",
                {FirewallRule{.direction = "ingress", .action = "accept", .protocol = "tcp", .cidr = "0.0.0.0/0",
                              .port_from = 22, .port_to = 22},
                 FirewallRule{.direction = "ingress", .action = "accept", .protocol = "tcp", .cidr = "0.0.0.0/0",
                              .port_from = 443, .port_to = 443},
                 FirewallRule{.direction = "egress", .action = "accept", .protocol = "udp", .cidr = "192.0.2.53/32",
                              .port_from = 53, .port_to = 53},
                 FirewallRule{.direction = "egress", .action = "drop", .protocol = "icmp", .cidr = "10.0.0.0/8",
                              .port_from = 0, .port_to = 0}});
}

operation::ExpectedState FirewallState(const FirewallPolicy& policy, std::string operation_id) {
  operation::ExpectedState state;
  state.kind = "firewall";
  state.transition_id = std::move(operation_id);
  state.firewall_revision = policy.revision;
  state.firewall_digest = FirewallPolicyDigest(policy);
  return state;
}

// One rule of the filter as libvirt echoes it.
struct EchoedRule {
  std::string action;
  std::string direction;
  std::string priority;
  std::string comment;
};

class FirewallLiveTest : public testing::BlankGuestLiveTest {
 protected:
  FirewallLiveTest()
      : BlankGuestLiveTest({.name = "firewall-live", .owner_id = 78, .unmanaged_metadata = "",
                            .start_event_loop = false}) {}

  void SetUp() override {
    BlankGuestLiveTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    filter_ = NetworkFilterName(managed_uuid_);
    ASSERT_NO_FATAL_FAILURE(DefineFilter(
        BuildPlatformFilterXML(filter_, testing::SmtpPolicy()).value()));
  }
  void TearDown() override {
    if (!filter_.empty()) (void)Virsh("nwfilter-undefine " + filter_);
    BlankGuestLiveTest::TearDown();
  }

  void DefineFilter(const std::string& xml) {
    const std::string file = (directory_ / "filter.xml").string();
    std::ofstream(file) << xml;
    Result<std::string> defined = Virsh("nwfilter-define " + ShellQuote(file));
    ASSERT_TRUE(defined) << defined.error().message();
  }
  Result<FirewallPolicy> Apply(const FirewallPolicy& policy, const std::string& operation_id) {
    const Context ctx = operation::WithExpectedState(Background(), FirewallState(policy, operation_id));
    return ApplyFirewall(ctx, *api_, conn_.get(), managed_uuid_, policy);
  }
  Result<FirewallPolicy> Read() { return GetFirewall(Background(), *api_, conn_.get(), managed_uuid_); }
  std::string FilterXml() { return Virsh("nwfilter-dumpxml " + filter_).value_or(""); }
  std::vector<EchoedRule> Rules() {
    std::vector<EchoedRule> rules;
    Result<xml::Document> document = xml::Document::Parse(FilterXml());
    if (!document) return rules;
    for (const xml::Element& rule : document->Root().Children("rule")) {
      rules.push_back({rule.AttributeOr("action"), rule.AttributeOr("direction"), rule.AttributeOr("priority"),
                       NWFilterRuleComment(rule)});
    }
    return rules;
  }
  std::string Verdict(const FirewallPolicy& policy, const std::string& operation_id) {
    operation::Record record;
    record.operation_id = operation_id;
    record.resource_id = managed_uuid_;
    record.action = "apply-firewall";
    record.state = std::string(operation::kStateDispatching);
    record.expected_state = FirewallState(policy, operation_id);
    return testing::ExpectedStateVerdict(*api_, conn_.get(), managed_uuid_, record);
  }

  std::string filter_;
};

// The digest the panel computes, by Python's own JSON writer and hashlib.
std::string PythonDigest(const FirewallPolicy& policy) {
  std::string rules;
  for (const FirewallRule& rule : *policy.rules) {
    rules += fmt::format("{{'direction':'{}','action':'{}','protocol':'{}','cidr':'{}'{}}},", rule.direction,
                         rule.action, rule.protocol, rule.cidr,
                         rule.port_from == 0 ? "" : fmt::format(",'port_from':{},'port_to':{}", rule.port_from,
                                                                  rule.port_to));
  }
  const std::string script = fmt::format(
      "import hashlib,json;"
      "p={{'revision':{},'default_in':'{}','default_out':'{}','rules':[{}]}};"
      "print(hashlib.sha256(json.dumps(p,separators=(',',':')).encode()).hexdigest())",
      policy.revision, policy.default_in, policy.default_out, rules);
  Result<std::string> digest = RunShell("/usr/bin/python3 -c " + ShellQuote(script));
  return digest ? digest->substr(0, 64) : "";
}

TEST_F(FirewallLiveTest, AppliesReadsBackAndKeepsThePlatformRules) {
  const std::string operation_id = "op-firewall-live-1";
  Result<FirewallPolicy> applied = Apply(WebPolicy(3), operation_id);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->policy_digest, PythonDigest(WebPolicy(3)));

  const std::vector<EchoedRule> rules = Rules();
  std::map<std::string, EchoedRule> by_comment;
  for (const EchoedRule& rule : rules) by_comment[rule.comment] = rule;
  // The platform's SMTP block stays; its catch-all accept gives way to the
  // defaults.
  ASSERT_TRUE(by_comment.contains("smtp")) << FilterXml();
  EXPECT_EQ(by_comment["smtp"].action, "drop");
  for (const EchoedRule& rule : rules) EXPECT_NE(rule.priority, "900") << FilterXml();
  EXPECT_NE(FilterXml().find("filter='clean-traffic'"), std::string::npos);
  for (int i = 0; i < 4; ++i) {
    const EchoedRule& rule = by_comment[fmt::format("zarn-user:{}", i)];
    EXPECT_EQ(rule.priority, std::to_string(100 + i));
    EXPECT_EQ(rule.direction, i < 2 ? "in" : "out");
    EXPECT_EQ(rule.action, i < 3 ? "accept" : "drop");
  }
  EXPECT_EQ(by_comment["zarn-default:in"].priority, "800");
  EXPECT_EQ(by_comment["zarn-default:in"].action, "drop");
  EXPECT_EQ(by_comment["zarn-default:out"].priority, "801");
  EXPECT_EQ(by_comment["zarn-default:out"].action, "accept");
  // What libvirt echoes is what applying the policy again would write.
  EXPECT_TRUE(FirewallDocumentMatchesPolicy(FilterXml(), *applied)) << FilterXml();

  Result<FirewallPolicy> read = Read();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(json::Encode(*read).value(), json::Encode(*applied).value());
  EXPECT_EQ(Verdict(WebPolicy(3), operation_id), "succeeded " + json::Encode(*applied).value());

  // A lower revision replaces a higher one.
  const FirewallPolicy lower = Policy(2, "accept", {});
  Result<FirewallPolicy> replaced = Apply(lower, "op-firewall-live-2");
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(Read()->revision, 2u);
  EXPECT_EQ(replaced->policy_digest, PythonDigest(lower));
}

TEST_F(FirewallLiveTest, VerdictsOnFiltersChangedWithVirsh) {
  const FirewallPolicy applied = WebPolicy(3);
  ASSERT_TRUE(Apply(applied, "op-firewall-live-1"));
  // A later application that never reached the host.
  const FirewallPolicy next = Policy(4, "drop", {});
  EXPECT_EQ(Verdict(next, "op-firewall-live-2"), "failed firewall_not_committed");

  // Its filter written with virsh, its metadata not: nothing can be told.
  ASSERT_NO_FATAL_FAILURE(DefineFilter(BuildUserFirewallXML(FilterXml(), next).value()));
  EXPECT_EQ(Verdict(next, "op-firewall-live-2"), "inconclusive");
  // Nor for the earlier one, whose filter is gone.
  EXPECT_EQ(Verdict(applied, "op-firewall-live-1"), "inconclusive");
}

TEST_F(FirewallLiveTest, AMissingFilterIsRefusedWithNothingWritten) {
  ASSERT_TRUE(Virsh("nwfilter-undefine " + filter_));
  const std::string definition = Virsh("dumpxml --inactive " + managed_uuid_).value_or("");
  Result<FirewallPolicy> applied = Apply(WebPolicy(1), "op-firewall-live-1");
  ASSERT_FALSE(applied);
  EXPECT_EQ(testing::CodeOf(applied.error()), "firewall_filter_missing");
  EXPECT_TRUE(testing::NotApplied(applied.error()));
  EXPECT_FALSE(Virsh("nwfilter-dumpxml " + filter_));
  EXPECT_EQ(Virsh("dumpxml --inactive " + managed_uuid_).value_or(""), definition);
}

}  // namespace
}  // namespace zarn::hypervisor
