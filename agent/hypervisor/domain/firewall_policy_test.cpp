/*
 * Checks validation, digest and filter rewriting of user firewall policies through the functions
 * of the header, without a libvirt connection. Small builders make the rules and policies, and the
 * validation cases each change one part of a valid sample, so that the expected refusal can come
 * only from that part. The digest is also computed by a separate Python process, so an error in
 * the C++ JSON writer cannot confirm itself. The filter tests rewrite XML, compare the exact bytes
 * or the rule comments, and feed one result back in to show that it stays the same.
 */
#include "agent/hypervisor/domain/firewall_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/hypervisor/hypervisor_error.h"
#include "base/json/binding.h"
#include "base/text/ascii.h"

namespace zarn::hypervisor {
namespace {

using ::testing::HasSubstr;

// Ports left at 0 mean that the rule has none. Rules for icmp and any must use that form, because
// validation refuses ports on those protocols.
FirewallRule Rule(std::string direction, std::string action, std::string protocol, std::string cidr,
                  uint16_t port_from = 0, uint16_t port_to = 0) {
  FirewallRule rule;
  rule.direction = std::move(direction);
  rule.action = std::move(action);
  rule.protocol = std::move(protocol);
  rule.cidr = std::move(cidr);
  rule.port_from = port_from;
  rule.port_to = port_to;
  return rule;
}

// Sets an operation_id so that normalisation has something to remove, and leaves policy_digest
// unset so that validation has no given digest to compare. The optional keeps an absent rule list
// apart from an empty one.
FirewallPolicy Policy(std::optional<std::vector<FirewallRule>> rules) {
  FirewallPolicy policy;
  policy.operation_id = "op-12345678";
  policy.revision = 7;
  policy.default_in = "drop";
  policy.default_out = "accept";
  policy.rules = std::move(rules);
  return policy;
}

// Uses each of the four protocols once, both directions and both actions. The rules take positions
// 0 to 3, and the validation cases rely on exactly four being here. A single port is written as an
// equal pair, 443 to 443.
FirewallPolicy SamplePolicy() {
  return Policy(std::vector<FirewallRule>{
      Rule("ingress", "accept", "tcp", "203.0.113.0/24", 443, 443),
      Rule("ingress", "accept", "udp", "0.0.0.0/0", 60000, 61000),
      Rule("egress", "drop", "icmp", "198.51.100.0/24"),
      Rule("egress", "drop", "any", "10.0.0.0/8"),
  });
}

// The digest computed by Python's json and hashlib from the policy's JSON.
std::string PythonDigest(const FirewallPolicy& policy) {
  // Encodes the whole policy, operation_id and policy_digest included; the script picks the
  // content fields itself. Should encoding fail, the "{}" fallback makes the script stop at the
  // missing "rules" key, so it prints no digest and the caller's comparison fails.
  Result<std::string> encoded = json::Encode(policy);
  EXPECT_TRUE(encoded.has_value());
  const std::filesystem::path input = std::filesystem::temp_directory_path() / "zarn_firewall_policy_test.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(input) << encoded.value_or("{}");
  // The script sits inside single quotes for the shell, so it may use only double quotes itself.
  // Python dicts keep insertion order, so the key order written here is the order that gets
  // hashed: revision, default_in, default_out, rules, and inside a rule direction, action,
  // protocol, cidr, then the ports. The separators drop Python's default spaces, and a port of 0
  // is left out. Any change to the digest's content must be repeated here.
  const std::string command =
      "/usr/bin/python3 -c '"
      "import json, hashlib, sys\n"
      "p = json.load(open(sys.argv[1]))\n"
      "def rule(r):\n"
      "  out = {k: r[k] for k in (\"direction\", \"action\", \"protocol\", \"cidr\")}\n"
      "  for k in (\"port_from\", \"port_to\"):\n"
      "    if r.get(k, 0): out[k] = r[k]\n"
      "  return out\n"
      "rules = None if p[\"rules\"] is None else [rule(r) for r in p[\"rules\"]]\n"
      "doc = {\"revision\": p[\"revision\"], \"default_in\": p[\"default_in\"], "
      "\"default_out\": p[\"default_out\"], \"rules\": rules}\n"
      "print(hashlib.sha256(json.dumps(doc, separators=(\",\", \":\")).encode()).hexdigest())\n"
      "' " +
      input.string();
  // Only standard output is read. The text returned when the pipe cannot be opened can never equal
  // a digest, so the caller's comparison fails visibly.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[128] = {};
  // One read is enough: fread goes on until the end of the output or 127 bytes, and the script
  // prints 64 digits and a newline.
  const size_t read = fread(buffer, 1, sizeof(buffer) - 1, pipe);
  // pclose waits for Python to exit, so the input file is removed only after the script has
  // finished with it.
  pclose(pipe);
  std::filesystem::remove(input);
  std::string digest(buffer, read);
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  return digest;
}

// Checks the error's category, its code and its public message. A failed ASSERT leaves only this
// helper, so the loop over the cases still reaches the remaining ones; the message printed with it
// tells which case failed.
void ExpectInvalid(const Result<FirewallPolicy>& result, const std::string& code, const std::string& message) {
  ASSERT_FALSE(result.has_value()) << message;
  EXPECT_TRUE(Is(result.error(), ErrInvalidRequest()));
  const HypervisorError* error = FindHypervisorError(result.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), code);
  EXPECT_EQ(error->public_message(), message);
}

TEST(FirewallPolicyTest, ValidationFailures) {
  struct Case {
    FirewallPolicy policy;
    std::string code;
    std::string message;
  };
  // Builds a fresh sample for each case, so one change cannot leak into the next.
  auto with = [](auto change) {
    FirewallPolicy policy = SamplePolicy();
    change(policy);
    return policy;
  };
  auto with_rule = [](FirewallRule rule) {
    FirewallPolicy policy = SamplePolicy();
    policy.rules->push_back(std::move(rule));
    return policy;  // the new rule sits at position 4
  };
  const Case cases[] = {
      {with([](FirewallPolicy& p) { p.revision = 0; }), "invalid_firewall_revision",
       "firewall revision must be positive"},
      {with([](FirewallPolicy& p) { p.default_in = "reject"; }), "invalid_firewall_default",
       "firewall defaults must be accept or drop"},
      {with([](FirewallPolicy& p) { p.default_out = "Accept"; }), "invalid_firewall_default",
       "firewall defaults must be accept or drop"},
      {with([](FirewallPolicy& p) { p.rules->resize(101, Rule("ingress", "drop", "any", "0.0.0.0/0")); }),
       "too_many_firewall_rules", "firewall policy exceeds 100 rules"},
      {with_rule(Rule("inbound", "drop", "any", "0.0.0.0/0")), "invalid_firewall_rule",
       "rule 4 has an invalid direction"},
      {with_rule(Rule("ingress", "reject", "any", "0.0.0.0/0")), "invalid_firewall_rule",
       "rule 4 has an invalid action"},
      {with_rule(Rule("ingress", "drop", "sctp", "0.0.0.0/0")), "invalid_firewall_rule",
       "rule 4 has an invalid protocol"},
      {with_rule(Rule("ingress", "drop", "any", "10.0.0.1/8")), "invalid_firewall_rule",
       "rule 4 must contain a canonical IPv4 CIDR"},
      {with_rule(Rule("ingress", "drop", "any", "2001:db8::/32")), "invalid_firewall_rule",
       "rule 4 must contain a canonical IPv4 CIDR"},
      {with_rule(Rule("ingress", "drop", "any", "::ffff:10.0.0.0/104")), "invalid_firewall_rule",
       "rule 4 must contain a canonical IPv4 CIDR"},
      {with_rule(Rule("ingress", "drop", "any", "10.0.0.1")), "invalid_firewall_rule",
       "rule 4 must contain a canonical IPv4 CIDR"},
      {with_rule(Rule("ingress", "drop", "tcp", "0.0.0.0/0", 0, 80)), "invalid_firewall_rule",
       "rule 4 has an invalid port range"},
      {with_rule(Rule("ingress", "drop", "udp", "0.0.0.0/0", 81, 80)), "invalid_firewall_rule",
       "rule 4 has an invalid port range"},
      {with_rule(Rule("ingress", "drop", "icmp", "0.0.0.0/0", 0, 80)), "invalid_firewall_rule",
       "rule 4 cannot contain ports"},
      {with_rule(Rule("ingress", "drop", "any", "0.0.0.0/0", 80, 80)), "invalid_firewall_rule",
       "rule 4 cannot contain ports"},
      {with([](FirewallPolicy& p) { p.policy_digest = std::string(64, '0'); }), "invalid_firewall_digest",
       "firewall policy digest does not match its content"},
  };
  for (const Case& c : cases) ExpectInvalid(ValidateFirewallPolicy(c.policy), c.code, c.message);

  // A bad CIDR's parse failure is the cause.
  Result<FirewallPolicy> bare = ValidateFirewallPolicy(with_rule(Rule("ingress", "drop", "any", "10.0.0.1")));
  ASSERT_FALSE(bare.has_value());
  const HypervisorError* error = FindHypervisorError(bare.error());
  ASSERT_TRUE(error != nullptr && error->cause().has_value());
  EXPECT_THAT(error->cause()->message(), HasSubstr("no '/'"));
}

// The digest of the normalised policy must equal that of the input, although operation_id was
// removed in between.
TEST(FirewallPolicyTest, NormalizesAndChecksTheDigest) {
  const FirewallPolicy policy = SamplePolicy();
  Result<FirewallPolicy> normalized = NormalizeFirewallPolicy(policy);
  ASSERT_TRUE(normalized.has_value());
  EXPECT_EQ(normalized->operation_id, "");
  EXPECT_EQ(normalized->policy_digest, FirewallPolicyDigest(policy));
  EXPECT_EQ(normalized->policy_digest.size(), 64u);

  FirewallPolicy with_digest = policy;
  with_digest.policy_digest = normalized->policy_digest;
  EXPECT_TRUE(ValidateFirewallPolicy(with_digest).has_value());

  // The same hexadecimal value in upper case is refused, because digests are compared as text and
  // not as numbers.
  FirewallPolicy upper = policy;
  upper.policy_digest = normalized->policy_digest;
  upper.policy_digest = AsciiUpper(upper.policy_digest);
  ExpectInvalid(ValidateFirewallPolicy(upper), "invalid_firewall_digest",
                "firewall policy digest does not match its content");

  // Exactly 100 rules pass.
  FirewallPolicy hundred =
      Policy(std::vector<FirewallRule>(100, Rule("egress", "accept", "tcp", "0.0.0.0/0", 1, 65535)));
  // The rules are identical, so this also shows that duplicates are accepted. Their range, 1 to
  // 65535, is the widest one a rule can have.
  EXPECT_TRUE(ValidateFirewallPolicy(hundred).has_value());
}

TEST(FirewallPolicyTest, DigestContent) {
  const FirewallPolicy policy = SamplePolicy();
  // Changes both fields that the digest leaves out. If either were hashed, the two digests would
  // differ.
  FirewallPolicy other_operation = policy;
  other_operation.operation_id = "op-other-0001";
  other_operation.policy_digest = FirewallPolicyDigest(policy);
  EXPECT_EQ(FirewallPolicyDigest(other_operation), FirewallPolicyDigest(policy));

  // The same rules under a new revision must digest differently, since the revision is part of the
  // content.
  FirewallPolicy next_revision = policy;
  next_revision.revision = 8;
  EXPECT_NE(FirewallPolicyDigest(next_revision), FirewallPolicyDigest(policy));

  // An absent list and an empty one digest differently.
  EXPECT_NE(FirewallPolicyDigest(Policy(std::nullopt)), FirewallPolicyDigest(Policy(std::vector<FirewallRule>{})));
}

TEST(FirewallPolicyTest, DigestMatchesAnIndependentComputation) {
  // GTEST_SKIP returns from the test, so a machine without Python reports it as skipped and not as
  // failed.
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  for (const FirewallPolicy& policy : {SamplePolicy(), Policy(std::nullopt), Policy(std::vector<FirewallRule>{})}) {
    EXPECT_EQ(FirewallPolicyDigest(policy), PythonDigest(policy));
  }
}

// A platform filter as libvirt echoes it, after an earlier user policy.
constexpr const char* kExistingFilter = R"xml(<filter name='zarn-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b' chain='root'>
  <uuid>0b7f2d0e-8c1a-4b5e-9f3d-2a6c4e8b1d70</uuid>
  <filterref filter='clean-traffic'/>
  <rule action='drop' direction='out' priority='-500'>
    <tcp dstportstart='25' comment='platform:smtp'/>
  </rule>
  <rule action='accept' direction='in' priority='107' statematch='false'>
    <tcp srcipaddr='192.0.2.0' srcipmask='24' dstportstart='22' dstportend='22' comment='zarn-user:7'/>
  </rule>
  <rule action='drop' direction='out' priority='801'>
    <all comment='zarn-default:out'/>
  </rule>
  <rule action='accept' direction='inout' priority='1000'>
    <all/>
  </rule>
  <rule action='drop' direction='in' priority='300'>
    <udp dstportstart='53' comment='operator rule'/>
  </rule>
</filter>
)xml";

