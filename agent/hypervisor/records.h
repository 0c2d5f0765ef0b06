// Request and result records of the Hypervisor operations (hypervisor.h).
//
// The request API decodes the request records from the panel's bodies and
// writes the result records in its answers; the backend takes and returns
// them as plain values. Each record's json::Table fixes its keys and their
// order. Conventions:
//   - members marked "omitted when empty" are left out when they hold "",
//     0, false, an absent value or an empty list; all others are written;
//   - a list that may be absent is std::optional<std::vector<...>>: absent
//     writes null, empty writes [];
//   - "nullable" members (std::optional) tell an absent key or null (no
//     value) from a given value, also an empty or false one;
//   - members marked "never written" have no JSON key: they carry values
//     between the request API and the backend inside one process;
//   - timestamps are RFC 3339 text as FormatRfc3339 (base/time) writes it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/domain_records.h"
#include "base/json/binding.h"
#include "base/json/raw_value.h"

namespace zarn::hypervisor {

// Power actions, in the order the capability report lists them.
inline constexpr const char* kPowerActions[] = {"start", "shutdown", "reboot", "reset", "destroy"};

// State names; the first seven stand for libvirt's domain states 1 to 7.
inline constexpr const char* kVMStateNames[] = {"running", "blocked", "paused",      "shutdown",
                                                "shutoff", "crashed", "pmsuspended", "unknown"};

// ---- requests ----

struct CreateVMRequest {
  std::string operation_id;  // omitted when empty
  std::string uuid;          // omitted when empty
  std::string source;
  std::string name;
  std::string domain_name;  // never written; filled by the request API
  std::string description;  // omitted when empty
  uint64_t vcpu = 0;
  uint64_t memory_mib = 0;
  uint64_t disk_gib = 0;
  uint64_t bandwidth_mbps = 0;
  std::string network;                    // the network selector
  std::string template_id;                // omitted when empty
  uint64_t template_revision = 0;         // omitted when empty
  std::string template_generation_token;  // omitted when empty
  std::string startup_script;             // omitted when empty
  std::string hostname;                   // omitted when empty
  std::string guest_ssh_public_key;       // omitted when empty
  std::string root_password;              // omitted when empty
  std::string public_pool_key;
  std::string public_pool_cidr;
  std::string public_ip_cidr;
  std::string gateway;
  std::optional<std::vector<std::string>> dns_servers;
  PlatformNetworkPolicySnapshot platform_network_policy_snapshot;

  static const json::Table<CreateVMRequest>& JsonTable();
};

struct DeleteVMRequest {
  std::string operation_id;  // omitted when empty
  bool remove_managed_disks = false;

  static const json::Table<DeleteVMRequest>& JsonTable();
};

struct ForceDeleteVMRequest {
  std::string operation_id;  // omitted when empty
  std::string prior_operation_id;
  bool remove_managed_disks = false;
  bool ack_data_loss = false;

  static const json::Table<ForceDeleteVMRequest>& JsonTable();
};

struct PowerRequest {
  std::string operation_id;  // omitted when empty
  std::string action;        // one of kPowerActions

  static const json::Table<PowerRequest>& JsonTable();
};

struct ResizeResourcesRequest {
  std::string operation_id;  // omitted when empty
  uint64_t from_vcpu = 0;
  uint64_t target_vcpu = 0;
  uint64_t from_memory_mib = 0;
  uint64_t target_memory_mib = 0;
  uint64_t from_disk_gib = 0;
  uint64_t target_disk_gib = 0;
  uint64_t from_bandwidth_mbps = 0;
  uint64_t target_bandwidth_mbps = 0;
  bool confirm_shutdown = false;

  static const json::Table<ResizeResourcesRequest>& JsonTable();
};

struct SettingsRequest {
  std::string operation_id;                   // omitted when empty
  std::optional<std::string> hostname;        // nullable, omitted when absent
  std::optional<std::string> root_password;   // nullable, omitted when absent
  std::optional<std::string> ssh_public_key;  // nullable, omitted when absent
  bool confirm_restart = false;

  static const json::Table<SettingsRequest>& JsonTable();
};

struct ChangeNetworkRequest {
  std::string operation_id;  // omitted when empty
  std::string network;       // the network selector
  std::string public_pool_key;
  std::string public_pool_cidr;
  std::string public_ip_cidr;
  std::string gateway;
  std::optional<std::vector<std::string>> dns_servers;
  bool confirm_restart = false;

  static const json::Table<ChangeNetworkRequest>& JsonTable();
};

struct NetworkStateRequest {
  std::string operation_id;  // omitted when empty
  std::string reason;        // omitted when empty

  static const json::Table<NetworkStateRequest>& JsonTable();
};

struct ServiceStateRequest {
  std::string operation_id;         // omitted when empty
  std::string reason;               // omitted when empty
  bool start_if_suspended = false;  // omitted when false

