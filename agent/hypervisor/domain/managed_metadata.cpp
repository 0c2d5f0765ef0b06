/*
 * Converts ManagedMetadata to the children of the managed element and back. Writing appends one
 * child per value in a fixed order and leaves out most values that are empty or false. Reading
 * walks the children, collects servers and snapshots in document order, and hands the simple
 * values to a table lookup by name. Numbers and booleans that do not parse stop the reading with
 * an error, but whether the values make sense together is not judged here. Both directions must
 * know the same names, or a rewrite would lose a value.
 */
#include "agent/hypervisor/domain/managed_metadata.h"

#include <fmt/format.h>

#include <charconv>

#include "agent/hypervisor/domain/firewall_policy.h"
#include "agent/hypervisor/domain/managed_element.h"

namespace zarn::hypervisor {
namespace {

void WriteText(xml::Element managed, std::string_view name, std::string_view value) {
  managed.AppendTextChild(name, value);
}

// An empty value leaves no element, so after reading back, an empty text and one that was never
// set look the same.
void WriteIfSet(xml::Element managed, std::string_view name, std::string_view value) {
  if (!value.empty()) WriteText(managed, name, value);
}

// Only true is written; on reading, a missing element leaves the field at its default.
void WriteIfTrue(xml::Element managed, std::string_view name, bool value) {
  if (value) WriteText(managed, name, "true");
}

void WriteSnapshot(xml::Element managed, const SnapshotMetadata& snapshot) {
  xml::Element element = managed.AppendTextChild("snapshot", "");
  element.SetAttribute("key", snapshot.key);
  element.SetAttribute("name", snapshot.name);
  element.SetAttribute("consistency", snapshot.consistency);
  element.SetAttribute("size-bytes", std::to_string(snapshot.size_bytes));
  element.SetAttribute("created-at", std::to_string(snapshot.created_at));
  if (!snapshot.description.empty()) element.AppendTextChild("description", snapshot.description);
}

// The digest is written as it is stored and not computed again, so the reader can compare it with
// the rules it finds.
void WriteFirewall(xml::Element managed, const FirewallPolicy& policy) {
  xml::Element element = managed.AppendTextChild("firewall", "");
  element.SetAttribute("revision", std::to_string(policy.revision));
  element.SetAttribute("digest", policy.policy_digest);
  element.SetAttribute("default-in", policy.default_in);
  element.SetAttribute("default-out", policy.default_out);
  // A null list and an empty one both end up without rule children. ChooseEmptyRulesForm tells
  // them apart again by the digest.
  if (!policy.rules) return;
  for (const FirewallRule& rule : *policy.rules) {
    xml::Element child = element.AppendTextChild("rule", "");
    child.SetAttribute("direction", rule.direction);
    child.SetAttribute("action", rule.action);
    child.SetAttribute("protocol", rule.protocol);
    child.SetAttribute("cidr", rule.cidr);
    // Port 0 stands for "not given": the attribute is left out here and ReadFirewall puts 0 back
    // when it is missing.
    if (rule.port_from != 0) child.SetAttribute("port-from", std::to_string(rule.port_from));
    if (rule.port_to != 0) child.SetAttribute("port-to", std::to_string(rule.port_to));
  }
}

// ---- reading ----

std::string_view TrimSpace(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks becomes empty, which both parsers below refuse.
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Accepts a decimal number that fills the whole text apart from outer blanks. " 20 " gives 20;
// "20x" stops at the x, so ptr is not at the end and it fails. A value too large for Number fails
// through ec, as 70000 does for a uint16_t port, and so does "-1" for an unsigned type. The
// message quotes the untrimmed text.
template <class Number>
Result<Number> ParseNumber(std::string_view name, std::string_view raw) {
  const std::string_view text = TrimSpace(raw);
  Number value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return Fail(NewError(fmt::format("{}: invalid number \"{}\"", name, raw)));
  }
  return value;
}

// Only these exact spellings pass, so "yes" or "tRUE" is an error and not false. The writer itself
// emits just "true".
Result<bool> ParseBool(std::string_view name, std::string_view raw) {
  const std::string_view text = TrimSpace(raw);
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return Fail(NewError(fmt::format("{}: invalid boolean \"{}\"", name, raw)));
}

// The rule-list form whose digest matches the stored one: with no rule
// children the list may have been empty ([]) or absent (null).
void ChooseEmptyRulesForm(FirewallPolicy& policy) {
  // The empty list is tried first, then a copy without a list. When neither digest matches, the
  // policy keeps the empty list, and the mismatch is not reported from here.
  policy.rules = std::vector<FirewallRule>{};
  if (FirewallPolicyDigest(policy) == policy.policy_digest) return;
  FirewallPolicy absent = policy;
  absent.rules.reset();
  if (FirewallPolicyDigest(absent) == policy.policy_digest) policy.rules.reset();
}

Result<FirewallPolicy> ReadFirewall(const xml::Element& element) {
  FirewallPolicy policy;
  Result<uint64_t> revision = ParseNumber<uint64_t>("firewall revision", element.AttributeOr("revision", "0"));
  // A missing revision reads as 0, but one that is present and not a number fails the whole
  // element.
  if (!revision) return Fail(revision.error());
  policy.revision = *revision;
  policy.policy_digest = element.AttributeOr("digest");
  policy.default_in = element.AttributeOr("default-in");
  policy.default_out = element.AttributeOr("default-out");
  const std::vector<xml::Element> rules = element.Children("rule", kManagedMetadataNamespace);
  if (rules.empty()) {
    ChooseEmptyRulesForm(policy);
    return policy;
  }
  // The optional must hold a list before push_back goes through it below.
  policy.rules.emplace();
  for (const xml::Element& child : rules) {
    FirewallRule rule;
    rule.direction = child.AttributeOr("direction");
    rule.action = child.AttributeOr("action");
    rule.protocol = child.AttributeOr("protocol");
    rule.cidr = child.AttributeOr("cidr");
    Result<uint16_t> from = ParseNumber<uint16_t>("firewall rule port-from", child.AttributeOr("port-from", "0"));
    Result<uint16_t> to = ParseNumber<uint16_t>("firewall rule port-to", child.AttributeOr("port-to", "0"));
    // Both ports are parsed before either is checked; when both are bad, the error for port-from
    // is the one returned.
    if (!from) return Fail(from.error());
    if (!to) return Fail(to.error());
    rule.port_from = *from;
    rule.port_to = *to;
    policy.rules->push_back(std::move(rule));
  }
  return policy;
}

// Missing attributes become empty text or 0 and are not refused here. A size or creation time of 0
// is then turned down by the inspection of the domain, so leaving out the attribute does not slip
// through. The time is signed and may parse as a negative number.
Result<SnapshotMetadata> ReadSnapshot(const xml::Element& element) {
  SnapshotMetadata snapshot;
  snapshot.key = element.AttributeOr("key");
  snapshot.name = element.AttributeOr("name");
  snapshot.consistency = element.AttributeOr("consistency");
  Result<uint64_t> size = ParseNumber<uint64_t>("snapshot size-bytes", element.AttributeOr("size-bytes", "0"));
  Result<int64_t> created = ParseNumber<int64_t>("snapshot created-at", element.AttributeOr("created-at", "0"));
  if (!size) return Fail(size.error());
  if (!created) return Fail(created.error());
  snapshot.size_bytes = *size;
  snapshot.created_at = *created;
  if (std::optional<xml::Element> description = element.FirstChild("description", kManagedMetadataNamespace)) {
    snapshot.description = description->Text();
  }
  return snapshot;
}

// Reads one child into its field; false when the name is not a known
// text, number or boolean child.
Result<bool> ReadScalar(const xml::Element& child, ManagedMetadata& out) {
  const std::string name = child.LocalName();
  struct TextField {
    const char* name;
    std::string ManagedMetadata::*field;
  };
  // Maps each element name to a member pointer, so a new text field needs one line here and a
  // matching write in WriteManagedMetadata. A name missing from the table is skipped on reading
  // without an error.
  static const TextField kTextFields[] = {
      {"display-name", &ManagedMetadata::display_name},
      {"hostname", &ManagedMetadata::hostname},
      {"public-ip-cidr", &ManagedMetadata::public_ip_cidr},
      {"public-pool-key", &ManagedMetadata::public_pool_key},
      {"public-pool-cidr", &ManagedMetadata::public_pool_cidr},
      {"gateway", &ManagedMetadata::gateway},
      {"network-selector", &ManagedMetadata::network_selector},
      {"settings-transition-id", &ManagedMetadata::settings_transition_id},
      {"resources-transition-id", &ManagedMetadata::resources_transition_id},
      {"resources-transition-original-power", &ManagedMetadata::resources_transition_original_power},
      {"resources-transition-original-autostart", &ManagedMetadata::resources_transition_original_autostart},
      {"network-transition-id", &ManagedMetadata::network_transition_id},
      {"firewall-transition-id", &ManagedMetadata::firewall_transition_id},
      {"template-id", &ManagedMetadata::template_id},
      {"root-volume", &ManagedMetadata::root_volume},
      {"platform-policy-json", &ManagedMetadata::platform_policy_json},
      {"pending-cleanup-volume", &ManagedMetadata::pending_cleanup_volume},
      {"disk-transition-kind", &ManagedMetadata::disk_transition_kind},
      {"disk-transition-id", &ManagedMetadata::disk_transition_id},
      {"rescue-template-id", &ManagedMetadata::rescue_template_id},
  };
  for (const TextField& field : kTextFields) {
    if (name == field.name) {
      // A repeated child overwrites the earlier one, so the last in the document wins.
      out.*field.field = child.Text();
      return true;
    }
  }
  struct NumberField {
    const char* name;
    uint64_t ManagedMetadata::*field;
  };
  for (const NumberField& field : {NumberField{"disk-gib", &ManagedMetadata::disk_gib},
                                   NumberField{"bandwidth-mbps", &ManagedMetadata::bandwidth_mbps}}) {
    if (name == field.name) {
      // The element name goes into the error, for example `disk-gib: invalid number "twenty"`.
      Result<uint64_t> value = ParseNumber<uint64_t>(name, child.Text());
      if (!value) return Fail(value.error());
      out.*field.field = *value;
      return true;
    }
  }
  struct BoolField {
    const char* name;
    bool ManagedMetadata::*field;
  };
  for (const BoolField& field :
       {BoolField{"disk-transition-was-running", &ManagedMetadata::disk_transition_was_running},
        BoolField{"rescue-was-running", &ManagedMetadata::rescue_was_running},
        BoolField{"rescue-original-autostart", &ManagedMetadata::rescue_original_autostart}}) {
    if (name == field.name) {
      Result<bool> value = ParseBool(name, child.Text());
      if (!value) return Fail(value.error());
      out.*field.field = *value;
      return true;
    }
  }
  // Not an error: the caller ignores unknown names, so an element with additional children can
  // still be read.
  return false;
}

}  // namespace

// Only appends, so `managed` must be empty, as ReplaceManagedElement returns it; otherwise old
// values would stay beside the new ones. Fields written with WriteText appear even when empty or
// 0. The fixed order makes equal metadata give equal text, so an unchanged rewrite does not alter
// the document.
void WriteManagedMetadata(xml::Element managed, const ManagedMetadata& metadata) {
  WriteIfSet(managed, "display-name", metadata.display_name);
  WriteText(managed, "disk-gib", std::to_string(metadata.disk_gib));
  WriteText(managed, "bandwidth-mbps", std::to_string(metadata.bandwidth_mbps));
  WriteIfSet(managed, "hostname", metadata.hostname);
  WriteText(managed, "public-ip-cidr", metadata.public_ip_cidr);
  WriteIfSet(managed, "public-pool-key", metadata.public_pool_key);
  WriteIfSet(managed, "public-pool-cidr", metadata.public_pool_cidr);
  WriteIfSet(managed, "gateway", metadata.gateway);
  for (const std::string& server : metadata.dns_servers) WriteText(managed, "dns-server", server);
  WriteIfSet(managed, "network-selector", metadata.network_selector);
  WriteIfSet(managed, "settings-transition-id", metadata.settings_transition_id);
  WriteIfSet(managed, "resources-transition-id", metadata.resources_transition_id);
  WriteIfSet(managed, "resources-transition-original-power", metadata.resources_transition_original_power);
  WriteIfSet(managed, "resources-transition-original-autostart", metadata.resources_transition_original_autostart);
  WriteIfSet(managed, "network-transition-id", metadata.network_transition_id);
  WriteIfSet(managed, "firewall-transition-id", metadata.firewall_transition_id);
  WriteText(managed, "template-id", metadata.template_id);
  WriteText(managed, "root-volume", metadata.root_volume);
  WriteText(managed, "platform-policy-json", metadata.platform_policy_json);
  WriteIfSet(managed, "pending-cleanup-volume", metadata.pending_cleanup_volume);
  WriteIfSet(managed, "disk-transition-kind", metadata.disk_transition_kind);
  WriteIfSet(managed, "disk-transition-id", metadata.disk_transition_id);
  WriteIfTrue(managed, "disk-transition-was-running", metadata.disk_transition_was_running);
  for (const SnapshotMetadata& snapshot : metadata.snapshots) WriteSnapshot(managed, snapshot);
  if (metadata.firewall) WriteFirewall(managed, *metadata.firewall);
  WriteIfSet(managed, "rescue-template-id", metadata.rescue_template_id);
  WriteIfTrue(managed, "rescue-was-running", metadata.rescue_was_running);
  WriteIfTrue(managed, "rescue-original-autostart", metadata.rescue_original_autostart);
}

Result<ManagedMetadata> ReadManagedMetadata(const xml::Element& managed) {
  // Gives every read error the same prefix, whichever reader it came from.
  auto failed = [](const Error& cause) { return Fail(Wrap("parse zarn-cloud domain metadata", cause)); };
  ManagedMetadata metadata;
  for (const xml::Element& child : managed.Children()) {
    // Children of other namespaces are skipped even if their local name is one used here.
    if (child.NamespaceUri() != kManagedMetadataNamespace) continue;
    const std::string name = child.LocalName();
    if (name == "dns-server") {
      metadata.dns_servers.push_back(child.Text());
    } else if (name == "snapshot") {
      Result<SnapshotMetadata> snapshot = ReadSnapshot(child);
      if (!snapshot) return failed(snapshot.error());
      metadata.snapshots.push_back(std::move(*snapshot));
    } else if (name == "firewall") {
      Result<FirewallPolicy> firewall = ReadFirewall(child);
      if (!firewall) return failed(firewall.error());
      // A second firewall element would replace the first, whereas servers and snapshots add up.
      metadata.firewall = std::move(*firewall);
    } else if (Result<bool> known = ReadScalar(child, metadata); !known) {
      // Reached only when the Result holds an error. `!known` tests for that and not for the bool
      // inside, so an unknown name, which is a successful false, falls through and reading goes
      // on.
      return failed(known.error());
    }
  }
  return metadata;
}

}  // namespace zarn::hypervisor