// One rule with ports and one without, in opposite directions, so that the rewritten filter shows
// both the source and the destination form of a match.
FirewallPolicy SmallPolicy() {
  return Policy(std::vector<FirewallRule>{
      Rule("ingress", "accept", "tcp", "203.0.113.0/24", 443, 443),
      Rule("egress", "drop", "any", "10.0.0.0/8"),
  });
}

// Three rules of the existing filter must go: the old user rule at priority 107, the old outgoing
// default, and the uncommented accept rule at priority 1000. The new rules follow the kept
// entries, so document order is not priority order: the operator rule with 300 stands before the
// user rule with 100.
TEST(UserFirewallXMLTest, ReplacesOwnedRulesAndKeepsTheRest) {
  Result<std::string> rewritten = BuildUserFirewallXML(kExistingFilter, SmallPolicy());
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error().message();
  // Ingress becomes direction "in" with a source address, egress becomes "out" with a destination
  // address, and protocol any is written as an ip match. Quotes change from single to double
  // because the whole document is written anew.
  EXPECT_EQ(*rewritten,
            "<filter name=\"zarn-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\" chain=\"root\">\n"
            "  <uuid>0b7f2d0e-8c1a-4b5e-9f3d-2a6c4e8b1d70</uuid>\n"
            "  <filterref filter=\"clean-traffic\"/>\n"
            "  <rule action=\"drop\" direction=\"out\" priority=\"-500\">\n"
            "    <tcp dstportstart=\"25\" comment=\"platform:smtp\"/>\n"
            "  </rule>\n"
            "  <rule action=\"drop\" direction=\"in\" priority=\"300\">\n"
            "    <udp dstportstart=\"53\" comment=\"operator rule\"/>\n"
            "  </rule>\n"
            "  <rule action=\"accept\" direction=\"in\" priority=\"100\" statematch=\"false\">\n"
            "    <tcp srcipaddr=\"203.0.113.0\" srcipmask=\"24\" dstportstart=\"443\" dstportend=\"443\" "
            "comment=\"zarn-user:0\"/>\n"
            "  </rule>\n"
            "  <rule action=\"drop\" direction=\"out\" priority=\"101\" statematch=\"false\">\n"
            "    <ip dstipaddr=\"10.0.0.0\" dstipmask=\"8\" comment=\"zarn-user:1\"/>\n"
            "  </rule>\n"
            "  <rule action=\"drop\" direction=\"in\" priority=\"800\">\n"
            "    <all comment=\"zarn-default:in\"/>\n"
            "  </rule>\n"
            "  <rule action=\"accept\" direction=\"out\" priority=\"801\">\n"
            "    <all comment=\"zarn-default:out\"/>\n"
            "  </rule>\n"
            "</filter>\n");

  // Applying the same policy to its own output changes nothing.
  Result<std::string> again = BuildUserFirewallXML(*rewritten, SmallPolicy());
  ASSERT_TRUE(again.has_value());
  // The input now holds the rules just written, so they have to be removed and added again at the
  // same place. A rule left behind, doubled or moved would change the bytes.
  EXPECT_EQ(*again, *rewritten);
}

