/*
 * Replaces a managed VM's root disk with a fresh copy of one of its snapshot volumes.
 * RestoreSnapshot runs the phases in a fixed order (plan, clone, switch, resume, clean up), and
 * the first failure ends the run. A RestorePlan, filled before anything changes, carries the open
 * handles, the old definition and the old autostart flag through the later phases, so that they
 * can compare with the state from before or go back to it. Redefining the domain is the dividing
 * line: a failure ahead of it may delete the clone and start the VM again, a later one leaves the
 * host as it stands.
 */
#include "agent/hypervisor/snapshot/restore.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/patterns.h"
#include "agent/hypervisor/snapshot/delete.h"
#include "agent/hypervisor/snapshot/documents.h"
#include "agent/hypervisor/snapshot/outcome.h"
#include "agent/hypervisor/snapshot/root_context.h"
#include "agent/hypervisor/snapshot/root_switch.h"
#include "agent/hypervisor/storage/references.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

constexpr std::string_view kRestoreTransitionKind = "snapshot_restore";

// For calls that only read. It has to run directly after the failed call, because libvirt keeps
// one last error per thread and another call may replace it.
Error Translated(const LibvirtApi& api, std::string_view call, std::string_view step) {
  return TranslateLibvirtError(step, CaptureLibvirtError(api, call));
}

// The counterpart of Translated for calls that change the host, here volume deletion and domain
// start. The same rule holds: no libvirt call may come between the failure and this.
Error Mutation(const LibvirtApi& api, std::string_view call, std::string_view step) {
  return MutationLibvirtError(step, CaptureLibvirtError(api, call));
}

// What the checks before the first change found.
struct RestorePlan {
  Domain domain;
  // The state as read before the restore, and it has to stay that way: the new definition is built
  // from its xml, and SwitchFailure compares the current root volume with its metadata.
  ManagedRootContext root;
  bool autostart = false;
  StorageVolume snapshot;
  uint64_t capacity = 0;  // the snapshot volume's, so the restore's
  std::string restore_name;
};

// Steps that change nothing; their failures are returned unmarked.
Result<RestorePlan> PlanRestore(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                                std::string_view key, std::string_view operation_id) {
  // Comes first because both values go into volume names below, and the operation id into the
  // domain's metadata as well.
  if (!RE2::FullMatch(key, Patterns().catalog_key) || !RE2::FullMatch(operation_id, Patterns().operation_id)) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_snapshot_restore", "snapshot key or operation id is invalid"));
  }
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  Result<ManagedRootContext> root = OpenManagedRootContext(api, conn, domain->get());
  if (!root) return Fail(root.error());
  // Both handles move into the plan here, so the local results are spent and the code below has to
  // go through plan.domain and plan.root.
  RestorePlan plan{.domain = std::move(*domain), .root = std::move(*root)};

  int autostart = 0;
  if (api.virDomainGetAutostart(plan.domain.get(), &autostart) != 0) {
    return Fail(Translated(api, "virDomainGetAutostart", "read snapshot restore domain autostart"));
  }
  plan.autostart = autostart != 0;
  const auto& entries = plan.root.metadata.snapshots;
  // The metadata entry and the volume are both required. A volume without an entry is refused
  // here, an entry without a volume at the lookup below.
  if (std::ranges::none_of(entries, [&](const SnapshotMetadata& entry) { return entry.key == key; })) {
    return Fail(NewError(ErrNotFound(), "snapshot_not_found", "snapshot was not found"));
  }

  const std::string snapshot_name = SnapshotVolumeName(uuid, key);
  plan.snapshot = OwnStorageVolume(api, api.virStorageVolLookupByName(plan.root.pool.get(), snapshot_name.c_str()));
  if (!plan.snapshot) return Fail(Translated(api, "virStorageVolLookupByName", "lookup snapshot volume"));
  Result<virStorageVolInfo> info = ValidateQCOW2Volume(api, plan.snapshot.get(), 0);
  if (!info) return Fail(info.error());
  // This one number serves three times: as the free space asked of the pool, as the size written
  // into the clone's document, and as the capacity the finished clone is validated with.
  plan.capacity = info->capacity;
  std::optional<std::string> path = TakeLibvirtString(api.virStorageVolGetPath(plan.snapshot.get()));
  if (!path) return Fail(Translated(api, "virStorageVolGetPath", "resolve snapshot path"));
  // A domain that holds the snapshot could write to it during the copy. A check that can't be
  // completed stops the restore too, just as a hit does.
  Result<bool> used = OtherDomainUsesStorage(api, conn, *path, kManagedPool, snapshot_name, "");
  if (!used) return Fail(used.error());
  if (*used) return Fail(SnapshotInUse("immutable snapshot is referenced by a domain"));

  plan.restore_name = SnapshotRestoreVolumeName(uuid, operation_id);
  // There are three outcomes: an error means the lookup itself failed, a value with an empty
  // handle means the name is free, and a live handle means the volume exists.
  Result<StorageVolume> earlier = LookupOptionalManagedVolume(api, conn, std::string(kManagedPool), plan.restore_name);
  if (!earlier) return Fail(earlier.error());
  if (*earlier) {
    // The earlier run may have got any distance, so this can't count as "nothing applied". The
    // mark set here survives, because AsNotApplied in RestoreSnapshot leaves uncertain errors
    // alone.
    return Fail(operation::MarkUncertain(
        NewError(ErrConflict(), "restore_volume_exists", "deterministic restore volume already exists")));
  }
  virStoragePoolInfo pool_info{};
  if (api.virStoragePoolGetInfo(plan.root.pool.get(), &pool_info) != 0) {
    return Fail(Translated(api, "virStoragePoolGetInfo", "inspect restore storage capacity"));
  }
  // The clone is fully allocated, so its whole capacity must be free. With a capacity of 100
  // bytes, 100 available pass and 99 are refused. Nothing is reserved here; if the pool fills up
  // in the meantime, the clone step fails instead.
  if (pool_info.available < plan.capacity) {
    return Fail(
        NewError(ErrConflict(), "restore_storage_full", "managed storage pool does not have enough free space"));
  }
  return plan;
}

