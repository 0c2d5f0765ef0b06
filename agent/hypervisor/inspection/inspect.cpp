/*
 * Decides what became of a recorded operation, from the record alone where that settles it and
 * otherwise from what the host shows now. InspectOperation makes that choice; InspectAtHost then
 * asks the storage and catalog reconcilers before it looks for the domain and branches on whether
 * it exists. Each branch yields evidence and possibly a cleanup plan, which
 * BuildOperationInspection combines with any abortable job into an outcome, a summary and an
 * effect resolution. An inspection starts as uncertain and becomes succeeded or failed only when
 * record and evidence together resolve the effect.
 */
#include "agent/hypervisor/inspection/inspect.h"

#include <string>
#include <vector>

#include "agent/hypervisor/catalog/reconcile.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/inspection/projection.h"
#include "agent/hypervisor/inspection/reconcile.h"
#include "agent/hypervisor/inspection/reconcile_rescue.h"
#include "agent/hypervisor/inspection/reinstall_evidence.h"
#include "agent/hypervisor/inspection/snapshot_evidence.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/lifecycle/adapter.h"
#include "agent/hypervisor/lifecycle/delete.h"
#include "agent/hypervisor/storage/pool_configuration.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

// Values of an inspection's outcome, summary code and effect resolution. BuildOperationInspection
// sets "partial" itself; InspectedEffectResolution returns only the other three effects.
constexpr std::string_view kOutcomeSucceeded = "succeeded";
constexpr std::string_view kOutcomeFailed = "failed";
constexpr std::string_view kOutcomeUncertain = "uncertain";
constexpr std::string_view kSummarySucceeded = "operation_succeeded";
constexpr std::string_view kSummaryFailed = "operation_failed";
constexpr std::string_view kSummaryIncomplete = "evidence_incomplete";
constexpr std::string_view kSummaryCleanup = "cleanup_required";
constexpr std::string_view kSummaryAbortable = "abortable_job_active";
constexpr std::string_view kEffectApplied = "applied";
constexpr std::string_view kEffectNotApplied = "not_applied";
constexpr std::string_view kEffectPartial = "partial";
constexpr std::string_view kEffectInconclusive = "inconclusive";

// A text shorter than the prefix compares unequal: "exit" does not start with "exit-rescue:".
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The one member read from a stored result document. Its default makes a document without it count
// as having no cleanup pending.
struct CleanupPendingFlag {
  bool cleanup_pending = false;

  static const json::Table<CleanupPendingFlag>& JsonTable() {
    static const json::Table<CleanupPendingFlag> table{
        json::Field("cleanup_pending", &CleanupPendingFlag::cleanup_pending),
    };
    return table;
  }
};

// Lower snake case: "^[a-z][a-z0-9]*(_[a-z0-9]+)*$".
bool LowerSnakeCase(std::string_view code) {
  // The two ends are checked here, so the loop has only the characters and doubled underscores
  // left to reject.
  if (code.empty() || code.front() < 'a' || code.front() > 'z' || code.back() == '_') return false;
  char previous = 0;
  for (char c : code) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!word && c != '_') return false;
    // "a__b" fails at its second underscore, while "a_1" passes.
    if (c == '_' && previous == '_') return false;
    previous = c;
  }
  return true;
}

// Kinds that end without evidence when InspectExpectedStateOperation has no answer, so that the
// rows after it, down to the plain power-state checks, cannot settle them.
bool ExpectedStateKindReconciled(const operation::Record& record) {
  if (!record.expected_state) return false;
  const std::string& kind = record.expected_state->kind;
  return kind == "firewall" || kind == "network-state" || kind == "service-state" || kind == "change-network" ||
         kind == "update-settings" || kind == "resize-resources";
}

// Leaving rescue carries a suffix after the colon and is matched by prefix; the two other actions
// must match exactly.
bool RescueAction(std::string_view action) {
  return action == "enter-rescue" || action == "force-start-rescue" || StartsWith(action, "exit-rescue:");
}

bool SnapshotAction(std::string_view action) {
  return StartsWith(action, "create-snapshot:") || StartsWith(action, "delete-snapshot:") ||
         StartsWith(action, "restore-snapshot:");
}