// Without user rules the two defaults are still written. The old catch-all rule has no comment, so
// it would show up in this list as an empty string if it had been kept.
TEST(UserFirewallXMLTest, EmptyPolicyLeavesPlatformEntriesAndDefaults) {
  Result<std::string> rewritten = BuildUserFirewallXML(kExistingFilter, Policy(std::vector<FirewallRule>{}));
  ASSERT_TRUE(rewritten.has_value());
  Result<xml::Document> doc = xml::Document::Parse(*rewritten);
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> comments;
  for (const xml::Element& entry : doc->Root().Children("rule")) comments.push_back(NWFilterRuleComment(entry));
  EXPECT_EQ(comments,
            (std::vector<std::string>{"platform:smtp", "operator rule", "zarn-default:in", "zarn-default:out"}));
}

TEST(UserFirewallXMLTest, HundredRulesGetPriorities100To199) {
  FirewallPolicy policy = Policy(std::vector<FirewallRule>(100, Rule("ingress", "accept", "icmp", "0.0.0.0/0")));
  Result<std::string> rewritten = BuildUserFirewallXML("<filter name='f' chain='root'/>", policy);
  ASSERT_TRUE(rewritten.has_value());
  Result<xml::Document> doc = xml::Document::Parse(*rewritten);
  ASSERT_TRUE(doc.has_value());
  const std::vector<xml::Element> rules = doc->Root().Children("rule");
  // 100 user rules and 2 defaults. The check must stop the test on failure, since index 99 is read
  // below.
  ASSERT_EQ(rules.size(), 102u);
  EXPECT_EQ(rules[0].Attribute("priority"), "100");
  // 100 + 99 = 199, which leaves the user rules well below the defaults at 800 and 801.
  EXPECT_EQ(rules[99].Attribute("priority"), "199");
  EXPECT_EQ(NWFilterRuleComment(rules[99]), "zarn-user:99");
}

