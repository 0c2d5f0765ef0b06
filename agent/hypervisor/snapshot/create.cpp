/*
 * Creates a snapshot by reserving a volume, letting libvirt push the running VM's root disk into
 * it, and then recording an entry in the domain's metadata; listing compares those entries with
 * the volumes present. PlanCreation makes the checks that need no new volume, CopyRootDisk runs
 * the backup, and CreateSnapshot validates the copy and commits the entry. ReservedVolume carries
 * one decision through the copy: whether a failure may delete the volume, which depends on whether
 * a backup job could still be writing to it. The failure class follows the same line, from not
 * applied before the reservation to uncertain where the result can't be known.
 */
#include "agent/hypervisor/snapshot/create.h"

#include <optional>
#include <utility>

#include <re2/re2.h>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/patterns.h"
#include "agent/hypervisor/snapshot/consistency.h"
#include "agent/hypervisor/snapshot/documents.h"
#include "agent/hypervisor/snapshot/outcome.h"
#include "agent/hypervisor/snapshot/root_context.h"
#include "agent/hypervisor/storage/references.h"
#include "base/files/path.h"

namespace zarn::hypervisor {
namespace {

constexpr size_t kMaxDescriptionBytes = 1024;

Error PoolUnsupported(std::string message, std::optional<Error> cause = std::nullopt) {
  return NewError(ErrConflict(), "snapshot_pool_unsupported", std::move(message), std::move(cause));
}

// unavailable "libvirt_error" "<step> failed": a step whose answer was
// unusable without libvirt reporting an error.
Error StepFailed(std::string_view step) {
  return NewError(ErrUnavailable(), "libvirt_error", std::string(step) + " failed");
}

// Expects a cleaned path, without a trailing slash. "/pool/v.qcow2" gives "/pool", "/v.qcow2"
// gives "/", and a bare "v.qcow2" gives ".".
std::string_view ParentDirectory(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The steps of one creation from the moment the snapshot volume is
// reserved: the volume handle and whether it is to be deleted on the way
// out.
class ReservedVolume {
 public:
  ReservedVolume(const LibvirtApi& api, StorageVolume volume) : api_(api), volume_(std::move(volume)) {}

  virStorageVolPtr get() const { return volume_.get(); }
  // Call before a point where a backup job may be writing, so that a later Finish leaves the file
  // alone.
  void Keep() { remove_ = false; }
  // Call once the job is known to have ended without a usable copy. It deletes nothing itself;
  // Finish does.
  void Remove() { remove_ = true; }

  // The removal rule: `error` unchanged once the volume is deleted (or
  // kept); uncertain with the deletion failure when it could not be.
  Error Finish(const Error& error) {
    // A kept volume returns the error as it came. The caller adds the uncertain mark itself where
    // one is needed.
    if (!remove_) return error;
    if (api_.virStorageVolDelete(volume_.get(), 0) == 0) return error;
    const Error deletion =
        MutationLibvirtError("roll back snapshot volume", CaptureLibvirtError(api_, "virStorageVolDelete"));
    return AsUncertain(*Join({error, deletion}));
  }

 private:
  const LibvirtApi& api_;
  StorageVolume volume_;
  // Starts true because right after the reservation no job knows the volume, so an early failure
  // can delete it.
  bool remove_ = true;
};

// What the steps before the reservation established.
struct CreationPlan {
  std::string key;
  std::string volume_name;
  uint64_t capacity = 0;
};

// Steps 2 to 11 of a creation: everything checked before the host changes.
Result<CreationPlan> PlanCreation(const SnapshotHost& host, virDomainPtr domain, const ManagedRootContext& root,
                                  const std::string& key, std::string_view uuid) {
  const LibvirtApi& api = host.api;
  // The call answers 1, 0 or -1, so a failed query has to be told apart from a VM that is shut
  // off.
  const int active = api.virDomainIsActive(domain);
  if (active < 0) {
    return Fail(TranslateLibvirtError("check domain activity for snapshot",
                                      CaptureLibvirtError(api, "virDomainIsActive")));
  }
  if (active == 0) {
    return Fail(NewError(ErrConflict(), "snapshot_requires_running_vm", "online snapshot requires a running VM"));
  }
  // The metadata is searched before the storage, so a recorded key is refused even when its volume
  // has gone missing.
  for (const SnapshotMetadata& entry : root.metadata.snapshots) {
    if (entry.key == key) return Fail(NewError(ErrConflict(), "snapshot_exists", "snapshot already exists"));
  }
  // The idle check comes first, then the retained result of an earlier job is consumed. Left in
  // place, an old completed backup could be taken for the end of the one about to start.
  LibvirtSnapshotBackupJob job(api, domain);
  if (Result<void> idle = EnsureNoActiveDomainJob(job); !idle) return Fail(idle.error());
  if (Result<void> consumed = ConsumePreviousBackupEvidence(job); !consumed) return Fail(consumed.error());

  virStorageVolInfo root_info{};
  if (api.virStorageVolGetInfo(root.root_volume.get(), &root_info) < 0) {
    return Fail(TranslateLibvirtError("inspect snapshot source volume",
                                      CaptureLibvirtError(api, "virStorageVolGetInfo")));
  }
  // The call succeeded here, so there is no libvirt error to capture. A zero capacity would also
  // pass the free-space check below and reserve an empty volume.
  if (root_info.capacity == 0) return Fail(StepFailed("inspect snapshot source volume"));
  virStoragePoolInfo pool_info{};
  if (api.virStoragePoolGetInfo(root.pool.get(), &pool_info) < 0) {
    return Fail(TranslateLibvirtError("inspect snapshot storage capacity",
                                      CaptureLibvirtError(api, "virStoragePoolGetInfo")));
  }
  // The whole capacity must be free, not just the used part, because the target is fully
  // allocated. Exactly equal is enough: 512 MiB free serves a 512 MiB disk.
  if (pool_info.available < root_info.capacity) {
    return Fail(
        NewError(ErrConflict(), "snapshot_storage_full", "managed storage pool does not have enough free space"));
  }
  CreationPlan plan{.key = key, .volume_name = SnapshotVolumeName(uuid, key), .capacity = root_info.capacity};
  // A volume can exist without an entry, for example after an attempt that ended uncertain. It is
  // refused and not overwritten, since that attempt's backup may still be using it.
  Result<StorageVolume> existing =
      LookupOptionalManagedVolume(api, host.conn, std::string(kManagedPool), plan.volume_name);
  if (!existing) return Fail(existing.error());
  if (*existing) {
    return Fail(NewError(ErrConflict(), "snapshot_exists", "snapshot target volume already exists"));
  }
  return plan;
}

// Steps 13 to 20: the backup into the reserved volume. Returns once the
// backup has completed; every failure has been through the removal rule.
Result<std::string> CopyRootDisk(const Context& ctx, const SnapshotHost& host, virDomainPtr domain,
                                 const ManagedRootContext& root, ReservedVolume& volume,
                                 const SnapshotRequest& request) {
  const LibvirtApi& api = host.api;
  // The path can only be asked for once the volume exists, so this check runs after the
  // reservation and a refusal has to delete the volume.
  Result<std::string> target = DirectManagedVolumePath(api, root.pool.get(), volume.get());
  if (!target) return Fail(volume.Finish(target.error()));
  LibvirtSnapshotGuestAgent agent(api, domain);
  // From here to the thaw the guest may be frozen. Every return in between has to thaw first, and
  // slow work doesn't belong there.
  Result<SnapshotConsistency> consistency = PrepareSnapshotConsistency(
      agent, request.consistency_mode, host.guest_agent_timeout_seconds, host.response_timeout_supported);
  if (!consistency) return Fail(volume.Finish(consistency.error()));

  Result<std::string> backup = PushBackupXML(*target);
  if (!backup) {
    // The document is the last thing that can fail before the start. A failed thaw makes the error
    // uncertain, but the volume is still deleted because no backup has been started.
    Error failure = backup.error();
    if (consistency->frozen) {
      if (Result<void> thawed = agent.FSThaw(); !thawed) {
        failure = AsUncertain(*Join({failure, MutationLibvirtError("thaw guest filesystems after snapshot preparation",
                                                                   thawed.error())}));
      }
    }
    return Fail(volume.Finish(failure));
  }

  std::optional<Error> start_error;
  // The flag tells libvirt to write into the file reserved earlier. The error is captured at once,
  // because the thaw that follows is another libvirt call and could replace it.
  if (api.virDomainBackupBegin(domain, backup->c_str(), nullptr, VIR_DOMAIN_BACKUP_BEGIN_REUSE_EXTERNAL) < 0) {
    start_error = CaptureLibvirtError(api, "virDomainBackupBegin");
  }
  LibvirtSnapshotBackupJob job(api, domain);
  // The thaw comes before the start error is looked at, so the guest doesn't stay frozen while an
  // unclear start is investigated.
  if (consistency->frozen) {
    if (Result<void> thawed = agent.FSThaw(); !thawed) {
      // The backup may be running, so the volume is kept until the abort shows how the job ended.
      // Only failed or cancelled proves that the writing stopped without a full copy.
      volume.Keep();
      AbortAfterThawFailure aborted = AbortBackupAfterThawFailure(job, host.events, thawed.error(), host.timing);
      if (aborted.job_type == VIR_DOMAIN_JOB_FAILED || aborted.job_type == VIR_DOMAIN_JOB_CANCELLED) volume.Remove();
      return Fail(volume.Finish(aborted.error));
    }
  }
  // An error from the start call doesn't prove that no job began. The job statistics decide
  // between three cases: no job, a backup, or something that can't be attributed.
  if (start_error) {
    Result<DomainJobStats> running = job.GetJobStats(0);
    // No job is running, so nothing writes to the volume and it can be deleted.
    if (running && running->type == VIR_DOMAIN_JOB_NONE) {
      return Fail(volume.Finish(MutationLibvirtError("start live snapshot backup", *start_error)));
    }
    // Unreadable statistics or a job of another kind leave the start unresolved, so the volume
    // stays. A running backup falls through instead and is waited for like one that started
    // without an error.
    if (!running || !running->has_operation || running->operation != VIR_DOMAIN_JOB_OPERATION_BACKUP) {
      volume.Keep();
      const Error inspection = running ? StepFailed("inspect ambiguous snapshot start")
                                       : TranslateLibvirtError("inspect ambiguous snapshot start", running.error());
      return Fail(AsUncertain(*Join({MutationLibvirtError("start live snapshot backup", *start_error), inspection})));
    }
  }

  // Set before the wait, because a wait that fails can't rule out a job still writing. That is
  // also why its error is returned without going through Finish.
  volume.Keep();
  Result<int> ended = WaitForBackupTerminalWithTiming(ctx, job, host.events, host.timing);
  if (!ended) return Fail(ended.error());
  // The job has ended, so deletion is allowed again. A copy cancelled because the context expired
  // also arrives here.
  if (*ended != VIR_DOMAIN_JOB_COMPLETED) {
    volume.Remove();
    return Fail(volume.Finish(
        NewError(ErrUnavailable(), "snapshot_backup_failed", "live snapshot backup did not complete successfully")));
  }
  return consistency->mode;
}

// Builds the answer from what is recorded, with the time in whole seconds and created as false.
// CreateSnapshot overwrites both fields for a snapshot it has just made.
Snapshot ToSnapshot(const SnapshotMetadata& entry, std::string state) {
  return Snapshot{.id = entry.key,
                  .snapshot_key = entry.key,
                  .name = entry.name,
                  .description = entry.description,
                  .created_at = FormatRfc3339(FromUnixSeconds(entry.created_at)),
                  .state = std::move(state),
                  .consistency = entry.consistency,
                  .size_bytes = entry.size_bytes,
                  .created = false};
}

}  // namespace

std::string SnapshotRequestKey(const SnapshotRequest& request) {
  return request.snapshot_key.empty() ? request.snapshot_id : request.snapshot_key;
}

Result<void> ValidateSnapshotRequest(const SnapshotRequest& request) {
  const bool valid = RE2::FullMatch(SnapshotRequestKey(request), Patterns().catalog_key) &&
                     RE2::FullMatch(request.name, Patterns().display_text) &&
                     request.description.size() <= kMaxDescriptionBytes &&
                     (request.consistency_mode == "filesystem" || request.consistency_mode == "crash");
  if (valid) return {};
  return Fail(NewError(ErrInvalidRequest(), "invalid_snapshot",
                       "snapshot key, name, description, or consistency is invalid"));
}

// Reads the pool's target directory from its XML, then compares it with the parent of the volume's
// cleaned path. The returned path is the cleaned one, and that is what goes into the backup
// document.
Result<std::string> DirectManagedVolumePath(const LibvirtApi& api, virStoragePoolPtr pool, virStorageVolPtr volume) {
  std::optional<std::string> pool_xml = TakeLibvirtString(api.virStoragePoolGetXMLDesc(pool, 0));
  if (!pool_xml) {
    return Fail(TranslateLibvirtError("read managed storage pool XML",
                                      CaptureLibvirtError(api, "virStoragePoolGetXMLDesc")));
  }
  Result<xml::Document> document = xml::Document::Parse(*pool_xml);
  std::string pool_target;
  if (document) {
    const std::string type = document->Root().AttributeOr("type");
    std::optional<xml::Element> target = document->Root().FirstChild("target");
    std::optional<xml::Element> path = target ? target->FirstChild("path") : std::nullopt;
    // The target stays empty for an unparsable document, another pool type, or a missing or empty
    // path, and all of these end in the same refusal below.
    if ((type == "dir" || type == "fs" || type == "netfs") && path) pool_target = path->Text();
  }
  if (pool_target.empty()) {
    // Only a parse failure has an underlying error worth attaching.
    std::optional<Error> cause;
    if (!document) cause = document.error();
    return Fail(PoolUnsupported("snapshots require a file-backed storage pool", cause));
  }
  std::optional<std::string> path = TakeLibvirtString(api.virStorageVolGetPath(volume));
  if (!path) {
    return Fail(TranslateLibvirtError("read managed volume path", CaptureLibvirtError(api, "virStorageVolGetPath")));
  }
  // Cleaning comes before the comparison: "/pool/sub/../v.qcow2" becomes "/pool/v.qcow2" and
  // passes, while "/pool/sub/v.qcow2" has the parent "/pool/sub" and is refused.
  const std::string cleaned = CleanPath(*path);
  if (!cleaned.starts_with('/') || ParentDirectory(cleaned) != CleanPath(pool_target)) {
    return Fail(PoolUnsupported("snapshot target must be a direct file in the managed pool"));
  }
  return cleaned;
}

Result<Snapshot> CreateSnapshot(const Context& ctx, const SnapshotHost& host, std::string_view uuid,
                                const SnapshotRequest& request) {
  const LibvirtApi& api = host.api;
  if (Result<void> valid = ValidateSnapshotRequest(request); !valid) return Fail(AsNotApplied(valid.error()));
  const std::string key = SnapshotRequestKey(request);
  Result<Domain> domain = DomainByUUID(ctx, api, host.conn, uuid);
  if (!domain) return Fail(AsNotApplied(domain.error()));
  Result<ManagedRootContext> root = OpenManagedRootContext(api, host.conn, domain->get());
  if (!root) return Fail(AsNotApplied(root.error()));
  Result<CreationPlan> plan = PlanCreation(host, domain->get(), *root, key, uuid);
  if (!plan) return Fail(AsNotApplied(plan.error()));
  Result<std::string> definition = StorageVolumeXMLAllocated(plan->volume_name, plan->capacity, "qcow2");
  if (!definition) return Fail(AsNotApplied(definition.error()));

  // The first change to the host. A reported failure is uncertain because the volume may have been
  // created all the same.
  StorageVolume created = OwnStorageVolume(api, api.virStorageVolCreateXML(root->pool.get(), definition->c_str(), 0));
  if (!created) {
    return Fail(AsUncertain(
        MutationLibvirtError("reserve snapshot volume", CaptureLibvirtError(api, "virStorageVolCreateXML"))));
  }
  ReservedVolume volume(api, std::move(created));
  Result<std::string> consistency = CopyRootDisk(ctx, host, domain->get(), *root, volume, request);
  if (!consistency) return Fail(consistency.error());

  // From here on the copy is complete, and failures leave the volume in place and are uncertain. A
  // retry with the same key is then refused by PlanCreation, which finds that volume.
  Result<virStorageVolInfo> copy = ValidateQCOW2Volume(api, volume.get(), plan->capacity);
  if (!copy) return Fail(AsUncertain(copy.error()));
  // Read once, so the entry and the answer describe the same instant.
  const Time now = host.clock.Now();
  const SnapshotMetadata entry{.key = key,
                               .name = request.name,
                               .consistency = *consistency,
                               .size_bytes = copy->capacity,
                               .created_at = UnixSeconds(now),
                               .description = request.description};
  // Appending keeps the existing entries and their order, which is the order ListSnapshots
  // reports.
  Result<std::string> updated = MutateManagedMetadata(root->xml, [&](ManagedMetadata& metadata) -> Result<void> {
    metadata.snapshots.push_back(entry);
    return {};
  });
  if (!updated) return Fail(AsUncertain(updated.error()));
  // Defining the domain with the new metadata is the commit: before it, the volume exists but no
  // listing shows it.
  Domain defined = OwnDomain(api, api.virDomainDefineXML(host.conn, updated->c_str()));
  if (!defined) {
    return Fail(AsUncertain(
        MutationLibvirtError("persist snapshot metadata", CaptureLibvirtError(api, "virDomainDefineXML"))));
  }
  Snapshot snapshot = ToSnapshot(entry, "ready");
  snapshot.created_at = FormatRfc3339(now);
  snapshot.created = true;
  return snapshot;
}

Result<std::vector<Snapshot>> ListSnapshots(const Context& ctx, const SnapshotHost& host, std::string_view uuid) {
  const LibvirtApi& api = host.api;
  Result<Domain> domain = DomainByUUID(ctx, api, host.conn, uuid);
  if (!domain) return Fail(domain.error());
  Result<ManagedDomain> managed = RequireManagedDomain(api, domain->get());
  if (!managed) return Fail(managed.error());
  std::vector<Snapshot> snapshots;
  // The listing is driven by the entries, so a volume without one doesn't appear. A missing volume
  // is a state of its entry, but a failed lookup or inspection fails the whole listing.
  for (const SnapshotMetadata& entry : managed->metadata.snapshots) {
    Result<StorageVolume> volume =
        LookupOptionalManagedVolume(api, host.conn, std::string(kManagedPool), SnapshotVolumeName(uuid, entry.key));
    if (!volume) return Fail(volume.error());
    if (!*volume) {
      snapshots.push_back(ToSnapshot(entry, "missing"));
      continue;
    }
    virStorageVolInfo info{};
    if (api.virStorageVolGetInfo(volume->get(), &info) < 0) {
      return Fail(TranslateLibvirtError("inspect snapshot volume", CaptureLibvirtError(api, "virStorageVolGetInfo")));
    }
    // Only the capacity is compared; the content of the volume is not read.
    snapshots.push_back(ToSnapshot(entry, info.capacity == entry.size_bytes ? "ready" : "invalid"));
  }
  return snapshots;
}

}  // namespace zarn::hypervisor