// Clones the snapshot into the restore volume. A failed clone is looked
// for again: when it may exist after all the failure is uncertain.
Result<StorageVolume> CloneSnapshot(const LibvirtApi& api, virConnectPtr conn, const RestorePlan& plan) {
  Result<std::string> document = StorageVolumeXMLAllocated(plan.restore_name, plan.capacity, "qcow2");
  // No host call has been made for the clone at this point, so the failure can be marked as not
  // applied without looking.
  if (!document) return Fail(AsNotApplied(document.error()));
  return CloneDeterministicVolume(api, conn, plan.root.pool.get(), *document, plan.snapshot.get(), plan.restore_name,
                                  "clone snapshot restore volume");
}

// Undoes a restore before its switch: starts the domain again when asked
// (`restart`: it was running and has been stopped), then deletes the clone.
// The step's error comes back as it is when both succeed.
Error RollBack(const LibvirtApi& api, const RestorePlan& plan, virStorageVolPtr clone, const Error& step_error,
               bool restart) {
  std::optional<Error> restart_error;
  // The restart doesn't need the clone, because callers roll back only while the definition still
  // names the previous root. A failed restart is kept for later, so that the clone is deleted all
  // the same.
  if (restart) {
    if (Result<void> restarted = RestartOriginalDomain(api, plan.domain.get(), true); !restarted) {
      restart_error = restarted.error();
    }
  }
  if (api.virStorageVolDelete(clone, 0) != 0) {
    return operation::MarkUncertain(
        Join({step_error, restart_error, Mutation(api, "virStorageVolDelete", "roll back restore volume")}));
  }
  if (restart_error) return operation::MarkUncertain(Join({step_error, restart_error}));
  return step_error;
}

// The definition of the switched domain: the root disk's source is the
// clone's file, and the metadata carries the transition markers.
Result<std::string> SwitchedDefinition(const RestorePlan& plan, const std::string& clone_path,
                                       std::string_view operation_id, bool was_running) {
  return MutateDomainDocument(plan.root.xml, [&](xml::Document& document, ManagedMetadata& metadata) -> Result<void> {
    Result<xml::Element> disk = ManagedRootDisk(document);
    if (!disk) return Fail(disk.error());
    for (xml::Element& source : disk->Children("source")) source.Remove();
    disk->AppendChild("source").SetAttribute("file", clone_path);
    // Has to come before the next line overwrites root_volume. With root A and clone B the result
    // is pending A and root B; in the other order both would be B, and the cleanup marker would
    // name the disk in use.
    metadata.pending_cleanup_volume = metadata.root_volume;
    metadata.root_volume = plan.restore_name;
    metadata.disk_transition_kind = std::string(kRestoreTransitionKind);
    metadata.disk_transition_id = std::string(operation_id);
    metadata.disk_transition_was_running = was_running;
    return {};
  });
}

