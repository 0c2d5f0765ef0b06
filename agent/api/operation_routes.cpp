// The operation routes: /v1/operations/{id}[/inspect|/fence-resolution|
// /resolve-fence]. Path shapes outside these answer 404 and never 405.
//
// The journal is read first and the host only after every permission test
// passed; a host inspection runs under the request's context with the
// operation time-out as its deadline.
#include "agent/api/operation_routes.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/api/body.h"
#include "agent/api/identifiers.h"
#include "agent/api/permissions.h"
#include "agent/api/responses.h"
#include "agent/api/server.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace zarn::api {
namespace {

void WriteOperationNotFound(ResponseWriter& writer) {
  WriteErrorDocument(writer, ErrorDocument{404, "operation_not_found", "operation was not found", "", std::nullopt});
}

// An answer of these routes without dispatch_state or record.
void WriteRefusal(ResponseWriter& writer, int status, std::string_view code, std::string_view message) {
  WriteErrorDocument(writer, ErrorDocument{status, std::string(code), std::string(message), "", std::nullopt});
}

// Shared by two cases, a delivery incident on record and a host inspection that does not prove
// absence, so the client cannot tell them apart by the answer.
void WriteCreateAbsenceNotConfirmed(ResponseWriter& writer) {
  WriteRefusal(writer, 409, "create_absence_not_confirmed",
               "automatic create recovery requires fresh complete host absence evidence");
}

// Gives "" for a record that carries no error.
std::string RecordErrorCode(const operation::Record& record) { return record.error ? record.error->code : ""; }

// Both conditions are needed: a recovery flag together with a real user id is not treated as the
// system.
bool IsSystemActor(const auth::Actor& actor) { return actor.system_recovery && actor.user_id == 0; }

// Takes away every conclusion of `inspection`: the effect is unknown and no
// abort job or cleanup plan is offered.
void MakeInconclusive(hypervisor::OperationInspection& inspection, const operation::Record& record) {
  // Identity, status, check time, fence and completion-delivery fields are left alone, so this can
  // be applied to a fresh inspection as well as over an answer from the host. The error code is
  // taken from the record because the host's finding is being dropped.
  inspection.outcome = "uncertain";
  inspection.summary_code = "evidence_incomplete";
  inspection.error_code = RecordErrorCode(record);
  inspection.effect_resolution = "inconclusive";
  inspection.effect_projection = json::RawValue{};
  inspection.abort_job = hypervisor::OperationAbortInspection{};
  inspection.cleanup = hypervisor::OperationCleanupPlan{};
}

// The inspection of an operation whose completion is quarantined, made
// without asking the host.
hypervisor::OperationInspection QuarantinedInspection(const operation::Record& record,
                                                      const operation::CompletionDeliveryIncident& incident,
                                                      int64_t checked_at) {
  hypervisor::OperationInspection inspection;
  // The identity fields are not set here; inspectOperation copies them from the record for both
  // kinds of inspection.
  inspection.operation_status = record.state;
  inspection.checked_at = checked_at;
  MakeInconclusive(inspection, record);
  inspection.completion_delivery_state = "quarantined";
  inspection.completion_delivery_error_code = incident.error_code;
  return inspection;
}

// The journal's refusals of a resolution, in the order they are tested.
struct ResolutionRefusal {
  // A function returning the error, called at each comparison, so the table holds no copy of the
  // journal's error values.
  const Error& (*journal_error)();
  int status;
  // This view and the next one point at string literals, which live as long as the static table. A
  // row built from temporary strings would dangle.
  std::string_view code;
  std::string_view message;
};

const std::vector<ResolutionRefusal>& ResolutionRefusals() {
  static const std::vector<ResolutionRefusal> refusals = {
      {operation::OperationNotFound, 404, "operation_not_found", "operation was not found"},
      {operation::NoEffectFence, 409, "operation_fence_not_resolvable",
       "operation does not hold an active effect fence"},
      {operation::FenceResolutionIdentityMismatch, 409, "operation_identity_conflict",
       "fence resolution identity does not match the immutable operation"},
      {operation::DifferentFenceResolution, 409, "operation_fence_resolution_conflict",
       "operation fence already has a different audit resolution"},
      {operation::StaleFenceInspection, 409, "fence_inspection_stale",
       "operation fence resolution requires a fresh read-only inspection"},
  };
  return refusals;
}

void WriteResolutionFailure(ResponseWriter& writer, const Error& error) {
  // The first matching row wins, so the order of the table matters if an error could match more
  // than one row.
  for (const ResolutionRefusal& refusal : ResolutionRefusals()) {
    if (Is(error, refusal.journal_error())) {
      WriteRefusal(writer, refusal.status, refusal.code, refusal.message);
      return;
    }
  }
  // Errors outside the table, such as a failure of the journal itself, go through the general
  // mapping.
  WriteMappedError(writer, error, std::nullopt);
}

// Whether `projection` is exactly {"creation_absent":true,
// "managed_artifacts_absent":true}: one object, each member once, each the
// literal true, nothing else.
bool ProjectionProvesAbsence(std::string_view projection) {
  // An empty projection proves nothing, and the size limit is applied before any parsing is done.
  if (projection.empty() || projection.size() > kMaxAbsenceProjectionBytes) return false;
  json::Reader reader(projection);
  Result<json::Token> open = reader.Next();
  if (!open || open->kind != json::TokenKind::kBeginObject) return false;
  // Holds the names as written, quotes included. The views must not outlive the text being read.
  std::set<std::string_view> seen;
  while (true) {
    Result<json::Token> key = reader.Next();
    if (!key) return false;
    if (key->kind == json::TokenKind::kEndObject) break;
    // A key written with escapes is refused instead of decoded, so each name has exactly one
    // accepted spelling and the comparison below can work on the raw text.
    if (!key->is_key || key->has_escapes) return false;
    std::string_view name = reader.TextOf(*key);
    if (name != R"("creation_absent")" && name != R"("managed_artifacts_absent")") return false;
    // A repeated member is refused here: with "creation_absent" given twice, the second insert
    // fails even if both values are true.
    if (!seen.insert(name).second) return false;
    Result<json::Token> value = reader.Next();
    // Only the literal true counts; false, 1 and "true" all end the check.
    if (!value || value->kind != json::TokenKind::kTrue) return false;
  }
  Result<json::Token> end = reader.Next();
  if (!end || end->kind != json::TokenKind::kEnd) return false;
  // Only two names can enter the set, so a size of 2 means that both were present. "{}" gets this
  // far with size 0 and fails, and an object with one member fails with size 1. The trailer check
  // then covers what follows the reader's last position.
  return seen.size() == 2 && json::CheckTrailer(projection, reader.position()).has_value();
}

}  // namespace

