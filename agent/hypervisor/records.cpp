/*
 * Ties C++ struct members to JSON keys through one static table for each record type. A Field
 * pairs a key with a member pointer, so the same entry serves decoding a request and encoding a
 * result, and the order of entries is the order in which keys are written. The tables are
 * function-local statics: the first call builds one, the language makes that initialization
 * thread-safe, and later calls return the same object. Nothing here checks values, so ranges,
 * allowed names and acknowledgements are outside a table's reach. A member without an entry stays
 * inside the process.
 */
#include "agent/hypervisor/records.h"

namespace zarn::hypervisor {

using json::Field;
using json::kOmitEmpty;

// ---- requests ----

const json::Table<CreateVMRequest>& CreateVMRequest::JsonTable() {
  using R = CreateVMRequest;
  // domain_name has no entry, so a body cannot set it through this table. The three template
  // members are flagged, so a record with template_id "", revision 0 and an empty token writes
  // none of those keys, while source and the resource numbers appear even as "" or 0.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("uuid", &R::uuid, kOmitEmpty),
      Field("source", &R::source),
      Field("name", &R::name),
      Field("description", &R::description, kOmitEmpty),
      Field("vcpu", &R::vcpu),
      Field("memory_mib", &R::memory_mib),
      Field("disk_gib", &R::disk_gib),
      Field("bandwidth_mbps", &R::bandwidth_mbps),
      Field("network", &R::network),
      Field("template_id", &R::template_id, kOmitEmpty),
      Field("template_revision", &R::template_revision, kOmitEmpty),
      Field("template_generation_token", &R::template_generation_token, kOmitEmpty),
      Field("startup_script", &R::startup_script, kOmitEmpty),
      Field("hostname", &R::hostname, kOmitEmpty),
      Field("guest_ssh_public_key", &R::guest_ssh_public_key, kOmitEmpty),
      Field("root_password", &R::root_password, kOmitEmpty),
      Field("public_pool_key", &R::public_pool_key),
      Field("public_pool_cidr", &R::public_pool_cidr),
      Field("public_ip_cidr", &R::public_ip_cidr),
      Field("gateway", &R::gateway),
      Field("dns_servers", &R::dns_servers),
      Field("platform_network_policy_snapshot", &R::platform_network_policy_snapshot),
  };
  // The reference points to the static above, not to a temporary, so callers may keep it without
  // copying the table.
  return table;
}

const json::Table<DeleteVMRequest>& DeleteVMRequest::JsonTable() {
  using R = DeleteVMRequest;
  // Only operation_id is flagged. A default-built record therefore still writes
  // remove_managed_disks as false, which keeps the choice about the disks explicit.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("remove_managed_disks", &R::remove_managed_disks),
  };
  return table;
}

const json::Table<ForceDeleteVMRequest>& ForceDeleteVMRequest::JsonTable() {
  using R = ForceDeleteVMRequest;
  // The two operation ids behave differently: an empty operation_id drops its key, while an empty
  // prior_operation_id is written as "". The table carries ack_data_loss without acting on it, and
  // its default of false means a freshly built record acknowledges nothing.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("prior_operation_id", &R::prior_operation_id),
      Field("remove_managed_disks", &R::remove_managed_disks),
      Field("ack_data_loss", &R::ack_data_loss),
  };
  return table;
}

const json::Table<PowerRequest>& PowerRequest::JsonTable() {
  using R = PowerRequest;
  // action travels as plain text. The table does not compare it with kPowerActions, so an unlisted
  // word is not rejected by this binding.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("action", &R::action),
  };
  return table;
}

