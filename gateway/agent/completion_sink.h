// wire::Completion delivery to the panel: the panel must accept a completion
// terminally before the registry acknowledges it to the agent.
//
//   Result<std::unique_ptr<HTTPCompletionSink>> sink =
//       NewHTTPCompletionSink(config.panel_agent_auth_url, config.panel_shared_secret, config.ConnectTimeout());
//   Result<void> accepted = (*sink)->Deliver(ctx, "7", completion);
//
// The endpoint is the agent-auth URL with the path replaced by
// "/api/internal/cloud/operation-completion". One call POSTs the
// CompletionDelivery document (type "completion", id, agent_id, then the
// completion's fields, error_code always present, result embedded as JSON)
// signed as the gateway. Success needs a 2xx status, a non-empty body of at
// most 65536 bytes with exactly one Content-Type line of media type
// application/json (at most one parameter, charset=utf-8 in any case), that
// decodes strictly as {"accepted":...,"disposition":...} with nothing after
// it, `accepted` true and `disposition` "applied", "late" or "rejected" (all
// three terminal). Every failure is one of the fixed errors below, without
// its cause; nothing is logged.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error.h"
#include "base/time/time.h"
#include "wire/completion.h"

namespace zarn::gateway::panel {
class PanelCaller;
}  // namespace zarn::gateway::panel

namespace zarn::gateway::agent {

// The largest CompletionDelivery document sent.
inline constexpr size_t kMaxCompletionDeliveryBytes = 4194304;

class CompletionSink {
 public:
  virtual ~CompletionSink();
  virtual Result<void> Deliver(const Context& ctx, std::string_view agent_id, const wire::Completion& completion) = 0;
};

const Error& InvalidCompletionSinkSettings();       // "invalid completion sink settings"
const Error& InvalidCompletionDelivery();           // "invalid completion delivery"
const Error& EncodeCompletionDeliveryFailed();      // "encode completion delivery"
const Error& CompletionNonceFailed();               // "create completion nonce"
const Error& SignCompletionDeliveryFailed();        // "sign completion delivery"
const Error& CompletionEndpointUnavailable();       // "panel completion endpoint unavailable"
const Error& CompletionRejected();                  // "panel rejected operation completion"
const Error& CompletionNotTerminallyAccepted();     // "panel did not terminally accept operation completion"

// The document posted for one completion; exposed for tests and the relay.
// Fails with InvalidCompletionDelivery() for an agent id not matching
// ^[1-9][0-9]{0,18}$ or a completion that ValidateCompletion refuses, and
// with EncodeCompletionDeliveryFailed() when the document would exceed
// 4194304 bytes.
Result<std::string> EncodeCompletionDelivery(std::string_view agent_id, const wire::Completion& completion);

// True when the Content-Type lines of an answer are exactly one line whose
// media type is application/json with no parameter or only
// charset=utf-8 (value in any case).
bool IsJsonContentType(const std::vector<std::string_view>& content_type_lines);

class HTTPCompletionSink : public CompletionSink {
 public:
  explicit HTTPCompletionSink(std::unique_ptr<panel::PanelCaller> caller);
  ~HTTPCompletionSink() override;

  // Obeys `ctx` as well as the client's own time-out.
  Result<void> Deliver(const Context& ctx, std::string_view agent_id, const wire::Completion& completion) override;

  // The endpoint URL derived from the agent-auth URL.
  const std::string& endpoint() const;

 private:
  std::unique_ptr<panel::PanelCaller> caller_;
};

// Checks `agent_auth_url` by the panel URL rule against
// "/api/internal/cloud/agent-auth", refuses a secret under 32 bytes or a
// time-out outside 1 ns..30 s (InvalidCompletionSinkSettings()), derives the
// completion endpoint and checks it again (panel URL client errors). The
// secret is copied.
Result<std::unique_ptr<HTTPCompletionSink>> NewHTTPCompletionSink(std::string_view agent_auth_url,
                                                                  std::string_view secret,
                                                                  std::chrono::nanoseconds timeout,
                                                                  const Clock& clock = SystemClock());

}  // namespace zarn::gateway::agent