// After a failed define: when the definition still names the previous root
// the switch did not happen and is rolled back; otherwise (or unreadable)
// it may have happened, and nothing is undone.
Error SwitchFailure(const LibvirtApi& api, const RestorePlan& plan, virStorageVolPtr clone, const Error& define_error,
                    bool was_running) {
  // Works from the error the caller captured earlier, since the read below makes libvirt calls of
  // its own and could replace the last error.
  const Error failure = MutationLibvirtError("switch restored system disk", define_error);
  Result<ManagedDomain> current = RequireManagedDomain(api, plan.domain.get());
  if (!current) return operation::MarkUncertain(Join({failure, current.error()}));
  // Any name other than the old one counts as a possible switch. Deleting the clone now could take
  // away the disk the domain runs from.
  if (current->metadata.root_volume != plan.root.metadata.root_volume) return AsUncertain(failure);
  return RollBack(api, plan, clone, failure, was_running);
}

// Steps before the switch that roll back on failure; gives the redefined
// domain.
struct Switched {
  Domain domain;
  bool was_running = false;
};

Result<Switched> PrepareAndSwitch(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                  const RestorePlan& plan, virStorageVolPtr clone, std::string_view operation_id) {
  // Validated before the VM is stopped, so a bad clone costs no downtime. The domain hasn't been
  // touched yet, hence no restart in the rollback.
  if (Result<virStorageVolInfo> valid = ValidateQCOW2Volume(api, clone, plan.capacity); !valid) {
    return Fail(RollBack(api, plan, clone, valid.error(), false));
  }
  std::optional<std::string> clone_path = TakeLibvirtString(api.virStorageVolGetPath(clone));
  if (!clone_path) return Fail(AsUncertain(Translated(api, "virStorageVolGetPath", "resolve restore volume path")));

  StopOutcome stop = StopForDefinitionChange(ctx, api, plan.domain.get());
  if (stop.error) return Fail(RollBack(api, plan, clone, *stop.error, false));
  Result<std::string> definition = SwitchedDefinition(plan, *clone_path, operation_id, stop.was_running);
  // The VM may be off from here on, so rollbacks pass on was_running to bring it back only if it
  // was up before.
  if (!definition) return Fail(RollBack(api, plan, clone, definition.error(), stop.was_running));

  Domain redefined = OwnDomain(api, api.virDomainDefineXML(conn, definition->c_str()));
  if (!redefined) {
    // Captured before SwitchFailure reads the definition back.
    const Error define_error = CaptureLibvirtError(api, "virDomainDefineXML");
    return Fail(SwitchFailure(api, plan, clone, define_error, stop.was_running));
  }
  return Switched{std::move(redefined), stop.was_running};
}

// Autostart and power as before the restore, then the committed markers
// read back from the host.
Result<ManagedDomain> ResumeAndObserve(const LibvirtApi& api, const RestorePlan& plan, const Switched& switched,
                                       std::string_view operation_id) {
  // Uses the values from before the restore: autostart from the plan, power from the stop step. A
  // VM that was off stays off.
  if (Result<void> resumed =
          ResumeSwitchedDomain(api, switched.domain.get(), plan.autostart, switched.was_running,
                               {.autostart = "preserve restored domain autostart", .start = "start restored domain"});
      !resumed) {
    return Fail(resumed.error());
  }
  Result<ManagedDomain> observed = RequireManagedDomain(api, switched.domain.get());
  // The root volume shows that the clone is in place, the transition id that this very operation
  // put it there. The test of observed has to stay first, as the others dereference it.
  if (!observed || observed->metadata.root_volume != plan.restore_name ||
      observed->metadata.disk_transition_id != operation_id) {
    // Stays empty when the domain could be read but showed the wrong markers; then the observation
    // error stands alone.
    std::optional<Error> read_error;
    if (!observed) read_error = observed.error();
    return Fail(operation::MarkUncertain(Join({NewError(ErrConflict(), "snapshot_restore_observation_failed",
                                                        "restored domain did not expose the committed disk transition"),
                                               read_error})));
  }
  return observed;
}

