/*
 * Checks everything a guest is built from before it is used: the creation request, the domain
 * definition, the network settings, the credentials, the startup script and the platform network
 * policy. Each validator runs its steps in a fixed order and returns the first refusal, so a
 * caller learns of one problem at a time. Later steps lean on earlier ones, for example by
 * dereferencing optional lists whose presence was checked before. The policy is also bound to its
 * content by a digest, and a policy that passes can be turned into a libvirt filter. The functions
 * keep no state between calls.
 */
#include "agent/hypervisor/domain/validators.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "agent/cloudinit/root_password.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/network_selector.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/network_prefix.h"
#include "agent/hypervisor/patterns.h"
#include "base/crypto/sha256.h"
#include "base/files/path.h"
#include "base/json/writer.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace zarn::hypervisor {
namespace {

// Returns the bare unexpected value, which converts to any Result type, so one helper serves
// validators that return nothing and those that return a value. The kind is the same for each
// refusal, and callers tell them apart by code.
std::unexpected<Error> Refuse(std::string code, std::string message, std::optional<Error> cause = std::nullopt) {
  return Fail(NewError(ErrInvalidRequest(), std::move(code), std::move(message), std::move(cause)));
}

// FullMatch needs the whole text to match, so a valid part inside a longer string is not enough.
bool Matches(std::string_view text, const RE2& pattern) { return RE2::FullMatch(text, pattern); }

std::optional<Error> ErrorOf(const Result<NetworkPrefix>& parsed) {
  if (parsed) return std::nullopt;
  return parsed.error();
}

// ---- ValidateCreateVM steps ----

Result<void> ValidateHostname(std::string_view hostname) {
  // The hostname is optional, so an empty one passes. The search for ".." below is separate from
  // the pattern and refuses an empty label whatever the pattern lets through.
  if (hostname.empty()) return {};
  if (!Matches(hostname, Patterns().guest_hostname) || hostname.find("..") != std::string_view::npos) {
    return Refuse("invalid_hostname", "hostname must be a lower-case DNS name");
  }
  return {};
}

// ---- ValidatePublicNetworkIntent steps ----

Result<NetworkPrefix> ValidatePoolNetwork(std::string_view pool_cidr) {
  Result<NetworkPrefix> pool = NetworkPrefix::Parse(pool_cidr);
  if (!pool || !pool->is_ipv4 || pool->bits < 1 || pool->bits > 30 || !pool->IsMasked()) {
    return Refuse("invalid_public_pool_cidr",
                  "public_pool_cidr must be a canonical IPv4 network with /1 through /30 prefix", ErrorOf(pool));
  }
  return pool;
}

Result<void> ValidateDNSServers(const std::optional<std::vector<std::string>>& dns_servers) {
  // An absent list counts as zero servers and is refused with the empty one, so the loop below can
  // dereference it.
  const size_t count = dns_servers ? dns_servers->size() : 0;
  if (count < 1 || count > 4) return Refuse("invalid_dns_servers", "dns_servers must contain 1-4 IP addresses");
  std::vector<NetworkPrefix> seen;
  for (const std::string& server : *dns_servers) {
    // A zone is allowed here, unlike for the gateway, so a link-local server such as fe80::1%eth0
    // can be named. The zone then has to be XML text as well.
    Result<NetworkPrefix> address = NetworkPrefix::ParseAddress(server, /*allow_zone=*/true);
    if (!address || address->IsUnspecified() || address->IsLoopback() || address->IsMulticast() ||
        !xml::IsXmlText(address->zone)) {
      return Refuse("invalid_dns_servers", "dns_servers contains an invalid address", ErrorOf(address));
    }
    for (const NetworkPrefix& earlier : seen) {
      // Compares the parsed fields and not the text, so 2001:db8::1 and 2001:db8:0::1 are
      // duplicates. The same address in two zones is not. With at most four servers this takes no
      // more than six comparisons.
      if (earlier.is_ipv4 == address->is_ipv4 && earlier.address == address->address && earlier.zone == address->zone) {
        return Refuse("invalid_dns_servers", "dns_servers must not contain duplicates");
      }
    }
    seen.push_back(*address);
  }
  return {};
}

// ---- ValidateDomainDefinition steps ----

std::string_view LastPathElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True for a 6-byte hardware address: six two-digit hex groups separated
// by ":" or "-", or three four-digit groups separated by ".".
bool IsSixByteMAC(std::string_view mac) {
  // Fourteen characters can only be the dotted form, such as 0011.2233.4455. With i % 5 == 4 the
  // dots must stand at positions 4 and 9, and everything else must be a hex digit.
  if (mac.size() == 14) {
    for (size_t i = 0; i < mac.size(); ++i) {
      if (i % 5 == 4 ? mac[i] != '.' : !IsAsciiHexDigit(mac[i])) return false;
    }
    return true;
  }
  if (mac.size() != 17) return false;
  // The length check above makes this index valid. The first separator sets the rule for the rest,
  // at positions 5, 8, 11 and 14, so an address that mixes ":" and "-" is refused.
  const char separator = mac[2];
  if (separator != ':' && separator != '-') return false;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2) {
      if (mac[i] != separator) return false;
    } else if (!IsAsciiHexDigit(mac[i])) {
      return false;
    }
  }
  return true;
}

