// Deleting a snapshot: its qcow2 volume in the managed pool and its entry in
// the VM's managed metadata.
//
//   Result<SnapshotMutationResult> done = DeleteSnapshot(ctx, api, conn, uuid, key, request);
//   if (!done) ...   // operation::IsUncertain: the host may have changed
//
// Contract:
//   - Until the volume deletion nothing changes and every failure is marked
//     not applied (unless it is already uncertain): a bad key, an unknown
//     VM, neither entry nor volume ("snapshot_not_found"), a volume without
//     entry ("snapshot_artifacts_inconsistent", left for the inspection), an
//     active libvirt job of a running VM, a volume that is not qcow2, and a
//     volume that any domain (the VM itself included) still references
//     ("snapshot_in_use").
//   - An entry whose volume is already gone is removed on its own; a volume
//     deletion that fails while the volume is gone afterwards counts as done.
//   - From the volume deletion on every failure is uncertain.
//   - The request's operation id is not used.
//   - Every libvirt handle is released on every way out.
#pragma once

#include <string>
#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

Result<SnapshotMutationResult> DeleteSnapshot(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                              std::string_view uuid, std::string_view snapshot_key,
                                              const SnapshotMutationRequest& request);

// The refusal of a snapshot that some domain references: conflict
// "snapshot_in_use" with `message`; the Precondition form is marked not
// applied, for callers that return it as it stands.
Error SnapshotInUse(std::string_view message);
Error SnapshotInUsePrecondition(std::string_view message);

}  // namespace zarn::hypervisor
