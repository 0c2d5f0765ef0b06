// Test support (tests only): sample guests and the platform network policy
// they carry, shared by the domain, adapter and route tests.
//
//   PlatformNetworkPolicySnapshot policy = testing::SmtpPolicy();
//   DomainDefinition definition = testing::BlankGuestDefinition(
//       {.uuid = testing::FreshUuid(), .owner_id = 77, .display_name = "live",
//        .root_disk_path = disk, .nvram_template = vars, .nvram_path = nvram});
//
// Every helper returns a fresh value; callers adjust the copy they get.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/definition.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/domain_records.h"
#include "agent/hypervisor/records.h"

namespace zarn::hypervisor::testing {

// The platform rule that blocks outgoing SMTP: tcp port 25, egress,
// permanent.
inline PlatformNetworkPolicyRule SmtpBlockRule(std::string id = "smtp", std::string label = "SMTP") {
  PlatformNetworkPolicyRule rule;
  rule.id = std::move(id);
  rule.label = std::move(label);
  rule.category = "permanent";
  rule.protocols = std::vector<std::string>{"tcp"};
  rule.port_from = 25;
  rule.port_to = 25;
  rule.directions = std::vector<std::string>{"egress"};
  rule.reason = "spam";
  return rule;
}

// A schema 1 platform policy snapshot holding `rules`, with its digest.
inline PlatformNetworkPolicySnapshot SealedPolicy(std::vector<PlatformNetworkPolicyRule> rules,
                                                  uint64_t base_policy_version = 1) {
  PlatformNetworkPolicySnapshot policy;
  policy.schema_version = 1;
  policy.base_policy_version = base_policy_version;
  policy.rules = std::move(rules);
  policy.digest = PlatformNetworkPolicyDigest(policy);
  return policy;
}

// A snapshot with the one SMTP rule labelled `label`.
inline PlatformNetworkPolicySnapshot SmtpPolicy(uint64_t base_policy_version = 1, std::string label = "SMTP") {
  return SealedPolicy({SmtpBlockRule("smtp", std::move(label))}, base_policy_version);
}

// A creation request the validators and the seed builder accept, without
// uuid, domain name or operation id; its policy is SmtpPolicy(3,
// "Block SMTP").
inline CreateVMRequest SampleCreation() {
  CreateVMRequest request;
  request.source = "cloud";
  request.name = "web-1";
  request.vcpu = 2;
  request.memory_mib = 2048;
  request.disk_gib = 20;
  request.bandwidth_mbps = 100;
  request.network = "bridge:br0";
  request.template_id = "debian-12";
  request.template_revision = 4;
  request.template_generation_token = "abcdefghijklmnop";
  request.hostname = "web-1.example.com";
  request.root_password = "Secret-Pass1";
  request.public_pool_key = std::string(32, 'a');
  request.public_pool_cidr = "45.67.89.0/24";
  request.public_ip_cidr = "45.67.89.10/24";
  request.gateway = "45.67.89.1";
  request.dns_servers = std::vector<std::string>{"1.1.1.1", "8.8.8.8"};
  request.platform_network_policy_snapshot = SmtpPolicy(/*base_policy_version=*/3, "Block SMTP");
  return request;
}

// A random version-4 UUID in lower case, so parallel and repeated runs
// never collide on the daemon.
inline std::string FreshUuid() {
  std::random_device random;
  std::mt19937_64 bits((uint64_t{random()} << 32) ^ random() ^ static_cast<uint64_t>(getpid()));
  return fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", bits() & 0xffffffff, bits() & 0xffff, bits() & 0xfff,
                     bits() & 0xfff, bits() & 0xffffffffffff);
}

// The firmware that boots a blank guest on the test hosts: UEFI guests do
// not run there, a SeaBIOS guest does (and ignores the ACPI power button).
inline constexpr const char* kSeaBiosLoader = "/usr/share/seabios/bios-256k.bin";

// What tells one blank guest from another.
struct BlankGuest {
  std::string uuid;
  int64_t owner_id = 0;
  std::string display_name;
  std::string root_disk_path;
  std::string nvram_template;
  std::string nvram_path;
};

// The definition of a small guest without an operating system: 1 vCPU,
// 128 MiB, a 1 GiB root disk, booted by SeaBIOS, public address
// 198.51.100.7/24, carrying SmtpPolicy(). No seed disk, network or filter.
inline DomainDefinition BlankGuestDefinition(const BlankGuest& guest) {
  DomainDefinition definition;
  definition.uuid = guest.uuid;
  definition.domain_name = LibvirtDomainName(guest.owner_id, guest.uuid).value();
  definition.display_name = guest.display_name;
  definition.vcpus = 1;
  definition.memory_mib = 128;
  definition.disk_gib = 1;
  definition.public_ip_cidr = "198.51.100.7/24";
  definition.template_id = "debian-12";
  definition.root_volume_name = RootVolumeName(guest.uuid);
  definition.root_disk_path = guest.root_disk_path;
  definition.firmware = "uefi";
  definition.firmware_loader = kSeaBiosLoader;
  definition.firmware_nvram_template = guest.nvram_template;
  definition.nvram_path = guest.nvram_path;
  definition.platform_network_policy = SmtpPolicy();
  return definition;
}

}  // namespace zarn::hypervisor::testing