const json::Table<ResizeResourcesRequest>& ResizeResourcesRequest::JsonTable() {
  using R = ResizeResourcesRequest;
  // The from_ and target_ members share the type uint64_t, so a key bound to the wrong one still
  // compiles; keep key and member names identical. Unchanged resources are written too: growing
  // from 2 to 4 vCPUs with a 40 GiB disk kept gives from_vcpu 2, target_vcpu 4, from_disk_gib 40
  // and target_disk_gib 40.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("from_vcpu", &R::from_vcpu),
      Field("target_vcpu", &R::target_vcpu),
      Field("from_memory_mib", &R::from_memory_mib),
      Field("target_memory_mib", &R::target_memory_mib),
      Field("from_disk_gib", &R::from_disk_gib),
      Field("target_disk_gib", &R::target_disk_gib),
      Field("from_bandwidth_mbps", &R::from_bandwidth_mbps),
      Field("target_bandwidth_mbps", &R::target_bandwidth_mbps),
      Field("confirm_shutdown", &R::confirm_shutdown),
  };
  return table;
}

const json::Table<SettingsRequest>& SettingsRequest::JsonTable() {
  using R = SettingsRequest;
  // The three flagged settings are std::optional, so the flag tests for a missing value and not
  // for empty text. A hostname without a value drops the key, while a hostname holding "" is
  // written as "". Turning these into plain strings would merge "leave unchanged" style absence
  // with an explicit empty value.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),   Field("hostname", &R::hostname, kOmitEmpty),
      Field("root_password", &R::root_password, kOmitEmpty), Field("ssh_public_key", &R::ssh_public_key, kOmitEmpty),
      Field("confirm_restart", &R::confirm_restart),
  };
  return table;
}

const json::Table<ChangeNetworkRequest>& ChangeNetworkRequest::JsonTable() {
  using R = ChangeNetworkRequest;
  // dns_servers is deliberately distinct in two empty forms: without the flag, an absent list
  // writes null and an empty list writes []. Adding kOmitEmpty would drop the key in both cases
  // and lose that difference.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("network", &R::network),
      Field("public_pool_key", &R::public_pool_key),
      Field("public_pool_cidr", &R::public_pool_cidr),
      Field("public_ip_cidr", &R::public_ip_cidr),
      Field("gateway", &R::gateway),
      Field("dns_servers", &R::dns_servers),
      Field("confirm_restart", &R::confirm_restart),
  };
  return table;
}

const json::Table<NetworkStateRequest>& NetworkStateRequest::JsonTable() {
  using R = NetworkStateRequest;
  // Both entries are flagged, so a default-built record writes an object with no keys.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("reason", &R::reason, kOmitEmpty),
  };
  return table;
}

const json::Table<ServiceStateRequest>& ServiceStateRequest::JsonTable() {
  using R = ServiceStateRequest;
  // start_if_suspended is a plain bool with the flag, so an explicit false and an unset value look
  // the same once written. Telling them apart would take std::optional<bool>.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("reason", &R::reason, kOmitEmpty),
      Field("start_if_suspended", &R::start_if_suspended, kOmitEmpty),
  };
  return table;
}

const json::Table<ReinstallRequest>& ReinstallRequest::JsonTable() {
  using R = ReinstallRequest;
  // Unlike in CreateVMRequest, the template id, revision and token are unflagged here, so revision
  // 0 is written as 0. root_password and ssh_public_key are plain strings, so "" drops the key,
  // which differs from the nullable members in SettingsRequest. The SSH key's name also differs
  // from guest_ssh_public_key in CreateVMRequest.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("template_id", &R::template_id),
      Field("template_revision", &R::template_revision),
      Field("template_generation_token", &R::template_generation_token),
      Field("preserve_data", &R::preserve_data, kOmitEmpty),
      Field("root_password", &R::root_password, kOmitEmpty),
      Field("ssh_public_key", &R::ssh_public_key, kOmitEmpty),
  };
  return table;
}

const json::Table<SnapshotRequest>& SnapshotRequest::JsonTable() {
  using R = SnapshotRequest;
  // Entries laid out two to a row still count left to right, then down, so snapshot_id precedes
  // snapshot_key and name follows it. name is the only key written when everything is empty.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),         Field("snapshot_id", &R::snapshot_id, kOmitEmpty),
      Field("snapshot_key", &R::snapshot_key, kOmitEmpty),         Field("name", &R::name),
      Field("description", &R::description, kOmitEmpty),           Field("quiesce", &R::quiesce, kOmitEmpty),
      Field("consistency_mode", &R::consistency_mode, kOmitEmpty),
  };
  return table;
}

