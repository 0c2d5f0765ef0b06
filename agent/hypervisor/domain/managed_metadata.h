// ManagedMetadata: the typed content of the managed element "zarn-cloud"
// (domain/managed_element.h), which records what libvirt does not keep about a
// managed machine: sizes, public network, template and root volume, the
// platform policy, transition markers of interrupted operations, snapshot
// entries, the user firewall and the rescue state.
//
// Children are written in this fixed order, each only when it holds a
// value except those marked "always" (written even when empty or zero):
//   display-name, disk-gib (always), bandwidth-mbps (always), hostname,
//   public-ip-cidr (always), public-pool-key, public-pool-cidr, gateway,
//   dns-server (one per server), network-selector, settings-transition-id,
//   resources-transition-id, resources-transition-original-power,
//   resources-transition-original-autostart, network-transition-id,
//   firewall-transition-id, template-id (always), root-volume (always),
//   platform-policy-json (always), pending-cleanup-volume,
//   disk-transition-kind, disk-transition-id, disk-transition-was-running,
//   snapshot (one per entry), firewall (when a policy was applied),
//   rescue-template-id, rescue-was-running, rescue-original-autostart.
// Numbers are decimal, booleans "true" (omitted when false), all children
// in the managed namespace. Reading ignores children it does not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/domain_records.h"
#include "base/error.h"

namespace zarn::hypervisor {

// One "snapshot" child: attributes key, name, consistency, size-bytes,
// created-at; an optional "description" child.
struct SnapshotMetadata {
  std::string key;  // 32 lower-case hex digits
  std::string name;
  std::string consistency;  // "filesystem" or "crash"
  uint64_t size_bytes = 0;
  int64_t created_at = 0;   // Unix seconds
  std::string description;  // omitted when empty

  friend bool operator==(const SnapshotMetadata&, const SnapshotMetadata&) = default;
};

struct ManagedMetadata {
  std::string display_name;
  uint64_t disk_gib = 0;
  uint64_t bandwidth_mbps = 0;
  std::string hostname;
  std::string public_ip_cidr;
  std::string public_pool_key;
  std::string public_pool_cidr;
  std::string gateway;
  std::vector<std::string> dns_servers;
  std::string network_selector;
  std::string settings_transition_id;
  std::string resources_transition_id;
  std::string resources_transition_original_power;      // "running" or "stopped"
  std::string resources_transition_original_autostart;  // "enabled" or "disabled"
  std::string network_transition_id;
  std::string firewall_transition_id;
  std::string template_id;
  std::string root_volume;
  std::string platform_policy_json;  // compact JSON of a PlatformNetworkPolicySnapshot
  std::string pending_cleanup_volume;
  std::string disk_transition_kind;  // "reinstall" or "snapshot_restore"
  std::string disk_transition_id;
  bool disk_transition_was_running = false;
  std::vector<SnapshotMetadata> snapshots;
  // The applied user firewall: revision, digest (policy_digest), defaults
  // and rules; operation_id is never stored.
  std::optional<FirewallPolicy> firewall;
  std::string rescue_template_id;
  bool rescue_was_running = false;
  bool rescue_original_autostart = false;
};

// Writes `metadata` as the children (and nothing else) of `managed`, which
// must be the managed element and have no children yet.
void WriteManagedMetadata(xml::Element managed, const ManagedMetadata& metadata);

// Reads the managed element. Fails ("parse zarn-cloud domain metadata: ...")
// when a number, boolean or snapshot attribute does not parse. A stored
// firewall without rule children gets the rule list form (empty or
// absent) whose digest matches the stored one, so an applied policy
// rebuilt from the metadata is never judged changed.
Result<ManagedMetadata> ReadManagedMetadata(const xml::Element& managed);

}  // namespace zarn::hypervisor