// Compares the journal record, the caller's request and a host inspection without reading or
// changing anything else. Each test must pass; a missing, unclear or contradictory field gives
// false, so doubt keeps the fence in place.
bool SystemCreateAbsenceConfirmed(const operation::Record& record, const operation::FenceResolutionRequest& request,
                                  const hypervisor::OperationInspection& inspection) {
  if (record.action != "create-vm" || record.state != operation::kStateFailed) return false;
  // Ties the evidence to this very operation. Without the fingerprint and resource tests, an
  // inspection of another request could be taken as proof for this one.
  if (inspection.operation_id != record.operation_id || inspection.action != record.action ||
      inspection.resource_id != record.resource_id || inspection.request_fingerprint != record.fingerprint ||
      inspection.operation_status != record.state) {
    return false;
  }
  // The host check must be at least as recent as the one the request cites: with 100 in the
  // request, 100 passes and 99 does not.
  if (inspection.checked_at < request.inspection_checked_at) return false;
  // All four fields have to tell the same story. An inspection reset by MakeInconclusive fails at
  // once, because its outcome is "uncertain".
  if (inspection.outcome != "failed" || inspection.summary_code != "operation_failed" ||
      inspection.error_code != "creation_absent" || inspection.effect_resolution != "not_applied") {
    return false;
  }
  // A trace of a completion delivery problem in either field is enough to refuse.
  if (!inspection.completion_delivery_state.empty() || !inspection.completion_delivery_error_code.empty()) {
    return false;
  }
  // A job that can still be aborted, or artifacts that can still be cleaned up, speak against
  // absence whatever the outcome fields say.
  if (inspection.abort_job.available || inspection.cleanup.available) return false;
  return ProjectionProvesAbsence(inspection.effect_projection.text);
}