TEST(UserFirewallXMLTest, Failures) {
  FirewallPolicy invalid = SmallPolicy();
  invalid.revision = 0;
  Result<std::string> bad_policy = BuildUserFirewallXML(kExistingFilter, invalid);
  ASSERT_FALSE(bad_policy.has_value());
  EXPECT_EQ(FindHypervisorError(bad_policy.error())->code(), "invalid_firewall_revision");

  // Malformed XML, a well-formed document with another root, and a filter preceded by a DOCTYPE
  // are refused alike, each with a cause that holds the detail.
  for (const char* document : {"<filter", "<domain/>", "<!DOCTYPE filter><filter/>"}) {
    Result<std::string> result = BuildUserFirewallXML(document, SmallPolicy());
    ASSERT_FALSE(result.has_value()) << document;
    EXPECT_TRUE(Is(result.error(), ErrConflict())) << document;
    const HypervisorError* error = FindHypervisorError(result.error());
    EXPECT_EQ(error->code(), "invalid_firewall_filter");
    EXPECT_EQ(error->public_message(), "existing network filter XML is invalid");
    EXPECT_TRUE(error->cause().has_value());
  }
}

TEST(UserFirewallXMLTest, RuleComments) {
  Result<xml::Document> doc = xml::Document::Parse(
      "<filter>"
      "<rule><tcp comment='t'/><all comment='a'/></rule>"
      "<rule><tcp comment=''/><udp comment='u'/></rule>"
      "<rule><all comment='zarn-user:3'/></rule>"
      "<rule><mac comment='m'/></rule>"
      "<rule/>"
      "<filterref filter='clean-traffic'/>"
      "</filter>");
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> comments;
  // Children without a name returns every child element, so the filter reference is asked for its
  // comment too. The second rule shows an empty tcp comment being passed over in favour of udp,
  // and the fourth that a mac match is not looked at.
  for (const xml::Element& entry : doc->Root().Children()) comments.push_back(NWFilterRuleComment(entry));
  EXPECT_EQ(comments, (std::vector<std::string>{"t", "u", "zarn-user:3", "", "", ""}));
}

}  // namespace
}  // namespace zarn::hypervisor