// (action, failure code) pairs whose evidence proves the effect absent.
bool ProvesNotApplied(const operation::Record& record, std::string_view code, std::string_view projection) {
  const std::string& action = record.action;
  // Creation is the only row that also needs a projection; with an empty one the code alone proves
  // nothing.
  if (action == "create-vm") return code == "creation_absent" && !projection.empty();
  if (action == "update-settings") return code == "settings_not_committed";
  if (action == "change-network") return code == "network_not_committed";
  if (action == "reinstall-vm") return code == "reinstall_not_committed";
  if (action == "apply-firewall") return code == "firewall_not_committed";
  // Actions without a row end here as false, so a failed "resize-vm" is never proved absent by its
  // code.
  return StartsWith(action, "restore-snapshot:") && code == "snapshot_not_restored";
}

// Actions for which success seen on the host can overrule a failed record. Others stay
// inconclusive: a failed "power-start" that may have taken effect is not called applied merely
// because the domain now runs.
bool SuccessProvesApplied(std::string_view action) {
  return action == "update-settings" || action == "resize-vm" || action == "change-network" ||
         action == "reinstall-vm" || action == "apply-firewall" || StartsWith(action, "restore-snapshot:");
}

// The common start of every inspection. Its defaults are the uncertain ones, so an early return in
// BuildOperationInspection claims nothing about the effect.
OperationInspection IdentifiedInspection(const operation::Record& record, int64_t checked_at) {
  OperationInspection inspection;
  inspection.operation_id = record.operation_id;
  inspection.action = record.action;
  inspection.resource_id = record.resource_id;
  inspection.request_fingerprint = record.fingerprint;
  inspection.operation_status = record.state;
  inspection.checked_at = checked_at;
  inspection.outcome = kOutcomeUncertain;
  inspection.summary_code = kSummaryIncomplete;
  inspection.effect_resolution = kEffectInconclusive;
  return inspection;
}

// The domain state name, translated on failure.
Result<std::string> DomainStateName(const LibvirtApi& api, virDomainPtr domain) {
  int state = 0;
  int reason = 0;
  if (api.virDomainGetState(domain, &state, &reason, 0) < 0) {
    // libvirt keeps one last error per thread, which a later call may replace, so it is captured
    // before anything else is asked of the library.
    return Fail(
        TranslateLibvirtError("inspect operation domain state", CaptureLibvirtError(api, "virDomainGetState")));
  }
  return MapDomainState(state);
}

// Ownership and the artifacts are checked before anything is concluded or planned, so a domain
// that is not managed, or whose artifacts do not validate, ends in an error and not in a cleanup
// plan.
Result<EvidenceWithCleanup> InspectExistingDelete(const Context& ctx, const InspectionHost& host,
                                                  virDomainPtr domain, const operation::Record& record) {
  Result<ManagedDomain> managed = RequireManagedDomain(host.api, domain);
  if (!managed) return Fail(managed.error());
  if (Result<void> safe = ValidateDeleteVMArtifacts(ctx, host.api, host.conn, record.resource_id, managed->metadata);
      !safe) {
    return Fail(safe.error());
  }
  const int active = host.api.virDomainIsActive(domain);
  if (active < 0) {
    return Fail(TranslateLibvirtError("inspect delete domain activity",
                                      CaptureLibvirtError(host.api, "virDomainIsActive")));
  }
  // An active domain always gets an answer here, at the least an inconclusive one, so a plan is
  // computed only for a domain just seen inactive.
  if (std::optional<OperationEvidence> settled = InspectActiveDeleteResolution(active == 1, record)) {
    return EvidenceWithCleanup{.evidence = std::move(*settled), .cleanup = {}};
  }
  Result<CleanupInspection> cleanup =
      InspectDeleteCleanupSteps(ctx, host, record.resource_id, domain, &managed->metadata);
  if (!cleanup) return Fail(cleanup.error());
  // The domain still exists, so the deletion is not concluded even when no step remains; an empty
  // plan then reads as uncertain.
  return EvidenceWithCleanup{.evidence = {}, .cleanup = std::move(*cleanup)};
}

