/*
 * Checks the creation validators by taking an input known to pass, spoiling one field and
 * comparing the refusal with the exact code and message the public sees. The Valid... builders
 * return a fresh value on each call, so a change made for one case cannot leak into the next. A
 * platform policy carries a digest of its own content, so a test that edits a policy has to
 * compute the digest again before validating, or the refusal may come from the digest instead of
 * the edited field. The last tests cover the domain name, public address and memory helpers that
 * go with the validators.
 */
#include "agent/hypervisor/domain/validators.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

// Written in upper case on purpose: the names and paths expected below use the lower-case form, so
// the tests pass only while the code under test treats the two spellings as the same UUID.
constexpr const char* kUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// The label and reason hold "&", "<" and ">" so that the rules built here exercise the JSON
// escapes in the digest. Both ports are 25, which is a valid range of one port; a case that
// changes only one of them must keep port_from at or below port_to if it is meant to pass.
PlatformNetworkPolicyRule PlatformRule(std::string id, std::vector<std::string> directions,
                                       std::vector<std::string> protocols) {
  PlatformNetworkPolicyRule rule;
  rule.id = std::move(id);
  rule.label = "Block SMTP & co";
  rule.category = "permanent";
  rule.protocols = std::move(protocols);
  rule.port_from = 25;
  rule.port_to = 25;
  rule.directions = std::move(directions);
  rule.reason = "spam <abuse>";
  return rule;
}

// Takes the policy by value, so the caller's copy keeps its old digest. The digest member is not
// part of what is hashed, so it does not matter whether the policy passed in has no digest yet or
// a stale one. Call this after the last change to a policy, never before it.
PlatformNetworkPolicySnapshot WithDigest(PlatformNetworkPolicySnapshot policy) {
  policy.digest = PlatformNetworkPolicyDigest(policy);
  return policy;
}

// The two rules are chosen for their product of directions and protocols: "smtp" gives 2 x 2 = 4
// drop rules and "dns-out" gives 1 x 1 = 1, five in all, which the filter test expects in that
// order. A catalog_revision of 0 is valid, while a schema_version or base_policy_version of 0 is
// refused.
PlatformNetworkPolicySnapshot ValidPolicy() {
  PlatformNetworkPolicySnapshot policy;
  policy.schema_version = 1;
  policy.base_policy_version = 3;
  policy.catalog_revision = 0;
  policy.rules = std::vector<PlatformNetworkPolicyRule>{
      PlatformRule("smtp", {"ingress", "egress"}, {"tcp", "udp"}),
      PlatformRule("dns-out", {"egress"}, {"udp"}),
  };
  return WithDigest(policy);
}

CreateVMRequest ValidRequest() {
  CreateVMRequest request = testing::SampleCreation();
  request.uuid = kUuid;
  request.domain_name = "42:vm-0f8fad5bd9cb";
  request.description = "front end\twith tab";
  request.public_pool_cidr = "203.0.113.0/24";
  request.public_ip_cidr = "203.0.113.10/24";
  request.gateway = "203.0.113.1";
  request.dns_servers = std::vector<std::string>{"1.1.1.1", "2606:4700:4700::1111"};
  request.platform_network_policy_snapshot = ValidPolicy();
  return request;
}

// The volume name, NVRAM path and filter name are derived from the lower-case UUID, while
// definition.uuid itself holds the upper-case spelling. The root disk path is built by appending
// the volume name, because the validator wants that name to be the last element of the path; a
// case that changes either one alone is refused.
DomainDefinition ValidDefinition() {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  DomainDefinition definition;
  definition.uuid = kUuid;
  definition.domain_name = "42:vm-0f8fad5bd9cb";
  definition.display_name = "web-1";
  definition.vcpus = 2;
  definition.memory_mib = 2048;
  definition.root_volume_name = RootVolumeName(uuid);
  definition.root_disk_path = "/var/lib/zarn/managed/" + definition.root_volume_name;
  definition.root_disk_format = "qcow2";
  definition.firmware = "uefi";
  definition.firmware_loader = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  definition.firmware_nvram_template = "/usr/share/OVMF/OVMF_VARS_4M.fd";
  definition.nvram_path = "/var/lib/zarn/nvram/" + uuid + "_VARS.fd";
  definition.networks = {NetworkAttachment{.bridge = "br0", .network = "", .mac = "02:AB:CD:00:11:22"}};
  definition.filter_name = NetworkFilterName(uuid);
  definition.public_ip_cidr = "203.0.113.10/24";
  definition.platform_network_policy = ValidPolicy();
  return definition;
}

// A template because the validators return either Result<void> or a Result<std::string>. The
// ASSERT macros leave only this helper, not the calling test, so a failing case is reported under
// its label and the caller's loop goes on with the next one. The null check has to stay ahead of
// the two comparisons, which dereference the pointer.
template <class T>
void ExpectRefusal(const Result<T>& result, const std::string& code, const std::string& message,
                   const std::string& label) {
  ASSERT_FALSE(result.has_value()) << label;
  EXPECT_TRUE(Is(result.error(), ErrInvalidRequest())) << label;
  const HypervisorError* error = FindHypervisorError(result.error());
  ASSERT_NE(error, nullptr) << label;
  EXPECT_EQ(error->code(), code) << label;
  EXPECT_EQ(error->public_message(), message) << label;
}

struct Case {
  const char* label;
  // Applied to a fresh valid request; it should spoil one field only, since validation stops at
  // the first failing check and a second change could hide the one being tested.
  std::function<void(CreateVMRequest&)> change;
  const char* code;  // nullptr: passes
  const char* message;
};

