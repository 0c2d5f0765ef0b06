/*
 * Deletes a snapshot in two ordered changes: first its volume, then its entry in the domain's
 * metadata. PlanDeletion runs the checks and hands both steps the handles, the volume name and the
 * definition XML in one DeletionPlan. The volume goes first because the plan accepts an entry
 * without a volume but refuses a volume without an entry, so a run that stops between the two can
 * be finished by calling again. DeleteSnapshot marks plan failures as not applied, while the two
 * later steps mark their own failures as uncertain.
 */
#include "agent/hypervisor/snapshot/delete.h"

#include <algorithm>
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
#include "agent/hypervisor/snapshot/backup_job.h"
#include "agent/hypervisor/snapshot/outcome.h"
#include "agent/hypervisor/storage/references.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

// What the checks before the first change found.
struct DeletionPlan {
  Domain domain;
  ManagedDomain managed;
  StorageVolume volume;  // empty: the entry's volume is already gone
  // Kept beside the handle because DeleteSnapshotVolume looks the volume up again by name after a
  // failed deletion.
  std::string volume_name;
};

bool HasEntry(const ManagedMetadata& metadata, std::string_view key) {
  return std::ranges::any_of(metadata.snapshots, [&](const SnapshotMetadata& entry) { return entry.key == key; });
}

// Steps that change nothing; their failures are returned unmarked.
Result<DeletionPlan> PlanDeletion(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                                  std::string_view key) {
  // Comes before any lookup because the key becomes part of the volume name below. FullMatch needs
  // the whole string to fit, so a valid key inside a longer string is refused.
  if (!RE2::FullMatch(key, Patterns().catalog_key)) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_snapshot_id", "snapshot key is invalid"));
  }
  DeletionPlan plan;
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  plan.domain = std::move(*domain);
  Result<ManagedDomain> managed = RequireManagedDomain(api, plan.domain.get());
  if (!managed) return Fail(managed.error());
  plan.managed = std::move(*managed);

  const bool has_entry = HasEntry(plan.managed.metadata, key);
  plan.volume_name = SnapshotVolumeName(uuid, key);
  // An absent volume gives an empty handle, not an error, so it can be weighed against has_entry:
  // only a real lookup failure returns here.
  Result<StorageVolume> volume = LookupOptionalManagedVolume(api, conn, std::string(kManagedPool), plan.volume_name);
  if (!volume) return Fail(volume.error());
  plan.volume = std::move(*volume);
  if (!has_entry && !plan.volume) {
    return Fail(NewError(ErrNotFound(), "snapshot_not_found", "snapshot was not found"));
  }
  if (!has_entry) {
    return Fail(NewError(ErrConflict(), "snapshot_artifacts_inconsistent",
                         "snapshot volume exists without managed metadata"));
  }
  // Placed before the early return below, so an active job also blocks a deletion that would only
  // rewrite the metadata.
  if (Result<void> idle = EnsureNoActiveDomainJobIfRunning(api, plan.domain.get()); !idle) return Fail(idle.error());
  // The remaining checks need a volume handle. With an empty one DeleteSnapshot skips straight to
  // the entry.
  if (!plan.volume) return plan;

  if (Result<virStorageVolInfo> valid = ValidateQCOW2Volume(api, plan.volume.get(), 0); !valid) {
    return Fail(valid.error());
  }
  std::optional<std::string> path = TakeLibvirtString(api.virStorageVolGetPath(plan.volume.get()));
  if (!path) {
    return Fail(TranslateLibvirtError("resolve snapshot volume path",
                                      CaptureLibvirtError(api, "virStorageVolGetPath")));
  }
  // A libvirt disk can name its storage by file path or by pool and volume, so both forms are
  // passed to the search.
  Result<bool> used = OtherDomainUsesStorage(api, conn, *path, kManagedPool, plan.volume_name, "");
  if (!used) return Fail(used.error());
  if (*used) return Fail(SnapshotInUse("snapshot volume is referenced by a domain"));
  return plan;
}

// Deletes the volume; a failed deletion after which the volume is gone
// counts as done, anything else is uncertain.
Result<void> DeleteSnapshotVolume(const LibvirtApi& api, virConnectPtr conn, const DeletionPlan& plan) {
  if (api.virStorageVolDelete(plan.volume.get(), 0) == 0) return {};
  // Captured before the lookup below, since a further libvirt call can replace the last error.
  const Error failure = CaptureLibvirtError(api, "virStorageVolDelete");
  Result<StorageVolume> again = LookupOptionalManagedVolume(api, conn, std::string(kManagedPool), plan.volume_name);
  // Two levels are tested: the lookup itself worked, and the handle it returned is empty.
  if (again && !*again) return {};
  // Stays empty when the lookup worked and still found the volume, and is filled when the state of
  // the volume could not be read.
  std::optional<Error> lookup_failure;
  if (!again) lookup_failure = again.error();
  return Fail(
      operation::MarkUncertain(Join({MutationLibvirtError("delete snapshot volume", failure), lookup_failure})));
}

// Removes every entry with the key from the definition read before and
// defines the result.
Result<void> RemoveSnapshotEntries(const LibvirtApi& api, virConnectPtr conn, const DeletionPlan& plan,
                                   std::string_view key) {
  // Duplicate entries with the same key all go, and the other entries stay. A failed edit is
  // already uncertain, although nothing was sent to libvirt yet, because the volume may be gone by
  // now.
  Result<std::string> xml = MutateManagedMetadata(plan.managed.xml, [&](ManagedMetadata& metadata) -> Result<void> {
    std::erase_if(metadata.snapshots, [&](const SnapshotMetadata& entry) { return entry.key == key; });
    return {};
  });
  if (!xml) return Fail(AsUncertain(xml.error()));
  // Defining XML for an existing domain replaces its persistent definition and returns a new
  // handle, which OwnDomain takes over so that it is released here.
  Domain defined = OwnDomain(api, api.virDomainDefineXML(conn, xml->c_str()));
  if (!defined) {
    return Fail(AsUncertain(MutationLibvirtError("remove snapshot metadata",
                                                 CaptureLibvirtError(api, "virDomainDefineXML"))));
  }
  return {};
}

}  // namespace

Error SnapshotInUse(std::string_view message) {
  return NewError(ErrConflict(), "snapshot_in_use", std::string(message));
}

Error SnapshotInUsePrecondition(std::string_view message) { return AsNotApplied(SnapshotInUse(message)); }

Result<SnapshotMutationResult> DeleteSnapshot(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                              std::string_view uuid, std::string_view snapshot_key,
                                              const SnapshotMutationRequest& /*request*/) {
  Result<DeletionPlan> plan = PlanDeletion(ctx, api, conn, uuid, snapshot_key);
  if (!plan) return Fail(AsNotApplied(plan.error()));
  if (plan->volume) {
    if (Result<void> deleted = DeleteSnapshotVolume(api, conn, *plan); !deleted) return Fail(deleted.error());
  }
  if (Result<void> removed = RemoveSnapshotEntries(api, conn, *plan, snapshot_key); !removed) {
    return Fail(removed.error());
  }
  SnapshotMutationResult result;
  result.snapshot_key = std::string(snapshot_key);
  result.deleted = true;
  return result;
}

}  // namespace zarn::hypervisor