// The table of a domain that exists; the first matching row decides.
Result<EvidenceWithCleanup> InspectExistingDomainOperation(const Context& ctx, const InspectionHost& host,
                                                           virDomainPtr domain, const operation::Record& record) {
  const std::string& action = record.action;
  // Deletions are taken out first, so none of the later rows can settle them.
  if (action == "delete-vm" || action == "force-delete-vm") return InspectExistingDelete(ctx, host, domain, record);
  // There are three answers: an error, evidence that settles the row, or an empty optional that
  // passes the record on to the rows below.
  Result<std::optional<OperationEvidence>> reconfigured =
      InspectExpectedStateOperation(ctx, host.api, host.conn, domain, record);
  if (!reconfigured) return Fail(reconfigured.error());
  if (*reconfigured) return EvidenceWithCleanup{.evidence = std::move(**reconfigured), .cleanup = {}};
  // The other reconfiguration evidence is not read yet: these rows give no
  // evidence and no cleanup.
  if (ExpectedStateKindReconciled(record)) return EvidenceWithCleanup{};
  if (action == "reinstall-vm") return InspectReinstallOperation(host, domain, record);
  if (SnapshotAction(action)) return InspectSnapshotOperation(host, domain, record);
  if (RescueAction(action)) {
    return EvidenceWithCleanup{.evidence = ReconcileRescue(ctx, host.api, host.conn, domain, record), .cleanup = {}};
  }
  // Read only after the other rows have returned, so a failed state read cannot spoil an
  // inspection that those rows can answer.
  Result<std::string> state = DomainStateName(host.api, domain);
  if (!state) return Fail(state.error());
  EvidenceWithCleanup found;
  if (action == "create-vm") {
    Result<OperationEvidence> created = ReconcileCreatedVM(host.api, host.conn, domain);
    if (!created) return Fail(created.error());
    found.evidence = std::move(*created);
  } else if (action == "power-start" && (*state == "running" || *state == "blocked")) {
    // A domain that libvirt reports as blocked has been started and is waiting for a resource, so
    // it counts as success too.
    found.evidence = OperationEvidence::Succeeded("");
  } else if ((action == "power-destroy" || action == "power-shutdown") && *state == "shutoff") {
    found.evidence = OperationEvidence::Succeeded("");
  }
  // A state that does not match the action proves no failure: "power-start" with a shut-off domain
  // leaves the evidence unconcluded and the inspection uncertain.
  return found;
}

// Absence means something different for each action: a creation may have left nothing, a deletion
// may be complete, and an operation with an expected state has lost its resource. Other actions
// stay inconclusive.
Result<OperationInspection> InspectAbsentDomainOperation(const Context& ctx, const InspectionHost& host,
                                                         const operation::Record& record, int64_t checked_at) {
  const std::string& action = record.action;
  EvidenceWithCleanup found;
  if (action == "create-vm") {
    // A missing domain alone does not prove that creation left nothing, so the managed artifacts
    // are checked as well.
    Result<bool> absent = DeleteArtifactsAbsent(host.api, host.conn, host.local, record.resource_id);
    if (!absent) return Fail(absent.error());
    found = InspectAbsentCreateVM(record.resource_id, *absent, TrafficEntryPresent(host, record.resource_id));
  } else if (action == "delete-vm" || action == "force-delete-vm") {
    Result<CleanupInspection> cleanup = InspectDeleteCleanupSteps(ctx, host, record.resource_id, nullptr, nullptr);
    if (!cleanup) return Fail(cleanup.error());
    found.cleanup = std::move(*cleanup);
    // Deletion counts as a success only when no step remains. Otherwise the evidence stays empty
    // and the leftovers are reported for cleanup.
    if (found.cleanup.steps.empty()) {
      found.evidence = ResolvedDeleteSuccess(true, true, action == "force-delete-vm");
    }
  } else if (record.expected_state) {
    found.evidence = ExpectedStateResourceAbsent(record);
  }
  return BuildOperationInspection(found.evidence, record, OperationAbortInspection{}, found.cleanup, checked_at);
}