  static const json::Table<ServiceStateRequest>& JsonTable();
};

struct ReinstallRequest {
  std::string operation_id;  // omitted when empty
  std::string template_id;
  uint64_t template_revision = 0;
  std::string template_generation_token;
  bool preserve_data = false;  // omitted when false
  std::string root_password;   // omitted when empty
  std::string ssh_public_key;  // omitted when empty

  static const json::Table<ReinstallRequest>& JsonTable();
};

struct SnapshotRequest {
  std::string operation_id;  // omitted when empty
  std::string snapshot_id;   // omitted when empty
  std::string snapshot_key;  // omitted when empty
  std::string name;
  std::string description;       // omitted when empty
  bool quiesce = false;          // omitted when false
  std::string consistency_mode;  // omitted when empty

  static const json::Table<SnapshotRequest>& JsonTable();
};

struct SnapshotMutationRequest {
  std::string operation_id;  // omitted when empty

  static const json::Table<SnapshotMutationRequest>& JsonTable();
};

struct MutationRequest {
  std::string operation_id;  // omitted when empty

  static const json::Table<MutationRequest>& JsonTable();
};

struct RescueRequest {
  std::string operation_id;  // omitted when empty
  std::string template_id;

  static const json::Table<RescueRequest>& JsonTable();
};

struct ForceRescueStartRequest {
  std::string operation_id;  // omitted when empty
  bool ack_data_loss = false;

  static const json::Table<ForceRescueStartRequest>& JsonTable();
};

struct ExitRescueRequest {
  std::string operation_id;               // omitted when empty
  std::optional<bool> network_suspended;  // nullable
  bool ack_data_loss = false;

  static const json::Table<ExitRescueRequest>& JsonTable();
};

struct ImportTemplateRequest {
  std::string operation_id;  // omitted when empty
  std::string id;
  std::string name;
  std::string source_url;
  std::string source_token;       // omitted when empty
  int64_t source_size_bytes = 0;  // omitted when empty
  std::string os_family;
  std::string version;
  std::string architecture;
  std::string sha256;  // omitted when empty
  uint64_t revision = 0;
  std::string generation_token;

  static const json::Table<ImportTemplateRequest>& JsonTable();
};

struct UpdateTemplateRequest {
  std::string operation_id;  // omitted when empty
  std::string name;
  uint64_t revision = 0;         // omitted when empty
  std::string generation_token;  // omitted when empty

  static const json::Table<UpdateTemplateRequest>& JsonTable();
};

struct ImportRescueTemplateRequest {
  std::string operation_id;  // omitted when empty
  std::string id;            // omitted when empty
  std::string name;
  std::string source_url;
  std::string source_token;       // omitted when empty
  int64_t source_size_bytes = 0;  // omitted when empty
  std::string sha256;             // omitted when empty

  static const json::Table<ImportRescueTemplateRequest>& JsonTable();
};

struct ImportUserISORequest {
  std::string operation_id;  // omitted when empty
  std::string id;            // omitted when empty
  int64_t owner_id = 0;
  std::string name;
  std::string source_url;
  std::string source_token;  // omitted when empty
  std::string sha256;        // omitted when empty

  static const json::Table<ImportUserISORequest>& JsonTable();
};

struct StorageConfigurationRequest {
  std::string operation_id;  // omitted when empty
  std::string managed_directory;
  std::string template_directory;
  std::string seed_directory;
  std::string user_iso_directory;
  std::string rescue_directory;

  static const json::Table<StorageConfigurationRequest>& JsonTable();
};

// ---- results ----

struct VMState {
  std::string uuid;
  std::string name;               // omitted when empty
  std::string state;              // one of kVMStateNames
  int64_t reason = 0;             // omitted when empty
  bool command_accepted = false;  // omitted when false
  bool effect_confirmed = false;  // omitted when false

  static const json::Table<VMState>& JsonTable();
};

struct DeleteVMResult {
  bool deleted = false;
  bool managed_artifacts_absent = false;
  bool forced = false;

  static const json::Table<DeleteVMResult>& JsonTable();
};

struct ResizeResourcesResult {
  std::string uuid;
  uint64_t from_vcpu = 0;
  uint64_t target_vcpu = 0;
  uint64_t applied_vcpu = 0;
  uint64_t from_memory_mib = 0;
  uint64_t target_memory_mib = 0;
  uint64_t applied_memory_mib = 0;
  uint64_t from_disk_gib = 0;
  uint64_t target_disk_gib = 0;
  uint64_t applied_disk_gib = 0;
  uint64_t from_bandwidth_mbps = 0;
  uint64_t target_bandwidth_mbps = 0;
  uint64_t applied_bandwidth_mbps = 0;
  std::string status;  // one of kVMStateNames
  bool originally_running = false;
  bool power_state_restored = false;
  bool resources_resized = false;

