// Agent authentication through the panel: whether an agent's id and bearer
// secret are valid right now. The registry asks when an agent connects and
// again before every dispatch and console opening.
//
//   Result<std::unique_ptr<HTTPConnectionAuthenticator>> authenticator =
//       NewHTTPConnectionAuthenticator(config.panel_agent_auth_url, config.panel_shared_secret,
//                                      config.ConnectTimeout());
//   Result<void> valid = (*authenticator)->Authenticate(ctx, "7", bearer_secret);
//
// One call POSTs {"agent_id":...,"agent_secret":...} signed as the gateway
// to the agent-auth endpoint. Success needs status 200, a body of at most
// 65536 bytes that decodes strictly as {"active":...,"agent_id":...} with
// only white space after it, `active` true and `agent_id` byte-equal to the
// id asked about. Every failure is one of the fixed errors below, without
// its cause; nothing is logged.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "base/error.h"
#include "base/time/time.h"

namespace zarn::gateway::panel {
class PanelCaller;
}  // namespace zarn::gateway::panel

namespace zarn::gateway::agent {

class ConnectionAuthenticator {
 public:
  virtual ~ConnectionAuthenticator();
  virtual Result<void> Authenticate(const Context& ctx, std::string_view agent_id, std::string_view agent_secret) = 0;
};

const Error& InvalidAgentAuthClientSettings();  // "invalid Agent authentication client settings"
const Error& EncodeAgentAuthRequestFailed();    // "encode Agent authentication request"
const Error& AgentAuthNonceFailed();            // "create Agent authentication nonce"
const Error& SignAgentAuthRequestFailed();      // "sign Agent authentication request"
const Error& AgentAuthUnavailable();            // "panel Agent authentication unavailable"
const Error& AgentAuthRejected();               // "panel rejected Agent authentication"
const Error& AgentAuthResponseInvalid();        // "panel Agent authentication response is invalid"

class HTTPConnectionAuthenticator : public ConnectionAuthenticator {
 public:
  explicit HTTPConnectionAuthenticator(std::unique_ptr<panel::PanelCaller> caller);
  ~HTTPConnectionAuthenticator() override;

  // Obeys `ctx` as well as the client's own time-out.
  Result<void> Authenticate(const Context& ctx, std::string_view agent_id, std::string_view agent_secret) override;

 private:
  std::unique_ptr<panel::PanelCaller> caller_;
};

// Checks `agent_auth_url` by the panel URL rule against
// "/api/internal/cloud/agent-auth" (the panel URL client errors), then
// refuses a secret under 32 bytes or a time-out outside 1 ns..30 s
// (InvalidAgentAuthClientSettings()). The secret is copied.
Result<std::unique_ptr<HTTPConnectionAuthenticator>> NewHTTPConnectionAuthenticator(
    std::string_view agent_auth_url, std::string_view secret, std::chrono::nanoseconds timeout,
    const Clock& clock = SystemClock());

}  // namespace zarn::gateway::agent
