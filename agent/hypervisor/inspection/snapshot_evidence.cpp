/*
 * Judges from the host's present state whether an interrupted snapshot action took effect.
 * InspectSnapshotOperation parses the action, gathers the managed metadata and the snapshot volume
 * into one SnapshotScene and hands it to the inspector for the verb, which answers with a
 * conclusion, a cleanup plan, or nothing when the facts are undecided. A restore is judged through
 * the disk-transition helpers, which compare the marker in the metadata and the power state with
 * the operation. InspectMatchingBackupJob does not use the scene: it looks at the domain's current
 * job and ties its push target to this operation's volume before offering an abort.
 */
#include "agent/hypervisor/inspection/snapshot_evidence.h"

#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/inspection/token.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/lifecycle/adapter.h"
#include "agent/hypervisor/lifecycle/operation_admin.h"
#include "agent/hypervisor/patterns.h"
#include "agent/hypervisor/snapshot/backup_job.h"
#include "agent/hypervisor/storage/references.h"
#include "base/files/path.h"
#include "base/json/binding.h"
#include "base/time/time.h"

namespace zarn::hypervisor {
namespace {

// Compared with the disk_transition_kind stored in the metadata, so a marker written with any
// other text would not count as a restore.
constexpr std::string_view kTransitionSnapshotRestore = "snapshot_restore";
constexpr std::string_view kStepDeleteSnapshotVolume = "delete_snapshot_volume";
constexpr std::string_view kStepRemoveSnapshotMetadata = "remove_snapshot_metadata";

// Splits at every colon and keeps empty parts, so the part count equals the number of colons plus
// one. "create-snapshot:<key>:crash" gives three parts, "delete-snapshot:" gives two with the
// second empty, and an empty action gives one empty part. Callers rely on that count to reject
// malformed actions.
std::vector<std::string> SplitAction(std::string_view action) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t colon = action.find(':', start);
    parts.emplace_back(action.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

// FullMatch anchors both ends, so a valid key with one more character behind it is refused.
bool SnapshotKey(const std::string& text) { return RE2::FullMatch(text, Patterns().catalog_key); }

// Equal, or "filesystem" requested and only "crash" achieved.
bool SnapshotConsistencyMatchesRequest(std::string_view recorded, std::string_view requested) {
  // The relation is one-way: "crash" recorded for a "filesystem" request matches, "filesystem"
  // recorded for a "crash" request does not.
  return recorded == requested || (requested == "filesystem" && recorded == "crash");
}

// The pointer refers into `metadata` and is valid only while that object and its snapshot list
// stay unchanged.
const SnapshotMetadata* FindSnapshotEntry(const ManagedMetadata& metadata, std::string_view key) {
  for (const SnapshotMetadata& entry : metadata.snapshots) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// Serves both Snapshot and SnapshotMutationResult. When encoding fails the result is no evidence,
// not a success without its document.
OperationEvidence SucceededWith(const auto& document) {
  Result<std::string> text = json::Encode(document);
  if (!text) return {};
  return OperationEvidence::Succeeded(std::move(*text));
}

// What one snapshot inspection looks at.
struct SnapshotScene {
  // Held by reference, as is `record`: the scene must not outlive the call that built it.
  const InspectionHost& host;
  virDomainPtr domain;
  const operation::Record& record;
  std::string key;
  ManagedDomain managed;
  // Points into `managed.metadata` of this same scene, so copying the scene would leave the copy
  // pointing at the original's entry.
  const SnapshotMetadata* entry = nullptr;
  StorageVolume volume;  // empty when absent
  std::string volume_name;
};

// For a volume whose metadata entry is gone. The helper may still return an empty plan, for
// example when another domain uses the volume or this domain is busy with a job.
CleanupInspection VolumeWithoutEntryPlan(const SnapshotScene& scene) {
  return SnapshotVolumeCleanupInspection(scene.host, scene.domain, scene.volume.get(), scene.volume_name,
                                         kStepDeleteSnapshotVolume, "snapshot-volume:" + scene.volume_name);
}

// For an entry whose volume is gone. With no volume left to describe, the evidence names the
// snapshot by its key.
CleanupInspection EntryWithoutVolumePlan(const SnapshotScene& scene) {
  LibvirtCleanupJobDomain job_domain(scene.host.api, scene.domain);
  return CleanupInspectionWithIdleDomain(job_domain, {std::string(kStepRemoveSnapshotMetadata)},
                                         {"snapshot-metadata:" + scene.key});
}

// Entry and volume together decide: neither is a proven failure, one alone is a leftover to clean
// up, and both are a success only if they also agree with each other and with the request.
EvidenceWithCleanup InspectCreation(const SnapshotScene& scene, std::string_view requested) {
  // Checked before the host facts, so an unknown consistency gives nothing even where the missing
  // entry and volume would otherwise prove a failure.
  if (requested != "filesystem" && requested != "crash") return {};
  const bool volume_present = static_cast<bool>(scene.volume);
  if (scene.entry == nullptr) {
    if (!volume_present) {
      return {.evidence = OperationEvidence::Failed("snapshot_not_created",
                                                    "host evidence confirms the snapshot is absent"),
              .cleanup = {}};
    }
    return {.evidence = {}, .cleanup = VolumeWithoutEntryPlan(scene)};
  }
  if (!volume_present) return {.evidence = {}, .cleanup = EntryWithoutVolumePlan(scene)};
  const SnapshotMetadata& entry = *scene.entry;
  if (!SnapshotConsistencyMatchesRequest(entry.consistency, requested)) return {};
  Result<virStorageVolInfo> info = ValidateQCOW2Volume(scene.host.api, scene.volume.get(), entry.size_bytes);
  // The capacity must equal the recorded size exactly. A volume that is valid qcow2 but of another
  // size is not accepted as the one the entry describes.
  if (!info || info->capacity != entry.size_bytes) return {};
  // The document is rebuilt from the stored entry, not from the request: a "filesystem" request
  // that achieved only "crash" reports "crash". The stored Unix seconds become text, for example
  // 1700000000 gives "2023-11-14T22:13:20Z".
  const Snapshot snapshot{.id = entry.key,
                          .snapshot_key = entry.key,
                          .name = entry.name,
                          .description = entry.description,
                          .created_at = FormatRfc3339(FromUnixSeconds(entry.created_at)),
                          .state = "ready",
                          .consistency = entry.consistency,
                          .size_bytes = entry.size_bytes,
                          .created = true};
  return {.evidence = SucceededWith(snapshot), .cleanup = {}};
}

// Mirrors InspectCreation with the ends swapped: both present proves that nothing was deleted,
// both absent proves success, and either one alone gets the same leftover plan as there.
EvidenceWithCleanup InspectDeletion(const SnapshotScene& scene) {
  const bool volume_present = static_cast<bool>(scene.volume);
  if (scene.entry != nullptr && volume_present) {
    return {.evidence = OperationEvidence::Failed("snapshot_not_deleted",
                                                  "host evidence confirms the snapshot remains present"),
            .cleanup = {}};
  }
  if (scene.entry != nullptr) return {.evidence = {}, .cleanup = EntryWithoutVolumePlan(scene)};
  if (volume_present) return {.evidence = {}, .cleanup = VolumeWithoutEntryPlan(scene)};
  SnapshotMutationResult deleted;
  deleted.snapshot_key = scene.key;
  deleted.deleted = true;
  return {.evidence = SucceededWith(deleted), .cleanup = {}};
}

EvidenceWithCleanup InspectRestore(const SnapshotScene& scene) {
  // Without both the entry and its volume the restore is left undecided, whatever the root volume
  // looks like.
  if (scene.entry == nullptr || !scene.volume) return {};
  const ManagedMetadata& metadata = scene.managed.metadata;
  const std::string& operation_id = scene.record.operation_id;
  // The name is derived from the resource and the operation id, so finding this volume points to
  // this operation and not to another restore of the same snapshot.
  const std::string restored_name = SnapshotRestoreVolumeName(scene.record.resource_id, operation_id);
  Result<StorageVolume> restored =
      LookupOptionalManagedVolume(scene.host.api, scene.host.conn, std::string(kManagedPool), restored_name);
  if (!restored) return {};
  // Presence is saved before Reset, which empties the handle; testing `*restored` afterwards would
  // report the volume as absent.
  const bool restored_present = static_cast<bool>(*restored);
  restored->Reset();
  if (!restored_present) {
    // The marker already carries this operation's id although the volume is missing, so the
    // restore had begun and "not restored" cannot be concluded. Without the marker the absence is
    // proof.
    if (metadata.disk_transition_id == operation_id) return {};
    return {.evidence = OperationEvidence::Failed("snapshot_not_restored",
                                                  "host evidence confirms the root volume was not switched"),
            .cleanup = {}};
  }
  // The root must be the restored volume and the marker must be this operation's. A restored
  // volume that was made but not switched to stays undecided.
  const bool switched =
      metadata.root_volume == restored_name && DiskTransitionMarkerMatches(metadata, kTransitionSnapshotRestore,
                                                                            operation_id);
  if (!switched) return {};
  std::optional<int> state = DomainStateCode(scene.host.api, scene.domain);
  // The marker is known to match here, so this comes down to the power state: a VM that was
  // running before the switch and is now shut off gives no evidence.
  if (!state || !DiskTransitionCommitted(metadata, kTransitionSnapshotRestore, operation_id, *state)) return {};
  // The switch is done but the old root is still recorded for cleanup, so the answer is the
  // remaining steps. Success is reported only once that field is empty.
  if (!metadata.pending_cleanup_volume.empty()) {
    return {.evidence = {},
            .cleanup = InspectDiskTransitionCleanupSteps(scene.host, scene.domain, scene.managed.xml, metadata)};
  }
  SnapshotMutationResult restored_result;
  restored_result.snapshot_key = scene.key;
  restored_result.restored = true;
  restored_result.power_state = MapDomainState(*state);
  return {.evidence = SucceededWith(restored_result), .cleanup = {}};
}

}  // namespace

std::optional<int> DomainStateCode(const LibvirtApi& api, virDomainPtr domain) {
  int state = 0;
  int reason = 0;
  // `reason` is filled by the call but not used; only a negative return counts as unreadable.
  if (api.virDomainGetState(domain, &state, &reason, 0) < 0) return std::nullopt;
  return state;
}

bool DiskTransitionMarkerMatches(const ManagedMetadata& metadata, std::string_view kind,
                                 std::string_view operation_id) {
  return metadata.disk_transition_kind == kind && metadata.disk_transition_id == operation_id;
}

bool DiskTransitionPowerStateMatches(const ManagedMetadata& metadata, int state) {
  // Blocked is a running VM waiting on a resource, so it counts as running. Paused fits neither
  // branch and so matches neither kind of transition.
  if (metadata.disk_transition_was_running) return state == VIR_DOMAIN_RUNNING || state == VIR_DOMAIN_BLOCKED;
  return state == VIR_DOMAIN_SHUTOFF || state == VIR_DOMAIN_SHUTDOWN;
}

bool DiskTransitionCommitted(const ManagedMetadata& metadata, std::string_view kind, std::string_view operation_id,
                             int state) {
  // True also when the marker belongs to another operation or kind. A caller that needs proof of
  // its own switch must check the marker first, as InspectRestore does.
  return !DiskTransitionMarkerMatches(metadata, kind, operation_id) ||
         DiskTransitionPowerStateMatches(metadata, state);
}

EvidenceWithCleanup InspectSnapshotOperation(const InspectionHost& host, virDomainPtr domain,
                                             const operation::Record& record) {
  const std::vector<std::string> parts = SplitAction(record.action);
  // The key is checked before any host call, since the volume name is built from it.
  if (parts.size() < 2 || !SnapshotKey(parts[1])) return {};
  Result<ManagedDomain> managed = RequireManagedDomain(host.api, domain);
  if (!managed) return {};
  SnapshotScene scene{.host = host,
                      .domain = domain,
                      .record = record,
                      .key = parts[1],
                      .managed = std::move(*managed),
                      .entry = nullptr,
                      .volume = {},
                      .volume_name = SnapshotVolumeName(record.resource_id, parts[1])};
  // Looked up only after the metadata has moved into the scene, so the pointer refers to the
  // scene's own copy.
  scene.entry = FindSnapshotEntry(scene.managed.metadata, scene.key);
  Result<StorageVolume> volume =
      LookupOptionalManagedVolume(host.api, host.conn, std::string(kManagedPool), scene.volume_name);
  // A failed lookup is not an absent volume, which arrives as an empty handle. Treating the
  // failure as absence could report a deletion as done while the volume still exists.
  if (!volume) return {};
  scene.volume = std::move(*volume);
  const std::string& verb = parts[0];
  // Each verb fixes its part count, so an extra or missing part gives nothing.
  if (verb == "create-snapshot") return parts.size() == 3 ? InspectCreation(scene, parts[2]) : EvidenceWithCleanup{};
  if (verb == "delete-snapshot") return parts.size() == 2 ? InspectDeletion(scene) : EvidenceWithCleanup{};
  if (verb == "restore-snapshot") return parts.size() == 2 ? InspectRestore(scene) : EvidenceWithCleanup{};
  return {};
}

bool BackupPushMatchesTarget(std::string_view backup_xml, std::string_view volume_path) {
  Result<xml::Document> document = xml::Document::Parse(backup_xml);
  if (!document) return false;
  const xml::Element root = document->Root();
  // A missing mode counts as push; a pull backup does not write into a target file of this kind
  // and is refused.
  if (!root.Is("domainbackup") || root.AttributeOr("mode", "push") != "push") return false;
  std::optional<xml::Element> disks = root.FirstChild("disks");
  if (!disks) return false;
  // libvirt lists every disk of the domain in the document of a running
  // backup, those it does not copy (the seed ISO, say) as backup="no": only
  // the others count.
  std::vector<xml::Element> copied;
  for (const xml::Element& disk : disks->Children("disk")) {
    // A disk without the attribute counts as copied, so vda plus a bare `<disk name='vdb'/>` makes
    // two and is refused.
    if (disk.AttributeOr("backup") != "no") copied.push_back(disk);
  }
  if (copied.size() != 1) return false;
  const xml::Element& disk = copied.front();
  // Stricter than the filter above: the one disk left must say "yes" outright, not merely lack a
  // "no".
  if (disk.AttributeOr("name") != "vda" || disk.AttributeOr("backup") != "yes") return false;
  std::optional<xml::Element> target = disk.FirstChild("target");
  if (!target) return false;
  std::optional<std::string> file = target->Attribute("file");
  // Two empty paths would compare equal below, so empty values are refused first.
  if (!file || file->empty() || volume_path.empty()) return false;
  return CleanPath(*file) == CleanPath(volume_path);
}

OperationAbortInspection InspectMatchingBackupJob(const InspectionHost& host, virDomainPtr domain,
                                                  const operation::Record& record) {
  // "dispatching" qualifies whatever the flag says; "failed" qualifies only while the effect may
  // have applied.
  const bool interrupted = record.state == operation::kStateDispatching ||
                           (record.state == operation::kStateFailed && record.effect_may_have_applied);
  if (!interrupted) return {};
  const std::vector<std::string> parts = SplitAction(record.action);
  if (parts.size() != 3 || parts[0] != "create-snapshot" || !SnapshotKey(parts[1])) return {};
  LibvirtSnapshotBackupJob job(host.api, domain);
  Result<DomainJobStats> stats = job.GetJobStats(0);
  // Bounded and unbounded are the types of a job in progress; none, completed, failed and
  // cancelled are refused. The operation is compared only if the host reported one, because a job
  // of unknown kind must not be offered for abort.
  if (!stats || (stats->type != VIR_DOMAIN_JOB_BOUNDED && stats->type != VIR_DOMAIN_JOB_UNBOUNDED) ||
      !stats->has_operation || stats->operation != VIR_DOMAIN_JOB_OPERATION_BACKUP) {
    return {};
  }
  std::optional<std::string> backup_xml = TakeLibvirtString(host.api.virDomainBackupGetXMLDesc(domain, 0));
  if (!backup_xml) return {};
  Result<StorageVolume> volume = LookupOptionalManagedVolume(
      host.api, host.conn, std::string(kManagedPool), SnapshotVolumeName(record.resource_id, parts[1]));
  // A failed lookup, an absent volume and one that fails validation all end the same way, with no
  // abort offered.
  if (!volume || !*volume || !ValidateQCOW2Volume(host.api, volume->get(), 0)) return {};
  std::optional<std::string> path = TakeLibvirtString(host.api.virStorageVolGetPath(volume->get()));
  volume->Reset();
  // Ties the running job to this operation. A backup into any other file, such as another
  // snapshot's volume, is left alone.
  if (!path || !BackupPushMatchesTarget(*backup_xml, *path)) return {};
  // The token covers the document as read, not the cleaned path, so two documents that differ only
  // in how they spell the path give different tokens.
  return OperationAbortInspection{.available = true,
                                  .kind = std::string(kInspectionKindBackup),
                                  .inspection_token =
                                      OperationInspectionToken(kInspectionKindBackup, *backup_xml, record)};
}

}  // namespace zarn::hypervisor