  static const json::Table<ResizeResourcesResult>& JsonTable();
};

struct Capabilities {
  std::string backend;          // "libvirt"
  std::string libvirt_version;  // omitted when empty; "major.minor.release"
  std::string qemu_version;     // omitted when empty; "major.minor.release"
  FeatureSet features;
  std::optional<std::vector<std::string>> power_actions;
  std::optional<std::vector<std::string>> firmware;
  std::optional<std::vector<std::string>> network_selectors;
  std::map<std::string, CapabilityCheck> checks;  // omitted when empty; written sorted by name

  static const json::Table<Capabilities>& JsonTable();
};

struct ConsoleSession {
  std::string protocol;  // "vnc"
  std::string address;   // never written: "127.0.0.1:<port>" of the VNC server

  static const json::Table<ConsoleSession>& JsonTable();
};

struct Metrics {
  std::string uuid;
  std::string collected_at;  // RFC 3339
  uint64_t cpu_time_ns = 0;
  std::optional<uint64_t> memory_used_kib;  // nullable: null when unknown
  uint64_t disk_read_bytes = 0;
  uint64_t disk_write_bytes = 0;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;

  static const json::Table<Metrics>& JsonTable();
};

struct DailyTraffic {
  std::string date;  // "YYYY-MM-DD"
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;

  static const json::Table<DailyTraffic>& JsonTable();
};

struct Snapshot {
  std::string id;
  std::string snapshot_key;
  std::string name;
  std::string description;  // omitted when empty
  std::string created_at;   // RFC 3339
  std::string state;
  std::string consistency;
  uint64_t size_bytes = 0;  // omitted when empty
  bool created = false;     // omitted when false

  static const json::Table<Snapshot>& JsonTable();
};

struct SnapshotMutationResult {
  std::string snapshot_key;
  bool restored = false;           // omitted when false
  bool deleted = false;            // omitted when false
  std::string power_state;         // omitted when empty; one of kVMStateNames
  std::string active_volume_name;  // never written
  bool cleanup_pending = false;    // omitted when false

  static const json::Table<SnapshotMutationResult>& JsonTable();
};

struct RescueState {
  bool active = false;
  bool staged = false;
  bool pending_manual_restart = false;  // omitted when false
  std::string template_id;              // omitted when empty
  bool network_suspended = false;
  std::string warning;  // omitted when empty

  static const json::Table<RescueState>& JsonTable();
};

struct ImageTemplate {
  std::string id;
  std::string name;
  std::string os_family;
  std::string version;
  std::string architecture;
  uint64_t size_bytes = 0;
  uint64_t virtual_size_bytes = 0;
  std::string sha256;
  uint64_t revision = 0;
  std::string generation_token;
  std::string created_at;  // RFC 3339

  static const json::Table<ImageTemplate>& JsonTable();
};

struct RescueTemplate {
  std::string id;
  std::string name;
  uint64_t size_bytes = 0;
  std::string sha256;
  std::string created_at;  // RFC 3339

  static const json::Table<RescueTemplate>& JsonTable();
};

struct UserISO {
  std::string id;
  int64_t owner_id = 0;
  std::string name;
  uint64_t size_bytes = 0;
  std::string sha256;
  std::string created_at;  // RFC 3339

  static const json::Table<UserISO>& JsonTable();
};

struct StorageConfigurationResult {
  bool configured = false;

  static const json::Table<StorageConfigurationResult>& JsonTable();
};

struct CatalogDeleteResult {
  std::string resource_type;  // "template", "rescue_template" or "user_iso"
  std::string id;
  int64_t owner_id = 0;  // omitted when empty
  bool deleted = false;
  bool managed_image_absent = false;
  bool managed_metadata_absent = false;
  bool managed_artifacts_absent = false;

  static const json::Table<CatalogDeleteResult>& JsonTable();
};

struct OperationAbortInspection {
  bool available = false;
  std::string kind;              // omitted when empty
  std::string inspection_token;  // omitted when empty

  static const json::Table<OperationAbortInspection>& JsonTable();
};

struct OperationCleanupPlan {
  bool available = false;
  std::string plan_id;                            // omitted when empty
  std::optional<std::vector<std::string>> steps;  // omitted when empty

  static const json::Table<OperationCleanupPlan>& JsonTable();
};

struct OperationInspection {
  std::string operation_id;
  std::string action;
  std::string resource_id;
  std::string request_fingerprint;
  std::string operation_status;  // the journal record's state
  int64_t checked_at = 0;
  std::string outcome;
  std::string summary_code;
  std::string error_code;                      // omitted when empty
  std::string completion_delivery_state;       // omitted when empty
  std::string completion_delivery_error_code;  // omitted when empty
  std::string effect_resolution;
  std::string fence_state;  // "not_required", "active" or "resolved"
  bool fence_resolution_required = false;
  json::RawValue effect_projection;  // omitted when empty; embedded as built
  OperationAbortInspection abort_job;
  OperationCleanupPlan cleanup;

  static const json::Table<OperationInspection>& JsonTable();
};

}  // namespace zarn::hypervisor
