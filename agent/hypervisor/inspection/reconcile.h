// Reconcilers the inspection asks when a stored operation's effect must be
// read from the host: a creation whose domain exists, and an expected-state
// operation whose domain is gone.
//
//   Result<OperationEvidence> created = ReconcileCreatedVM(api, conn, domain);
//   OperationEvidence absent = ExpectedStateResourceAbsent(record);
//
// Contract:
//   - Read only: definitions, states, the autostart flag, the seed volume and
//     the network filter; the domain handle stays the caller's, every other
//     handle is released on every path.
//   - Evidence is concluded (a success with the mutation's result document,
//     or a failure with a code and a message) or not; a check that does not
//     hold leaves it inconclusive, never failed. Errors are only the ones
//     named below.
#pragma once

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/operation_evidence.h"
#include "agent/operation/record.h"
#include "base/error.h"

namespace zarn::hypervisor {

// Whether a created VM is complete and running as the creation leaves it:
// a persistent managed domain without snapshots or managed-save image, its
// qcow2 root volume in the managed pool, autostart on, running (or
// blocked), its seed attached read-only as the "sda" CD-ROM, one interface
// bound to its filter with its public address, the filter carrying the
// platform policy of its metadata, and metadata that reads back. Success
// carries the VMMetadata with status "running". Errors: a failed seed
// volume lookup, and a result document that cannot be written.
Result<OperationEvidence> ReconcileCreatedVM(const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain);

// The evidence for an expected-state operation whose domain is absent,
// always concluded: a service suspension succeeded ({"uuid":..,
// "state":"shutoff"}); anything else failed with
// "expected_state_resource_absent".
OperationEvidence ExpectedStateResourceAbsent(const operation::Record& record);

}  // namespace zarn::hypervisor
