/*
 * Turns the result text of an operation into a smaller JSON document, or into an empty string when
 * the text is unusable or fails the check of its family. OperationEffectProjection screens size
 * and syntax, ProjectByAction picks a record type from the action string, and Project decodes into
 * that type, asks a predicate, reduces the value and passes it to Written. Output is encoded from
 * typed records and not cut out of the input text, so what a record has no field for is not
 * carried over. The calls share no state but the constant key tables, and a refusal at any stage
 * looks the same to the caller.
 */
#include "agent/hypervisor/inspection/projection.h"

#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/domain_records.h"
#include "agent/hypervisor/inspection/token.h"
#include "agent/hypervisor/records.h"
#include "base/json/tree.h"

namespace zarn::hypervisor {
namespace {

using json::Field;
using json::kOmitEmpty;

// The VM effect of a creation, settings or network change or reinstall.
struct VMEffectProjection {
  // The one key here without kOmitEmpty, so it is written even when the other fields are at their
  // defaults.
  std::string uuid;
  std::string name;
  std::string status;
  uint64_t vcpu = 0;
  uint64_t memory_mib = 0;
  uint64_t disk_gib = 0;
  uint64_t bandwidth_mbps = 0;
  std::string hostname;
  std::string public_ip_cidr;
  std::string public_pool_key;
  std::string public_pool_cidr;
  std::string gateway;
  std::vector<std::string> dns_servers;
  std::string network;
  std::string template_id;
  std::string machine;
  std::string firmware;
  bool secure_boot = false;
  // This flag and the three below, like secure_boot above, drop out of the JSON when false. A
  // reader has to take a missing key as false, not as unknown.
  bool settings_changed = false;
  bool network_changed = false;
  bool reinstall_committed = false;
  bool cleanup_pending = false;

  static const json::Table<VMEffectProjection>& JsonTable() {
    using R = VMEffectProjection;
    // Built on the first call and kept for the life of the process, which is what makes returning
    // a reference valid. The order of the entries is the order of the keys in the output, so
    // moving a line changes the projection text.
    static const json::Table<R> table{
        Field("uuid", &R::uuid),
        Field("name", &R::name, kOmitEmpty),
        Field("status", &R::status, kOmitEmpty),
        Field("vcpu", &R::vcpu, kOmitEmpty),
        Field("memory_mib", &R::memory_mib, kOmitEmpty),
        Field("disk_gib", &R::disk_gib, kOmitEmpty),
        Field("bandwidth_mbps", &R::bandwidth_mbps, kOmitEmpty),
        Field("hostname", &R::hostname, kOmitEmpty),
        Field("public_ip_cidr", &R::public_ip_cidr, kOmitEmpty),
        Field("public_pool_key", &R::public_pool_key, kOmitEmpty),
        Field("public_pool_cidr", &R::public_pool_cidr, kOmitEmpty),
        Field("gateway", &R::gateway, kOmitEmpty),
        Field("dns_servers", &R::dns_servers, kOmitEmpty),
        Field("network", &R::network, kOmitEmpty),
        Field("template_id", &R::template_id, kOmitEmpty),
        Field("machine", &R::machine, kOmitEmpty),
        Field("firmware", &R::firmware, kOmitEmpty),
        Field("secure_boot", &R::secure_boot, kOmitEmpty),
        Field("settings_changed", &R::settings_changed, kOmitEmpty),
        Field("network_changed", &R::network_changed, kOmitEmpty),
        Field("reinstall_committed", &R::reinstall_committed, kOmitEmpty),
        Field("cleanup_pending", &R::cleanup_pending, kOmitEmpty),
    };
    return table;
  }
};

// Serves both as the type the network result is decoded into and as the type written back. The key
// has no kOmitEmpty because false is the whole message of a suspend: with it,
// {"network_enabled":false} would shrink to an empty object.
struct NetworkStateProjection {
  bool network_enabled = false;

  static const json::Table<NetworkStateProjection>& JsonTable() {
    static const json::Table<NetworkStateProjection> table{
        Field("network_enabled", &NetworkStateProjection::network_enabled),
    };
    return table;
  }
};

// Keys without kOmitEmpty are written even when the snapshot left them empty. With name "",
// size_bytes 5 and created false, the output has size_bytes but neither name nor created.
struct SnapshotEffectProjection {
  std::string id;
  std::string snapshot_key;
  std::string name;
  std::string created_at;
  std::string state;
  std::string consistency;
  uint64_t size_bytes = 0;
  bool created = false;