// The valid request is asserted first, because a refusal of a changed request proves nothing if
// the unchanged one is refused too. Limits are tested from both sides where it matters: 512 CPUs
// pass and 513 do not, 128 MiB pass and 127 do not, and 16777216 MiB (16 TiB) pass while one more
// does not.
TEST(ValidateCreateVMTest, Table) {
  ASSERT_TRUE(ValidateCreateVM(ValidRequest()).has_value());
  // The description cases need exact bytes. The NUL case gives its length, 3, since a plain
  // literal would end at "a". "\xEF\xBF\xBF" is U+FFFF, well-formed UTF-8 that XML 1.0 still
  // cannot carry, and "x\xC3" ends inside a two-byte sequence. All of these share the message for
  // an overlong description. The credentials case clears only the password, so it relies on the
  // sample request having no SSH key.
  const Case cases[] = {
      {"no uuid", [](auto& r) { r.uuid = ""; }, "invalid_uuid", "uuid must be a canonical RFC 4122 value"},
      {"bad uuid", [](auto& r) { r.uuid = "0f8fad5b-d9cb-669f-a165-70867728950e"; }, "invalid_uuid",
       "uuid must be a canonical RFC 4122 value"},
      {"domain name", [](auto& r) { r.domain_name = "042:vm-0f8fad5bd9cb"; }, "invalid_domain_name",
       "libvirt domain name must match the authenticated owner and VM UUID"},
      {"source", [](auto& r) { r.source = "Cloud"; }, "invalid_source", "source must be cloud"},
      {"name", [](auto& r) { r.name = "web 1"; }, "invalid_name", "name must contain 1-80 safe characters"},
      {"description length", [](auto& r) { r.description = std::string(1025, 'd'); }, "invalid_description",
       "description is too long or contains NUL"},
      {"description 1024", [](auto& r) { r.description = std::string(1024, 'd'); }, nullptr, nullptr},
      {"description NUL", [](auto& r) { r.description = std::string("a\0b", 3); }, "invalid_description",
       "description is too long or contains NUL"},
      {"description control", [](auto& r) { r.description = "bell\x07"; }, "invalid_description",
       "description is too long or contains NUL"},
      {"description U+FFFF", [](auto& r) { r.description = "x\xEF\xBF\xBF"; }, "invalid_description",
       "description is too long or contains NUL"},
      {"description bad UTF-8", [](auto& r) { r.description = "x\xC3"; }, "invalid_description",
       "description is too long or contains NUL"},
      {"vcpu 0", [](auto& r) { r.vcpu = 0; }, "invalid_vcpus", "vcpus must be between 1 and 512"},
      {"vcpu 512", [](auto& r) { r.vcpu = 512; }, nullptr, nullptr},
      {"vcpu 513", [](auto& r) { r.vcpu = 513; }, "invalid_vcpus", "vcpus must be between 1 and 512"},
      {"memory 127", [](auto& r) { r.memory_mib = 127; }, "invalid_memory",
       "memory_mib must be between 128 and 16777216"},
      {"memory 128", [](auto& r) { r.memory_mib = 128; }, nullptr, nullptr},
      {"memory max", [](auto& r) { r.memory_mib = 16777216; }, nullptr, nullptr},
      {"memory over", [](auto& r) { r.memory_mib = 16777217; }, "invalid_memory",
       "memory_mib must be between 128 and 16777216"},
      {"disk 0", [](auto& r) { r.disk_gib = 0; }, "invalid_disk", "disk_gib must be between 1 and 4096"},
      {"disk 4097", [](auto& r) { r.disk_gib = 4097; }, "invalid_disk", "disk_gib must be between 1 and 4096"},
      {"bandwidth 0", [](auto& r) { r.bandwidth_mbps = 0; }, "invalid_bandwidth",
       "bandwidth_mbps must be between 1 and 100000"},
      {"bandwidth over", [](auto& r) { r.bandwidth_mbps = 100001; }, "invalid_bandwidth",
       "bandwidth_mbps must be between 1 and 100000"},
      {"no template", [](auto& r) { r.template_id = ""; }, "invalid_template_id", "template_id is required"},
      {"template id", [](auto& r) { r.template_id = "a/b"; }, "invalid_template_id", "template_id is invalid"},
      {"template revision", [](auto& r) { r.template_revision = 0; }, "invalid_template_revision",
       "template_revision must be positive"},
      {"template token", [](auto& r) { r.template_generation_token = "short"; }, "invalid_template_generation_token",
       "template_generation_token must contain 16-128 URL-safe characters"},
      {"hostname dots", [](auto& r) { r.hostname = "a..b"; }, "invalid_hostname",
       "hostname must be a lower-case DNS name"},
      {"hostname upper", [](auto& r) { r.hostname = "Web"; }, "invalid_hostname",
       "hostname must be a lower-case DNS name"},
      {"hostname empty", [](auto& r) { r.hostname = ""; }, nullptr, nullptr},
      {"hostname 253", [](auto& r) { r.hostname = std::string(253, 'a'); }, nullptr, nullptr},
      {"no credentials", [](auto& r) { r.root_password = ""; }, "guest_credentials_required",
       "root_password or guest_ssh_public_key is required"},
      {"selector", [](auto& r) { r.network = "Bridge:br0"; }, "invalid_network", "network selector is invalid"},
      {"startup script", [](auto& r) { r.startup_script = "\xFF"; }, "startup_script_invalid_utf8",
       "startup_script must be valid UTF-8"},
      {"policy", [](auto& r) { r.platform_network_policy_snapshot.digest = std::string(64, '0'); },
       "invalid_platform_network_policy_digest", "platform network policy digest does not match its content"},
  };
  for (const Case& c : cases) {
    CreateVMRequest request = ValidRequest();
    c.change(request);
    // A passing case has null for both code and message, and building the std::string parameters
    // of ExpectRefusal from a null pointer is undefined, so such cases have to be split off before
    // that call.
    if (c.code == nullptr) {
      EXPECT_TRUE(ValidateCreateVM(request).has_value()) << c.label;
    } else {
      ExpectRefusal(ValidateCreateVM(request), c.code, c.message, c.label);
    }
  }
}

