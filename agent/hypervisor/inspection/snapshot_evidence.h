// Snapshot evidence: whether an interrupted snapshot creation, deletion or
// restore took effect, what it left behind, and whether the backup job of
// an interrupted creation still runs and may be aborted.
//
//   EvidenceWithCleanup found = InspectSnapshotOperation(host, domain.get(), record);
//   OperationAbortInspection abort_job = InspectMatchingBackupJob(host, domain.get(), record);
//
// Actions: "create-snapshot:<key>:<consistency>", "delete-snapshot:<key>",
// "restore-snapshot:<key>", a key being 32 lower-case hex digits.
// Evidence from the snapshot entry of the managed metadata and the snapshot
// volume "vsnap-<uuid hex>-<key>.qcow2" of the managed pool:
//   creation: entry and volume, the concluded success (the snapshot
//     document); neither, "snapshot_not_created"; one without the other,
//     the plan "delete_snapshot_volume" or "remove_snapshot_metadata";
//   deletion: both, "snapshot_not_deleted"; neither, the concluded success
//     {"snapshot_key":...,"deleted":true}; one, the same plans;
//   restore: judged by the restored root volume and the disk-transition
//     marker of the operation.
//
// Contract:
//   - Reads only; never a failure: what cannot be read gives no evidence,
//     no plan and no abort job. Every handle is released on every path.
//   - The abort job is offered only for a running backup job whose push
//     target is the operation's own, validated snapshot volume; its token
//     binds the backup document exactly as libvirt returned it.
#pragma once

#include <optional>
#include <string_view>

#include "agent/hypervisor/domain/managed_metadata.h"
#include "agent/hypervisor/inspection/cleanup_plan.h"
#include "agent/hypervisor/inspection/inspect.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/records.h"
#include "agent/operation/record.h"

namespace zarn::hypervisor {

// ---- the disk-transition marker (reinstall and snapshot restore) ----

// The domain's state code (virDomainGetState); none when it cannot be read.
std::optional<int> DomainStateCode(const LibvirtApi& api, virDomainPtr domain);

// The metadata's disk-transition kind and id are `kind` and `operation_id`.
bool DiskTransitionMarkerMatches(const ManagedMetadata& metadata, std::string_view kind,
                                 std::string_view operation_id);

// A VM that was running before the switch is running (1) or blocked (2);
// otherwise it is shut off (5) or shut down (4).
bool DiskTransitionPowerStateMatches(const ManagedMetadata& metadata, int state);

// Committed: the marker no longer matches, or it matches and the power
// state does.
bool DiskTransitionCommitted(const ManagedMetadata& metadata, std::string_view kind, std::string_view operation_id,
                             int state);

// ---- snapshots ----

// The evidence and plan of a snapshot action (see above); nothing for any
// other action or a malformed one.
EvidenceWithCleanup InspectSnapshotOperation(const InspectionHost& host, virDomainPtr domain,
                                             const operation::Record& record);

// True only for a push-mode backup document (mode absent or "push") whose
// <disks> holds exactly one disk that is copied, <disk name="vda"
// backup="yes">, with a <target file=...> equal to `volume_path` once both
// are cleaned lexically. Disks marked backup="no" are not copied: libvirt
// lists every other disk of the domain that way.
bool BackupPushMatchesTarget(std::string_view backup_xml, std::string_view volume_path);

// The abortable backup job of an interrupted "create-snapshot:<key>:..."
// whose record is "dispatching", or "failed" with the effect possibly
// applied: available with kind "backup" and the token over the backup
// document; otherwise not available.
OperationAbortInspection InspectMatchingBackupJob(const InspectionHost& host, virDomainPtr domain,
                                                  const operation::Record& record);

}  // namespace zarn::hypervisor