// The replayed flag is not part of the stored resolution; the caller supplies it. A plain read
// passes false, while resolving a fence passes on what the journal reported.
std::string EncodeFenceResolutionResponse(const operation::FenceResolution& resolution, bool replayed) {
  std::string out;
  // The writer appends to out, so out has to be declared first and returned only after the object
  // is closed.
  json::Writer writer(out);
  writer.BeginObject();
  writer.Key("operation_id");
  writer.String(resolution.operation_id);
  writer.Key("resolution_id");
  writer.String(resolution.resolution_id);
  writer.Key("resolution");
  writer.String(resolution.resolution);
  writer.Key("inspection_checked_at");
  writer.Int(resolution.inspection_checked_at);
  writer.Key("reason_sha256");
  writer.String(resolution.reason_sha256);
  writer.Key("resolved_at");
  writer.Int(resolution.resolved_at);
  writer.Key("resolved_by");
  writer.Int(resolution.resolved_by);
  writer.Key("replayed");
  writer.Bool(replayed);
  writer.EndObject();
  return out;
}

void Server::routeOperations(ResponseWriter& writer, const HttpRequest& request,
                             const std::vector<std::string>& segments, std::string_view body,
                             const auth::Actor& actor) {
  // The size test must stay first, since it makes segments[2] valid for the check beside it. A
  // malformed id is answered as an operation that was not found, before the journal is asked.
  if (segments.size() < 3 || !ValidPathIdentifier(segments[2])) {
    WriteOperationNotFound(writer);
    return;
  }
  const std::string& operation_id = segments[2];
  const std::string& method = request.method;
  // Shape and method are tested together, so a known path with the wrong method falls through to
  // the 404 at the end.
  if (segments.size() == 3 && method == "GET") {
    getOperation(writer, operation_id, actor);
  } else if (segments.size() == 4 && segments[3] == "inspect" && method == "GET") {
    inspectOperation(writer, request, operation_id, actor);
  } else if (segments.size() == 4 && segments[3] == "fence-resolution" && method == "GET") {
    getFenceResolution(writer, operation_id, actor);
  } else if (segments.size() == 4 && segments[3] == "resolve-fence" && method == "POST") {
    resolveFence(writer, request, operation_id, body, actor);
  } else {
    WriteNotFound(writer);
  }
}

void Server::getOperation(ResponseWriter& writer, const std::string& operation_id, const auth::Actor& actor) {
  Result<operation::Record> record = journal_.Get(operation_id);
  if (!record) {
    WriteMappedError(writer, record.error(), std::nullopt);
    return;
  }
  // The record has to be loaded first, because the stored action decides whether the stricter
  // permission applies. The permission helper writes its own refusal, so the handler simply
  // returns.
  if (record->action == "configure-storage" && !RequireSuperAdminManage(writer, actor)) return;
  WriteJsonText(writer, 200, EncodeRecordJson(*record));
}

Result<hypervisor::OperationInspection> Server::inspectOnHost(const HttpRequest& request,
                                                              const operation::Record& record) {
  CancelableContext inspection = WithTimeout(request.context, operation_timeout_);
  Result<hypervisor::OperationInspection> answer = hypervisor_.InspectOperation(inspection.context, record);
  // Reached for success and failure alike, so the time-out does not stay armed once the host has
  // answered. The result is already held in answer.
  inspection.cancel();
  return answer;
}

