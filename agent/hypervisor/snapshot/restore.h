// Restoring a snapshot: the VM's root disk is replaced by a fresh clone of
// the snapshot volume; the snapshot itself is only read.
//
//   Result<SnapshotMutationResult> done = RestoreSnapshot(ctx, api, conn, uuid, key, request);
//   if (!done) ...   // operation::IsUncertain: the host may have changed
//
// The restore volume's name comes from the VM UUID and the operation id
// (SnapshotRestoreVolumeName), so a repeated run of the same operation finds
// its own earlier clone and stops there, uncertain ("restore_volume_exists").
//
// As the host sees it, a restore goes through these states: prepared (the
// clone exists), stopped (the domain is shut off), switched (the definition
// names the clone as root-volume, with the disk-transition markers and the
// previous root as pending-cleanup-volume), running again (autostart and
// power as before), cleaned (the previous root volume is gone) and done
// (pending-cleanup-volume removed; the disk-transition markers stay as the
// evidence of the committed restore).
//
// Contract:
//   - Before the clone nothing changes and every failure is marked not
//     applied, unless it is uncertain already.
//   - Until the switch every failure rolls back: the domain is started again
//     when it had been running and the clone is deleted; a failed rollback
//     or restart makes the failure uncertain.
//   - From the switch on nothing is undone and every failure is uncertain.
//   - The shutdown wait of a running VM is bounded only by `ctx`.
//   - Every libvirt handle is released on every way out.
#pragma once

#include <string>
#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

Result<SnapshotMutationResult> RestoreSnapshot(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                               std::string_view uuid, std::string_view snapshot_key,
                                               const SnapshotMutationRequest& request);

// The rollback step that starts a stopped domain again: nothing when it was
// not running; otherwise a domain found inactive is started. Failures: the
// translation of "inspect original domain during rollback", or
// MutationLibvirtError of "restart original domain during rollback".
Result<void> RestartOriginalDomain(const LibvirtApi& api, virDomainPtr domain, bool was_running);

}  // namespace zarn::hypervisor
