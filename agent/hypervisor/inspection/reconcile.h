// Reconcilers the inspection asks when a stored operation's effect must be
// read from the host: a creation whose domain exists, an expected-state
// operation whose domain is gone, and the expected-state operations of the
// network state, the service state and the firewall.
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

#include <optional>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/operation_evidence.h"
#include "agent/operation/record.h"
#include "base/context/context.h"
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

// ---- operations with an expected state, their domain present ----
//
// Reads of the managed definition that fail pass on only an unavailable
// hypervisor as the error and otherwise leave the evidence inconclusive;
// the libvirt reads a reconciler makes itself are translated and returned
// as errors (with the steps named below).

// The evidence for a record with an expected state, by the state's kind:
// "network-state", "service-state" and "firewall" go to their reconcilers
// below; a record without an expected state, or of a kind not reconciled
// here, is not handled (std::nullopt). The reconciler's error is returned.
Result<std::optional<OperationEvidence>> InspectExpectedStateOperation(const Context& ctx, const LibvirtApi& api,
                                                                       virConnectPtr conn, virDomainPtr domain,
                                                                       const operation::Record& record);

// The link states against the expected `enabled`: the persistent definition
// and, while the domain runs, the live one must have at least one interface
// and every link up (enabled) or down; otherwise the failure
// "network_state_not_applied" naming the persistent or live definition.
// Success carries {"network_enabled": enabled}. Errors: the translated
// "reconcile persistent network state", "reconcile live network state",
// "read live network state".
Result<OperationEvidence> ReconcileNetworkState(const LibvirtApi& api, virDomainPtr domain,
                                                const operation::Record& record);

// Autostart and activity against the expected `enabled` and
// `start_if_suspended`; a suspension whose domain still runs is judged by
// InspectActiveServiceSuspension. A mismatch is the failure
// "service_state_not_applied"; success carries the VMState (resource id,
// name, state name, reason). Errors: the translated "reconcile service
// autostart", "reconcile service activity", "reconcile service domain
// state".
Result<OperationEvidence> ReconcileServiceState(const LibvirtApi& api, virDomainPtr domain,
                                                const operation::Record& record);

// A service suspension (expected `enabled` false) whose domain is active:
// a failed "force_required" record of "delete-vm" or "service-suspend"
// gives the failure "force_required"; a "graceful_shutdown_ambiguous"
// cause, or a failed record without cause whose effect may have applied,
// gives "graceful_shutdown_unconfirmed"; anything else is inconclusive.
// std::nullopt (not handled) for any other record or an inactive domain.
std::optional<OperationEvidence> InspectActiveServiceSuspension(bool domain_active, const operation::Record& record);

// The machine's filter and its managed firewall element against the
// expected revision and digest. With `firewall-transition-id` equal to the
// operation: success with the recorded policy (normalised, digest
// recomputed) when the element holds the expected revision and digest,
// validates, and the filter holds exactly that policy; else inconclusive.
// Without it: "firewall_not_committed" when the filter still holds what the
// metadata records, else inconclusive. An absent filter is inconclusive.
// Errors: the filter lookup's, the translated "read firewall filter for
// reconciliation".
Result<OperationEvidence> ReconcileFirewall(const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain,
                                            const operation::Record& record);

}  // namespace zarn::hypervisor