Result<OperationInspection> InspectAtHost(const Context& ctx, const InspectionHost& host,
                                          const operation::Record& record, int64_t checked_at) {
  // Storage and catalog records have to be recognised before the domain lookup; otherwise their
  // resource id would be looked up as a VM's and a miss taken for a deleted domain.
  StorageReconciliation storage = ReconcileStorageConfiguration(
      host.api, host.conn, host.local.storage_path_roots, record.action, record.expected_state);
  if (storage.handled) {
    // A reconciler that handles the action but cannot read its evidence ends the inspection with
    // that error instead of an uncertain result.
    if (storage.evidence.error) return Fail(*storage.evidence.error);
    return BuildOperationInspection(storage.evidence, record, OperationAbortInspection{}, CleanupInspection{},
                                    checked_at);
  }
  CatalogReconciliation catalog =
      ReconcileCatalogOperation(ctx, host.api, host.conn, record.action, record.resource_id);
  if (catalog.handled) {
    if (catalog.evidence.error) return Fail(*catalog.evidence.error);
    return BuildOperationInspection(catalog.evidence, record, OperationAbortInspection{}, CleanupInspection{},
                                    checked_at);
  }
  Result<Domain> domain = DomainByUUID(ctx, host.api, host.conn, record.resource_id);
  if (!domain) {
    // Only a definite "not found" counts as absence. Treating any other lookup failure that way
    // could report a deletion as complete while the domain still exists.
    if (Is(domain.error(), ErrNotFound())) return InspectAbsentDomainOperation(ctx, host, record, checked_at);
    return Fail(domain.error());
  }
  const OperationAbortInspection abort_job = InspectMatchingBackupJob(host, domain->get(), record);
  Result<EvidenceWithCleanup> found = InspectExistingDomainOperation(ctx, host, domain->get(), record);
  if (!found) return Fail(found.error());
  // A running backup is offered for abort instead of any cleanup.
  if (abort_job.available) found->cleanup = {};
  return BuildOperationInspection(found->evidence, record, abort_job, found->cleanup, checked_at);
}

}  // namespace

// A failed deletion or suspension that stopped because force is needed.
// StoredOperationInspectionAvailable sends such records to the host, and
// InspectActiveDeleteResolution repeats the demand while the domain is active.
bool RequiresExplicitForceDelete(const operation::Record& record) {
  return !record.tombstone && record.state == operation::kStateFailed && record.error &&
         record.error->code == "force_required" &&
         (record.action == "delete-vm" || record.action == "service-suspend");
}

bool RecordHasCleanupPending(const operation::Record& record) {
  // An empty or undecodable result counts as nothing pending, so such a succeeded record is
  // answered without reading the host.
  if (record.result.empty()) return false;
  CleanupPendingFlag flag;
  if (!json::DecodeLenient(record.result, flag)) return false;
  return flag.cleanup_pending;
}

// Tells whether the record settles the question without the host. A tombstone always does, a
// success does unless cleanup is pending, and an operation neither succeeded nor failed never
// does.
bool StoredOperationInspectionAvailable(const operation::Record& record) {
  if (record.tombstone) return true;
  if (record.state == operation::kStateSucceeded) return !RecordHasCleanupPending(record);
  // A failure is final only when it cannot have changed anything. Creation is left out even then,
  // so its leftovers are still looked for on the host.
  return record.state == operation::kStateFailed && !record.effect_may_have_applied && record.action != "create-vm" &&
         !RequiresExplicitForceDelete(record);
}

OperationInspection InconclusiveInspectionFromRecord(const operation::Record& record, int64_t checked_at) {
  return IdentifiedInspection(record, checked_at);
}

// Passes the stored outcome through the same builder as host evidence, so both follow the same
// rules for effect and projection.
OperationInspection InspectionFromRecord(const operation::Record& record, int64_t checked_at) {
  OperationEvidence evidence;
  if (record.state == operation::kStateSucceeded) {
    evidence = OperationEvidence::Succeeded(record.result);
  } else if (record.state == operation::kStateFailed) {
    // Without a stored error the code is empty, which LowerSnakeCase rejects, so the inspection
    // carries no error code.
    evidence = record.error ? OperationEvidence::Failed(record.error->code, record.error->message)
                            : OperationEvidence::Failed("", "");
    // Kept for a failure too, because FailedOperationEffectProjection reads the "creation_absent"
    // document from it.
    evidence.result = record.result;
  } else {
    return InconclusiveInspectionFromRecord(record, checked_at);
  }
  return BuildOperationInspection(evidence, record, OperationAbortInspection{}, CleanupInspection{}, checked_at);
}