Result<void> ValidateAttachments(const std::vector<NetworkAttachment>& networks) {
  for (size_t i = 0; i < networks.size(); ++i) {
    const NetworkAttachment& attachment = networks[i];
    // The two sides are equal when both names are empty or both are set, so this one comparison
    // refuses both cases.
    if (attachment.bridge.empty() == attachment.network.empty()) {
      return Refuse("invalid_network", fmt::format("network[{}] must select exactly one bridge or network", i));
    }
    const std::string& source = attachment.bridge.empty() ? attachment.network : attachment.bridge;
    if (!Matches(source, Patterns().interface_source)) {
      return Refuse("invalid_network", fmt::format("network[{}] has an invalid source", i));
    }
    // An empty MAC address is allowed and skips the check.
    if (!attachment.mac.empty() && !IsSixByteMAC(attachment.mac)) {
      // The rejected address goes into the cause only; the message names the attachment by its
      // index, counted from 0.
      return Refuse("invalid_mac", fmt::format("network[{}] has an invalid MAC address", i),
                    NewError(fmt::format("address {}: invalid MAC address", attachment.mac)));
    }
  }
  return {};
}

// ---- platform policy ----

std::unexpected<Error> InvalidPolicy(std::string message, std::optional<Error> cause = std::nullopt) {
  // Gives every structural fault in a policy the same code, so only the message tells them apart.
  // A digest that does not match has its own code.
  return Refuse("invalid_platform_network_policy", std::move(message), std::move(cause));
}

// Every entry one of `allowed`, none twice, at least one.
bool IsSetOf(const std::optional<std::vector<std::string>>& values, std::initializer_list<std::string_view> allowed) {
  // Absent and empty lists are both refused. BuildPlatformFilterXML relies on this when it
  // dereferences the lists, and it means each policy rule yields at least one filter rule.
  if (!values || values->empty()) return false;
  std::set<std::string> seen;
  for (const std::string& value : *values) {
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) return false;
    // insert reports false for a value already present. A repeated protocol or direction would
    // otherwise produce the same drop rule twice.
    if (!seen.insert(value).second) return false;
  }
  return true;
}

// Label and reason end up (as JSON) in the domain's XML metadata.
bool IsPolicyText(std::string_view text, size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && xml::IsXmlText(text);
}

// `ids` is shared by all rules of one policy and grows with each call, so the caller must pass the
// same set throughout and start with an empty one.
Result<void> ValidatePlatformRule(const PlatformNetworkPolicyRule& rule, std::set<std::string>& ids) {
  // A single port is written as a range with equal ends, such as 25 to 25. A range that runs
  // backwards is refused.
  if (!Matches(rule.id, Patterns().platform_rule_id) || !IsPolicyText(rule.label, 120) ||
      !IsPolicyText(rule.reason, 500) || rule.port_from < 1 || rule.port_to < rule.port_from) {
    return InvalidPolicy("platform network policy rule is invalid");
  }
  // The ID is recorded before the remaining checks. That does no harm, since a later refusal ends
  // the validation of the whole policy.
  if (!ids.insert(rule.id).second) return InvalidPolicy("platform network policy rule IDs must be unique");
  if (rule.category != "permanent" && rule.category != "default" && rule.category != "test") {
    return InvalidPolicy("platform network policy rule category is invalid");
  }
  if (!IsSetOf(rule.protocols, {"tcp", "udp"}) || !IsSetOf(rule.directions, {"ingress", "egress"})) {
    return InvalidPolicy("platform network policy protocols or directions are invalid");
  }
  return {};
}