TEST(ValidatePublicNetworkIntentTest, Table) {
  // The defaults form a valid intent and a case names only the members it changes, so {.label =
  // "valid"} is the unchanged baseline. Designated initializers must follow the order of
  // declaration, so a new member has to be placed where the existing cases can still list theirs
  // in order.
  struct NetworkCase {
    const char* label;
    std::string pool_key = std::string(32, 'a');
    std::string pool = "203.0.113.0/24";
    std::string address = "203.0.113.10/24";
    std::string gateway = "203.0.113.1";
    std::optional<std::vector<std::string>> dns = std::vector<std::string>{"192.0.2.53"};
    const char* code = nullptr;
    const char* message = nullptr;
  };
  const char* kPoolMessage = "public_pool_cidr must be a canonical IPv4 network with /1 through /30 prefix";
  const char* kAddressMessage = "public_ip_cidr must be an IPv4 host inside public_pool_cidr with the same prefix";
  const char* kGatewayMessage = "gateway must be an IPv4 address inside public_pool_cidr";
  const char* kDnsAddress = "dns_servers contains an invalid address";
  const std::vector<NetworkCase> cases = {
      {.label = "valid"},
      {.label = "pool key",
       .pool_key = std::string(32, 'A'),
       .code = "invalid_public_pool_key",
       .message = "public_pool_key must contain 32 lowercase hexadecimal characters"},
      {.label = "pool not canonical",
       .pool = "203.0.113.1/24",
       .code = "invalid_public_pool_cidr",
       .message = kPoolMessage},
      {.label = "pool /31", .pool = "203.0.113.0/31", .code = "invalid_public_pool_cidr", .message = kPoolMessage},
      {.label = "pool /32", .pool = "203.0.113.0/32", .code = "invalid_public_pool_cidr", .message = kPoolMessage},
      {.label = "pool /0", .pool = "0.0.0.0/0", .code = "invalid_public_pool_cidr", .message = kPoolMessage},
      {.label = "pool mapped",
       .pool = "::ffff:203.0.113.0/120",
       .code = "invalid_public_pool_cidr",
       .message = kPoolMessage},
      {.label = "address /25",
       .address = "203.0.113.10/25",
       .code = "public_ip_outside_pool",
       .message = kAddressMessage},
      {.label = "address outside",
       .address = "198.51.100.10/24",
       .code = "public_ip_outside_pool",
       .message = kAddressMessage},
      {.label = "address bare",
       .address = "203.0.113.10",
       .code = "public_ip_outside_pool",
       .message = kAddressMessage},
      {.label = "network address allowed", .address = "203.0.113.0/24"},
      {.label = "gateway outside", .gateway = "198.51.100.1", .code = "invalid_gateway", .message = kGatewayMessage},
      {.label = "gateway prefix", .gateway = "203.0.113.1/24", .code = "invalid_gateway", .message = kGatewayMessage},
      {.label = "gateway equals address", .gateway = "203.0.113.10"},
      {.label = "no dns",
       .dns = std::nullopt,
       .code = "invalid_dns_servers",
       .message = "dns_servers must contain 1-4 IP addresses"},
      {.label = "five dns",
       .dns = std::vector<std::string>{"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9"},
       .code = "invalid_dns_servers",
       .message = "dns_servers must contain 1-4 IP addresses"},
      {.label = "loopback",
       .dns = std::vector<std::string>{"127.0.0.1"},
       .code = "invalid_dns_servers",
       .message = kDnsAddress},
      {.label = "unspecified",
       .dns = std::vector<std::string>{"0.0.0.0"},
       .code = "invalid_dns_servers",
       .message = kDnsAddress},
      {.label = "v6 loopback",
       .dns = std::vector<std::string>{"::1"},
       .code = "invalid_dns_servers",
       .message = kDnsAddress},
      {.label = "multicast",
       .dns = std::vector<std::string>{"224.0.0.1"},
       .code = "invalid_dns_servers",
       .message = kDnsAddress},
      {.label = "garbage",
       .dns = std::vector<std::string>{"dns.example"},
       .code = "invalid_dns_servers",
       .message = kDnsAddress},
      {.label = "zone", .dns = std::vector<std::string>{"fe80::1%eth0"}},
      {.label = "zone control",
       .dns = std::vector<std::string>{"fe80::1%eth\x01"},
       .code = "invalid_dns_servers",
       .message = kDnsAddress},
      {.label = "duplicate",
       .dns = std::vector<std::string>{"2001:db8::1", "2001:DB8:0::1"},
       .code = "invalid_dns_servers",
       .message = "dns_servers must not contain duplicates"},
      {.label = "mapped is different", .dns = std::vector<std::string>{"192.0.2.1", "::ffff:192.0.2.1"}},
  };
  for (const NetworkCase& c : cases) {
    Result<void> result = ValidatePublicNetworkIntent("bridge:br0", c.pool_key, c.pool, c.address, c.gateway, c.dns);
    if (c.code == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is never called
      // on a result that holds no error.
      EXPECT_TRUE(result.has_value()) << c.label << ": " << result.error().message();
    } else {
      ExpectRefusal(result, c.code, c.message, c.label);
    }
  }
}

