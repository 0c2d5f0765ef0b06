// Request bodies: the bounded reader of the request entry, the strict JSON
// decoder, and the route helpers that turn a body into a request record, a
// list into an answer and a mutation's result into its JSON text.
//
//   Result<std::string> body = ReadBoundedBody(request, max_body_bytes);
//   if (!body && Is(body.error(), RequestBodyTooLarge())) ... // 413
//
//   std::optional<hypervisor::StorageConfigurationRequest> input =
//       DecodeRequired<hypervisor::StorageConfigurationRequest>(writer, body);
//   if (!input) return;  // the refusal is written
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/api/http.h"
#include "agent/api/responses.h"
#include "base/error.h"
#include "base/json/binding.h"
#include "base/json/writer.h"

namespace zarn::api {

// "request body too large"
const Error& RequestBodyTooLarge();

// The whole body, at most `limit` bytes (a negative limit counts as 0).
// A request without a body gives "". A body holding more than `limit` bytes
// fails with RequestBodyTooLarge(), having read at most one byte beyond the
// limit; a read failure is returned as it came. The body stream is released
// on every path.
Result<std::string> ReadBoundedBody(HttpRequest& request, int64_t limit);

// Fills `target` from exactly one JSON object in `body`, refusing members
// that the record does not declare. Errors: "invalid JSON: body must be
// valid UTF-8", "invalid JSON: <reader's text>", "invalid JSON: exactly one
// object is required" (anything but white space after the object).
template <json::JsonRecord T>
Result<void> DecodeStrictBody(std::string_view body, T& target);

// The decoded record, or std::nullopt after writing 400 "invalid_json"
// (not dispatched): "JSON request body is required" for an empty body,
// else the DecodeStrictBody error's text.
template <json::JsonRecord T>
std::optional<T> DecodeRequired(ResponseWriter& writer, std::string_view body);

// As DecodeRequired, but an empty body gives a record with every member
// absent.
template <json::JsonRecord T>
std::optional<T> DecodeOptional(ResponseWriter& writer, std::string_view body);

// Writes {"<key>":[...]} with 200, or the mapped error (no record). An
// empty list is written as [].
template <class E>
void WriteNamedList(ResponseWriter& writer, std::string_view key, const Result<std::vector<E>>& list);

// Writes 200 with the record's JSON, or the mapped error (no record).
template <class T>
void WriteResult(ResponseWriter& writer, const Result<T>& value);

// The JSON text of a mutation run's result, or its failure unchanged (an
// encoding failure is wrapped as "encode operation result").
template <class T>
Result<std::string> EncodeRunResult(const Result<T>& result);

// ---- implementation ----

namespace body_internal {
// The shared, untyped parts of DecodeStrictBody.
Result<void> CheckUtf8(std::string_view body);
Error DecodeFailure(const Error& reader_error);
Result<void> CheckOneValue(std::string_view body, size_t end);
void WriteInvalidJson(ResponseWriter& writer, std::string_view message);
}  // namespace body_internal

template <json::JsonRecord T>
Result<void> DecodeStrictBody(std::string_view body, T& target) {
  if (Result<void> utf8 = body_internal::CheckUtf8(body); !utf8) return utf8;
  Result<size_t> end = json::DecodeFirstValue(body, target, json::DecodeOptions{.mode = json::Mode::kStrict});
  if (!end) return Fail(body_internal::DecodeFailure(end.error()));
  return body_internal::CheckOneValue(body, *end);
}

template <json::JsonRecord T>
std::optional<T> DecodeRequired(ResponseWriter& writer, std::string_view body) {
  if (body.empty()) {
    body_internal::WriteInvalidJson(writer, "JSON request body is required");
    return std::nullopt;
  }
  T target{};
  if (Result<void> decoded = DecodeStrictBody(body, target); !decoded) {
    body_internal::WriteInvalidJson(writer, decoded.error().message());
    return std::nullopt;
  }
  return target;
}

template <json::JsonRecord T>
std::optional<T> DecodeOptional(ResponseWriter& writer, std::string_view body) {
  if (body.empty()) return T{};
  return DecodeRequired<T>(writer, body);
}

template <class E>
void WriteNamedList(ResponseWriter& writer, std::string_view key, const Result<std::vector<E>>& list) {
  if (!list) {
    WriteMappedError(writer, list.error(), std::nullopt);
    return;
  }
  std::string out;
  json::Writer json_writer(out);
  json_writer.BeginObject();
  json_writer.Key(key);
  if (Result<void> written = json::EncodeTo(json_writer, *list); !written) {
    WriteMappedError(writer, written.error(), std::nullopt);
    return;
  }
  json_writer.EndObject();
  WriteJsonText(writer, 200, out);
}

template <class T>
void WriteResult(ResponseWriter& writer, const Result<T>& value) {
  if (!value) {
    WriteMappedError(writer, value.error(), std::nullopt);
    return;
  }
  Result<std::string> text = json::Encode(*value);
  if (!text) {
    WriteMappedError(writer, text.error(), std::nullopt);
    return;
  }
  WriteJsonText(writer, 200, *text);
}

template <class T>
Result<std::string> EncodeRunResult(const Result<T>& result) {
  if (!result) return Fail(result.error());
  Result<std::string> encoded = json::Encode(*result);
  if (!encoded) return Fail(Wrap("encode operation result", encoded.error()));
  return encoded;
}

}  // namespace zarn::api