// An absent list is written as null and an empty one as [], so the two give different digests. The
// digest can be computed for a policy that was never validated, so both must be handled.
void WriteStrings(json::Writer& writer, const std::optional<std::vector<std::string>>& values) {
  if (!values) {
    writer.Null();
    return;
  }
  writer.BeginArray();
  for (const std::string& value : *values) writer.String(value);
  writer.EndArray();
}

}  // namespace

Result<void> ValidateCreateVM(const CreateVMRequest& request) {
  // The uuid may still be missing from a request, but one that is given must be well formed.
  // ValidateDomainDefinition has no such exception.
  if (!request.uuid.empty() && !Matches(request.uuid, Patterns().uuid)) {
    return Refuse("invalid_uuid", "uuid must be a canonical RFC 4122 value");
  }
  if (Result<void> name = ValidateLibvirtDomainName(request.domain_name, request.uuid); !name) return name;
  if (request.source != "cloud") return Refuse("invalid_source", "source must be cloud");
  if (!Matches(request.name, Patterns().vm_name))
    return Refuse("invalid_name", "name must contain 1-80 safe characters");
  if (request.description.size() > 1024 || !xml::IsXmlText(request.description)) {
    return Refuse("invalid_description", "description is too long or contains NUL");
  }
  if (request.vcpu < 1 || request.vcpu > 512) return Refuse("invalid_vcpus", "vcpus must be between 1 and 512");
  // The upper bound is 16777216 MiB, which is 16 TiB; the lower one matches the bound in
  // ValidateDomainDefinition. The two places must change together, or a request could pass here
  // and its definition fail later.
  if (request.memory_mib < 128 || request.memory_mib > 16777216) {
    return Refuse("invalid_memory", "memory_mib must be between 128 and 16777216");
  }
  if (request.disk_gib < 1 || request.disk_gib > 4096)
    return Refuse("invalid_disk", "disk_gib must be between 1 and 4096");
  if (request.bandwidth_mbps < 1 || request.bandwidth_mbps > 100000) {
    return Refuse("invalid_bandwidth", "bandwidth_mbps must be between 1 and 100000");
  }
  // ValidateTemplateSnapshot refuses with the same code. This earlier check only gives a missing
  // ID a message that says so.
  if (request.template_id.empty()) return Refuse("invalid_template_id", "template_id is required");
  if (Result<void> snapshot =
          ValidateTemplateSnapshot(request.template_id, request.template_revision, request.template_generation_token);
      !snapshot) {
    return snapshot;
  }
  if (Result<void> hostname = ValidateHostname(request.hostname); !hostname) return hostname;
  if (Result<void> credentials = ValidateGuestCredentials(request.guest_ssh_public_key, request.root_password);
      !credentials) {
    return credentials;
  }
  if (Result<void> network =
          ValidatePublicNetworkIntent(request.network, request.public_pool_key, request.public_pool_cidr,
                                      request.public_ip_cidr, request.gateway, request.dns_servers);
      !network) {
    return network;
  }
  // Run only for its checks: the request is const and the normalized text is dropped. Code that
  // needs the script itself has to call NormalizeStartupScript again.
  if (Result<std::string> script = NormalizeStartupScript(request.startup_script); !script) {
    return Fail(script.error());
  }
  return ValidatePlatformNetworkPolicy(request.platform_network_policy_snapshot);
}

Result<void> ValidatePublicNetworkIntent(std::string_view network_selector, std::string_view pool_key,
                                         std::string_view pool_cidr, std::string_view public_ip_cidr,
                                         std::string_view gateway,
                                         const std::optional<std::vector<std::string>>& dns_servers) {
  // Checks only the form of the selector. Whether the host has such a bridge or network is not
  // asked here.
  if (Result<NetworkSelector> selector = ParseNetworkSelector(network_selector); !selector) {
    return Fail(selector.error());
  }
  if (!Matches(pool_key, Patterns().public_pool_key)) {
    return Refuse("invalid_public_pool_key", "public_pool_key must contain 32 lowercase hexadecimal characters");
  }
  // The pool must be known to be good before the next two checks, because the public address and
  // the gateway are both measured against it.
  Result<NetworkPrefix> pool = ValidatePoolNetwork(pool_cidr);
  if (!pool) return Fail(pool.error());
  Result<NetworkPrefix> public_ip = NetworkPrefix::Parse(public_ip_cidr);
  if (!public_ip || !public_ip->is_ipv4 || public_ip->bits != pool->bits || !pool->Contains(*public_ip)) {
    return Refuse("public_ip_outside_pool",
                  "public_ip_cidr must be an IPv4 host inside public_pool_cidr with the same prefix",
                  ErrorOf(public_ip));
  }
  // The gateway is a plain address without a prefix length, so only its family and its place in
  // the pool are checked.
  Result<NetworkPrefix> gateway_address = NetworkPrefix::ParseAddress(gateway);
  if (!gateway_address || !gateway_address->is_ipv4 || !pool->Contains(*gateway_address)) {
    return Refuse("invalid_gateway", "gateway must be an IPv4 address inside public_pool_cidr",
                  ErrorOf(gateway_address));
  }
  return ValidateDNSServers(dns_servers);
}

