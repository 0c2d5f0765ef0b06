/*
 * Turns one finished operation into a JSON document, posts it to the panel and judges the answer,
 * which the relay then maps to an ack or a retry for the agent. NewHTTPCompletionSink checks the
 * settings and builds a caller bound to the derived endpoint. Deliver encodes, posts, and takes
 * the answer through the status, content type, document and disposition checks in that order; the
 * first one that fails decides the error. The sink holds nothing but its caller between
 * deliveries, so a repeated completion is posted again.
 */
#include "gateway/agent/completion_sink.h"

#include <optional>
#include <vector>

#include "base/json/binding.h"
#include "base/text/ascii.h"
#include "gateway/internal/panel/signed_call.h"
#include "wire/agent_credentials.h"
#include "wire/request.h"

namespace zarn::gateway::agent {
namespace {

// The posted document. It carries the completion's fields plus `agent_id`, which comes from the
// argument of Deliver (the relay passes the session's id) and not from the completion itself.
struct CompletionDelivery {
  std::string type;
  std::string id;
  std::string agent_id;
  std::string operation_id;
  std::string action;
  std::string resource_id;
  std::string request_fingerprint;
  std::string status;
  bool effect_may_have_applied = false;
  bool safe_to_resubmit = false;
  std::string error_code;
  json::RawValue result;

  // The key strings are the contract with the panel, so renaming a member must leave its key
  // alone. The table is a function-local static: built on first use, with initialization that is
  // thread-safe when deliveries run on several threads.
  static const json::Table<CompletionDelivery>& JsonTable() {
    static const json::Table<CompletionDelivery> table{
        json::Field("type", &CompletionDelivery::type),
        json::Field("id", &CompletionDelivery::id),
        json::Field("agent_id", &CompletionDelivery::agent_id),
        json::Field("operation_id", &CompletionDelivery::operation_id),
        json::Field("action", &CompletionDelivery::action),
        json::Field("resource_id", &CompletionDelivery::resource_id),
        json::Field("request_fingerprint", &CompletionDelivery::request_fingerprint),
        json::Field("status", &CompletionDelivery::status),
        json::Field("effect_may_have_applied", &CompletionDelivery::effect_may_have_applied),
        json::Field("safe_to_resubmit", &CompletionDelivery::safe_to_resubmit),
        json::Field("error_code", &CompletionDelivery::error_code),
        json::Field("result", &CompletionDelivery::result),
    };
    return table;
  }
};

// Both defaults are refusing values: an answer that left them untouched would fail the `accepted`
// check, and an empty disposition is not terminal either.
struct CompletionAcceptance {
  bool accepted = false;
  std::string disposition;