// Covers the rendered definition, where each listed change must be refused; the forms that pass
// are checked after the loop. Attachments are numbered from zero in the messages, so the empty one
// appended to the single valid attachment is reported as network[1].
TEST(ValidateDomainDefinitionTest, Table) {
  ASSERT_TRUE(ValidateDomainDefinition(ValidDefinition()).has_value());
  struct DefinitionCase {
    const char* label;
    std::function<void(DomainDefinition&)> change;
    const char* code;
    std::string message;
  };
  // The policy case sets schema_version to 2 without computing the digest again, so the digest is
  // stale as well. The expected message is the one for the snapshot, which fixes the order: the
  // schema is checked before the digest is compared. The eight-byte MAC has a valid notation but
  // the wrong length, as a network card here needs six bytes.
  const std::vector<DefinitionCase> cases = {
      {"uuid", [](auto& d) { d.uuid = "x"; }, "invalid_uuid", "uuid must be a canonical RFC 4122 value"},
      {"domain name", [](auto& d) { d.domain_name = "42:vm-0f8fad5bd9cc"; }, "invalid_domain_name",
       "libvirt domain name must match the authenticated owner and VM UUID"},
      {"display name", [](auto& d) { d.display_name = ""; }, "invalid_name",
       "display name must contain 1-80 safe characters"},
      {"description control", [](auto& d) { d.description = "\x1b[31m"; }, "invalid_description",
       "description is too long or contains NUL"},
      {"vcpus", [](auto& d) { d.vcpus = 0; }, "invalid_resources", "domain CPU or memory is invalid"},
      {"memory", [](auto& d) { d.memory_mib = 16777217; }, "invalid_resources", "domain CPU or memory is invalid"},
      {"root path", [](auto& d) { d.root_disk_path = "/var/lib/../x-root.qcow2"; }, "invalid_path",
       "root_disk_path must be a clean absolute path"},
      {"root volume other", [](auto& d) { d.root_volume_name = "other-root.qcow2"; }, "invalid_root_volume",
       "root volume identity must match the managed root disk path"},
      {"root volume not last element", [](auto& d) { d.root_disk_path = "/var/lib/zarn/managed/other.qcow2"; },
       "invalid_root_volume", "root volume identity must match the managed root disk path"},
      {"format", [](auto& d) { d.root_disk_format = "vmdk"; }, "invalid_disk_format",
       "root disk format must be qcow2 or raw"},
      {"seed path", [](auto& d) { d.seed_disk_path = "seed.iso"; }, "invalid_path",
       "seed_disk_path must be a clean absolute path"},
      {"bios", [](auto& d) { d.firmware = "bios"; }, "secure_boot_disabled",
       "UEFI is required and secure boot must remain disabled"},
      {"secure boot", [](auto& d) { d.secure_boot = true; }, "secure_boot_disabled",
       "UEFI is required and secure boot must remain disabled"},
      {"loader", [](auto& d) { d.firmware_loader = "/usr/share/OVMF/"; }, "invalid_path",
       "firmware.loader must be a clean absolute path"},
      {"nvram template control", [](auto& d) { d.firmware_nvram_template = "/usr/share/\x01"; }, "invalid_path",
       "firmware.nvram_template must be a clean absolute path"},
      {"nvram", [](auto& d) { d.nvram_path = ""; }, "invalid_path",
       "firmware.nvram_path must be a clean absolute path"},
      {"no source", [](auto& d) { d.networks.push_back({}); }, "invalid_network",
       "network[1] must select exactly one bridge or network"},
      {"both sources", [](auto& d) { d.networks[0].network = "default"; }, "invalid_network",
       "network[0] must select exactly one bridge or network"},
      {"source pattern", [](auto& d) { d.networks[0].bridge = "br 0"; }, "invalid_network",
       "network[0] has an invalid source"},
      {"mac", [](auto& d) { d.networks[0].mac = "02:ab:cd:00:11"; }, "invalid_mac",
       "network[0] has an invalid MAC address"},
      {"mac eui64", [](auto& d) { d.networks[0].mac = "02:ab:cd:00:11:22:33:44"; }, "invalid_mac",
       "network[0] has an invalid MAC address"},
      {"filter name", [](auto& d) { d.filter_name = "zarn/x"; }, "invalid_filter_name",
       "network filter name is invalid"},
      {"policy", [](auto& d) { d.platform_network_policy.schema_version = 2; }, "invalid_platform_network_policy",
       "platform network policy snapshot is invalid"},
  };
  for (const DefinitionCase& c : cases) {
    DomainDefinition definition = ValidDefinition();
    c.change(definition);
    ExpectRefusal(ValidateDomainDefinition(definition), c.code, c.message, c.label);
  }

  // With two bad firmware paths either one is reported.
  DomainDefinition two_bad = ValidDefinition();
  two_bad.firmware_loader = "relative";
  two_bad.nvram_path = "also/relative";
  Result<void> result = ValidateDomainDefinition(two_bad);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(FindHypervisorError(result.error())->public_message(),
              ::testing::AnyOf("firmware.loader must be a clean absolute path",
                               "firmware.nvram_path must be a clean absolute path"));
  // Other forms that pass.
  DomainDefinition other = ValidDefinition();
  // An empty disk format and an empty filter name are accepted, unlike a wrong value in either
  // field. The attachment uses a libvirt network in place of a bridge, which satisfies the rule of
  // exactly one source, and its MAC is in the dotted form of three groups, so the colon form is
  // not the only one allowed.
  other.root_disk_format = "";
  other.networks = {NetworkAttachment{.bridge = "", .network = "default", .mac = "02ab.cd00.1122"}};
  other.filter_name = "";
  EXPECT_TRUE(ValidateDomainDefinition(other).has_value());
}