// Permission is tested twice: by actor and operation id before the journal is read, then against
// the loaded record. After that the inspection is built in layers: quarantine or host answer, then
// the reset for a fenced creation, then identity and fence state from the journal. Later layers
// overwrite earlier ones, so their order matters.
void Server::inspectOperation(ResponseWriter& writer, const HttpRequest& request, const std::string& operation_id,
                              const auth::Actor& actor) {
  if (!RequireSuperAdminInspection(writer, actor, operation_id)) return;
  Result<operation::Record> record = journal_.GetForInspection(operation_id);
  if (!record) {
    WriteMappedError(writer, record.error(), std::nullopt);
    return;
  }
  if (!RequireSystemRecoveryRecord(writer, actor, *record)) return;
  Result<std::optional<operation::CompletionDeliveryIncident>> incident =
      journal_.GetCompletionDeliveryIncident(operation_id);
  if (!incident) {
    WriteMappedError(writer, incident.error(), std::nullopt);
    return;
  }

  hypervisor::OperationInspection inspection;
  // An incident on record replaces the host call altogether, and the check time then comes from
  // the journal's clock.
  if (*incident) {
    inspection = QuarantinedInspection(*record, **incident, UnixSeconds(journal_.CurrentTime()));
  } else {
    Result<hypervisor::OperationInspection> inspected = inspectOnHost(request, *record);
    if (!inspected) {
      WriteMappedError(writer, inspected.error(), std::nullopt);
      return;
    }
    inspection = std::move(*inspected);
  }
  // The worker of a fenced creation may still be running: whatever the host
  // shows now may change.
  if (record->action == "create-vm" && record->execution_fenced) MakeInconclusive(inspection, *record);
  // Set after both branches, so the answer names the journal's operation whatever the host
  // returned, and a quarantined inspection gets its identity at all.
  inspection.operation_id = record->operation_id;
  inspection.action = record->action;
  inspection.resource_id = record->resource_id;
  inspection.request_fingerprint = record->fingerprint;

  // Read after the host inspection, which may take a while, so a fence resolved in the meantime is
  // reported as it now stands.
  Result<std::string> fence_state = journal_.FenceState(operation_id);
  if (!fence_state) {
    WriteMappedError(writer, fence_state.error(), std::nullopt);
    return;
  }
  inspection.fence_state = *fence_state;
  // Only an active fence asks for a resolution; every other state leaves this false.
  inspection.fence_resolution_required = *fence_state == operation::kFenceActive;
  WriteResult(writer, Result<hypervisor::OperationInspection>(std::move(inspection)));
}

void Server::getFenceResolution(ResponseWriter& writer, const std::string& operation_id, const auth::Actor& actor) {
  if (!RequireSuperAdminInspection(writer, actor, operation_id)) return;
  // Loading the record first separates an unknown operation from a known one that has no
  // resolution, which gets its own code below.
  Result<operation::Record> record = journal_.Get(operation_id);
  if (!record) {
    WriteMappedError(writer, record.error(), std::nullopt);
    return;
  }
  if (!RequireSystemRecoveryRecord(writer, actor, *record)) return;
  Result<operation::FenceResolution> resolution = journal_.GetFenceResolution(operation_id);
  // The journal uses the same not-found error for a missing resolution. The operation was found
  // just above, so here the error is translated to mean the resolution alone.
  if (!resolution && Is(resolution.error(), operation::OperationNotFound())) {
    WriteRefusal(writer, 404, "fence_resolution_not_found", "operation fence resolution was not found");
    return;
  }
  if (!resolution) {
    WriteMappedError(writer, resolution.error(), std::nullopt);
    return;
  }
  WriteJsonText(writer, 200, EncodeFenceResolutionResponse(*resolution, false));
}