Result<void> ValidateDomainDefinition(const DomainDefinition& definition) {
  if (!Matches(definition.uuid, Patterns().uuid))
    return Refuse("invalid_uuid", "uuid must be a canonical RFC 4122 value");
  if (Result<void> name = ValidateLibvirtDomainName(definition.domain_name, definition.uuid); !name) return name;
  if (!Matches(definition.display_name, Patterns().vm_name)) {
    return Refuse("invalid_name", "display name must contain 1-80 safe characters");
  }
  if (definition.description.size() > 1024 || !xml::IsXmlText(definition.description)) {
    return Refuse("invalid_description", "description is too long or contains NUL");
  }
  // These are the limits of ValidateCreateVM, but CPU and memory share one code here.
  if (definition.vcpus < 1 || definition.vcpus > 512 || definition.memory_mib < 128 ||
      definition.memory_mib > 16777216) {
    return Refuse("invalid_resources", "domain CPU or memory is invalid");
  }
  if (Result<void> root = ValidateAbsolutePath(definition.root_disk_path, "root_disk_path"); !root) return root;
  // The volume name must belong to this uuid and must also be the file name at the end of the root
  // disk path. Without the second half, a definition could name its own volume while its path led
  // to a different disk.
  if (!IsVMOwnedRootVolumeName(definition.uuid, definition.root_volume_name) ||
      definition.root_volume_name != LastPathElement(definition.root_disk_path)) {
    return Refuse("invalid_root_volume", "root volume identity must match the managed root disk path");
  }
  const std::string& format = definition.root_disk_format;
  // An empty format passes, which leaves it unspecified.
  if (!format.empty() && format != "qcow2" && format != "raw") {
    return Refuse("invalid_disk_format", "root disk format must be qcow2 or raw");
  }
  // The seed disk is optional, unlike the root disk and the three firmware paths.
  if (!definition.seed_disk_path.empty()) {
    if (Result<void> seed = ValidateAbsolutePath(definition.seed_disk_path, "seed_disk_path"); !seed) return seed;
  }
  if (definition.firmware != "uefi" || definition.secure_boot) {
    return Refuse("secure_boot_disabled", "UEFI is required and secure boot must remain disabled");
  }
  // Pointers avoid copying the paths. The literals decay to const char*, so the three pairs have
  // one type and can form a list. The second member goes into the message, as in "firmware.loader
  // must be a clean absolute path".
  for (const auto& [path, field] : {std::pair{&definition.firmware_loader, "firmware.loader"},
                                    std::pair{&definition.firmware_nvram_template, "firmware.nvram_template"},
                                    std::pair{&definition.nvram_path, "firmware.nvram_path"}}) {
    if (Result<void> valid = ValidateAbsolutePath(*path, field); !valid) return valid;
  }
  if (Result<void> networks = ValidateAttachments(definition.networks); !networks) return networks;
  // An empty name means that no filter is set. BuildPlatformFilterXML, in contrast, needs a name
  // and applies the same pattern.
  if (!definition.filter_name.empty() && !Matches(definition.filter_name, Patterns().vm_name)) {
    return Refuse("invalid_filter_name", "network filter name is invalid");
  }
  return ValidatePlatformNetworkPolicy(definition.platform_network_policy);
}