TEST(ValidatePlatformNetworkPolicyTest, Table) {
  ASSERT_TRUE(ValidatePlatformNetworkPolicy(ValidPolicy()).has_value());
  const std::string kSnapshot = "platform network policy snapshot is invalid";
  const std::string kRule = "platform network policy rule is invalid";
  const std::string kSets = "platform network policy protocols or directions are invalid";
  struct PolicyCase {
    const char* label;
    std::function<void(PlatformNetworkPolicySnapshot&)> change;
    const char* code;
    std::string message;
  };
  // The explicit return type matters: without it the lambda would return a copy of the rule, and
  // the changes made by the cases would be lost. It needs a policy whose rules are present and not
  // empty.
  auto rule0 = [](PlatformNetworkPolicySnapshot& p) -> PlatformNetworkPolicyRule& { return (*p.rules)[0]; };
  // Two cases separate the form of the digest from its value: 64 times "A" is refused as a
  // malformed snapshot, because the digest must be lower case, while 64 times "a" is well formed
  // and fails only at the comparison. In "reason control" the DEL byte (0x7F) is one XML can
  // carry, so it is 0x01 that causes the refusal. "ports reversed" leaves port_from at 25 and sets
  // port_to to 24.
  const std::vector<PolicyCase> cases = {
      {"schema", [](auto& p) { p.schema_version = 0; }, "invalid_platform_network_policy", kSnapshot},
      {"base version", [](auto& p) { p.base_policy_version = 0; }, "invalid_platform_network_policy", kSnapshot},
      {"no rules", [](auto& p) { p.rules->clear(); }, "invalid_platform_network_policy", kSnapshot},
      {"absent rules", [](auto& p) { p.rules.reset(); }, "invalid_platform_network_policy", kSnapshot},
      {"71 rules",
       [](auto& p) {
         p.rules->clear();
         // The IDs run from r0 to r70 and are all different, so the refusal comes from the count,
         // one above kMaxPlatformPolicyRules, and not from the rule on unique IDs.
         for (int i = 0; i < 71; ++i) p.rules->push_back(PlatformRule("r" + std::to_string(i), {"egress"}, {"tcp"}));
       },
       "invalid_platform_network_policy", kSnapshot},
      {"digest form", [](auto& p) { p.digest = std::string(64, 'A'); }, "invalid_platform_network_policy", kSnapshot},
      {"id", [&](auto& p) { rule0(p).id = "Smtp"; }, "invalid_platform_network_policy", kRule},
      {"label empty", [&](auto& p) { rule0(p).label = ""; }, "invalid_platform_network_policy", kRule},
      {"label 121", [&](auto& p) { rule0(p).label = std::string(121, 'l'); }, "invalid_platform_network_policy", kRule},
      {"label U+FFFE", [&](auto& p) { rule0(p).label = "x\xEF\xBF\xBE"; }, "invalid_platform_network_policy", kRule},
      {"label backspace", [&](auto& p) { rule0(p).label = "x\b"; }, "invalid_platform_network_policy", kRule},
      {"reason 501", [&](auto& p) { rule0(p).reason = std::string(501, 'r'); }, "invalid_platform_network_policy",
       kRule},
      {"reason control", [&](auto& p) { rule0(p).reason = "\x7f ok but \x01 not"; }, "invalid_platform_network_policy",
       kRule},
      {"port 0", [&](auto& p) { rule0(p).port_from = 0; }, "invalid_platform_network_policy", kRule},
      {"ports reversed", [&](auto& p) { rule0(p).port_to = 24; }, "invalid_platform_network_policy", kRule},
      {"duplicate id", [&](auto& p) { (*p.rules)[1].id = "smtp"; }, "invalid_platform_network_policy",
       "platform network policy rule IDs must be unique"},
      {"category", [&](auto& p) { rule0(p).category = "Permanent"; }, "invalid_platform_network_policy",
       "platform network policy rule category is invalid"},
      {"protocol twice",
       [&](auto& p) {
         rule0(p).protocols = {{"tcp", "tcp"}};
       },
       "invalid_platform_network_policy", kSets},
      {"protocol icmp", [&](auto& p) { rule0(p).protocols = {{"icmp"}}; }, "invalid_platform_network_policy", kSets},
      {"no directions", [&](auto& p) { rule0(p).directions = std::vector<std::string>{}; },
       "invalid_platform_network_policy", kSets},
      {"digest", [](auto& p) { p.digest = std::string(64, 'a'); }, "invalid_platform_network_policy_digest",
       "platform network policy digest does not match its content"},
  };
  for (const PolicyCase& c : cases) {
    PlatformNetworkPolicySnapshot policy = ValidPolicy();
    c.change(policy);
    // A refusal must come from the checked rule, not from a stale digest.
    if (std::string_view(c.label) != "digest" && std::string_view(c.label) != "digest form") {
      // The two digest cases keep the digest they have just set; the others get a matching one.
      // This also runs for policies with absent rules or with text that is refused later, so
      // PlatformNetworkPolicyDigest has to return for an invalid policy too and cannot rely on
      // validation having happened.
      policy.digest = PlatformNetworkPolicyDigest(policy);
    }
    ExpectRefusal(ValidatePlatformNetworkPolicy(policy), c.code, c.message, c.label);
  }

  // The accepted side of the limits: 70 rules, and a port range that ends at 65535, the highest
  // port number. Both policies differ from ValidPolicy, so each goes through WithDigest before it
  // is validated.
  PlatformNetworkPolicySnapshot seventy = ValidPolicy();
  seventy.rules->clear();
  for (int i = 0; i < 70; ++i) seventy.rules->push_back(PlatformRule("r" + std::to_string(i), {"egress"}, {"tcp"}));
  EXPECT_TRUE(ValidatePlatformNetworkPolicy(WithDigest(seventy)).has_value());
  PlatformNetworkPolicySnapshot max_port = ValidPolicy();
  rule0(max_port).port_to = 65535;
  EXPECT_TRUE(ValidatePlatformNetworkPolicy(WithDigest(max_port)).has_value());
}

