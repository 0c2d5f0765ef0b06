// The user firewall of one machine: validation and digest of a
// FirewallPolicy (domain_records.h) and its rules inside the machine's
// libvirt network filter.
//
// A policy is two default actions and at most 100 rules, each accepting or
// dropping one protocol from (ingress) or to (egress) one IPv4 network.
// Its digest is the SHA-256 of the compact JSON of its content (revision,
// defaults and rules; not operation_id or policy_digest), written as the
// agent's JSON writer does, so the panel reproduces it byte for byte. An
// absent rule list is written as null and an empty one as [], so the two
// digest differently.
//
// Inside the filter the rules this agent owns carry comments:
// "zarn-user:<position>" (priority 100 + position) and "zarn-default:in" /
// "zarn-default:out" (priorities 800 and 801). Everything else in the
// filter (the platform's rules, filter references, foreign rules) stays, in
// its order. All functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/domain_records.h"
#include "base/error.h"

namespace zarn::hypervisor {

inline constexpr size_t kMaxFirewallRules = 100;
inline constexpr int kFirstUserRulePriority = 100;
inline constexpr int kDefaultInPriority = 800;
inline constexpr int kDefaultOutPriority = 801;
inline constexpr std::string_view kUserRuleCommentPrefix = "zarn-user:";
inline constexpr std::string_view kDefaultRuleCommentPrefix = "zarn-default:";

// Validates `policy` and returns it with operation_id removed and
// policy_digest set to the computed digest. Fails with an ErrInvalidRequest
// hypervisor error ("invalid_firewall_revision", "invalid_firewall_default",
// "too_many_firewall_rules", "invalid_firewall_rule" naming the 0-based
// rule position, "invalid_firewall_digest" when a given digest differs
// from the computed one byte for byte).
Result<FirewallPolicy> ValidateFirewallPolicy(const FirewallPolicy& policy);
// The request API's name for ValidateFirewallPolicy.
Result<FirewallPolicy> NormalizeFirewallPolicy(const FirewallPolicy& policy);

// The digest of the policy's content (64 lower-case hex digits), computed
// without validating it.
std::string FirewallPolicyDigest(const FirewallPolicy& policy);

// The machine's filter document `existing_xml` with its user and default
// rules (and the platform's catch-all accept rule, which the defaults
// replace) replaced by those of `policy`. The policy is validated first and
// its error returned unchanged; an existing document that does not parse
// as a network filter fails with ErrConflict "invalid_firewall_filter".
// Applying a policy to its own output gives the same bytes.
Result<std::string> BuildUserFirewallXML(std::string_view existing_xml, const FirewallPolicy& policy);

// Appends to `filter` one rule for a validated `rule` and returns it.
xml::Element AppendFirewallRuleXML(xml::Element filter, int priority, std::string_view comment,
                                   const FirewallRule& rule);

// Whether applying `policy` to the filter `filter_xml` would change nothing:
// BuildUserFirewallXML of the filter is byte for byte the filter as parsed
// and written back. False for a filter that does not parse or a policy
// that is refused.
bool FirewallDocumentMatchesPolicy(std::string_view filter_xml, const FirewallPolicy& policy);

// Whether the filter still holds what the managed metadata records: with a
// stored policy, FirewallDocumentMatchesPolicy of it (a stored policy that
// fails validation never matches); without one, the filter parses and
// carries no user or default rule.
bool FirewallDocumentMatchesStoredState(std::string_view filter_xml, const std::optional<FirewallPolicy>& stored);

// The comment of a filter rule: the first non-empty comment of its tcp,
// udp, icmp, ip and all matches, in that order; "" when there is none (and
// for a filter reference, which is no rule).
std::string NWFilterRuleComment(const xml::Element& entry);

}  // namespace zarn::hypervisor