// Deletes the previous root volume unless a domain still references it,
// then clears pending-cleanup-volume.
Result<void> CleanUpPreviousRoot(const LibvirtApi& api, virConnectPtr conn, const RestorePlan& plan,
                                 const ManagedDomain& observed) {
  // Opened during planning under the old name, so it still refers to the previous root although
  // the domain now names the clone.
  virStorageVolPtr previous = plan.root.root_volume.get();
  std::optional<std::string> path = TakeLibvirtString(api.virStorageVolGetPath(previous));
  if (!path) return Fail(AsUncertain(Translated(api, "virStorageVolGetPath", "resolve old system disk")));
  Result<bool> used = OtherDomainUsesStorage(api, conn, *path, kManagedPool, plan.root.metadata.root_volume, "");
  // A check without an answer is treated like a reference: the volume is kept, and
  // pending-cleanup-volume goes on naming it.
  if (!used || *used) {
    std::optional<Error> check_error;
    if (!used) check_error = used.error();
    return Fail(operation::MarkUncertain(
        Join({check_error, NewError(ErrConflict(), "snapshot_restore_cleanup_pending",
                                    "snapshot restore committed but the old root volume is still referenced")})));
  }
  // Deletion comes before the marker is cleared. If it fails, the metadata still tells which
  // volume is left over.
  if (api.virStorageVolDelete(previous, 0) != 0) {
    return Fail(AsUncertain(Mutation(api, "virStorageVolDelete", "delete previous root after snapshot restore")));
  }
  // Starts from the definition observed after the switch. The plan's xml still names the previous
  // root, and defining that would undo the restore.
  Result<std::string> cleared =
      ClearPendingCleanupVolume(api, conn, observed.xml, "clear snapshot restore transition metadata");
  if (!cleared) return Fail(cleared.error());
  return {};
}

}  // namespace

Result<void> RestartOriginalDomain(const LibvirtApi& api, virDomainPtr domain, bool was_running) {
  if (!was_running) return {};
  const int active = api.virDomainIsActive(domain);
  if (active < 0) return Fail(Translated(api, "virDomainIsActive", "inspect original domain during rollback"));
  // libvirt refuses to start an active domain, so one that is already up counts as success, and a
  // repeated call does no harm.
  if (active == 1) return {};
  if (api.virDomainCreate(domain) != 0) {
    return Fail(Mutation(api, "virDomainCreate", "restart original domain during rollback"));
  }
  return {};
}

Result<SnapshotMutationResult> RestoreSnapshot(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                               std::string_view uuid, std::string_view snapshot_key,
                                               const SnapshotMutationRequest& request) {
  Result<RestorePlan> plan = PlanRestore(ctx, api, conn, uuid, snapshot_key, request.operation_id);
  if (!plan) return Fail(AsNotApplied(plan.error()));
  Result<StorageVolume> clone = CloneSnapshot(api, conn, *plan);
  // The later steps mark their own errors, so from here on they are passed through as they are.
  if (!clone) return Fail(clone.error());
  Result<Switched> switched = PrepareAndSwitch(ctx, api, conn, *plan, clone->get(), request.operation_id);
  if (!switched) return Fail(switched.error());
  Result<ManagedDomain> observed = ResumeAndObserve(api, *plan, *switched, request.operation_id);
  if (!observed) return Fail(observed.error());
  // A failure here is still returned as an error, although the VM already uses the clone. The
  // caller then gets no result, just the uncertain error.
  if (Result<void> cleaned = CleanUpPreviousRoot(api, conn, *plan, *observed); !cleaned) return Fail(cleaned.error());

  SnapshotMutationResult result;
  result.snapshot_key = std::string(snapshot_key);
  result.restored = true;
  // Derived from the state before the stop, not read again; ResumeAndObserve has succeeded by now.
  result.power_state = switched->was_running ? "running" : "shutoff";
  result.active_volume_name = plan->restore_name;
  return result;
}

}  // namespace zarn::hypervisor