// Python's json + hashlib over the same members, with the escapes of the
// agent's JSON writer (<, >, & and U+2028/U+2029 as \u escapes).
std::string PythonPlatformDigest(const PlatformNetworkPolicySnapshot& policy) {
  // If encoding fails, the expectation records it and "{}" is written instead. Python then stops
  // at the first missing key and prints nothing to its standard output, so the function returns an
  // empty string, which matches no digest.
  Result<std::string> encoded = json::Encode(policy);
  EXPECT_TRUE(encoded.has_value());
  const std::filesystem::path input = std::filesystem::temp_directory_path() / "zarn_platform_policy_test.json";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before Python opens it.
  std::ofstream(input) << encoded.value_or("{}");
  const std::string command =
      "/usr/bin/python3 -c '"
      "import json, hashlib, sys\n"
      "p = json.load(open(sys.argv[1]))\n"
      "keys = (\"id\", \"label\", \"category\", \"protocols\", \"port_from\", \"port_to\", \"directions\", "
      "\"reason\")\n"
      "doc = {k: p[k] for k in (\"schema_version\", \"base_policy_version\", \"catalog_revision\")}\n"
      "doc[\"rules\"] = [{k: r[k] for k in keys} for r in p[\"rules\"]]\n"
      "text = json.dumps(doc, separators=(\",\", \":\"), ensure_ascii=False)\n"
      "for a, b in ((\"<\", \"\\\\u003c\"), (\">\", \"\\\\u003e\"), (\"&\", \"\\\\u0026\"), "
      "(\"\\u2028\", \"\\\\u2028\"), (\"\\u2029\", \"\\\\u2029\")):\n"
      "  text = text.replace(a, b)\n"
      "print(hashlib.sha256(text.encode()).hexdigest())\n"
      "' " +
      input.string();
  FILE* pipe = popen(command.c_str(), "r");
  // This text can never equal a hex digest, so a failure to start the process shows up in the
  // caller's comparison.
  if (pipe == nullptr) return "popen failed";
  // The expected output is 64 hex digits and a line feed, 65 bytes, so one read into this buffer
  // is enough. fread returns early only at the end of the output or on an error.
  char buffer[128] = {};
  const size_t read = fread(buffer, 1, sizeof(buffer) - 1, pipe);
  // Waits for Python to exit, so the input file is removed only after its reader is gone.
  pclose(pipe);
  std::filesystem::remove(input);
  // Python's print ends the digest with a line feed, which has to be stripped before the
  // comparison.
  std::string digest(buffer, read);
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  return digest;
}

TEST(ValidatePlatformNetworkPolicyTest, DigestMatchesAnIndependentComputation) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  PlatformNetworkPolicySnapshot policy = ValidPolicy();  // labels hold "&", reasons "<" and ">"
  (*policy.rules)[1].label = "caf\xC3\xA9 \xE2\x80\xA8 tab\there \"quoted\" back\\slash";
  // The label just set mixes a two-byte letter that stays raw, U+2028, a tab, quotes and a
  // backslash, so the comparison covers the different ways the writer treats a character. The
  // digest from ValidPolicy no longer fits after that change and is computed again here.
  policy = WithDigest(policy);
  EXPECT_EQ(policy.digest, PythonPlatformDigest(policy));
  EXPECT_TRUE(ValidatePlatformNetworkPolicy(policy).has_value());
}