const json::Table<SnapshotMutationRequest>& SnapshotMutationRequest::JsonTable() {
  // The layout equals that of MutationRequest, but the types and their tables are separate, so a
  // key added to one does not appear in the other.
  static const json::Table<SnapshotMutationRequest> table{
      Field("operation_id", &SnapshotMutationRequest::operation_id, kOmitEmpty),
  };
  return table;
}

const json::Table<MutationRequest>& MutationRequest::JsonTable() {
  static const json::Table<MutationRequest> table{
      Field("operation_id", &MutationRequest::operation_id, kOmitEmpty),
  };
  return table;
}

const json::Table<RescueRequest>& RescueRequest::JsonTable() {
  using R = RescueRequest;
  // template_id lacks the flag, so an empty id shows up as "" instead of vanishing.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("template_id", &R::template_id),
  };
  return table;
}

const json::Table<ForceRescueStartRequest>& ForceRescueStartRequest::JsonTable() {
  using R = ForceRescueStartRequest;
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("ack_data_loss", &R::ack_data_loss),
  };
  return table;
}

const json::Table<ExitRescueRequest>& ExitRescueRequest::JsonTable() {
  using R = ExitRescueRequest;
  // network_suspended is an optional bool without the flag, which gives three written forms: null
  // for no value, false and true. A plain bool, as in RescueState, could not express the null
  // case.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("network_suspended", &R::network_suspended),
      Field("ack_data_loss", &R::ack_data_loss),
  };
  return table;
}

const json::Table<ImportTemplateRequest>& ImportTemplateRequest::JsonTable() {
  using R = ImportTemplateRequest;
  // source_size_bytes and sha256 are flagged, so a size of 0 or an empty hash reads the same as
  // one not given. id and revision are written even when empty.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("id", &R::id),
      Field("name", &R::name),
      Field("source_url", &R::source_url),
      Field("source_token", &R::source_token, kOmitEmpty),
      Field("source_size_bytes", &R::source_size_bytes, kOmitEmpty),
      Field("os_family", &R::os_family),
      Field("version", &R::version),
      Field("architecture", &R::architecture),
      Field("sha256", &R::sha256, kOmitEmpty),
      Field("revision", &R::revision),
      Field("generation_token", &R::generation_token),
  };
  return table;
}

const json::Table<UpdateTemplateRequest>& UpdateTemplateRequest::JsonTable() {
  using R = UpdateTemplateRequest;
  // revision and generation_token are flagged here but not in ImportTemplateRequest: an update
  // with revision 0 omits the key, where an import writes 0.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("name", &R::name),
      Field("revision", &R::revision, kOmitEmpty),
      Field("generation_token", &R::generation_token, kOmitEmpty),
  };
  return table;
}

const json::Table<ImportRescueTemplateRequest>& ImportRescueTemplateRequest::JsonTable() {
  using R = ImportRescueTemplateRequest;
  // An empty id drops its key, unlike in ImportTemplateRequest, where id is written as "".
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("id", &R::id, kOmitEmpty),
      Field("name", &R::name),
      Field("source_url", &R::source_url),
      Field("source_token", &R::source_token, kOmitEmpty),
      Field("source_size_bytes", &R::source_size_bytes, kOmitEmpty),
      Field("sha256", &R::sha256, kOmitEmpty),
  };
  return table;
}

const json::Table<ImportUserISORequest>& ImportUserISORequest::JsonTable() {
  using R = ImportUserISORequest;
  // owner_id has no flag, so owner 0 is written. CatalogDeleteResult treats the same key
  // differently and drops it at 0. There is no source_size_bytes key in this record.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty),
      Field("id", &R::id, kOmitEmpty),
      Field("owner_id", &R::owner_id),
      Field("name", &R::name),
      Field("source_url", &R::source_url),
      Field("source_token", &R::source_token, kOmitEmpty),
      Field("sha256", &R::sha256, kOmitEmpty),
  };
  return table;
}