  static const json::Table<SnapshotEffectProjection>& JsonTable() {
    using R = SnapshotEffectProjection;
    static const json::Table<R> table{
        Field("id", &R::id),
        Field("snapshot_key", &R::snapshot_key),
        Field("name", &R::name, kOmitEmpty),
        Field("created_at", &R::created_at),
        Field("state", &R::state),
        Field("consistency", &R::consistency),
        Field("size_bytes", &R::size_bytes, kOmitEmpty),
        Field("created", &R::created, kOmitEmpty),
    };
    return table;
  }
};

// One record for the three catalog imports; each fills the keys it has.
struct CatalogImportProjection {
  std::string id;
  // Set only for a user ISO. Both template kinds leave it at 0, and kOmitEmpty then keeps the key
  // out of their projections.
  int64_t owner_id = 0;
  std::string name;
  std::string os_family;
  std::string version;
  std::string architecture;
  uint64_t size_bytes = 0;
  uint64_t virtual_size_bytes = 0;
  std::string sha256;
  uint64_t revision = 0;
  std::string generation_token;
  std::string created_at;

  static const json::Table<CatalogImportProjection>& JsonTable() {
    using R = CatalogImportProjection;
    static const json::Table<R> table{
        Field("id", &R::id),
        Field("owner_id", &R::owner_id, kOmitEmpty),
        Field("name", &R::name, kOmitEmpty),
        Field("os_family", &R::os_family, kOmitEmpty),
        Field("version", &R::version, kOmitEmpty),
        Field("architecture", &R::architecture, kOmitEmpty),
        Field("size_bytes", &R::size_bytes, kOmitEmpty),
        Field("virtual_size_bytes", &R::virtual_size_bytes, kOmitEmpty),
        Field("sha256", &R::sha256, kOmitEmpty),
        Field("revision", &R::revision, kOmitEmpty),
        Field("generation_token", &R::generation_token, kOmitEmpty),
        Field("created_at", &R::created_at),
    };
    return table;
  }
};

struct CreationAbsentResult {
  // Optional, so that decoding can tell a missing key from an explicit false. The reader below
  // accepts neither of them.
  std::optional<bool> creation_absent;
  std::optional<bool> managed_artifacts_absent;

