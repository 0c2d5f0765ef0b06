// The control channel client. The agent listens on no port: it dials out to
// the panel's origin ("wss://<origin>/agent/connect"), where the agent
// gateway accepts, and keeps one WebSocket session open at a time,
// redialling 5 s after every end. Over the session the gateway sends signed
// requests and console openings, which the client runs on threads of their
// own and answers with `response` messages; the client pushes the journal's
// operation completions and handles their acknowledgements.
//
//   Result<std::shared_ptr<Client>> client = NewClient({
//       .panel_url = config.panel_url, .agent_id = config.agent_id,
//       .agent_secret = config.agent_secret, .handler = api, .console = broker,
//       .max_body_bytes = config.max_body_bytes,
//       .operation_timeout = config.operation_timeout,
//       .completion_outboxes = {outbox}});
//   (*client)->Run(ctx);  // until ctx ends
//
// Contract:
//   - Run never fails; it returns once its context has ended, without a
//     further dial or log line.
//   - At most 32 messages are in flight and 16 consoles open at once, counted
//     across sessions; the 33rd message is answered 503 "agent_busy" at once.
//   - Each `request` is answered at most once, under a deadline of the
//     operation time-out plus 15 s; when the session ends first it is not
//     answered at all. Console relays end with the session that opened them.
//   - Every end of a session is logged as
//     "Agent control connection closed: <error>; retrying in 5s".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/console/broker.h"
#include "agent/operation/completion_outbox.h"
#include "agent/control/messages.h"
#include "agent/control/net.h"
#include "agent/control/request_api.h"
#include "base/context/context.h"
#include "base/error.h"
#include "base/sync/token_queue.h"

namespace zarn::control {

inline constexpr std::string_view kControlPath = "/agent/connect";
inline constexpr std::string_view kConsolePath = "/agent/console";
inline constexpr std::string_view kControlSubprotocol = "zarn-agent-control.v3";
inline constexpr std::string_view kConsoleSubprotocolPrefix = "zarn-agent-console.";
inline constexpr size_t kMaxInFlightMessages = 32;
inline constexpr size_t kMaxOpenConsoles = 16;
inline constexpr size_t kMaxHandlerOutputBytes = 2'097'152;
inline constexpr size_t kCompletionWindow = 8;

struct ClientOptions {
  std::string panel_url;
  std::string agent_id;
  std::string agent_secret;
  std::shared_ptr<RequestApi> handler;
  std::shared_ptr<console::Broker> console;
  int64_t max_body_bytes = 0;
  std::chrono::nanoseconds operation_timeout{0};
  // Zero or one outbox; without one no completions are pushed.
  std::vector<std::shared_ptr<operation::CompletionOutbox>> completion_outboxes;
};

// The client's fixed timings; tests shorten them.
struct ClientTimings {
  std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds heartbeat_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds redial_delay = std::chrono::seconds(5);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds completion_idle_tick = std::chrono::seconds(5);
  net::DialTimeouts dial;
  // When set, replaces the per-message deadline (operation time-out + 15 s).
  std::chrono::nanoseconds request_timeout{0};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Runs sessions one after another until `ctx` ends.
  void Run(const Context& ctx);

  // The per-message deadline: the operation time-out plus 15 s.
  std::chrono::nanoseconds request_timeout() const { return request_timeout_; }
  // "wss://<panel host[:port]><path>".
  std::string WebSocketUrl(std::string_view path) const;

  // Tests: replace the timings before Run.
  void SetTimingsForTesting(const ClientTimings& timings);

  // Runs one session and returns the error that ended it.
  Error RunSession(const Context& ctx);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  friend Result<std::shared_ptr<Client>> NewClient(ClientOptions options);
  struct Session;
  class ConnectionWriter;
  class CompletionDeliveryWindow;

  explicit Client(ClientOptions options, std::string panel_authority);

  // Request dispatch and console opening (dispatch.cpp).
  using MessageHandler = void (Client::*)(const std::shared_ptr<Session>& session, const Context& message_ctx,
                                          const Message& message);
  void Dispatch(const std::shared_ptr<Session>& session, MessageHandler handler, Message message);
  void HandleRequest(const std::shared_ptr<Session>& session, const Context& message_ctx, const Message& message);
  void HandleConsoleOpen(const std::shared_ptr<Session>& session, const Context& message_ctx,
                         const Message& message);

  // Completion delivery (completion_pump.cpp).
  Result<void> PumpCompletions(const std::shared_ptr<Session>& session);
  // Handles completion_ack / completion_retry; an error ends the session.
  std::optional<Error> HandleCompletionAnswer(Session& session, const Message& message);

  std::string panel_authority_;  // "host[:port]"
  std::string agent_id_;
  std::string agent_secret_;
  std::shared_ptr<RequestApi> handler_;
  std::shared_ptr<console::Broker> console_;
  int64_t max_body_bytes_;
  std::chrono::nanoseconds request_timeout_;
  TokenQueue in_flight_{kMaxInFlightMessages};
  TokenQueue active_consoles_{kMaxOpenConsoles};
  ClientTimings timings_;
  std::unique_ptr<net::WebSocketDialer> dialer_;
  std::shared_ptr<operation::CompletionOutbox> completion_outbox_;
};

// Checks the options in this order and builds the client:
//   panel URL ("panel URL must be an HTTPS origin",
//     "panel URL contains an invalid port"),
//   "agent ID must be a positive decimal host ID",
//   "agent secret must contain 32-256 non-space printable ASCII bytes",
//   "API handler and console broker are required",
//   "maximum body size is invalid" (1024 to 1048576),
//   "operation timeout must be between 5 and 840 seconds",
//   "only one completion outbox may be configured", "completion outbox is nil".
Result<std::shared_ptr<Client>> NewClient(ClientOptions options);

// The "host[:port]" of an https origin ("https://host[:port][/]").
Result<std::string> ParsePanelOrigin(std::string_view text);

// Pings every `interval` (first after one interval) with `timeout` for each
// pong, until `ctx` ends (success) or a ping fails ("control ping failed: …").
using PingFunc = std::function<Result<void>(const Context&)>;
Result<void> MaintainControlHeartbeat(const Context& ctx, const PingFunc& ping, std::chrono::nanoseconds interval,
                                      std::chrono::nanoseconds timeout);

}  // namespace zarn::control