const json::Table<StorageConfigurationRequest>& StorageConfigurationRequest::JsonTable() {
  using R = StorageConfigurationRequest;
  // The directory keys are unflagged, so a directory left blank stays visible as "" in the output.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id, kOmitEmpty), Field("managed_directory", &R::managed_directory),
      Field("template_directory", &R::template_directory), Field("seed_directory", &R::seed_directory),
      Field("user_iso_directory", &R::user_iso_directory), Field("rescue_directory", &R::rescue_directory),
  };
  return table;
}

// ---- results ----

const json::Table<VMState>& VMState::JsonTable() {
  using R = VMState;
  // Readers must take a missing reason as 0 and a missing command_accepted or effect_confirmed as
  // false. A state that was only read, with both flags false and reason 0, shrinks to uuid, state
  // and, if set, name.
  static const json::Table<R> table{
      Field("uuid", &R::uuid),
      Field("name", &R::name, kOmitEmpty),
      Field("state", &R::state),
      Field("reason", &R::reason, kOmitEmpty),
      Field("command_accepted", &R::command_accepted, kOmitEmpty),
      Field("effect_confirmed", &R::effect_confirmed, kOmitEmpty),
  };
  return table;
}

const json::Table<DeleteVMResult>& DeleteVMResult::JsonTable() {
  using R = DeleteVMResult;
  // None of the outcomes is flagged, so a false is reported instead of being left for the reader
  // to infer.
  static const json::Table<R> table{
      Field("deleted", &R::deleted),
      Field("managed_artifacts_absent", &R::managed_artifacts_absent),
      Field("forced", &R::forced),
  };
  return table;
}

const json::Table<ResizeResourcesResult>& ResizeResourcesResult::JsonTable() {
  using R = ResizeResourcesResult;
  // Each resource is a from, target and applied triple, kept together in that order. With from 2,
  // target 4 and applied 2, a reader can see that the target was not reached; with applied 4, that
  // it was. The values are unflagged, so applied 0 and false outcomes are written as well.
  static const json::Table<R> table{
      Field("uuid", &R::uuid),
      Field("from_vcpu", &R::from_vcpu),
      Field("target_vcpu", &R::target_vcpu),
      Field("applied_vcpu", &R::applied_vcpu),
      Field("from_memory_mib", &R::from_memory_mib),
      Field("target_memory_mib", &R::target_memory_mib),
      Field("applied_memory_mib", &R::applied_memory_mib),
      Field("from_disk_gib", &R::from_disk_gib),
      Field("target_disk_gib", &R::target_disk_gib),
      Field("applied_disk_gib", &R::applied_disk_gib),
      Field("from_bandwidth_mbps", &R::from_bandwidth_mbps),
      Field("target_bandwidth_mbps", &R::target_bandwidth_mbps),
      Field("applied_bandwidth_mbps", &R::applied_bandwidth_mbps),
      Field("status", &R::status),
      Field("originally_running", &R::originally_running),
      Field("power_state_restored", &R::power_state_restored),
      Field("resources_resized", &R::resources_resized),
  };
  return table;
}

const json::Table<Capabilities>& Capabilities::JsonTable() {
  using R = Capabilities;
  // The three lists write null when absent and [] when empty, whereas an empty checks map drops
  // its key. checks is a std::map, which iterates in key order, so its output does not depend on
  // insertion order.
  static const json::Table<R> table{
      Field("backend", &R::backend),
      Field("libvirt_version", &R::libvirt_version, kOmitEmpty),
      Field("qemu_version", &R::qemu_version, kOmitEmpty),
      Field("features", &R::features),
      Field("power_actions", &R::power_actions),
      Field("firmware", &R::firmware),
      Field("network_selectors", &R::network_selectors),
      Field("checks", &R::checks, kOmitEmpty),
  };
  return table;
}

const json::Table<ConsoleSession>& ConsoleSession::JsonTable() {
  // address is left without an entry, so the server address reaches in-process callers only;
  // adding a Field for it would put it in the answer.
  static const json::Table<ConsoleSession> table{
      Field("protocol", &ConsoleSession::protocol),
  };
  return table;
}

