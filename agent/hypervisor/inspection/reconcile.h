// Reconcilers the inspection asks when a stored operation's effect must be
// read from the host: a creation whose domain exists, an expected-state
// operation whose domain is gone, and the reconfigurations whose domain
// exists: the seed-changing settings and public network changes, the network
// and service state, the firewall.
//
//   Result<OperationEvidence> created = ReconcileCreatedVM(api, conn, domain);
//   OperationEvidence absent = ExpectedStateResourceAbsent(record);
//   Result<std::optional<OperationEvidence>> judged = InspectExpectedStateOperation(ctx, api, conn, domain, record);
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
#include <string>
#include <string_view>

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

// ---- settings and public network changes ----
//
// Both changes stamp their operation id into the managed metadata
// (settings-transition-id, network-transition-id) and into the seed's
// meta-data ("zarn-cloud-settings-operation", "zarn-cloud-network-operation").
// The marker rule compares both with the expected state's transition id:
//   - neither: "settings_not_committed" / "network_not_committed" ("host
//     evidence confirms the operation did not commit its transition
//     markers"), but only when the seed on the host is whole (all three
//     documents read and decoded); a torn seed is inconclusive;
//   - exactly one: inconclusive;
//   - both: the recorded values must match too (else inconclusive), and the
//     success carries the VMMetadata of the persistent definition with the
//     current state name as status and settings_changed / network_changed.
// An unavailable hypervisor met while reading the managed definition or the
// seed is the error; other failures of those reads leave the evidence
// inconclusive; libvirt reads of their own ("reconcile settings domain
// state", "read network definition for reconciliation", "reconcile network
// domain state") and a description that cannot be built are errors.

// The network state, service state and firewall reconcilers below read
// the managed definition the same way; the libvirt reads they make
// themselves are translated and returned as errors (with the steps named
// below).

// The evidence of an expected-state operation whose domain exists, by the
// expected state's kind: "update-settings", "change-network",
// "network-state", "service-state" or "firewall"; std::nullopt for a record
// without an expected state or of another kind. The reconciler's error is
// returned.
Result<std::optional<OperationEvidence>> InspectExpectedStateOperation(const Context& ctx, const LibvirtApi& api,
                                                                       virConnectPtr conn, virDomainPtr domain,
                                                                       const operation::Record& record);

Result<OperationEvidence> ReconcileSettings(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                            virDomainPtr domain, const operation::Record& record);
Result<OperationEvidence> ReconcileNetworkChange(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                                 virDomainPtr domain, const operation::Record& record);

// The bytes of the VM's seed volume; an absent one is ErrNotFound
// "seed_not_found".
Result<std::string> ManagedSeedContents(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                        std::string_view uuid);

// The text member `key` of the seed's meta-data; empty when absent or not a
// text. A marker that is not an operation id fails ("invalid NoCloud
// transition marker"), as do an unreadable image and meta-data that is not
// a JSON object.
Result<std::string> SeedMetadataMarker(std::string_view image, std::string_view key);

// True when the image reads and its three documents decode: user-data as
// "#cloud-config" and a JSON object, meta-data and network-config as JSON
// objects.
bool SeedWholeAndDecoded(std::string_view image);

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
