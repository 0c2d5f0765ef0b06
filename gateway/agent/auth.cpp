/*
 * Asks the panel, by a signed POST, whether an agent's id and secret are valid at this moment, and
 * reduces the outcome to success or one fixed error. The factory checks the URL, then the secret
 * and time-out, and builds the caller that the authenticator owns. Authenticate encodes the
 * request, posts it through that caller and tests the answer in a set order: status and body
 * limits, decoding, trailing bytes, then meaning. No verdict is kept between calls, so each check
 * asks the panel afresh.
 */
#include "gateway/agent/auth.h"

#include "base/json/binding.h"
#include "gateway/internal/panel/signed_call.h"

namespace zarn::gateway::agent {
namespace {

struct AgentAuthRequest {
  std::string agent_id;
  std::string agent_secret;

  static const json::Table<AgentAuthRequest>& JsonTable() {
    static const json::Table<AgentAuthRequest> table{
        json::Field("agent_id", &AgentAuthRequest::agent_id),
        json::Field("agent_secret", &AgentAuthRequest::agent_secret),
    };
    return table;
  }
};

struct AgentAuthResult {
  bool active = false;
  std::string agent_id;

  static const json::Table<AgentAuthResult>& JsonTable() {
    static const json::Table<AgentAuthResult> table{
        json::Field("active", &AgentAuthResult::active),
        json::Field("agent_id", &AgentAuthResult::agent_id),
    };
    return table;
  }
};

constexpr std::chrono::nanoseconds kMaxClientTimeout = std::chrono::seconds(30);

}  // namespace

ConnectionAuthenticator::~ConnectionAuthenticator() = default;

const Error& InvalidAgentAuthClientSettings() {
  static const Error error = NewError("invalid Agent authentication client settings");
  return error;
}

const Error& EncodeAgentAuthRequestFailed() {
  static const Error error = NewError("encode Agent authentication request");
  return error;
}

const Error& AgentAuthNonceFailed() {
  static const Error error = NewError("create Agent authentication nonce");
  return error;
}

const Error& SignAgentAuthRequestFailed() {
  static const Error error = NewError("sign Agent authentication request");
  return error;
}

const Error& AgentAuthUnavailable() {
  static const Error error = NewError("panel Agent authentication unavailable");
  return error;
}

const Error& AgentAuthRejected() {
  static const Error error = NewError("panel rejected Agent authentication");
  return error;
}

const Error& AgentAuthResponseInvalid() {
  static const Error error = NewError("panel Agent authentication response is invalid");
  return error;
}

HTTPConnectionAuthenticator::HTTPConnectionAuthenticator(std::unique_ptr<panel::PanelCaller> caller)
    : caller_(std::move(caller)) {}

// Defined here because the header only forward-declares PanelCaller, and destroying the unique_ptr
// needs the complete type.
HTTPConnectionAuthenticator::~HTTPConnectionAuthenticator() = default;

Result<void> HTTPConnectionAuthenticator::Authenticate(const Context& ctx, std::string_view agent_id,
                                                       std::string_view agent_secret) {
  Result<std::string> body =
      json::Encode(AgentAuthRequest{.agent_id = std::string(agent_id), .agent_secret = std::string(agent_secret)});
  if (!body) return Fail(EncodeAgentAuthRequestFailed());

  // The errors go in by position: nonce, signing, unavailable. Swapping two would still compile
  // but report the wrong failure.
  static const panel::CallErrors kErrors{AgentAuthNonceFailed(), SignAgentAuthRequestFailed(),
                                         AgentAuthUnavailable()};
  Result<panel::HttpAnswer> answer = caller_->Post(ctx, *body, kErrors);
  if (!answer) return Fail(answer.error());
  // Tested before decoding, so an oversized or cut-off body counts as a rejection and not as an
  // invalid response, even if its start would parse.
  if (answer->status != 200 || answer->body_too_large || answer->body_read_failed) {
    return Fail(AgentAuthRejected());
  }

  AgentAuthResult result;
  Result<size_t> end = json::DecodeFirstValue(answer->body, result);
  if (!end) return Fail(AgentAuthResponseInvalid());
  // The decoder stops after the first value and gives its end offset, so anything but white space
  // from there on is refused here.
  if (!panel::OnlyWhiteSpace(std::string_view(answer->body).substr(*end))) return Fail(AgentAuthRejected());
  // The id must match in full: an active answer for "7" is refused when "70" was asked about.
  if (!result.active || result.agent_id != agent_id) return Fail(AgentAuthRejected());
  return {};
}

Result<std::unique_ptr<HTTPConnectionAuthenticator>> NewHTTPConnectionAuthenticator(
    std::string_view agent_auth_url, std::string_view secret, std::chrono::nanoseconds timeout, const Clock& clock) {
  Result<panel::PanelUrl> endpoint = panel::ParsePanelUrl(agent_auth_url, panel::kAgentAuthPath);
  if (!endpoint) return Fail(endpoint.error());
  // The limits are inclusive: 32 bytes, 1 ns and 30 s pass, while 31 bytes, 0 ns and 30 s plus 1
  // ns fail.
  if (secret.size() < 32 || timeout <= std::chrono::nanoseconds::zero() || timeout > kMaxClientTimeout) {
    return Fail(InvalidAgentAuthClientSettings());
  }
  Result<std::unique_ptr<panel::PanelCaller>> caller = panel::PanelCaller::New(*endpoint, secret, timeout, clock);
  if (!caller) return Fail(caller.error());
  return std::make_unique<HTTPConnectionAuthenticator>(std::move(*caller));
}

}  // namespace zarn::gateway::agent
