// Records of a managed virtual machine that several backend operations
// share: its description (VMMetadata with Disk and Interface), the platform
// network policy it was created under, the user firewall policy, and the
// capability report's feature flags and checks.
//
// Each record with a JSON form has a json::Table (base/json/binding.h):
// members are written in declared order, `omitted when empty` members are
// left out when empty, an absent list is written as null and an empty one
// as []. Fields that have no JSON key carry values inside the process only.
//
// Port numbers are unsigned 16-bit: decoding refuses a number above 65535
// like any number that does not fit its field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/binding.h"

namespace zarn::hypervisor {

// One disk of a domain, in document order.
struct Disk {
  std::string path;    // the disk's source file; never written
  std::string device;  // "device": target device name ("vda", "sda")
  std::string format;  // "format", omitted when empty: driver type ("qcow2")

  static const json::Table<Disk>& JsonTable();
};

// One network interface of a domain.
struct Interface {
  std::string mac;       // "mac", omitted when empty
  std::string bridge;    // "bridge", omitted when empty
  std::string network;   // "network", omitted when empty
  bool link_up = false;  // "link_up": false only when libvirt's link state is "down"

  static const json::Table<Interface>& JsonTable();
};

// The description of one managed machine as the request API returns it.
struct VMMetadata {
  std::string uuid;
  std::string name;
  std::string description;  // omitted when empty
  std::string status;       // omitted when empty; set by callers
  uint64_t vcpu = 0;
  uint64_t memory_mib = 0;
  uint64_t disk_gib = 0;                 // omitted when empty
  uint64_t bandwidth_mbps = 0;           // omitted when empty
  std::string hostname;                  // omitted when empty
  std::string public_ip_cidr;            // omitted when empty
  std::string public_pool_key;           // omitted when empty
  std::string public_pool_cidr;          // omitted when empty
  std::string gateway;                   // omitted when empty
  std::vector<std::string> dns_servers;  // omitted when empty
  std::string network;                   // "network", omitted when empty: the selector
  std::string template_id;               // omitted when empty
  std::string machine;
  std::string firmware;  // "uefi" or "bios"
  bool secure_boot = false;
  std::optional<std::vector<Disk>> disks;            // null when there is none
  std::optional<std::vector<Interface>> interfaces;  // null when there is none
  bool settings_changed = false;                     // omitted when false
  bool network_changed = false;                      // omitted when false
  bool reinstall_committed = false;                  // omitted when false
  bool cleanup_pending = false;                      // omitted when false

  static const json::Table<VMMetadata>& JsonTable();
};

// One rule of the panel's platform-wide block list.
struct PlatformNetworkPolicyRule {
  std::string id;
  std::string label;
  std::string category;
  std::optional<std::vector<std::string>> protocols;
  uint16_t port_from = 0;
  uint16_t port_to = 0;
  std::optional<std::vector<std::string>> directions;
  std::string reason;

  static const json::Table<PlatformNetworkPolicyRule>& JsonTable();
};

// The platform network policy a machine was created under.
struct PlatformNetworkPolicySnapshot {
  uint64_t schema_version = 0;
  uint64_t base_policy_version = 0;
  uint64_t catalog_revision = 0;
  std::optional<std::vector<PlatformNetworkPolicyRule>> rules;
  std::string digest;

  static const json::Table<PlatformNetworkPolicySnapshot>& JsonTable();
};

// One rule of a user firewall policy.
struct FirewallRule {
  std::string direction;  // "ingress" or "egress"
  std::string action;     // "accept" or "drop"
  std::string protocol;   // "any", "tcp", "udp" or "icmp"
  std::string cidr;
  uint16_t port_from = 0;  // omitted when 0
  uint16_t port_to = 0;    // omitted when 0

  static const json::Table<FirewallRule>& JsonTable();
};

// A user firewall policy. `rules` absent (null) and empty ([]) differ, also
// in the policy digest.
struct FirewallPolicy {
  std::string operation_id;  // omitted when empty
  uint64_t revision = 0;
  std::string default_in;     // "accept" or "drop"
  std::string default_out;    // "accept" or "drop"
  std::string policy_digest;  // omitted when empty
  std::optional<std::vector<FirewallRule>> rules;

  static const json::Table<FirewallPolicy>& JsonTable();
};

// One named probe result of the capability report.
struct CapabilityCheck {
  bool available = false;
  std::string reason;  // omitted when empty

  static const json::Table<CapabilityCheck>& JsonTable();
};

// The 16 feature flags of the capability report.
struct FeatureSet {
  bool create_vm = false;
  bool delete_vm = false;
  bool power = false;
  bool resources = false;
  bool settings = false;
  bool network = false;
  bool reinstall = false;
  bool snapshots = false;
  bool firewall = false;
  bool rescue = false;
  bool metrics = false;
  bool console = false;
  bool templates = false;
  bool user_iso = false;
  bool uefi = false;
  bool secure_boot = false;

  static const json::Table<FeatureSet>& JsonTable();
};

// A resolved network selector; never written as JSON.
struct LocalNetworkSource {
  std::string type;    // "bridge" or "network"
  std::string source;  // bridge interface name or libvirt network name
};

}  // namespace zarn::hypervisor
