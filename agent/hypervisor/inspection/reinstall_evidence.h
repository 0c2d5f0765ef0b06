// Reinstall evidence: whether an interrupted or failed reinstall switched
// the VM's root volume, and what it left behind.
//
//   EvidenceWithCleanup found = InspectReinstallOperation(host, domain.get(), record);
//
// Judged by the new root volume "vreinstall-<uuid hex>-<operation hash>.qcow2"
// of the managed pool and the switch marker: root-volume names that volume
// and the disk-transition marker is ("reinstall", the operation id).
//   - new volume absent: with another (or no) transition id in the
//     metadata, the concluded failure "reinstall_not_committed"; with the
//     operation's own id, nothing (the metadata says more than the volume);
//   - new volume present, marker not holding: nothing;
//   - marker holding, the power state not yet back (DiskTransitionCommitted):
//     nothing;
//   - committed with a pending cleanup volume: the root-switch cleanup plan
//     (InspectDiskTransitionCleanupSteps);
//   - committed and clean: the concluded success, the VM's description with
//     its current state, reinstall_committed true, cleanup_pending false.
//
// Contract: reads only; never a failure (what cannot be read gives no
// evidence and no plan); every volume handle is released on every path and
// the domain handle stays the caller's.
#pragma once

#include "agent/hypervisor/inspection/inspect.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/operation/record.h"

namespace zarn::hypervisor {

EvidenceWithCleanup InspectReinstallOperation(const InspectionHost& host, virDomainPtr domain,
                                              const operation::Record& record);

}  // namespace zarn::hypervisor
