// The answers of the request API: the error document, the operation
// response, the response headers, the error classification and the common
// answer to a wrong method or an unknown path.
//
// Error document:
//   {"error":{"code":…,"message":…,"retryable":false
//             [,"dispatch_state":"not_dispatched"][,"operation":{record}]}}
// Operation response (one mutation's journal record):
//   {"operation_id","action","resource_id","request_fingerprint","status",
//    "replayed"[,"result"][,"error"][,"cause_code"],
//    "effect_may_have_applied","safe_to_resubmit","retryable":false}
//
// Every answer carries Cache-Control "no-store" and X-Content-Type-Options
// "nosniff"; a JSON answer adds Content-Type "application/json;
// charset=utf-8" and is one compact JSON value followed by a line feed.
// Writers never fail towards the caller: a body write error is dropped.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "agent/api/http.h"
#include "agent/operation/record.h"
#include "base/error.h"

namespace zarn::api {

inline constexpr std::string_view kNotDispatched = "not_dispatched";

// What the error document says.
struct ErrorDocument {
  int status = 0;
  std::string code;
  std::string message;
  std::string dispatch_state;                  // "" or kNotDispatched
  std::optional<operation::Record> operation;  // attached record, if any
};

// The status, public code and message of an error.
struct Classification {
  int status = 0;
  std::string code;
  std::string message;

  friend bool operator==(const Classification&, const Classification&) = default;
};

// The record in its own JSON form (the journal's record object).
std::string EncodeRecordJson(const operation::Record& record);
// The error document's bytes (without the final line feed).
std::string EncodeErrorDocument(const ErrorDocument& document);
// The operation response's bytes (without the final line feed).
std::string EncodeOperationResponse(const operation::Record& record, bool replayed);

// Sets the two headers that every answer carries.
void SetResponseHeaders(ResponseWriter& writer);
// Sets Content-Type, writes the status, then `json_text` and a line feed.
void WriteJsonText(ResponseWriter& writer, int status, std::string_view json_text);
void WriteErrorDocument(ResponseWriter& writer, const ErrorDocument& document);
// A refusal before anything reached the journal: dispatch_state
// "not_dispatched", no record.
void WritePreDispatchError(ResponseWriter& writer, int status, std::string_view code, std::string_view message);

// The first matching row: the journal's fixed errors (operation not found,
// capacity exhausted, dispatch already starting, resource fenced, invalid
// supersession), a hypervisor Error (status by its kind), the bare kinds,
// an ended context (503 "backend_timeout"), else 503 "backend_error".
Classification ClassifyError(const Error& error);

// The classified error; `record` becomes the document's "operation".
void WriteMappedError(ResponseWriter& writer, const Error& error, const std::optional<operation::Record>& record);
// The classified error with dispatch_state "not_dispatched".
void WritePreDispatchMappedError(ResponseWriter& writer, const Error& error);
// 503 "operation_starting"; the record is shown as "reserved", without
// result, error, cause code and tombstone.
void WriteOperationStarting(ResponseWriter& writer, const operation::Record& record);
// The operation response of a failed record, under the status its error
// code implies (OperationFailureStatus).
void WriteOperationFailure(ResponseWriter& writer, bool replayed, const operation::Record& record);
int OperationFailureStatus(const operation::Record& record);
// The operation response under `status`.
void WriteOperationResponse(ResponseWriter& writer, int status, bool replayed, const operation::Record& record);
// 405 "method_not_allowed" with Allow when `path_matched`, else 404
// "not_found"; both not dispatched.
void MethodOrNotFound(ResponseWriter& writer, bool path_matched, std::initializer_list<std::string_view> allowed);
// 404 "not_found" "endpoint not found", not dispatched.
void WriteNotFound(ResponseWriter& writer);

// The standard reason phrase of an HTTP status ("Not Found"), or "".
std::string_view StatusText(int status);

}  // namespace zarn::api
