// The reconciliation of a resource resize ("resize-vm", expected state of
// kind "resize-resources"; reconfigure/resize.h): whether an interrupted or
// failed resize took effect, read from the host only.
//
//   Result<OperationEvidence> evidence = ReconcileResizeResources(api, conn, domain, record);
//
// Contract:
//   - The definition is judged first (ReconcileResizeObservation): the
//     marker resources-transition-id equal to the operation and the
//     targets in place is a commit; no such marker and the from values in
//     place is inconclusive (the resize may not have begun); anything else
//     is the failure "resources_partially_resized".
//   - A commit is then checked against its lifecycle markers: the autostart
//     flag as recorded, and a domain that was running active with the
//     targets in its live definition, one that was stopped inactive. Each
//     mismatch is "resources_partially_resized" with its own message;
//     success carries the ResizeResourcesResult with the current state.
//   - Errors, always with an empty evidence: an unavailable hypervisor met
//     while opening the root context, validating the root volume or parsing
//     the live definition (ExpectedEvidenceError; other such failures are
//     inconclusive); the translated reads "reconcile resized domain
//     autostart", "reconcile resized domain activity", "reconcile live
//     resized domain definition", "reconcile resized domain state"; a
//     result document that cannot be written.
//   - Nothing on the host changes; the domain handle stays the caller's,
//     every other handle is released on every path.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/hypervisor/domain/managed_metadata.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/operation_evidence.h"
#include "agent/operation/expected_state.h"
#include "agent/operation/record.h"
#include "base/error.h"

namespace zarn::hypervisor {

// `record` carries an expected state of kind "resize-resources".
Result<OperationEvidence> ReconcileResizeResources(const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain,
                                                   const operation::Record& record);

// The verdict of the persistent definition alone; a commit is concluded and
// succeeded without a result document.
OperationEvidence ReconcileResizeObservation(const operation::ExpectedState& expected, std::string_view marker,
                                             const xml::Document& definition, const ManagedMetadata& metadata,
                                             uint64_t capacity_bytes);

}  // namespace zarn::hypervisor