  static const json::Table<CompletionAcceptance>& JsonTable() {
    static const json::Table<CompletionAcceptance> table{
        json::Field("accepted", &CompletionAcceptance::accepted),
        json::Field("disposition", &CompletionAcceptance::disposition),
    };
    return table;
  }
};

constexpr std::chrono::nanoseconds kMaxClientTimeout = std::chrono::seconds(30);

// Strips blanks and tabs only; a CR or LF stays and later fails the token check. The result is a
// view into `text`, so it must not outlive it. Text of nothing but blanks gives an empty view, and
// once `first` is found, `last` exists too.
std::string_view TrimSpace(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A token of RFC 2045: printable ASCII except blank and tspecials.
bool IsToken(std::string_view text) {
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  if (text.empty()) return false;
  for (char c : text) {
    // Read as unsigned so that the range test does not depend on the signedness of char: 0xC3 is
    // 195 and falls under the upper bound's refusal.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || kSpecials.find(c) != std::string_view::npos) return false;
  }
  return true;
}

// The value of one parameter: a token, or a quoted string with "\" escapes.
std::optional<std::string> ParameterValue(std::string_view text) {
  if (!text.starts_with('"')) {
    // An empty value, as in `charset=`, is not a token and is refused here.
    if (!IsToken(text)) return std::nullopt;
    return std::string(text);
  }
  std::string value;
  for (size_t i = 1; i < text.size(); ++i) {
    // An escape takes the next character literally, so `\"` does not end the string. A backslash
    // in last place has nothing to escape; it is appended below and the text ends up unterminated.
    if (text[i] == '\\' && i + 1 < text.size()) {
      value += text[++i];
    } else if (text[i] == '"') {
      // The closing quote must be the last character: `"utf-8"` gives utf-8, while `"utf-8"x` is
      // refused.
      if (i + 1 != text.size()) return std::nullopt;
      return value;
    } else {
      value += text[i];
    }
  }
  return std::nullopt;  // unterminated
}

}  // namespace

// Defined out of line, which gives the class one home for its vtable where the ABI ties it to the
// first non-inline virtual function.
CompletionSink::~CompletionSink() = default;

// This and the error functions below return a reference to one static object, so callers can tell
// failures apart with Is() instead of comparing message text.
const Error& InvalidCompletionSinkSettings() {
  static const Error error = NewError("invalid completion sink settings");
  return error;
}

const Error& InvalidCompletionDelivery() {
  static const Error error = NewError("invalid completion delivery");
  return error;
}

const Error& EncodeCompletionDeliveryFailed() {
  static const Error error = NewError("encode completion delivery");
  return error;
}

const Error& CompletionNonceFailed() {
  static const Error error = NewError("create completion nonce");
  return error;
}

const Error& SignCompletionDeliveryFailed() {
  static const Error error = NewError("sign completion delivery");
  return error;
}

const Error& CompletionEndpointUnavailable() {
  static const Error error = NewError("panel completion endpoint unavailable");
  return error;
}

const Error& CompletionRejected() {
  static const Error error = NewError("panel rejected operation completion");
  return error;
}

const Error& CompletionNotTerminallyAccepted() {
  static const Error error = NewError("panel did not terminally accept operation completion");
  return error;
}

// Splits the line at ";" by hand: the media type first, then one parameter per round of the loop.
// Quotes are not considered in the split, so a quoted value containing ";" is cut and refused as
// unterminated; utf-8, the one value accepted, has none.
bool IsJsonContentType(const std::vector<std::string_view>& content_type_lines) {
  if (content_type_lines.size() != 1) return false;
  std::string_view rest = content_type_lines[0];
  const size_t semicolon = rest.find(';');
  const std::string media_type = AsciiLower(TrimSpace(rest.substr(0, semicolon)));
  rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
  const size_t slash = media_type.find('/');
  if (slash == std::string::npos || !IsToken(std::string_view(media_type).substr(0, slash)) ||
      !IsToken(std::string_view(media_type).substr(slash + 1)) || media_type != "application/json") {
    return false;
  }

  int parameters = 0;
  while (!TrimSpace(rest).empty()) {
    const size_t next = rest.find(';');
    std::string_view parameter = TrimSpace(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (parameter.empty()) {
      // An empty piece between two parameters is an error, as in `application/json; ;
      // charset=utf-8`, where text still follows.
      if (TrimSpace(rest).empty()) break;  // one trailing ";" is allowed
      return false;
    }
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string name = AsciiLower(TrimSpace(parameter.substr(0, equals)));
    const std::optional<std::string> value = ParameterValue(TrimSpace(parameter.substr(equals + 1)));
    if (!IsToken(name) || !value) return false;
    // Counting before comparing refuses a second parameter even if it repeats charset=utf-8. For
    // `Charset="UTF-8"` the name and the unquoted value are both lowered first, so it passes.
    if (++parameters > 1 || name != "charset" || AsciiLower(*value) != "utf-8") return false;
  }
  return true;
}

Result<std::string> EncodeCompletionDelivery(std::string_view agent_id, const wire::Completion& completion) {
  // Validation comes before any copying, and both kinds of bad input give the same error. Deliver
  // calls this first, so refused input never reaches the network.
  if (!wire::ValidAgentId(agent_id) || !wire::ValidateCompletion(completion)) return Fail(InvalidCompletionDelivery());
  const CompletionDelivery delivery{
      .type = "completion",
      .id = completion.id,
      .agent_id = std::string(agent_id),
      .operation_id = completion.operation_id,
      .action = completion.action,
      .resource_id = completion.resource_id,
      .request_fingerprint = completion.request_fingerprint,
      .status = completion.status,
      .effect_may_have_applied = completion.effect_may_have_applied,
      .safe_to_resubmit = completion.safe_to_resubmit,
      .error_code = completion.error_code,
      .result = completion.result,
  };
  Result<std::string> body = json::Encode(delivery);
  // The limit applies to the encoded text, after escaping and with the keys included. A document
  // of exactly kMaxCompletionDeliveryBytes still passes.
  if (!body || body->size() > kMaxCompletionDeliveryBytes) return Fail(EncodeCompletionDeliveryFailed());
  return body;
}

// Takes ownership of the caller, which must not be null: endpoint() and Deliver() dereference it
// without a check.
HTTPCompletionSink::HTTPCompletionSink(std::unique_ptr<panel::PanelCaller> caller) : caller_(std::move(caller)) {}

// Defined here because the header only forward-declares PanelCaller, and destroying the unique_ptr
// needs the complete type.
HTTPCompletionSink::~HTTPCompletionSink() = default;

const std::string& HTTPCompletionSink::endpoint() const { return caller_->endpoint().text; }

Result<void> HTTPCompletionSink::Deliver(const Context& ctx, std::string_view agent_id,
                                         const wire::Completion& completion) {
  Result<std::string> body = EncodeCompletionDelivery(agent_id, completion);
  if (!body) return Fail(body.error());

  // The initializers are positional: nonce, signing, endpoint. Swapping them would still compile
  // but report the wrong stage of a failed call.
  static const panel::CallErrors kErrors{CompletionNonceFailed(), SignCompletionDeliveryFailed(),
                                         CompletionEndpointUnavailable()};
  Result<panel::HttpAnswer> answer = caller_->Post(ctx, *body, kErrors);
  if (!answer) return Fail(answer.error());
  // An empty body is refused even with a 2xx status, so a 204 does not count as acceptance:
  // without a document there is no disposition to read.
  if (answer->status < 200 || answer->status > 299 || answer->body_too_large || answer->body_read_failed ||
      answer->body.empty()) {
    return Fail(CompletionRejected());
  }
  // The answer's headers are wrapped in a request head just to use its header lookup; the method
  // and URL play no part.
  const wire::RequestHead head{.method = "", .url = {}, .headers = answer->headers};
  if (!IsJsonContentType(head.HeaderValues("Content-Type"))) return Fail(CompletionRejected());

  CompletionAcceptance acceptance;
  Result<size_t> end = json::DecodeFirstValue(answer->body, acceptance);
  // `*end` is the offset just past the first JSON value, so a final line break passes but a second
  // value does not. `accepted` is tested before the disposition: false with "queued" gives
  // CompletionRejected().
  if (!end || !panel::OnlyWhiteSpace(std::string_view(answer->body).substr(*end)) || !acceptance.accepted) {
    return Fail(CompletionRejected());
  }
  // With `accepted` true, "rejected" is still a success: the panel has settled the operation, and
  // the relay acknowledges it. A value such as "queued" fails, and the relay asks the agent for a
  // retry.
  if (acceptance.disposition != "applied" && acceptance.disposition != "late" &&
      acceptance.disposition != "rejected") {
    return Fail(CompletionNotTerminallyAccepted());
  }
  return {};
}

Result<std::unique_ptr<HTTPCompletionSink>> NewHTTPCompletionSink(std::string_view agent_auth_url,
                                                                  std::string_view secret,
                                                                  std::chrono::nanoseconds timeout,
                                                                  const Clock& clock) {
  // The URL is checked before the secret and the time-out, so when several settings are bad, the
  // URL error is the one reported.
  Result<panel::PanelUrl> auth_endpoint = panel::ParsePanelUrl(agent_auth_url, panel::kAgentAuthPath);
  if (!auth_endpoint) return Fail(auth_endpoint.error());
  // The bounds are inclusive at 32 bytes and 30 s: 31 bytes or 31 s is refused, as is a zero or
  // negative time-out.
  if (secret.size() < 32 || timeout <= std::chrono::nanoseconds::zero() || timeout > kMaxClientTimeout) {
    return Fail(InvalidCompletionSinkSettings());
  }
  // The new path is put on the parsed URL, not on the caller's text, and the result goes through
  // the same rule against the completion path before a caller is bound to it.
  Result<panel::PanelUrl> endpoint =
      panel::ParsePanelUrl(panel::WithPath(*auth_endpoint, panel::kCompletionPath), panel::kCompletionPath);
  if (!endpoint) return Fail(endpoint.error());
  Result<std::unique_ptr<panel::PanelCaller>> caller = panel::PanelCaller::New(*endpoint, secret, timeout, clock);
  if (!caller) return Fail(caller.error());
  return std::make_unique<HTTPCompletionSink>(std::move(*caller));
}

}  // namespace zarn::gateway::agent
