// The operation inspection: given one stored journal operation, what does
// the host show about its effect right now? Strictly read-only: it changes
// no libvirt object, no file and no journal entry.
//
//   Result<OperationInspection> inspection = InspectOperation(ctx, host, record, UnixSeconds(clock.Now()));
//
// The decision order (the first step that applies decides):
//   1. an ended context: its error;
//   2. a record that settles the question alone (tombstone, success without
//      pending cleanup, failure that certainly did not apply and is neither a
//      creation nor a delete or suspension awaiting force): answered from
//      the record, without a libvirt call;
//   3. "configure-storage": the storage reconciler's evidence;
//   4. the catalog actions: the catalog reconciler's evidence from the
//      presence of the item's volumes (catalog/reconcile.h); a malformed
//      resource id or an unreadable volume is the inspection's error;
//   5. the VM's domain looked up by the record's resource id (not found goes
//      on to 6, any other failure is returned);
//   6. absent domain: a creation is judged by the absence of every artifact,
//      a deletion by its remaining cleanup plan, an expected-state operation
//      by ExpectedStateResourceAbsent;
//   7. existing domain: a running backup of an interrupted snapshot
//      creation is offered for abort (InspectMatchingBackupJob, which
//      drops any cleanup plan); a deletion is judged by its activity and
//      cleanup plan, a creation by ReconcileCreatedVM, a power action by
//      the domain state, a snapshot action by InspectSnapshotOperation
//      (snapshot_evidence.h), a reinstall by InspectReinstallOperation
//      (reinstall_evidence.h), a settings or network change, a network or
//      service state change and a firewall application by
//      InspectExpectedStateOperation (reconcile.h), a rescue action by
//      ReconcileRescue (reconcile_rescue.h); the other reconfiguration
//      actions read no evidence yet and stay inconclusive.
// The inspection then states an outcome ("succeeded", "failed",
// "uncertain"), a summary code and an effect resolution ("applied",
// "not_applied", "partial", "inconclusive"), with the effect projection
// (projection.h) and a cleanup plan bound to the record (token.h).
//
// Contract:
//   - The record is never modified. The request API fills the delivery and
//     fence members of the inspection.
//   - A failure discards the inspection; failures are hypervisor errors or
//     the context's own.
//   - Every handle obtained is released on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/hypervisor/inspection/cleanup_plan.h"
#include "agent/hypervisor/inspection/token.h"
#include "agent/hypervisor/operation_evidence.h"
#include "agent/hypervisor/records.h"
#include "agent/operation/record.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// ---- the record alone ----

// Not a tombstone, "failed" with the error code "force_required", and the
// action "delete-vm" or "service-suspend".
bool RequiresExplicitForceDelete(const operation::Record& record);

// The result's boolean member "cleanup_pending"; false for an empty or
// undecodable result.
bool RecordHasCleanupPending(const operation::Record& record);

// Whether the stored record alone settles the inspection (step 2).
bool StoredOperationInspectionAvailable(const operation::Record& record);

// The default inspection ("uncertain", "evidence_incomplete",
// "inconclusive", nothing available) with the record's identity and status.
OperationInspection InconclusiveInspectionFromRecord(const operation::Record& record, int64_t checked_at);

// The inspection built from the record's own result or error.
OperationInspection InspectionFromRecord(const operation::Record& record, int64_t checked_at);

// Step 2 for a record that StoredOperationInspectionAvailable accepts: the
// inconclusive inspection when the journal could not supply the evidence,
// or when a success restored from its completion receipt has no projection.
OperationInspection StoredOperationInspection(const operation::Record& record, int64_t checked_at);

// ---- evidence rules ----

struct EvidenceWithCleanup {
  OperationEvidence evidence;
  CleanupInspection cleanup;
};

// A creation whose domain is absent: with every artifact gone, the
// concluded failure "creation_absent" (result
// {"creation_absent":true,"managed_artifacts_absent":true}), plus the plan
// "remove_traffic_state" when the traffic entry remains; otherwise nothing.
EvidenceWithCleanup InspectAbsentCreateVM(std::string_view uuid, bool artifacts_absent, bool traffic_entry_present);

// A deletion whose domain is still active is settled here: "force_required",
// "graceful_shutdown_unconfirmed" or "force_delete_unconfirmed_active", or
// no evidence. std::nullopt: the domain is inactive, the cleanup plan
// decides.
std::optional<OperationEvidence> InspectActiveDeleteResolution(bool domain_active, const operation::Record& record);

// "applied", "not_applied" or "inconclusive" for the evidence, the record's
// status and the projection.
std::string InspectedEffectResolution(const OperationEvidence& evidence, const operation::Record& record,
                                      std::string_view projection);

// The projection of a concluded failure: only a creation proven absent has
// one.
std::string FailedOperationEffectProjection(const OperationEvidence& evidence, const operation::Record& record);

// The inspection from evidence, abort job and cleanup plan.
OperationInspection BuildOperationInspection(const OperationEvidence& evidence, const operation::Record& record,
                                             const OperationAbortInspection& abort_job,
                                             const CleanupInspection& cleanup, int64_t checked_at);

// ---- the host ----

// The whole decision order; `checked_at` is the current time in Unix
// seconds.
Result<OperationInspection> InspectOperation(const Context& ctx, const InspectionHost& host,
                                             const operation::Record& record, int64_t checked_at);

}  // namespace zarn::hypervisor