TEST(BuildPlatformFilterXMLTest, DropRulesThenAccept) {
  // Fixes the whole text of the filter. Rules are the outer loop, then directions, then protocols:
  // "smtp" takes -500 (in, tcp), -499 (in, udp), -498 (out, tcp) and -497 (out, udp), and
  // "dns-out" takes -496. libvirt applies lower priorities first, so the drops must stay below the
  // accept rule at 900; even 70 rules with two directions and two protocols each end at -500 + 279
  // = -221. The comment attribute carries the rule ID, not the label or reason, so none of their
  // markup characters appear here.
  Result<std::string> xml = BuildPlatformFilterXML("zarn-0f8fad5b-d9cb-469f-a165-70867728950e", ValidPolicy());
  ASSERT_TRUE(xml.has_value()) << xml.error().message();
  EXPECT_EQ(*xml,
            "<filter name=\"zarn-0f8fad5b-d9cb-469f-a165-70867728950e\" chain=\"root\">\n"
            "  <filterref filter=\"clean-traffic\"/>\n"
            "  <rule action=\"drop\" direction=\"in\" priority=\"-500\" statematch=\"false\">\n"
            "    <tcp dstportstart=\"25\" dstportend=\"25\" comment=\"smtp\"/>\n"
            "  </rule>\n"
            "  <rule action=\"drop\" direction=\"in\" priority=\"-499\" statematch=\"false\">\n"
            "    <udp dstportstart=\"25\" dstportend=\"25\" comment=\"smtp\"/>\n"
            "  </rule>\n"
            "  <rule action=\"drop\" direction=\"out\" priority=\"-498\" statematch=\"false\">\n"
            "    <tcp dstportstart=\"25\" dstportend=\"25\" comment=\"smtp\"/>\n"
            "  </rule>\n"
            "  <rule action=\"drop\" direction=\"out\" priority=\"-497\" statematch=\"false\">\n"
            "    <udp dstportstart=\"25\" dstportend=\"25\" comment=\"smtp\"/>\n"
            "  </rule>\n"
            "  <rule action=\"drop\" direction=\"out\" priority=\"-496\" statematch=\"false\">\n"
            "    <udp dstportstart=\"25\" dstportend=\"25\" comment=\"dns-out\"/>\n"
            "  </rule>\n"
            "  <rule action=\"accept\" direction=\"inout\" priority=\"900\">\n"
            "    <all/>\n"
            "  </rule>\n"
            "</filter>\n");

  // The policy is valid here, so the refusal can only come from the space in the name.
  Result<std::string> bad_name = BuildPlatformFilterXML("a b", ValidPolicy());
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(FindHypervisorError(bad_name.error())->code(), "invalid_filter_name");
}

TEST(SmallValidatorsTest, GuestCredentials) {
  const std::string kLength = "root password must contain 12-128 printable ASCII characters";
  const std::string kChars = "root password must contain printable ASCII without spaces";
  const std::string kClasses = "root password must contain upper, lower, digit, and symbol characters";
  struct CredentialCase {
    std::string key;
    std::string password;
    const char* code;
    std::string message;
  };
  // Either credential alone is enough, but both may not be empty. The two character cases are
  // exactly 12 bytes long, so they pass the length check and fail on the space or on the non-ASCII
  // bytes. The last four are also 12 bytes and lack one class each: upper case, lower case, digit,
  // symbol. At the upper end 116 + 12 = 128 bytes pass and 117 + 12 = 129 do not.
  const std::vector<CredentialCase> cases = {
      {"ssh-ed25519 AAAA user", "", nullptr, ""},
      {"", "Abcdefgh1!xy", nullptr, ""},
      {"", std::string(116, 'a') + "Abcdefgh1!xy", nullptr, ""},  // 128 bytes
      {"", "", "guest_credentials_required", "root_password or guest_ssh_public_key is required"},
      {"ssh-ed25519 AAAA user\n", "", "invalid_ssh_public_key", "guest SSH public key must be one bounded line"},
      {std::string(16385, 'k'), "", "invalid_ssh_public_key", "guest SSH public key must be one bounded line"},
      {"", "Abcdefg 1!xy", "invalid_root_password", kChars},
      {"", "Abcdefg\xC3\xA9!xy", "invalid_root_password", kChars},
      {"", "Abcdefg1!xy", "invalid_root_password", kLength},
      {"", std::string(117, 'a') + "Abcdefgh1!xy", "invalid_root_password", kLength},
      {"", "abcdefgh1!xy", "invalid_root_password", kClasses},
      {"", "ABCDEFGH1!XY", "invalid_root_password", kClasses},
      {"", "Abcdefghi!xy", "invalid_root_password", kClasses},
      {"", "Abcdefgh12xy", "invalid_root_password", kClasses},
  };
  for (const CredentialCase& c : cases) {
    Result<void> result = ValidateGuestCredentials(c.key, c.password);
    if (c.code == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.password;
    } else {
      ExpectRefusal(result, c.code, c.message, c.password);
    }
  }
}

TEST(SmallValidatorsTest, StartupScript) {
  // The input is over the limit as given and still passes, which shows that the size is checked
  // after the line ends are replaced. Checking it first would refuse scripts with CR LF line ends
  // that fit once they are normalized.
  std::string script = std::string(32766, 'x') + "\r\n\r\n";  // 32,770 bytes, 32,768 after
  Result<std::string> normalized = NormalizeStartupScript(script);
  ASSERT_TRUE(normalized.has_value());
  EXPECT_EQ(normalized->size(), 32768u);
  EXPECT_EQ(normalized->substr(32766), "\n\n");
  // Only the pair CR LF is replaced; a CR on its own is kept. An empty script is valid and stays
  // empty.
  EXPECT_EQ(NormalizeStartupScript("a\rb\r\n").value(), "a\rb\n");
  EXPECT_EQ(NormalizeStartupScript("").value(), "");

  ExpectRefusal(NormalizeStartupScript(std::string(32769, 'x')), "startup_script_too_large",
                "startup_script exceeds 32768 bytes", "too large");
  ExpectRefusal(NormalizeStartupScript(std::string("a\0", 2)), "startup_script_contains_nul",
                "startup_script cannot contain NUL", "nul");
  // These two bytes are an overlong encoding of U+0000. A strict decoder refuses them, so they are
  // reported as invalid UTF-8 and not as a NUL.
  ExpectRefusal(NormalizeStartupScript("\xC0\x80"), "startup_script_invalid_utf8", "startup_script must be valid UTF-8",
                "overlong");
}