const json::Table<Metrics>& Metrics::JsonTable() {
  using R = Metrics;
  // An unset memory_used_kib writes null, so it cannot be mistaken for a measured 0. The counters
  // are unsigned 64-bit: a reader that stores cpu_time_ns as a double is exact only up to 2^53 ns,
  // about 104 days of CPU time.
  static const json::Table<R> table{
      Field("uuid", &R::uuid),
      Field("collected_at", &R::collected_at),
      Field("cpu_time_ns", &R::cpu_time_ns),
      Field("memory_used_kib", &R::memory_used_kib),
      Field("disk_read_bytes", &R::disk_read_bytes),
      Field("disk_write_bytes", &R::disk_write_bytes),
      Field("rx_bytes", &R::rx_bytes),
      Field("tx_bytes", &R::tx_bytes),
  };
  return table;
}

const json::Table<DailyTraffic>& DailyTraffic::JsonTable() {
  using R = DailyTraffic;
  // The byte counts are unflagged, so a day without traffic still writes two zeros.
  static const json::Table<R> table{
      Field("date", &R::date),
      Field("rx_bytes", &R::rx_bytes),
      Field("tx_bytes", &R::tx_bytes),
  };
  return table;
}

const json::Table<Snapshot>& Snapshot::JsonTable() {
  using R = Snapshot;
  // size_bytes is dropped at 0, so its absence does not tell an empty snapshot from one whose size
  // was not filled in. created is a flag, separate from the created_at time.
  static const json::Table<R> table{
      Field("id", &R::id),
      Field("snapshot_key", &R::snapshot_key),
      Field("name", &R::name),
      Field("description", &R::description, kOmitEmpty),
      Field("created_at", &R::created_at),
      Field("state", &R::state),
      Field("consistency", &R::consistency),
      Field("size_bytes", &R::size_bytes, kOmitEmpty),
      Field("created", &R::created, kOmitEmpty),
  };
  return table;
}

const json::Table<SnapshotMutationResult>& SnapshotMutationResult::JsonTable() {
  using R = SnapshotMutationResult;
  // Because the outcome members are flagged, a result with only restored set writes snapshot_key
  // and restored, with no deleted key beside them. active_volume_name has no entry and has to be
  // read from the struct.
  static const json::Table<R> table{
      Field("snapshot_key", &R::snapshot_key),
      Field("restored", &R::restored, kOmitEmpty),
      Field("deleted", &R::deleted, kOmitEmpty),
      Field("power_state", &R::power_state, kOmitEmpty),
      Field("cleanup_pending", &R::cleanup_pending, kOmitEmpty),
  };
  return table;
}

const json::Table<RescueState>& RescueState::JsonTable() {
  using R = RescueState;
  // active, staged and network_suspended are written even when false, so an idle state still
  // answers those three questions; the remaining keys appear only when they hold something.
  static const json::Table<R> table{
      Field("active", &R::active),
      Field("staged", &R::staged),
      Field("pending_manual_restart", &R::pending_manual_restart, kOmitEmpty),
      Field("template_id", &R::template_id, kOmitEmpty),
      Field("network_suspended", &R::network_suspended),
      Field("warning", &R::warning, kOmitEmpty),
  };
  return table;
}

const json::Table<ImageTemplate>& ImageTemplate::JsonTable() {
  using R = ImageTemplate;
  // sha256 is unflagged here, so a stored template shows the key even with an empty hash, while
  // ImportTemplateRequest omits it.
  static const json::Table<R> table{
      Field("id", &R::id),
      Field("name", &R::name),
      Field("os_family", &R::os_family),
      Field("version", &R::version),
      Field("architecture", &R::architecture),
      Field("size_bytes", &R::size_bytes),
      Field("virtual_size_bytes", &R::virtual_size_bytes),
      Field("sha256", &R::sha256),
      Field("revision", &R::revision),
      Field("generation_token", &R::generation_token),
      Field("created_at", &R::created_at),
  };
  return table;
}

