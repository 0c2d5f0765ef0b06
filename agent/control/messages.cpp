/*
 * Converts control channel text to messages, and responses and completion receipts back to JSON
 * text. Decoding fills a message through its field table and checks only the JSON form, so the
 * rules for each message type must be applied by the caller. Errors are built in two layers: a
 * JSON error document becomes the body string of a response, and encoding then quotes that string
 * inside the outer object. The only lasting state is the field table and the fixed errors, each
 * built on first use and then shared.
 */
#include "agent/control/messages.h"

#include "agent/operation/operation_spec.h"
#include "base/json/writer.h"
#include "base/text/ascii.h"
#include "wire/completion.h"

namespace zarn::control {
namespace {

bool IsIdByte(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '-';
}

// The bytes allowed in an HTTP header name (RFC 7230 tchar).
bool IsTokenByte(char c) {
  if (IsAsciiAlnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

const Error& ReceiptIdentityInvalid() {
  static const Error error = NewError("completion receipt identity is invalid");
  return error;
}

}  // namespace

const json::Table<Message>& Message::JsonTable() {
  static const json::Table<Message> table{
      json::Field("type", &Message::type),
      json::Field("id", &Message::id),
      json::Field("method", &Message::method, json::kOmitEmpty),
      json::Field("request_target", &Message::request_target, json::kOmitEmpty),
      json::Field("body", &Message::body, json::kOmitEmpty),
      json::Field("headers", &Message::headers, json::kOmitEmpty),
      json::Field("ticket", &Message::ticket, json::kOmitEmpty),
      json::Field("session_id", &Message::session_id, json::kOmitEmpty),
      json::Field("session_token", &Message::session_token, json::kOmitEmpty),
  };
  return table;
}

const Error& DecodeFailed() {
  static const Error error = NewError("decode control message");
  return error;
}

const Error& TrailingData() {
  static const Error error = NewError("control message contains trailing data");
  return error;
}

// Accepts exactly one JSON value, with whitespace allowed after it. The decoder's own error is
// replaced by the fixed one, so its detail does not reach the caller.
Result<Message> DecodeMessage(std::string_view text) {
  Message message;
  Result<size_t> end = json::DecodeFirstValue(text, message, json::DecodeOptions{});
  if (!end) return Fail(DecodeFailed());
  // Decoding stops at the end of the first value, so the rest is scanned here: "{} " passes this
  // loop, while "{} {}" fails at the second brace.
  for (size_t at = *end; at < text.size(); ++at) {
    if (!json::IsSpace(text[at])) return Fail(TrailingData());
  }
  return message;
}

std::string EncodeResponse(const Response& response) {
  std::string out;
  json::Writer writer(out);
  writer.BeginObject();
  writer.Key("type");
  writer.String(kTypeResponse);
  writer.Key("id");
  writer.String(response.id);
  writer.Key("status");
  writer.Int(response.status);
  // The body goes out as a JSON string even when it holds JSON itself, so a reader must parse it a
  // second time.
  writer.Key("body");
  writer.String(response.body);
  writer.EndObject();
  return out;
}

namespace {

std::string ErrorDocument(std::string_view code, std::string_view dispatch_state, std::string_view message) {
  std::string out;
  json::Writer writer(out);
  writer.BeginObject();
  writer.Key("error");
  writer.BeginObject();
  writer.Key("code");
  writer.String(code);
  // An empty state leaves the key out altogether, so its absence makes no statement about whether
  // the request was dispatched.
  if (!dispatch_state.empty()) {
    writer.Key("dispatch_state");
    writer.String(dispatch_state);
  }
  writer.Key("message");
  writer.String(message);
  writer.Key("retryable");
  writer.Bool(false);
  writer.EndObject();
  writer.EndObject();
  return out;
}

}  // namespace

Response ErrorResponse(std::string_view id, int status, std::string_view code) {
  return Response{std::string(id), status, ErrorDocument(code, "", "Agent control request failed")};
}

// For requests refused before the handler is started, as when no in-flight token is free or
// validation fails.
Response NotDispatchedErrorResponse(std::string_view id, int status, std::string_view code) {
  return Response{std::string(id), status,
                  ErrorDocument(code, "not_dispatched", "Agent control request was not dispatched")};
}

Result<std::string> CompletionMessageFromReceipt(const operation::CompletionReceipt& receipt) {
  // Only the identity fields are checked; status, error code and result are copied below as they
  // stand.
  if (!ValidControlId(receipt.event_id) || !ValidControlId(receipt.operation_id) ||
      !operation::ValidOperationIdentity(receipt.action, receipt.resource_id, receipt.request_fingerprint)) {
    return Fail(ReceiptIdentityInvalid());
  }
  wire::Completion message{
      .type = std::string(kTypeCompletion),
      .id = receipt.event_id,
      .operation_id = receipt.operation_id,
      .action = receipt.action,
      .resource_id = receipt.resource_id,
      .request_fingerprint = receipt.request_fingerprint,
      .status = receipt.status,
      .effect_may_have_applied = receipt.effect_may_have_applied,
      .safe_to_resubmit = receipt.safe_to_resubmit,
      .error_code = receipt.error_code,
      .result = receipt.result,
  };
  return json::Encode(message);
}

bool ValidControlId(std::string_view id) {
  // Both bounds are inclusive: 8 and 128 bytes pass, 7 and 129 fail.
  if (id.size() < 8 || id.size() > 128) return false;
  for (char c : id) {
    if (!IsIdByte(c)) return false;
  }
  return true;
}

// Gives "X-Zarn-Id" for "x-zarn-ID". A name with a byte outside the token set is returned
// unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    // A hyphen makes the next letter upper case; after any other byte, letters become lower case.
    upper = c == '-';
  }
  return key;
}

}  // namespace zarn::control
