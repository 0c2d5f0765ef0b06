// ExpectedState: the end state an operation is meant to leave behind, one of
// seven kinds, each bound to its action(s):
//
//   kind                    action(s)
//   "update-settings"       update-settings
//   "resize-resources"      resize-vm
//   "change-network"        change-network
//   "network-state"         network-suspend, network-resume
//   "service-state"         service-suspend, service-resume
//   "firewall"              apply-firewall
//   "storage-configuration" configure-storage
//
// Its JSON form has the keys in field order; every key but "kind" and
// "transition_id" is left out when it holds its empty value. The transition
// id is always the operation id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error.h"
#include "base/json/binding.h"

namespace zarn::operation {

// The longest hostname an expected state holds (a DNS name's limit).
inline constexpr size_t kMaxExpectedHostnameBytes = 253;

struct ExpectedState {
  std::string kind;
  std::string transition_id;
  // update-settings
  bool hostname_changed = false;
  std::string hostname;
  bool root_password_changed = false;
  bool ssh_key_changed = false;
  // resize-resources
  uint64_t from_vcpus = 0;
  uint64_t target_vcpus = 0;
  uint64_t from_memory_mib = 0;
  uint64_t target_memory_mib = 0;
  uint64_t from_disk_gib = 0;
  uint64_t target_disk_gib = 0;
  uint64_t from_bandwidth_mbps = 0;
  uint64_t target_bandwidth_mbps = 0;
  // change-network
  std::string network_selector;
  std::string network_source_type;  // "bridge" or "network"
  std::string network_source_name;
  std::string public_pool_key;
  std::string public_pool_cidr;
  std::string public_ip_cidr;
  std::string gateway;
  std::vector<std::string> dns_servers;
  // network-state, service-state
  bool enabled = false;
  bool start_if_suspended = false;
  // firewall
  uint64_t firewall_revision = 0;
  std::string firewall_digest;
  // storage-configuration: SHA-256 hex of each role's directory path
  std::string managed_path_digest;
  std::string template_path_digest;
  std::string seed_path_digest;
  std::string user_iso_path_digest;
  std::string rescue_path_digest;

  static const json::Table<ExpectedState>& JsonTable();

  friend bool operator==(const ExpectedState&, const ExpectedState&) = default;
};

// Checks `state` for an operation with `action` and `operation_id`; the
// first failing check gives its error (fixed texts, see the .cpp).
Result<void> ValidateExpectedState(std::string_view action, std::string_view operation_id,
                                   const ExpectedState& state);

// True when the resize values are in range, none shrinks and one changes.
bool ValidExpectedResizeResources(const ExpectedState& state);

// The expected state of an operation travels to its run in the run's
// context: the journal puts it there (WithExpectedState) and the mutation
// reads a copy (ExpectedStateFromContext), std::nullopt when the context
// carries none.
Context WithExpectedState(const Context& parent, const std::optional<ExpectedState>& state);
std::optional<ExpectedState> ExpectedStateFromContext(const Context& ctx);

}  // namespace zarn::operation
