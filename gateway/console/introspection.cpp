/*
 * Asks the panel about a console ticket with one signed POST and reduces the outcome to a decoded
 * result or one of a few fixed errors. NewHTTPIntrospector checks the URL, secret and time-out and
 * builds the PanelCaller that Inspect uses for each request. Inspect encodes the request, sends
 * it, then judges status, body and JSON in that order, so the first fault found decides the error.
 * The errors are function-local statics: each accessor returns the same object every time, for
 * callers to match with Is.
 */
#include "gateway/console/introspection.h"

#include "base/json/binding.h"
#include "gateway/internal/panel/signed_call.h"

namespace zarn::gateway::console {
namespace {

// Inclusive: exactly 30 s is accepted.
constexpr std::chrono::nanoseconds kMaxClientTimeout = std::chrono::seconds(30);

}  // namespace

// The order here is the order of keys in the JSON. "consume" is not marked kOmitEmpty, so false is
// written out, while an empty connection_id disappears.
const json::Table<IntrospectionRequest>& IntrospectionRequest::JsonTable() {
  static const json::Table<IntrospectionRequest> table{
      json::Field("ticket", &IntrospectionRequest::ticket),
      json::Field("connection_id", &IntrospectionRequest::connection_id, json::kOmitEmpty),
      json::Field("consume", &IntrospectionRequest::consume),
  };
  return table;
}

// With its other fields empty, an inactive result encodes as {"active":false}.
const json::Table<IntrospectionResult>& IntrospectionResult::JsonTable() {
  static const json::Table<IntrospectionResult> table{
      json::Field("active", &IntrospectionResult::active),
      json::Field("connection_id", &IntrospectionResult::connection_id, json::kOmitEmpty),
      json::Field("agent_id", &IntrospectionResult::agent_id, json::kOmitEmpty),
      json::Field("agent_ticket", &IntrospectionResult::agent_ticket, json::kOmitEmpty),
      json::Field("agent_expires_at", &IntrospectionResult::agent_expires_at, json::kOmitEmpty),
  };
  return table;
}

SessionIntrospector::~SessionIntrospector() = default;

const Error& InvalidIntrospectionClientSettings() {
  static const Error error = NewError("invalid introspection client settings");
  return error;
}

const Error& EncodeIntrospectionRequestFailed() {
  static const Error error = NewError("encode introspection request");
  return error;
}

const Error& IntrospectionNonceFailed() {
  static const Error error = NewError("create introspection request nonce");
  return error;
}

const Error& SignIntrospectionRequestFailed() {
  static const Error error = NewError("sign introspection request");
  return error;
}

const Error& IntrospectionUnavailable() {
  static const Error error = NewError("panel introspection unavailable");
  return error;
}

const Error& IntrospectionRejected() {
  static const Error error = NewError("panel introspection rejected");
  return error;
}

const Error& IntrospectionResponseInvalid() {
  static const Error error = NewError("panel introspection response is invalid");
  return error;
}

HTTPIntrospector::HTTPIntrospector(std::unique_ptr<panel::PanelCaller> caller) : caller_(std::move(caller)) {}

// Defined here because the header only declares PanelCaller, and unique_ptr needs the complete
// type to delete it.
HTTPIntrospector::~HTTPIntrospector() = default;

Result<IntrospectionResult> HTTPIntrospector::Inspect(const Context& ctx, const IntrospectionRequest& request) {
  Result<std::string> body = json::Encode(request);
  if (!body) return Fail(EncodeIntrospectionRequestFailed());

  // Filled by position, so the order has to match the members of CallErrors: nonce, signing, then
  // unavailable.
  static const panel::CallErrors kErrors{IntrospectionNonceFailed(), SignIntrospectionRequestFailed(),
                                         IntrospectionUnavailable()};
  Result<panel::HttpAnswer> answer = caller_->Post(ctx, *body, kErrors);
  if (!answer) return Fail(answer.error());
  // Any other status fails as rejected; its body (up to the limit) has been
  // read and dropped already.
  if (answer->status != 200) return Fail(IntrospectionRejected());
  // Comes after the status check, so a 403 with an oversized body is rejected, while a 200 with
  // one is an invalid response. A cut-off body must not reach the decoder: its first value could
  // be complete and the lost part trailing data.
  if (answer->body_too_large || answer->body_read_failed) return Fail(IntrospectionResponseInvalid());

  IntrospectionResult result;
  // Gives the offset just past the first value. For {"active":true}{} that is 15, the rest is "{}"
  // and the answer is refused; with only a newline after the object it passes. The test of end
  // comes first, so it is not dereferenced after a failed decode.
  Result<size_t> end = json::DecodeFirstValue(answer->body, result);
  if (!end || !panel::OnlyWhiteSpace(std::string_view(answer->body).substr(*end))) {
    return Fail(IntrospectionResponseInvalid());
  }
  return result;
}

Result<std::unique_ptr<HTTPIntrospector>> NewHTTPIntrospector(std::string_view introspection_url,
                                                              std::string_view secret,
                                                              std::chrono::nanoseconds timeout,
                                                              const Clock& clock) {
  // The URL is judged before the secret and time-out, so a bad URL is reported in the
  // configuration's words even if they are wrong too.
  const panel::PanelUrlFault fault = panel::CheckPanelUrl(introspection_url, panel::kIntrospectionPath);
  if (fault != panel::PanelUrlFault::kNone) {
    return Fail(NewError(panel::ConfigMessageOf(fault, "panel_introspection_url")));
  }
  // A secret of 32 bytes passes and one of 31 does not; a time-out of zero is refused, not taken
  // as unlimited.
  if (secret.size() < 32 || timeout <= std::chrono::nanoseconds::zero() || timeout > kMaxClientTimeout) {
    return Fail(InvalidIntrospectionClientSettings());
  }
  Result<panel::PanelUrl> endpoint = panel::ParsePanelUrl(introspection_url, panel::kIntrospectionPath);
  if (!endpoint) return Fail(endpoint.error());
  Result<std::unique_ptr<panel::PanelCaller>> caller = panel::PanelCaller::New(*endpoint, secret, timeout, clock);
  if (!caller) return Fail(caller.error());
  return std::make_unique<HTTPIntrospector>(std::move(*caller));
}

}  // namespace zarn::gateway::console
