/*
 * Turns journal records and errors into the JSON answers of the request API. An error goes through
 * ClassifyError into an ErrorDocument, and a record goes through EncodeOperationResponse; both
 * paths end in WriteJsonText, which sends status and body. The two documents share the code that
 * writes a record's outcome, so a change there alters both. Nothing is kept between calls. None of
 * the writers calls SetResponseHeaders, so it has to run before them, while headers can still be
 * set.
 */
#include "agent/api/responses.h"

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/operation/admission.h"
#include "agent/operation/journal.h"
#include "agent/operation/operation_spec.h"
#include "base/json/writer.h"
#include "base/time/time.h"

namespace zarn::api {
namespace {

// Raw JSON in a record was validated when the journal stored it; a value
// that still fails to compact is written as null rather than broken JSON.
void WriteRaw(json::Writer& writer, std::string_view text) {
  // The caller has already written the key, so some value must follow. The fallback relies on Raw
  // adding nothing to the output when it returns false.
  if (!writer.Raw(text)) writer.Null();
}

// The members that say how an operation ended, in the order both the record
// document and the operation response write them: result, error and
// cause_code when present, then the two failure-semantics flags.
void WriteOutcomeMembers(json::Writer& writer, const operation::Record& record) {
  // An empty text means that there is no result, and the member is left out instead of being
  // written as null.
  if (!record.result.empty()) {
    writer.Key("result");
    WriteRaw(writer, record.result);
  }
  if (record.error) {
    writer.Key("error");
    writer.BeginObject();
    writer.Key("code");
    writer.String(record.error->code);
    writer.Key("message");
    writer.String(record.error->message);
    writer.EndObject();
  }
  if (!record.cause_code.empty()) {
    writer.Key("cause_code");
    writer.String(record.cause_code);
  }
  // Both flags are written even when false, unlike the members above, whose absence carries
  // meaning.
  writer.Key("effect_may_have_applied");
  writer.Bool(record.effect_may_have_applied);
  writer.Key("safe_to_resubmit");
  writer.Bool(record.safe_to_resubmit);
}

// The empty record of an error document (no record was reserved or read)
// has zero timestamps; they are written in the zero time's usual text,
// which the panel's clients already treat as "no time", never as a date in
// 1970.
std::string FormatRecordTime(Time time) {
  if (time == Time{}) return "0001-01-01T00:00:00Z";
  return FormatRfc3339(time);
}

// Used for the record on its own and for the "operation" member of an error document. It differs
// from the operation response: the fingerprint is called "fingerprint" here and
// "request_fingerprint" there, and an empty resource id is omitted here but written there. A
// missing "execution_fenced" or "tombstone" stands for false.
void WriteRecordObject(json::Writer& writer, const operation::Record& record) {
  writer.BeginObject();
  writer.Key("operation_id");
  writer.String(record.operation_id);
  if (!record.resource_id.empty()) {
    writer.Key("resource_id");
    writer.String(record.resource_id);
  }
  writer.Key("action");
  writer.String(record.action);
  writer.Key("fingerprint");
  writer.String(record.fingerprint);
  writer.Key("destructive");
  writer.Bool(record.destructive);
  writer.Key("status");
  writer.String(record.state);
  WriteOutcomeMembers(writer, record);
  if (record.execution_fenced) {
    writer.Key("execution_fenced");
    writer.Bool(true);
  }
  writer.Key("created_at");
  writer.String(FormatRecordTime(record.created_at));
  writer.Key("updated_at");
  writer.String(FormatRecordTime(record.updated_at));
  if (record.tombstone) {
    writer.Key("tombstone");
    writer.Bool(true);
  }
  writer.EndObject();
}

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
// The size test has to come first: for a shorter text the unsigned subtraction would wrap round
// and substr would throw.
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The kind chooses only the status; code and message come from the failure when it has them.
// ErrConflict with code "vm_busy" becomes 409 "vm_busy", while an unlisted kind with both texts
// empty becomes 503, "backend_error" and "Service Unavailable".
Classification ClassifyHypervisorError(const hypervisor::HypervisorError& failure) {
  int status = 503;
  if (failure.kind().SameAs(hypervisor::ErrNotFound())) {
    status = 404;
  } else if (failure.kind().SameAs(hypervisor::ErrConflict())) {
    status = 409;
  } else if (failure.kind().SameAs(hypervisor::ErrUnsupported())) {
    status = 501;
  } else if (failure.kind().SameAs(hypervisor::ErrInvalidRequest())) {
    status = 422;
  }
  std::string code = failure.code().empty() ? "backend_error" : failure.code();
  std::string message = failure.public_message().empty() ? std::string(StatusText(status)) : failure.public_message();
  return {status, std::move(code), std::move(message)};
}

}  // namespace

std::string EncodeRecordJson(const operation::Record& record) {
  std::string out;
  json::Writer writer(out);
  WriteRecordObject(writer, record);
  return out;
}

// The status is not part of the bytes; WriteErrorDocument passes it on separately.
std::string EncodeErrorDocument(const ErrorDocument& document) {
  std::string out;
  json::Writer writer(out);
  writer.BeginObject();
  writer.Key("error");
  writer.BeginObject();
  writer.Key("code");
  writer.String(document.code);
  writer.Key("message");
  writer.String(document.message);
  writer.Key("retryable");
  // A constant, so it is false for the 503 answers such as "agent_busy" too.
  writer.Bool(false);
  // This member and "operation" are independent here. The callers in this file set at most one of
  // them: WritePreDispatchError attaches no record, and the writers that can attach one leave the
  // dispatch state empty.
  if (!document.dispatch_state.empty()) {
    writer.Key("dispatch_state");
    writer.String(document.dispatch_state);
  }
  if (document.operation) {
    writer.Key("operation");
    WriteRecordObject(writer, *document.operation);
  }
  writer.EndObject();
  writer.EndObject();
  return out;
}

std::string EncodeOperationResponse(const operation::Record& record, bool replayed) {
  std::string out;
  json::Writer writer(out);
  writer.BeginObject();
  writer.Key("operation_id");
  writer.String(record.operation_id);
  writer.Key("action");
  writer.String(record.action);
  writer.Key("resource_id");
  writer.String(record.resource_id);
  writer.Key("request_fingerprint");
  writer.String(record.fingerprint);
  writer.Key("status");
  writer.String(record.state);
  // Supplied by the caller, as the value is not taken from the record.
  writer.Key("replayed");
  writer.Bool(replayed);
  WriteOutcomeMembers(writer, record);
  writer.Key("retryable");
  writer.Bool(false);
  writer.EndObject();
  return out;
}

void SetResponseHeaders(ResponseWriter& writer) {
  writer.Header().Set("Cache-Control", "no-store");
  writer.Header().Set("X-Content-Type-Options", "nosniff");
}

void WriteJsonText(ResponseWriter& writer, int status, std::string_view json_text) {
  // The header has to be set before WriteHeader sends the status.
  writer.Header().Set("Content-Type", "application/json; charset=utf-8");
  writer.WriteHeader(status);
  // The line feed is joined to the JSON first, so that the body goes out in a single write.
  std::string line(json_text);
  line.push_back('\n');
  (void)writer.Write(line);  // the status is sent; nothing more to do
}

void WriteErrorDocument(ResponseWriter& writer, const ErrorDocument& document) {
  WriteJsonText(writer, document.status, EncodeErrorDocument(document));
}

void WritePreDispatchError(ResponseWriter& writer, int status, std::string_view code, std::string_view message) {
  WriteErrorDocument(writer, ErrorDocument{status, std::string(code), std::string(message), std::string(kNotDispatched),
                                           std::nullopt});
}

// The first match wins, so the order of the tests is part of the result. The journal's own errors
// come before anything that concerns the backend.
Classification ClassifyError(const Error& error) {
  if (Is(error, operation::OperationNotFound())) return {404, "operation_not_found", "operation was not found"};
  if (Is(error, operation::ExecutionCapacityExhausted())) {
    return {503, "agent_busy", "Agent mutation capacity is exhausted"};
  }
  if (Is(error, operation::OperationDispatchAlreadyStarting())) {
    return {503, "operation_starting", "operation dispatch is already starting"};
  }
  if (Is(error, operation::ResourceHasUnresolvedOperation())) {
    return {409, "resource_operation_blocked",
            "resource is fenced by a prior failed operation whose effect may have applied"};
  }
  if (Is(error, operation::InvalidSupersession())) {
    return {409, "force_delete_not_authorized", "force delete requires the matching graceful operation"};
  }
  // Stands before the bare kinds so that an error with its own code and message keeps them:
  // ErrNotFound coded "vm_not_found" answers with that code and not with the generic "not_found"
  // below.
  if (const hypervisor::HypervisorError* failure = hypervisor::FindHypervisorError(error)) {
    return ClassifyHypervisorError(*failure);
  }
  if (Is(error, hypervisor::ErrNotFound())) return {404, "not_found", "resource was not found"};
  if (Is(error, hypervisor::ErrConflict())) return {409, "conflict", "resource conflict"};
  if (Is(error, hypervisor::ErrUnsupported())) return {501, "unsupported", "operation is not supported"};
  if (Is(error, hypervisor::ErrInvalidRequest())) return {422, "invalid_request", "request is invalid"};
  if (Is(error, DeadlineExceeded()) || Is(error, Canceled())) {
    return {503, "backend_timeout", "backend operation did not complete"};
  }
  // The error's own text is not passed on; a plain error such as "libvirt went away" reaches the
  // client as "backend operation failed".
  return {503, "backend_error", "backend operation failed"};
}

// The empty dispatch state drops that member, so the answer does not claim that nothing was
// dispatched. Without a record, "operation" is dropped as well.
void WriteMappedError(ResponseWriter& writer, const Error& error, const std::optional<operation::Record>& record) {
  Classification answer = ClassifyError(error);
  WriteErrorDocument(writer, ErrorDocument{answer.status, answer.code, answer.message, "", record});
}

void WritePreDispatchMappedError(ResponseWriter& writer, const Error& error) {
  Classification answer = ClassifyError(error);
  WritePreDispatchError(writer, answer.status, answer.code, answer.message);
}

void WriteOperationStarting(ResponseWriter& writer, const operation::Record& record) {
  // The changes are made on a copy, so the caller's record keeps its outcome. The flags
  // effect_may_have_applied, safe_to_resubmit and execution_fenced are shown as they are.
  operation::Record shown = record;
  shown.state = std::string(operation::kStateReserved);
  shown.result.clear();
  shown.error.reset();
  shown.cause_code.clear();
  shown.tombstone = false;
  WriteErrorDocument(
      writer, ErrorDocument{503, "operation_starting", "operation dispatch is already starting", "", std::move(shown)});
}

// Works from the stored code, since a record holds no error kind that ClassifyError could test.
// Exact codes are tried first, then the patterns: "vm_not_found" gives 404 and
// "invalid_template_id" gives 422. A record without an error, or with a code that fits no row,
// gives 503.
int OperationFailureStatus(const operation::Record& record) {
  if (!record.error) return 503;
  const std::string& code = record.error->code;
  if (code == "conflict") return 409;
  if (code == "not_found") return 404;
  if (code == "unsupported") return 501;
  if (code == "force_required" || code == "force_delete_not_authorized") return 409;
  // The suffix has 10 characters including its leading underscore, so plain "not_found" with 9
  // does not match and needs its own row above.
  if (code.size() >= 10 && EndsWith(code, "_not_found")) return 404;
  if (code.size() >= 8 && StartsWith(code, "invalid_")) return 422;
  return 503;
}

void WriteOperationFailure(ResponseWriter& writer, bool replayed, const operation::Record& record) {
  WriteOperationResponse(writer, OperationFailureStatus(record), replayed, record);
}

void WriteOperationResponse(ResponseWriter& writer, int status, bool replayed, const operation::Record& record) {
  WriteJsonText(writer, status, EncodeOperationResponse(record, replayed));
}

// The caller decides whether the path matched. The rescue paths answer 404 even for a wrong method
// on a known verb, so a route has to report a match only if it wants the 405. Methods are listed
// in the given order, for example "GET, POST".
void MethodOrNotFound(ResponseWriter& writer, bool path_matched, std::initializer_list<std::string_view> allowed) {
  if (!path_matched) {
    WriteNotFound(writer);
    return;
  }
  std::string allow;
  for (std::string_view method : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  // Has to precede the next call, which sends the status.
  writer.Header().Set("Allow", allow);
  WritePreDispatchError(writer, 405, "method_not_allowed", "method is not allowed");
}

void WriteNotFound(ResponseWriter& writer) { WritePreDispatchError(writer, 404, "not_found", "endpoint not found"); }

// The views point to string literals and stay valid for the whole run. ClassifyHypervisorError
// uses the phrase as a fallback message, so a status added there needs a case here, or that
// message would be empty.
std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

}  // namespace zarn::api