OperationInspection StoredOperationInspection(const operation::Record& record, int64_t checked_at) {
  if (record.inspection_evidence_unavailable) return InconclusiveInspectionFromRecord(record, checked_at);
  OperationInspection inspection = InspectionFromRecord(record, checked_at);
  // A succeeded record resolves to applied even with an empty projection. For a recovered receipt
  // that is too little, so without a projection it falls back to inconclusive.
  if (record.inspection_receipt_recovered && record.state == operation::kStateSucceeded &&
      inspection.effect_projection.empty()) {
    return InconclusiveInspectionFromRecord(record, checked_at);
  }
  return inspection;
}

// Artifacts that remain prove neither success nor failure, so they give empty evidence and no
// cleanup plan.
EvidenceWithCleanup InspectAbsentCreateVM(std::string_view uuid, bool artifacts_absent, bool traffic_entry_present) {
  EvidenceWithCleanup found;
  if (!artifacts_absent) return found;
  found.evidence = OperationEvidence::Failed("creation_absent",
                                             "host evidence confirms the VM and managed artifacts are absent");
  found.evidence.result = "{\"creation_absent\":true,\"managed_artifacts_absent\":true}";
  // BuildOperationInspection puts cleanup before evidence, so while the entry exists the
  // inspection asks for cleanup; the failure is reported once the entry is gone.
  if (traffic_entry_present) {
    found.cleanup = NewOperationCleanupInspection({"remove_traffic_state"}, {"traffic-state:" + std::string(uuid)});
  }
  return found;
}

// An empty optional means the domain is inactive and cleanup may be planned; default evidence
// means it is active and nothing is settled.
std::optional<OperationEvidence> InspectActiveDeleteResolution(bool domain_active, const operation::Record& record) {
  if (!domain_active) return std::nullopt;
  const bool failed = record.state == operation::kStateFailed;
  // Tested first because a failed record with "force_required", no cause code and a possible
  // effect would match the next rule as well.
  if (record.action == "delete-vm" && RequiresExplicitForceDelete(record)) {
    return OperationEvidence::Failed("force_required",
                                     "guest remains active and requires an explicitly authorized force delete");
  }
  // The ambiguous cause matches in any record state. Without a cause code the record must have
  // failed with a possible effect, and a different cause code matches neither half.
  if (record.action == "delete-vm" && (record.cause_code == "graceful_shutdown_ambiguous" ||
                                       (record.cause_code.empty() && failed && record.effect_may_have_applied))) {
    return OperationEvidence::Failed(
        "graceful_shutdown_unconfirmed",
        "graceful shutdown result was not confirmed; the resource remains blocked for manual remediation");
  }
  if (record.action == "force-delete-vm" && failed && record.effect_may_have_applied) {
    return OperationEvidence::Failed("force_delete_unconfirmed_active",
                                     "force delete did not reach an inactive domain; inspect and explicitly authorize "
                                     "a new force operation");
  }
  // Still active and no rule applies, for instance while the deletion is in progress: the
  // inspection stays uncertain.
  return OperationEvidence{};
}

// The record's own state comes first, and host evidence matters only for a failed operation that
// may have taken effect. For such a "reinstall-vm", "reinstall_not_committed" gives not applied,
// success with a projection gives applied, and anything else stays inconclusive.
std::string InspectedEffectResolution(const OperationEvidence& evidence, const operation::Record& record,
                                      std::string_view projection) {
  if (record.state == operation::kStateSucceeded) return std::string(kEffectApplied);
  if (record.state != operation::kStateFailed) return std::string(kEffectInconclusive);
  // Holds even when the host now shows the wanted state, since this operation cannot have brought
  // it about.
  if (!record.effect_may_have_applied) return std::string(kEffectNotApplied);
  if (evidence.concluded && !evidence.succeeded && ProvesNotApplied(record, evidence.error_code, projection)) {
    return std::string(kEffectNotApplied);
  }
  if (evidence.concluded && evidence.succeeded && !projection.empty() && SuccessProvesApplied(record.action)) {
    return std::string(kEffectApplied);
  }
  return std::string(kEffectInconclusive);
}