// Returns true when the caller may go on to the journal. On false an answer has already been
// written, and the caller must not write another. The tests run from cheap to costly: request,
// record, journal, and the host last.
bool Server::systemCreateAbsenceProved(ResponseWriter& writer, const HttpRequest& request,
                                       const operation::Record& record,
                                       const operation::FenceResolutionRequest& resolution) {
  if (resolution.resolution != "not_applied") {
    WriteRefusal(writer, 409, "operation_fence_not_resolvable",
                 "automatic create recovery can only confirm that creation was not applied");
    return false;
  }
  // Comes before the fence state is read, so even a repeat of a stored resolution is refused while
  // the record is marked this way.
  if (record.execution_fenced) {
    WriteRefusal(writer, 409, "create_absence_not_confirmed",
                 "automatic create recovery cannot conclude while the original worker may still be running");
    return false;
  }
  Result<std::string> fence_state = journal_.FenceState(record.operation_id);
  if (!fence_state) {
    WriteMappedError(writer, fence_state.error(), std::nullopt);
    return false;
  }
  // A fence already resolved, or never required, is the journal's to judge:
  // a repeat of the stored resolution is a replay there.
  if (*fence_state != operation::kFenceActive) return true;

  Result<std::optional<operation::CompletionDeliveryIncident>> incident =
      journal_.GetCompletionDeliveryIncident(record.operation_id);
  if (!incident) {
    WriteMappedError(writer, incident.error(), std::nullopt);
    return false;
  }
  // A delivery incident settles the matter without a host call, since the confirmation below
  // accepts no completion trouble.
  if (*incident) {
    WriteCreateAbsenceNotConfirmed(writer);
    return false;
  }
  // The host is asked again here. The client's own inspection contributes only its time, as a
  // lower bound for this one.
  Result<hypervisor::OperationInspection> inspection = inspectOnHost(request, record);
  if (!inspection) {
    WriteMappedError(writer, inspection.error(), std::nullopt);
    return false;
  }
  if (!SystemCreateAbsenceConfirmed(record, resolution, *inspection)) {
    WriteCreateAbsenceNotConfirmed(writer);
    return false;
  }
  return true;
}

// Runs from the least costly refusal to the only write: permission, matching ids, record, body,
// proof of absence for the system actor, and then the journal. Each early return follows an answer
// that has been written either here or by the helper that refused.
void Server::resolveFence(ResponseWriter& writer, const HttpRequest& request, const std::string& operation_id,
                          std::string_view body, const auth::Actor& actor) {
  if (!RequireSuperAdminFenceResolution(writer, actor, operation_id)) return;
  // The actor must name the same operation as the path, so permission issued for one operation
  // cannot resolve the fence of another. An actor that names none is refused as well.
  if (actor.operation_id.empty() || actor.operation_id != operation_id) {
    WriteRefusal(writer, 400, "operation_id_mismatch", "actor operation_id must match the fenced operation");
    return;
  }
  Result<operation::Record> record = journal_.Get(operation_id);
  if (!record) {
    WriteMappedError(writer, record.error(), std::nullopt);
    return;
  }
  if (!RequireSystemRecoveryRecord(writer, actor, *record)) return;
  std::optional<operation::FenceResolutionRequest> resolution =
      DecodeRequired<operation::FenceResolutionRequest>(writer, body);
  // DecodeRequired has already answered when it gives no value.
  if (!resolution) return;
  if (Result<void> valid = operation::ValidateFenceResolutionRequest(*resolution); !valid) {
    WriteRefusal(writer, 400, "invalid_fence_resolution", valid.error().message());
    return;
  }
  // The order of the conditions matters, because the last one may ask the host and write an
  // answer. It must run only for the system actor on a creation; other permitted actors and other
  // actions go straight to the journal.
  if (IsSystemActor(actor) && record->action == "create-vm" &&
      !systemCreateAbsenceProved(writer, request, *record, *resolution)) {
    return;
  }

  // The journal makes the final decision and can still refuse, for instance when the fence is not
  // active or holds a different resolution. The pair carries the replayed flag first and the
  // stored resolution second.
  Result<std::pair<bool, operation::FenceResolution>> resolved =
      journal_.ResolveResourceFence(operation_id, actor.user_id, *resolution);
  if (!resolved) {
    WriteResolutionFailure(writer, resolved.error());
    return;
  }
  // A first resolution and a replay both answer 200 with the stored values; only the replayed
  // member tells them apart.
  WriteJsonText(writer, 200, EncodeFenceResolutionResponse(resolved->second, resolved->first));
}

}  // namespace zarn::api