// Hashes a JSON text with a fixed set and order of keys. Renaming, adding or reordering a key
// changes every digest, and snapshots sealed earlier would then fail validation. The digest field
// is left out, since it cannot cover itself.
std::string PlatformNetworkPolicyDigest(const PlatformNetworkPolicySnapshot& policy) {
  std::string content;
  json::Writer writer(content);
  writer.BeginObject();
  writer.Key("schema_version");
  writer.Uint(policy.schema_version);
  writer.Key("base_policy_version");
  writer.Uint(policy.base_policy_version);
  // ValidatePlatformNetworkPolicy sets no limits on this number, but as part of the hashed text it
  // cannot change without a new digest.
  writer.Key("catalog_revision");
  writer.Uint(policy.catalog_revision);
  writer.Key("rules");
  // As in WriteStrings, absent rules become null and not an empty array.
  if (!policy.rules) {
    writer.Null();
  } else {
    writer.BeginArray();
    for (const PlatformNetworkPolicyRule& rule : *policy.rules) {
      writer.BeginObject();
      writer.Key("id");
      writer.String(rule.id);
      writer.Key("label");
      writer.String(rule.label);
      writer.Key("category");
      writer.String(rule.category);
      writer.Key("protocols");
      WriteStrings(writer, rule.protocols);
      writer.Key("port_from");
      writer.Uint(rule.port_from);
      writer.Key("port_to");
      writer.Uint(rule.port_to);
      writer.Key("directions");
      WriteStrings(writer, rule.directions);
      writer.Key("reason");
      writer.String(rule.reason);
      writer.EndObject();
    }
    writer.EndArray();
  }
  writer.EndObject();
  return Sha256Hex(content);
}

Result<void> ValidatePlatformNetworkPolicy(const PlatformNetworkPolicySnapshot& policy) {
  const size_t rule_count = policy.rules ? policy.rules->size() : 0;
  // Requiring at least one rule also proves that `rules` is present, which the loop below depends
  // on. An absent list was counted as zero just above.
  if (policy.schema_version != 1 || policy.base_policy_version == 0 || rule_count < 1 ||
      rule_count > kMaxPlatformPolicyRules || !Matches(policy.digest, Patterns().platform_policy_digest)) {
    return InvalidPolicy("platform network policy snapshot is invalid");
  }
  std::set<std::string> ids;
  for (const PlatformNetworkPolicyRule& rule : *policy.rules) {
    if (Result<void> valid = ValidatePlatformRule(rule, ids); !valid) return valid;
  }
  // The digest is recomputed from the content after the cheaper checks on size and form. The
  // comparison is exact, so the stored digest must be spelled just as Sha256Hex writes it.
  if (PlatformNetworkPolicyDigest(policy) != policy.digest) {
    return Refuse("invalid_platform_network_policy_digest",
                  "platform network policy digest does not match its content");
  }
  return {};
}

Result<std::string> BuildPlatformFilterXML(std::string_view filter_name, const PlatformNetworkPolicySnapshot& policy) {
  if (!Matches(filter_name, Patterns().vm_name)) return Refuse("invalid_filter_name", "network filter name is invalid");
  // Must come before the loops, which dereference the rules, directions and protocols without
  // checking and use the protocol as an element name.
  if (Result<void> valid = ValidatePlatformNetworkPolicy(policy); !valid) return Fail(valid.error());

  xml::Document document = xml::Document::Create("filter");
  xml::Element filter = document.Root();
  filter.SetAttribute("name", filter_name);
  filter.SetAttribute("chain", "root");
  // clean-traffic is a filter that libvirt ships; it stops a guest from sending with a MAC, IP or
  // ARP identity that is not its own.
  filter.AppendChild("filterref").SetAttribute("filter", "clean-traffic");
  // Each drop takes the next number, and libvirt looks at lower priorities first. Even the largest
  // policy must therefore stay below kPlatformAcceptPriority, or the accept rule would win over a
  // drop.
  int priority = kFirstPlatformDropPriority;
  for (const PlatformNetworkPolicyRule& rule : *policy.rules) {
    // Writes one drop for each pair of direction and protocol. A rule for tcp and egress gives
    // one; a rule with both protocols and both directions gives four.
    for (const std::string& direction : *rule.directions) {
      for (const std::string& protocol : *rule.protocols) {
        xml::Element drop = filter.AppendChild("rule");
        drop.SetAttribute("action", "drop");
        // Validation lets through only two directions, so anything other than "ingress" is
        // "egress".
        drop.SetAttribute("direction", direction == "ingress" ? "in" : "out");
        drop.SetAttribute("priority", std::to_string(priority++));
        // Turns off matching on connection state, so the drop does not depend on the state of the
        // connection a packet belongs to.
        drop.SetAttribute("statematch", "false");
        xml::Element match = drop.AppendChild(protocol);
        // The destination port is matched in both directions: the remote service's port for
        // outgoing traffic, the guest's own port for incoming traffic.
        match.SetAttribute("dstportstart", std::to_string(rule.port_from));
        match.SetAttribute("dstportend", std::to_string(rule.port_to));
        match.SetAttribute("comment", rule.id);
      }
    }
  }
  // Takes whatever no drop has matched, in both directions and for all protocols.
  xml::Element accept = filter.AppendChild("rule");
  accept.SetAttribute("action", "accept");
  accept.SetAttribute("direction", "inout");
  accept.SetAttribute("priority", std::to_string(kPlatformAcceptPriority));
  accept.AppendChild("all");
  return document.Serialize();
}