// Only an absent creation has a failure projection. The empty text for other actions does not stop
// ProvesNotApplied, which asks for a projection for "create-vm" alone.
std::string FailedOperationEffectProjection(const OperationEvidence& evidence, const operation::Record& record) {
  if (record.action != "create-vm" || evidence.error_code != "creation_absent") return "";
  return CreationAbsentProjection(evidence.result);
}

// The order of the checks is the priority: an abortable job hides cleanup and evidence, and a
// cleanup plan hides the evidence. Both leave the outcome uncertain.
OperationInspection BuildOperationInspection(const OperationEvidence& evidence, const operation::Record& record,
                                             const OperationAbortInspection& abort_job,
                                             const CleanupInspection& cleanup, int64_t checked_at) {
  OperationInspection inspection = IdentifiedInspection(record, checked_at);
  inspection.abort_job = abort_job;
  if (abort_job.available) {
    inspection.summary_code = kSummaryAbortable;
    return inspection;
  }
  // Both lists must be filled, because a plan id computed without evidence would not be tied to
  // the state of any object.
  if (!cleanup.steps.empty() && !cleanup.evidence.empty()) {
    inspection.summary_code = kSummaryCleanup;
    inspection.effect_resolution = kEffectPartial;
    inspection.cleanup.available = true;
    inspection.cleanup.plan_id = OperationInspectionToken(kInspectionKindCleanup, TokenEvidence(cleanup), record);
    inspection.cleanup.steps = cleanup.steps;
    return inspection;
  }
  if (!evidence.concluded) return inspection;
  // Settled before the general failure path, which would call the effect inconclusive or not
  // applied although part of the resize is in place.
  if (record.action == "resize-vm" && !evidence.succeeded && evidence.error_code == "resources_partially_resized") {
    inspection.error_code = evidence.error_code;
    inspection.effect_resolution = kEffectPartial;
    return inspection;
  }
  if (evidence.succeeded) {
    const std::string projection = OperationEffectProjection(evidence.result, record);
    inspection.effect_resolution = InspectedEffectResolution(evidence, record, projection);
    // Success on the host is not enough by itself: while the record is neither succeeded nor
    // failed the effect is inconclusive, so a running domain does not yet make its "power-start"
    // succeeded.
    if (inspection.effect_resolution == kEffectApplied) {
      inspection.outcome = kOutcomeSucceeded;
      inspection.summary_code = kSummarySucceeded;
      inspection.effect_projection = json::RawValue{projection};
    }
    return inspection;
  }
  const std::string projection = FailedOperationEffectProjection(evidence, record);
  inspection.effect_resolution = InspectedEffectResolution(evidence, record, projection);
  // A failure whose effect may still have applied keeps the uncertain outcome, even though its
  // error code is reported below.
  if (inspection.effect_resolution == kEffectNotApplied) {
    inspection.outcome = kOutcomeFailed;
    inspection.summary_code = kSummaryFailed;
    inspection.effect_projection = json::RawValue{projection};
  }
  // Set whatever the effect resolution, so "graceful_shutdown_unconfirmed" reaches the caller even
  // with an uncertain outcome. A code in any other form is dropped.
  if (LowerSnakeCase(evidence.error_code)) inspection.error_code = evidence.error_code;
  return inspection;
}

Result<OperationInspection> InspectOperation(const Context& ctx, const InspectionHost& host,
                                             const operation::Record& record, int64_t checked_at) {
  // Checked before the record, so an ended context fails even an inspection that would not read
  // the host.
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  if (StoredOperationInspectionAvailable(record)) return StoredOperationInspection(record, checked_at);
  return InspectAtHost(ctx, host, record, checked_at);
}

}  // namespace zarn::hypervisor
