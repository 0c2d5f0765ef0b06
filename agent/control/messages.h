// The control channel's messages: one JSON object per WebSocket text message.
//
//   gateway -> agent   request, console_open, completion_ack, completion_retry
//   agent -> gateway   response, completion
//
// Every incoming message decodes into one `Message` record; members a type
// does not use must be absent or empty (the handlers check). The agent's own
// answers are built here too: the `response` record and the error documents
// that go into its body.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "agent/operation/completion.h"
#include "base/error.h"
#include "base/json/binding.h"
#include "wire/completion.h"

namespace zarn::control {

inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeConsoleOpen = "console_open";
inline constexpr std::string_view kTypeCompletionAck = wire::kCompletionAckType;
inline constexpr std::string_view kTypeCompletionRetry = wire::kCompletionRetryType;
inline constexpr std::string_view kTypeResponse = "response";
inline constexpr std::string_view kTypeCompletion = wire::kCompletionType;

// Largest control message, read or written.
inline constexpr size_t kMaxControlMessageBytes = 4'194'304;

struct Message {
  std::string type;
  std::string id;
  std::string method;
  std::string request_target;
  std::string body;
  std::map<std::string, std::string> headers;
  std::string ticket;
  std::string session_id;
  std::string session_token;

  static const json::Table<Message>& JsonTable();
};

// Decodes one message strictly: an unknown member or a value of the wrong
// type fails with DecodeFailed(), anything after the object but white space
// with TrailingData().
Result<Message> DecodeMessage(std::string_view text);
const Error& DecodeFailed();  // "decode control message"
const Error& TrailingData();  // "control message contains trailing data"

// A `response` message: {"type":"response","id":…,"status":…,"body":…}.
struct Response {
  std::string id;
  int status = 0;
  std::string body;
};
std::string EncodeResponse(const Response& response);

// Error documents of the client's own answers (members sorted by key):
//   ErrorResponse:          {"error":{"code":…,"message":"Agent control request failed","retryable":false}}
//   NotDispatchedResponse:  {"error":{"code":…,"dispatch_state":"not_dispatched",
//                            "message":"Agent control request was not dispatched","retryable":false}}
Response ErrorResponse(std::string_view id, int status, std::string_view code);
Response NotDispatchedErrorResponse(std::string_view id, int status, std::string_view code);
// The body of the 500 answer for a handler that failed abnormally.
inline constexpr std::string_view kInternalErrorBody =
    R"({"error":{"code":"agent_internal_error","message":"Agent request failed","retryable":false}})";

// The `completion` message (wire/completion.h) sent for a receipt. Fails with
// "completion receipt identity is invalid" when its identifiers are not valid.
Result<std::string> CompletionMessageFromReceipt(const operation::CompletionReceipt& receipt);

// True for control message ids (and completion event ids in answers):
// ^[A-Za-z0-9_-]{8,128}$.
bool ValidControlId(std::string_view id);

// Go's canonical MIME header key: "x-zarn-nonce" -> "X-Zarn-Nonce". A name
// with a byte that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace zarn::control