  static const json::Table<CreationAbsentResult>& JsonTable() {
    using R = CreationAbsentResult;
    static const json::Table<R> table{
        Field("creation_absent", &R::creation_absent),
        Field("managed_artifacts_absent", &R::managed_artifacts_absent),
    };
    return table;
  }
};

// substr cuts at the end of the text, so a text shorter than the prefix compares unequal instead
// of throwing: "power" does not start with "power-".
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The encoded projection, or "" when it cannot be written or is too large.
template <class T>
std::string Written(const T& projection) {
  // The size is tested again although the input was already bounded, because the encoding is a new
  // text: keys that are always written can appear here without having been in the input.
  Result<std::string> text = json::Encode(projection);
  if (!text || text->empty() || text->size() > kEffectResultMaxBytes) return "";
  return *text;
}

// Decodes the family's record and, when `keep` accepts it, writes `reduce`
// of it.
template <class T, class Keep, class Reduce>
std::string Project(std::string_view result, Keep keep, Reduce reduce) {
  // The predicate runs only after a successful decode, so it never sees a half-filled record. A
  // decode failure and a rejected record both return the empty string.
  T decoded;
  if (!DecodeOperationEffectResult(result, decoded) || !keep(decoded)) return "";
  return Written(reduce(decoded));
}

// For families whose record is reported as it is. The predicate accepts whatever decodes, so
// neither the action nor the resource id is compared with the content.
template <class T>
std::string ProjectWhole(std::string_view result) {
  return Project<T>(
      result, [](const T&) { return true; }, [](const T& whole) { return whole; });
}

std::string ProjectVM(std::string_view result, const operation::Record& record) {
  // The ids are compared as exact text with no change of case, so the record must hold the UUID in
  // the same spelling as the result.
  return Project<VMMetadata>(
      result, [&](const VMMetadata& vm) { return vm.uuid == record.resource_id; },
      [](const VMMetadata& vm) {
        // Designated initializers have to follow the declaration order of VMEffectProjection, so a
        // field moved there must move here too. A new field needs three edits: the member, its
        // table entry and a line here.
        return VMEffectProjection{
            .uuid = vm.uuid,
            .name = vm.name,
            .status = vm.status,
            .vcpu = vm.vcpu,
            .memory_mib = vm.memory_mib,
            .disk_gib = vm.disk_gib,
            .bandwidth_mbps = vm.bandwidth_mbps,
            .hostname = vm.hostname,
            .public_ip_cidr = vm.public_ip_cidr,
            .public_pool_key = vm.public_pool_key,
            .public_pool_cidr = vm.public_pool_cidr,
            .gateway = vm.gateway,
            .dns_servers = vm.dns_servers,
            .network = vm.network,
            .template_id = vm.template_id,
            .machine = vm.machine,
            .firmware = vm.firmware,
            .secure_boot = vm.secure_boot,
            .settings_changed = vm.settings_changed,
            .network_changed = vm.network_changed,
            .reinstall_committed = vm.reinstall_committed,
            .cleanup_pending = vm.cleanup_pending,
        };
      });
}

// The resize result must be the one this operation asked for, fully applied
// and with the power state back as it was.
bool ResizeResultMatches(const ResizeResourcesResult& r, const operation::Record& record) {
  // The expected state is the yardstick for the numbers below. Without one, or with one of another
  // kind or another transition, there is nothing to compare with and the result is refused.
  const std::optional<operation::ExpectedState>& expected = record.expected_state;
  if (!expected || expected->kind != "resize-resources" || expected->transition_id != record.operation_id) {
    return false;
  }
  // Both flags are required, so a VM that got its new resources but not its former power state has
  // no projection.
  if (r.uuid != record.resource_id || !r.resources_resized || !r.power_state_restored) return false;
  // Start and target values must both agree with the request. This keeps out the result of a
  // different resize of the same VM, for example 2 to 4 vCPUs when this operation asked for 1 to
  // 2.
  if (r.from_vcpu != expected->from_vcpus || r.target_vcpu != expected->target_vcpus ||
      r.from_memory_mib != expected->from_memory_mib || r.target_memory_mib != expected->target_memory_mib ||
      r.from_disk_gib != expected->from_disk_gib || r.target_disk_gib != expected->target_disk_gib ||
      r.from_bandwidth_mbps != expected->from_bandwidth_mbps ||
      r.target_bandwidth_mbps != expected->target_bandwidth_mbps) {
    return false;
  }
  // Each applied value must equal its target, including resources that were not meant to change: a
  // bandwidth going from 100 to 100 still has to report 100 as applied.
  if (r.applied_vcpu != r.target_vcpu || r.applied_memory_mib != r.target_memory_mib ||
      r.applied_disk_gib != r.target_disk_gib || r.applied_bandwidth_mbps != r.target_bandwidth_mbps) {
    return false;
  }
  // A VM that ran before may now be "running" or "blocked", and one that did not may be "shutoff"
  // or "crashed". With originally_running true, a status of "shutoff" is therefore refused even if
  // all the numbers agree.
  if (r.originally_running) return r.status == "running" || r.status == "blocked";
  return r.status == "shutoff" || r.status == "crashed";
}

// Expects one of the four import or update actions that ProjectByAction sends here. The user ISO
// case is the fall-through at the end, so a new catalog action needs its own branch above it, or
// it would be decoded as an ISO.
std::string ProjectCatalogImport(std::string_view result, const operation::Record& record) {
  const std::string& action = record.action;
  if (action == "import-template" || action == "update-template") {
    // The resource id is rebuilt from the decoded id and compared whole: id "t1" matches
    // "template:t1" and nothing else.
    return Project<ImageTemplate>(
        result, [&](const ImageTemplate& t) { return record.resource_id == "template:" + t.id; },
        [](const ImageTemplate& t) {
          return CatalogImportProjection{.id = t.id,
                                         .name = t.name,
                                         .os_family = t.os_family,
                                         .version = t.version,
                                         .architecture = t.architecture,
                                         .size_bytes = t.size_bytes,
                                         .virtual_size_bytes = t.virtual_size_bytes,
                                         .sha256 = t.sha256,
                                         .revision = t.revision,
                                         .generation_token = t.generation_token,
                                         .created_at = t.created_at};
        });
  }
  if (action == "import-rescue-template") {
    // The prefix is part of the comparison, so a rescue template "t1" cannot stand in for the
    // ordinary template "t1".
    return Project<RescueTemplate>(
        result, [&](const RescueTemplate& t) { return record.resource_id == "rescue-template:" + t.id; },
        [](const RescueTemplate& t) {
          // The fields not assigned here, such as os_family and revision, keep their defaults and
          // are left out of the JSON by kOmitEmpty.
          CatalogImportProjection projection;
          projection.id = t.id;
          projection.name = t.name;
          projection.size_bytes = t.size_bytes;
          projection.sha256 = t.sha256;
          projection.created_at = t.created_at;
          return projection;
        });
  }
  return Project<UserISO>(
      result,
      [&](const UserISO& iso) {
        // The owner is part of the key. An ISO "abc" of owner 42 gives "user-iso:42:abc", which
        // does not match a record for "user-iso:43:abc".
        return record.resource_id == "user-iso:" + std::to_string(iso.owner_id) + ":" + iso.id;
      },
      [](const UserISO& iso) {
        CatalogImportProjection projection;
        projection.id = iso.id;
        projection.owner_id = iso.owner_id;
        projection.name = iso.name;
        projection.size_bytes = iso.size_bytes;
        projection.sha256 = iso.sha256;
        projection.created_at = iso.created_at;
        return projection;
      });
}

// Maps the action to a record type and its check. Actions that carry an argument are matched by a
// prefix ending in a colon, so a bare "create-snapshot" finds no branch. An action that matches
// nothing reaches the last return and has no projection.
std::string ProjectByAction(std::string_view result, const operation::Record& record) {
  const std::string& action = record.action;
  if (action == "configure-storage") return ProjectWhole<StorageConfigurationResult>(result);
  if (action == "create-vm" || action == "update-settings" || action == "change-network" ||
      action == "reinstall-vm") {
    return ProjectVM(result, record);
  }
  if (action == "resize-vm") {
    return Project<ResizeResourcesResult>(
        result, [&](const ResizeResourcesResult& r) { return ResizeResultMatches(r, record); },
        [](const ResizeResourcesResult& r) { return r; });
  }
  if (action == "delete-vm" || action == "force-delete-vm") return ProjectWhole<DeleteVMResult>(result);
  if (StartsWith(action, "power-") || StartsWith(action, "service-")) {
    return Project<VMState>(
        result, [&](const VMState& state) { return state.uuid == record.resource_id; },
        [](const VMState& state) {
          // Starts from a default VMState and copies two fields, so the name, the reason and the
          // confirmation flags of the input do not reach the output.
          VMState projection;
          projection.uuid = state.uuid;
          projection.state = state.state;
          return projection;
        });
  }
  if (action == "network-suspend" || action == "network-resume") return ProjectWhole<NetworkStateProjection>(result);
  if (StartsWith(action, "create-snapshot:")) {
    return Project<Snapshot>(
        result, [](const Snapshot&) { return true; },
        [](const Snapshot& s) {
          return SnapshotEffectProjection{.id = s.id,
                                          .snapshot_key = s.snapshot_key,
                                          .name = s.name,
                                          .created_at = s.created_at,
                                          .state = s.state,
                                          .consistency = s.consistency,
                                          .size_bytes = s.size_bytes,
                                          .created = s.created};
        });
  }
  if (StartsWith(action, "delete-snapshot:") || StartsWith(action, "restore-snapshot:")) {
    return Project<SnapshotMutationResult>(
        result, [](const SnapshotMutationResult&) { return true; },
        [](SnapshotMutationResult r) {
          // The lambda takes its argument by value, so clearing works on a copy. Once empty, the
          // volume name is left out of the encoded result.
          r.active_volume_name.clear();
          return r;
        });
  }
  if (action == "apply-firewall") {
    return Project<FirewallPolicy>(
        result, [](const FirewallPolicy&) { return true; },
        [](FirewallPolicy policy) {
          // With the operation id cleared, the projection describes the policy alone: two
          // operations that apply the same policy get the same text.
          policy.operation_id.clear();
          return policy;
        });
  }
  if (action == "enter-rescue" || action == "force-start-rescue" || StartsWith(action, "exit-rescue:")) {
    return Project<RescueState>(
        result, [](const RescueState&) { return true; },
        [](RescueState state) {
          // The warning is text about how the action went, not part of the rescue state, so it is
          // emptied before encoding.
          state.warning.clear();
          return state;
        });
  }
  if (action == "import-template" || action == "update-template" || action == "import-rescue-template" ||
      action == "import-user-iso") {
    return ProjectCatalogImport(result, record);
  }
  if (action == "delete-template" || action == "delete-rescue-template" || action == "delete-user-iso") {
    return ProjectWhole<CatalogDeleteResult>(result);
  }
  return "";
}

}  // namespace

std::string OperationEffectProjection(std::string_view result, const operation::Record& record) {
  // The two length tests come before the parse, so an oversized text is turned away without the
  // cost of parsing it.
  if (result.empty() || result.size() > kEffectResultMaxBytes || !json::ParseValue(result).has_value()) return "";
  return ProjectByAction(result, record);
}

std::string CreationAbsentProjection(std::string_view result) {
  CreationAbsentResult decoded;
  if (!DecodeOperationEffectResult(result, decoded)) return "";
  // Comparing an empty optional with true yields "not equal", so a missing flag is refused here in
  // the same way as a false one.
  if (decoded.creation_absent != true || decoded.managed_artifacts_absent != true) return "";
  // Written from constants and not from the decoded value, so the text is identical whatever key
  // order or extra keys the input had.
  return Written(CreationAbsentResult{.creation_absent = true, .managed_artifacts_absent = true});
}

}  // namespace zarn::hypervisor