TEST(SmallValidatorsTest, AbsolutePaths) {
  // Dots are a problem only when "." or ".." is a whole path element, so "c..d" passes. The root
  // is the one accepted path that ends in a slash; "/a/" is refused below.
  for (const char* good : {"/", "/var/lib/x", "/a.b/c..d"}) EXPECT_TRUE(ValidateAbsolutePath(good, "f").has_value());
  // The list holds std::string values because one path contains a NUL: built with its length of 4,
  // it reaches the validator whole, while a plain C string would shrink to the acceptable "/a".
  for (const std::string& bad :
       {std::string(), std::string("relative"), std::string("/a/"), std::string("/a//b"), std::string("/a/./b"),
        std::string("/a/../b"), std::string("/a\0b", 4), std::string("/a\x01b"), std::string("/\xEF\xBF\xBF")}) {
    ExpectRefusal(ValidateAbsolutePath(bad, "seed_disk_path"), "invalid_path",
                  "seed_disk_path must be a clean absolute path", bad);
  }
}

TEST(DomainNameTest, BuildAndValidate) {
  // The owner ID is followed by the first 12 hex digits of the UUID, lower-cased and without the
  // hyphen: 0F8FAD5B-D9CB becomes 0f8fad5bd9cb. Owner 0 and a malformed UUID have separate codes,
  // so a caller can tell which argument was refused.
  EXPECT_EQ(LibvirtDomainName(42, kUuid).value(), "42:vm-0f8fad5bd9cb");
  Result<std::string> owner_zero = LibvirtDomainName(0, kUuid);
  ASSERT_FALSE(owner_zero.has_value());
  EXPECT_EQ(FindHypervisorError(owner_zero.error())->code(), "invalid_owner_id");
  EXPECT_EQ(FindHypervisorError(LibvirtDomainName(1, "nope").error())->code(), "invalid_uuid");

  struct NameCase {
    std::string name;
    const char* code;
  };
  // The owner must be a positive decimal number in its one canonical spelling, so a sign or a
  // leading zero is refused even where the value would be right. The largest accepted owner is
  // 9223372036854775807, the maximum of a signed 64-bit integer, and one more is refused. The UUID
  // part must be lower case although kUuid is not, and an extra digit at its end is refused too.
  const NameCase cases[] = {
      {"42:vm-0f8fad5bd9cb", nullptr},
      {"9223372036854775807:vm-0f8fad5bd9cb", nullptr},
      {"042:vm-0f8fad5bd9cb", "invalid_domain_name"},
      {"+42:vm-0f8fad5bd9cb", "invalid_domain_name"},
      {"0:vm-0f8fad5bd9cb", "invalid_domain_name"},
      {"-4:vm-0f8fad5bd9cb", "invalid_domain_name"},
      {"42:vm-0F8FAD5BD9CB", "invalid_domain_name"},
      {"42:vm-0f8fad5bd9cb0", "invalid_domain_name"},
      {"42", "invalid_domain_name"},
      {"42:", "invalid_domain_name"},
      {":vm-0f8fad5bd9cb", "invalid_domain_name"},
      {"9223372036854775808:vm-0f8fad5bd9cb", "invalid_domain_name"},
  };
  for (const NameCase& c : cases) {
    Result<void> result = ValidateLibvirtDomainName(c.name, kUuid);
    if (c.code == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(FindHypervisorError(result.error())->code(), c.code) << c.name;
    }
  }
  // The name is well formed, but without a UUID there is nothing to compare it with, so the error
  // names the UUID and not the domain name.
  EXPECT_EQ(FindHypervisorError(ValidateLibvirtDomainName("42:vm-0f8fad5bd9cb", "").error())->code(), "invalid_uuid");
}

TEST(DomainNameTest, PublicAddressAndMemoryUnits) {
  EXPECT_EQ(PublicIPv4Address("198.51.100.7/24").value(), "198.51.100.7");
  // The prefix is required even though it is dropped from the result, and an IPv4 address in
  // mapped IPv6 notation does not count as IPv4.
  for (const char* bad : {"198.51.100.7", "2001:db8::1/64", "::ffff:198.51.100.7/120"}) {
    Result<std::string> result = PublicIPv4Address(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    const HypervisorError* error = FindHypervisorError(result.error());
    EXPECT_EQ(error->code(), "invalid_public_ip");
    EXPECT_EQ(error->public_message(), "public_ip_cidr must contain an IPv4 address and prefix");
  }
  struct MemoryCase {
    uint64_t amount;
    const char* unit;
    uint64_t mib;
  };
  // The result is rounded down: 1048577 KiB give 1024 MiB, and 5 bytes give 0. An empty unit means
  // KiB, and "kb", "MB" and "gb" are multiples of 1024 just like KiB, MiB and GiB. An unknown unit
  // such as "G", "TiB" or "k" also gives 0, so a caller cannot tell it apart from an amount below
  // one MiB.
  const MemoryCase cases[] = {
      {1048576, "KiB", 1024}, {1048576, "", 1024}, {1048577, "kb", 1024}, {2097152, "b", 2},
      {5, "bytes", 0},        {512, "MiB", 512},   {512, "MB", 512},      {2, "GiB", 2048},
      {2, "gb", 2048},        {2, "G", 0},         {2, "TiB", 0},         {2, "k", 0},
  };
  for (const MemoryCase& c : cases) EXPECT_EQ(MemoryToMiB(c.amount, c.unit), c.mib) << c.amount << c.unit;
}

}  // namespace
}  // namespace zarn::hypervisor