const json::Table<RescueTemplate>& RescueTemplate::JsonTable() {
  using R = RescueTemplate;
  static const json::Table<R> table{
      Field("id", &R::id),
      Field("name", &R::name),
      Field("size_bytes", &R::size_bytes),
      Field("sha256", &R::sha256),
      Field("created_at", &R::created_at),
  };
  return table;
}

const json::Table<UserISO>& UserISO::JsonTable() {
  using R = UserISO;
  // The written order follows the rows: id, owner_id, name, size_bytes, sha256, created_at.
  static const json::Table<R> table{
      Field("id", &R::id),         Field("owner_id", &R::owner_id),
      Field("name", &R::name),     Field("size_bytes", &R::size_bytes),
      Field("sha256", &R::sha256), Field("created_at", &R::created_at),
  };
  return table;
}

const json::Table<StorageConfigurationResult>& StorageConfigurationResult::JsonTable() {
  static const json::Table<StorageConfigurationResult> table{
      Field("configured", &StorageConfigurationResult::configured),
  };
  return table;
}

const json::Table<CatalogDeleteResult>& CatalogDeleteResult::JsonTable() {
  using R = CatalogDeleteResult;
  // owner_id is omitted at 0, so a result without an owner has no such key. The image, metadata
  // and artifact outcomes are separate and unflagged, so a partial removal can be told from a full
  // one.
  static const json::Table<R> table{
      Field("resource_type", &R::resource_type),
      Field("id", &R::id),
      Field("owner_id", &R::owner_id, kOmitEmpty),
      Field("deleted", &R::deleted),
      Field("managed_image_absent", &R::managed_image_absent),
      Field("managed_metadata_absent", &R::managed_metadata_absent),
      Field("managed_artifacts_absent", &R::managed_artifacts_absent),
  };
  return table;
}

const json::Table<OperationAbortInspection>& OperationAbortInspection::JsonTable() {
  using R = OperationAbortInspection;
  static const json::Table<R> table{
      Field("available", &R::available),
      Field("kind", &R::kind, kOmitEmpty),
      Field("inspection_token", &R::inspection_token, kOmitEmpty),
  };
  return table;
}

const json::Table<OperationCleanupPlan>& OperationCleanupPlan::JsonTable() {
  using R = OperationCleanupPlan;
  // steps carries the flag, so an absent list and an empty list both drop the key, in contrast to
  // dns_servers, which keeps null and [] apart.
  static const json::Table<R> table{
      Field("available", &R::available),
      Field("plan_id", &R::plan_id, kOmitEmpty),
      Field("steps", &R::steps, kOmitEmpty),
  };
  return table;
}

const json::Table<OperationInspection>& OperationInspection::JsonTable() {
  using R = OperationInspection;
  // abort_job and cleanup are nested records without the flag, so their objects appear even when
  // unavailable, each holding at least available. effect_projection is inserted as built, so
  // whoever fills it must supply well-formed JSON or the whole answer breaks. checked_at is an
  // integer, unlike the text in created_at and collected_at.
  static const json::Table<R> table{
      Field("operation_id", &R::operation_id),
      Field("action", &R::action),
      Field("resource_id", &R::resource_id),
      Field("request_fingerprint", &R::request_fingerprint),
      Field("operation_status", &R::operation_status),
      Field("checked_at", &R::checked_at),
      Field("outcome", &R::outcome),
      Field("summary_code", &R::summary_code),
      Field("error_code", &R::error_code, kOmitEmpty),
      Field("completion_delivery_state", &R::completion_delivery_state, kOmitEmpty),
      Field("completion_delivery_error_code", &R::completion_delivery_error_code, kOmitEmpty),
      Field("effect_resolution", &R::effect_resolution),
      Field("fence_state", &R::fence_state),
      Field("fence_resolution_required", &R::fence_resolution_required),
      Field("effect_projection", &R::effect_projection, kOmitEmpty),
      Field("abort_job", &R::abort_job),
      Field("cleanup", &R::cleanup),
  };
  return table;
}

}  // namespace zarn::hypervisor
