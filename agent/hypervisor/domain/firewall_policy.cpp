/*
 * Validates a user's firewall policy, identifies it by a SHA-256 digest of its JSON form, and
 * merges it into an existing libvirt network filter. The merge drops the rules of an earlier merge
 * and the platform's catch-all, keeps other entries, then appends the new rules and two defaults.
 * Earlier rules are recognized by their comment prefixes, so filters already written depend on
 * those prefixes staying the same. The match checks repeat the merge and compare the text, which
 * keeps them in step with it.
 */
#include "agent/hypervisor/domain/firewall_policy.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/network_prefix.h"
#include "base/crypto/sha256.h"
#include "base/json/writer.h"

namespace zarn::hypervisor {
namespace {

Error InvalidPolicy(std::string code, std::string message, std::optional<Error> cause = std::nullopt) {
  return NewError(ErrInvalidRequest(), std::move(code), std::move(message), std::move(cause));
}

// The position counts from 0, so a problem in the second rule reads "rule 1 ...".
Error InvalidRule(size_t position, std::string_view problem, std::optional<Error> cause = std::nullopt) {
  return InvalidPolicy("invalid_firewall_rule", fmt::format("rule {} {}", position, problem), std::move(cause));
}

bool IsAction(std::string_view action) { return action == "accept" || action == "drop"; }

// Shared by validation and the XML writer, so exactly the protocols that must have ports get port
// attributes.
bool HasPorts(const FirewallRule& rule) { return rule.protocol == "tcp" || rule.protocol == "udp"; }

// Reports the first problem found, or nothing for a valid rule. AppendFirewallRuleXML relies on
// these checks and does not repeat them.
std::optional<Error> ValidateRule(size_t position, const FirewallRule& rule) {
  if (rule.direction != "ingress" && rule.direction != "egress")
    return InvalidRule(position, "has an invalid direction");
  if (!IsAction(rule.action)) return InvalidRule(position, "has an invalid action");
  if (rule.protocol != "any" && !HasPorts(rule) && rule.protocol != "icmp") {
    return InvalidRule(position, "has an invalid protocol");
  }
  Result<NetworkPrefix> prefix = NetworkPrefix::Parse(rule.cidr);
  if (!prefix) return InvalidRule(position, "must contain a canonical IPv4 CIDR", prefix.error());
  if (!prefix->is_ipv4 || !prefix->IsMasked()) return InvalidRule(position, "must contain a canonical IPv4 CIDR");
  if (HasPorts(rule)) {
    // Both ends are included, so a single port is written as an equal pair such as 443 to 443.
    if (rule.port_from < 1 || rule.port_to < rule.port_from) return InvalidRule(position, "has an invalid port range");
  } else if (rule.port_from != 0 || rule.port_to != 0) {
    return InvalidRule(position, "cannot contain ports");
  }
  return std::nullopt;
}

// Key order and the left-out zero ports are part of the digest. Changing either changes digests,
// and policies that carry one computed earlier would fail with "invalid_firewall_digest".
void WriteRule(json::Writer& writer, const FirewallRule& rule) {
  writer.BeginObject();
  writer.Key("direction");
  writer.String(rule.direction);
  writer.Key("action");
  writer.String(rule.action);
  writer.Key("protocol");
  writer.String(rule.protocol);
  writer.Key("cidr");
  writer.String(rule.cidr);
  if (rule.port_from != 0) {
    writer.Key("port_from");
    writer.Uint(rule.port_from);
  }
  if (rule.port_to != 0) {
    writer.Key("port_to");
    writer.Uint(rule.port_to);
  }
  writer.EndObject();
}

const Error& InvalidFilterCause() {
  static const Error error = NewError("root element is not a network filter");
  return error;
}

// A conflict and not an invalid request, because the filter already on the host is at fault, not
// the caller's policy.
Error InvalidFilter(const Error& cause) {
  return NewError(ErrConflict(), "invalid_firewall_filter", "existing network filter XML is invalid", cause);
}

// Gives nothing for a missing, malformed or overflowing priority, so IsPlatformCatchAll does not
// match such a rule and it stays in the filter.
std::optional<int> Priority(const xml::Element& rule) {
  const std::optional<std::string> text = rule.Attribute("priority");
  if (!text) return std::nullopt;
  int value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The catch-all accept rule the platform filter builder appends; the
// user's default rules take its place.
bool IsPlatformCatchAll(const xml::Element& rule) {
  const std::optional<int> priority = Priority(rule);
  // All the conditions must hold: an accept rule for "inout" with an "all" match is replaced at
  // priority 900 or above, but kept at 899 or with direction "in".
  return rule.Attribute("action") == "accept" && rule.Attribute("direction") == "inout" && priority &&
         *priority >= 900 && rule.FirstChild("all").has_value();
}

bool IsReplacedEntry(const xml::Element& entry) {
  // Entries that are not rules, such as the filter's UUID or references to other filters, survive
  // the merge.
  if (!entry.Is("rule")) return false;
  const std::string comment = NWFilterRuleComment(entry);
  if (comment.starts_with(kUserRuleCommentPrefix) || comment.starts_with(kDefaultRuleCommentPrefix)) return true;
  return IsPlatformCatchAll(entry);
}

void AppendDefaultRule(xml::Element filter, std::string_view action, std::string_view direction, int priority) {
  xml::Element rule = filter.AppendChild("rule");
  rule.SetAttribute("action", action);
  rule.SetAttribute("direction", direction);
  rule.SetAttribute("priority", std::to_string(priority));
  // The comment goes on the match element, where NWFilterRuleComment looks for it; without it the
  // next merge would keep this rule and add a second default.
  rule.AppendChild("all").SetAttribute("comment", fmt::format("{}{}", kDefaultRuleCommentPrefix, direction));
}

}  // namespace

// Leaves out operation_id and policy_digest, so the same content has the same digest whichever
// operation carries it.
std::string FirewallPolicyDigest(const FirewallPolicy& policy) {
  std::string content;
  json::Writer writer(content);
  writer.BeginObject();
  writer.Key("revision");
  writer.Uint(policy.revision);
  writer.Key("default_in");
  writer.String(policy.default_in);
  writer.Key("default_out");
  writer.String(policy.default_out);
  writer.Key("rules");
  // An absent list is written as null and an empty one as [], so the two have different digests
  // although they produce the same filter rules.
  if (!policy.rules) {
    writer.Null();
  } else {
    writer.BeginArray();
    for (const FirewallRule& rule : *policy.rules) WriteRule(writer, rule);
    writer.EndArray();
  }
  writer.EndObject();
  return Sha256Hex(content);
}

Result<FirewallPolicy> ValidateFirewallPolicy(const FirewallPolicy& policy) {
  if (policy.revision == 0) {
    return Fail(InvalidPolicy("invalid_firewall_revision", "firewall revision must be positive"));
  }
  if (!IsAction(policy.default_in) || !IsAction(policy.default_out)) {
    return Fail(InvalidPolicy("invalid_firewall_default", "firewall defaults must be accept or drop"));
  }
  if (policy.rules && policy.rules->size() > kMaxFirewallRules) {
    return Fail(InvalidPolicy("too_many_firewall_rules", "firewall policy exceeds 100 rules"));
  }
  if (policy.rules) {
    for (size_t position = 0; position < policy.rules->size(); ++position) {
      if (std::optional<Error> invalid = ValidateRule(position, (*policy.rules)[position])) return Fail(*invalid);
    }
  }
  const std::string digest = FirewallPolicyDigest(policy);
  // An empty digest is accepted and filled in below; a given one must equal the computed digest
  // exactly.
  if (!policy.policy_digest.empty() && policy.policy_digest != digest) {
    return Fail(InvalidPolicy("invalid_firewall_digest", "firewall policy digest does not match its content"));
  }
  // The caller's policy stays untouched. Clearing operation_id in the copy makes policies with
  // equal content normalize to equal results.
  FirewallPolicy normalized = policy;
  normalized.operation_id.clear();
  normalized.policy_digest = digest;
  return normalized;
}

Result<FirewallPolicy> NormalizeFirewallPolicy(const FirewallPolicy& policy) { return ValidateFirewallPolicy(policy); }

Result<std::string> BuildUserFirewallXML(std::string_view existing_xml, const FirewallPolicy& policy) {
  // Comes before the XML is parsed, so a bad policy is reported as such even when the filter is
  // broken too.
  Result<FirewallPolicy> normalized = ValidateFirewallPolicy(policy);
  if (!normalized) return Fail(normalized.error());
  Result<xml::Document> document = xml::Document::Parse(existing_xml);
  if (!document) return Fail(InvalidFilter(document.error()));
  xml::Element filter = document->Root();
  if (!filter.Is("filter")) return Fail(InvalidFilter(InvalidFilterCause()));

  // Must run before the new rules are appended: they carry the same comment prefixes and would be
  // removed again.
  for (xml::Element entry : filter.Children()) {
    if (IsReplacedEntry(entry)) entry.Remove();
  }
  if (normalized->rules) {
    for (size_t position = 0; position < normalized->rules->size(); ++position) {
      // The list order becomes the priority order, and libvirt evaluates lower priorities first.
      // Rule 0 gets kFirstUserRulePriority and rule 3 that value plus 3; the limit on the number
      // of rules bounds the range used.
      AppendFirewallRuleXML(filter, kFirstUserRulePriority + static_cast<int>(position),
                            fmt::format("{}{}", kUserRuleCommentPrefix, position), (*normalized->rules)[position]);
    }
  }
  // Both defaults are written even when the policy has no rules, since the platform's catch-all
  // may just have been removed.
  AppendDefaultRule(filter, normalized->default_in, "in", kDefaultInPriority);
  AppendDefaultRule(filter, normalized->default_out, "out", kDefaultOutPriority);
  return document->Serialize();
}

xml::Element AppendFirewallRuleXML(xml::Element filter, int priority, std::string_view comment,
                                   const FirewallRule& rule) {
  const bool inbound = rule.direction == "ingress";
  xml::Element element = filter.AppendChild("rule");
  element.SetAttribute("action", rule.action);
  element.SetAttribute("direction", inbound ? "in" : "out");
  element.SetAttribute("priority", std::to_string(priority));
  // Turns off libvirt's matching on connection state for this rule.
  element.SetAttribute("statematch", "false");

  // "any" becomes an "ip" match, which can carry the IPv4 address; "all" is used for the default
  // rules.
  const std::string_view match_name = rule.protocol == "any" ? "ip" : std::string_view(rule.protocol);
  xml::Element match = element.AppendChild(match_name);
  // The rule passed validation, so the CIDR parses.
  const Result<NetworkPrefix> prefix = NetworkPrefix::Parse(rule.cidr);
  const std::string address = prefix ? prefix->AddressText() : std::string();
  const std::string mask = prefix ? std::to_string(prefix->bits) : std::string();
  match.SetAttribute(inbound ? "srcipaddr" : "dstipaddr", address);
  match.SetAttribute(inbound ? "srcipmask" : "dstipmask", mask);
  if (HasPorts(rule)) {
    // The destination port in both directions: the guest's own port for ingress, the remote
    // service's port for egress.
    match.SetAttribute("dstportstart", std::to_string(rule.port_from));
    match.SetAttribute("dstportend", std::to_string(rule.port_to));
  }
  match.SetAttribute("comment", comment);
  return element;
}

std::string NWFilterRuleComment(const xml::Element& entry) {
  if (!entry.Is("rule")) return {};
  // These names cover each match element written here, with "ip" for protocol "any" and "all" for
  // the defaults. The first non-empty comment wins; an empty result means no rule or no comment.
  for (std::string_view match_name : {"tcp", "udp", "icmp", "ip", "all"}) {
    const std::optional<xml::Element> match = entry.FirstChild(match_name);
    if (!match) continue;
    std::string comment = match->AttributeOr("comment");
    if (!comment.empty()) return comment;
  }
  return {};
}

bool FirewallDocumentMatchesPolicy(std::string_view filter_xml, const FirewallPolicy& policy) {
  Result<xml::Document> document = xml::Document::Parse(filter_xml);
  if (!document || !document->Root().Is("filter")) return false;
  // Both sides go through the same parser and serializer, so formatting lost in parsing is no
  // difference. The order of entries does count: the merge appends its rules at the end, so a
  // foreign entry placed after them makes the check fail.
  Result<std::string> rewritten = document->Serialize();
  Result<std::string> applied = BuildUserFirewallXML(filter_xml, policy);
  return rewritten && applied && *rewritten == *applied;
}

bool FirewallDocumentMatchesStoredState(std::string_view filter_xml, const std::optional<FirewallPolicy>& stored) {
  // A stored policy that no longer validates matches no filter.
  if (stored) return ValidateFirewallPolicy(*stored) && FirewallDocumentMatchesPolicy(filter_xml, *stored);
  Result<xml::Document> document = xml::Document::Parse(filter_xml);
  if (!document || !document->Root().Is("filter")) return false;
  // Without a stored policy the filter must hold no rule from an earlier merge. The platform's
  // catch-all is fine here, as only the comment prefixes are tested.
  for (const xml::Element& entry : document->Root().Children()) {
    const std::string comment = NWFilterRuleComment(entry);
    if (comment.starts_with(kUserRuleCommentPrefix) || comment.starts_with(kDefaultRuleCommentPrefix)) return false;
  }
  return true;
}

}  // namespace zarn::hypervisor