Result<void> ValidateGuestCredentials(std::string_view ssh_public_key, std::string_view root_password) {
  // One of the two is enough, and both may be given; each one that is present is checked below.
  if (ssh_public_key.empty() && root_password.empty()) {
    return Refuse("guest_credentials_required", "root_password or guest_ssh_public_key is required");
  }
  // The explicit length of 3 keeps the NUL in the search set, since a view of the bare literal
  // would end before it. Refusing line breaks keeps the key from turning into several lines.
  if (ssh_public_key.size() > 16384 ||
      ssh_public_key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Refuse("invalid_ssh_public_key", "guest SSH public key must be one bounded line");
  }
  if (root_password.empty()) return {};
  const std::optional<cloudinit::RootPasswordProblem> problem = cloudinit::FindRootPasswordProblem(root_password);
  if (!problem) return {};
  // The three problems share one code and differ in the message. The limits quoted in these texts
  // are enforced by FindRootPasswordProblem, so a change there must be repeated here.
  switch (*problem) {
    case cloudinit::RootPasswordProblem::kLength:
      return Refuse("invalid_root_password", "root password must contain 12-128 printable ASCII characters");
    case cloudinit::RootPasswordProblem::kCharacter:
      return Refuse("invalid_root_password", "root password must contain printable ASCII without spaces");
    case cloudinit::RootPasswordProblem::kMissingClass:
      break;
  }
  return Refuse("invalid_root_password", "root password must contain upper, lower, digit, and symbol characters");
}

Result<void> ValidateTemplateSnapshot(std::string_view template_id, uint64_t revision, std::string_view token) {
  if (!Matches(template_id, Patterns().template_id)) return Refuse("invalid_template_id", "template_id is invalid");
  // The revision is unsigned, so zero is the only value that is not positive.
  if (revision == 0) return Refuse("invalid_template_revision", "template_revision must be positive");
  if (!Matches(token, Patterns().template_generation_token)) {
    return Refuse("invalid_template_generation_token",
                  "template_generation_token must contain 16-128 URL-safe characters");
  }
  return {};
}

Result<std::string> NormalizeStartupScript(std::string_view script) {
  if (!ValidUtf8(script)) return Refuse("startup_script_invalid_utf8", "startup_script must be valid UTF-8");
  // NUL is valid UTF-8 and passes the check above, so it needs a test of its own.
  if (script.find('\0') != std::string_view::npos) {
    return Refuse("startup_script_contains_nul", "startup_script cannot contain NUL");
  }
  std::string normalized;
  // Bytes are only ever left out, so the input size is enough for the whole result.
  normalized.reserve(script.size());
  for (size_t i = 0; i < script.size(); ++i) {
    // Drops a carriage return only when a line feed follows directly: "a\r\nb" becomes "a\nb". A
    // lone one stays, even as the last byte, where the bounds check prevents a read past the end.
    if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
    normalized.push_back(script[i]);
  }
  // The limit applies to the normalized text. A script of 20000 CRLF pairs arrives as 40000 bytes,
  // shrinks to 20000 and is accepted.
  if (normalized.size() > kMaxStartupScriptBytes) {
    return Refuse("startup_script_too_large", "startup_script exceeds 32768 bytes");
  }
  return normalized;
}

// All path fields share one code; `field` appears in the message to tell the caller which of them
// was refused.
Result<void> ValidateAbsolutePath(std::string_view path, std::string_view field) {
  // The path is written into the domain's XML, so it must be XML text too.
  if (!cleanAbsolutePath(path) || !xml::IsXmlText(path)) {
    return Refuse("invalid_path", fmt::format("{} must be a clean absolute path", field));
  }
  return {};
}

}  // namespace zarn::hypervisor
