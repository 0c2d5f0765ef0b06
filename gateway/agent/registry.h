// Registry: the gateway's record of connected agents and the owner of its
// drain.
//
//   Result<std::unique_ptr<Registry>> registry =
//       NewRegistry(authenticator, config.panel_shared_secret, config.AgentRequestTimeout(),
//                   config.ConnectTimeout(), {completion_sink});
//   router.Handle("/agent/connect", [&](auto& request, auto& writer) { (*registry)->ServeControl(request, writer); });
//   router.Handle("/internal/agent/request", ... ServeInternalRequest ...);
//   ...
//   (*registry)->BeginDrain();   // no new agent, request, completion delivery or console opening
//   (*registry)->Wait(ctx);      // the running ones
//   (*registry)->Close();        // ends every control session at once
//
// Each agent keeps one WebSocket control channel ("zarn-agent-control.v3")
// on /agent/connect. The registry authenticates the agent through the panel
// when it connects, keeps exactly one session per agent id (the first one
// wins until it ends), reads the agent's messages for the life of the
// session, matches `response` messages to the requests waiting for them,
// delivers `completion` messages to the panel and answers them, and writes
// the gateway's messages one at a time.
//
// Locks: `lifecycle_mutex_` (draining flag, start of activities) is taken
// before, never inside, `mutex_` (sessions). A session's own locks are never
// held while waiting.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error.h"
#include "base/sync/wait_group.h"
#include "base/time/time.h"
#include "gateway/agent/auth.h"
#include "gateway/agent/completion_sink.h"
#include "gateway/agent/session.h"
#include "gateway/console/connector.h"
#include "gateway/internal/protocol/authenticator.h"
#include "gateway/internal/server/http_server.h"
#include "wire/completion.h"

namespace zarn::gateway::agent {

// The longest an internal request may wait for its agent.
inline constexpr std::chrono::seconds kMaxRequestTimeout{870};
// The longest connect time-out (panel check at connect, console opening).
inline constexpr std::chrono::seconds kMaxConsoleTimeout{30};
// The limit of one completion delivery to the panel.
inline constexpr std::chrono::seconds kCompletionDeliveryTimeout{20};
// The limit of writing a completion answer to the agent.
inline constexpr std::chrono::seconds kCompletionAnswerTimeout{5};

const Error& InvalidRegistrySettings();      // "invalid Agent registry settings"
const Error& OnlyOneCompletionSink();        // "only one completion sink may be configured"
const Error& CompletionSinkIsNil();          // "completion sink is nil"
const Error& CredentialsNoLongerValid();     // "Agent credentials are no longer valid"
const Error& RequestNotDispatched();         // "request was not dispatched to the Agent"
const Error& GatewayDraining();              // "Agent gateway is draining"
const Error& AgentNotConnected();            // "Agent is not connected"
const Error& AgentDisconnected();            // "Agent disconnected"
const Error& TrailingJsonData();             // "trailing JSON data"
const Error& InvalidReverseConsoleRequest();     // "invalid reverse console request"
const Error& ReverseConsoleCapacityExhausted();  // "reverse console capacity is exhausted"
const Error& ReverseConsoleTokenCollision();     // "reverse console token collision"
const Error& ReverseConsoleRejected();           // "Agent rejected reverse console with status %d"
const Error& ReverseConsoleConnectionFailed();   // "reverse console connection failed"
const Error& DisconnectedWhileOpeningConsole();  // "Agent disconnected while opening console"

// The reverse console's subprotocol prefix; the session token follows it.
inline constexpr std::string_view kConsoleProtocolPrefix = "zarn-agent-console.";
// Reverse console openings that may wait for their agent at once.
inline constexpr size_t kMaxPendingConsoles = 64;
// The largest console message read from an agent or a browser.
inline constexpr size_t kMaxConsoleMessageBytes = 8388608;

// One console opening that waits for the agent's reverse connection.
struct PendingConsole;

// The `request` message sent to an agent; the values of the panel's
// envelope, unchanged.
struct WireRequest {
  std::string type;
  std::string id;
  std::string method;
  std::string request_target;
  std::string body;
  std::optional<std::map<std::string, std::string>> headers;  // nullopt: written as null

  static const json::Table<WireRequest>& JsonTable();
};

class Registry : public console::ReverseConsoleConnector {
 public:
  Registry(std::shared_ptr<ConnectionAuthenticator> authenticator, std::string_view secret,
           std::chrono::nanoseconds request_timeout, std::chrono::nanoseconds console_timeout,
           std::shared_ptr<CompletionSink> completion_sink, const Clock& clock);
  // Closes every session and waits for the running completion deliveries.
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // GET /agent/connect: runs the whole control session in the calling
  // request thread and returns when it has ended.
  void ServeControl(server::HttpRequest& request, server::ResponseWriter& writer);

  // POST /internal/agent/request (internal_request.cpp).
  void ServeInternalRequest(server::HttpRequest& request, server::ResponseWriter& writer);

  // The answer to any request that finds every handler of the gateway busy
  // (internal_request.cpp): on the internal endpoint's path 503 "agent_busy"
  // with "not_dispatched", on every other path the plain-text 503 "Agent
  // gateway is busy". Never blocks.
  static void ServeBusy(server::HttpRequest& request, server::ResponseWriter& writer);

  // GET /agent/console: an agent's reverse console for a pending opening
  // (reverse_console.cpp). Accepted during the drain too.
  void ServeAgentConsole(server::HttpRequest& request, server::ResponseWriter& writer);

  // Sends `console_open` to the agent and waits, at most the console
  // time-out, for both its 2xx answer and its reverse connection
  // (reverse_console.cpp).
  Result<std::unique_ptr<server::WebSocket>> OpenConsole(const Context& ctx, std::string_view agent_id,
                                                         std::string_view agent_ticket,
                                                         std::string_view session_id) override;

  // Reverse console openings waiting for their agent (for tests).
  size_t PendingConsoleCount() const;

  void BeginDrain();
  // Success once no activity runs, or the context's error when it ends first.
  Result<void> Wait(const Context& ctx);
  // BeginDrain, then ends every registered session and drops its connection.
  void Close();

  // ---- within the gateway (console relay, tests) ----

  // True when registered: not draining and no session of that agent id.
  bool Register(const std::shared_ptr<Session>& session);
  // Removes the entry only when it still holds this very session.
  void Unregister(const std::shared_ptr<Session>& session);
  std::shared_ptr<Session> Get(std::string_view agent_id) const;
  // Asks the panel again; on any failure unregisters, closes and drops the
  // session and gives CredentialsNoLongerValid().
  Result<void> Revalidate(const Context& ctx, const std::shared_ptr<Session>& session);
  // False while draining; otherwise counts one activity that the caller
  // ends with EndActivity on every way out.
  bool BeginActivity();
  void EndActivity();
  bool IsDraining() const;

  // Sends `request` to the agent and waits for its reply (internal_request.cpp).
  Result<DispatchResult> Dispatch(const Context& ctx, std::string_view agent_id, const WireRequest& request);

  std::chrono::nanoseconds console_timeout() const { return console_timeout_; }

 private:
  void ReadLoop(const Context& ctx, const std::shared_ptr<Session>& session);
  // One message; false when the session must end.
  bool HandleMessage(const Context& ctx, const std::shared_ptr<Session>& session,
                     const server::WebSocketMessage& message);
  bool HandleResponse(const std::shared_ptr<Session>& session, std::string_view text);
  // On the connection's strand: hands a valid `response` to its waiter and
  // returns true; anything else is left to the read loop. Never blocks.
  static bool TakeResponse(Session& session, const server::WebSocketMessage& message);

  // completion_relay.cpp
  bool HandleCompletion(const Context& ctx, const std::shared_ptr<Session>& session, std::string_view text);
  void DeliverCompletion(const Context& ctx, const std::shared_ptr<Session>& session, wire::Completion completion);
  void RunDelivery(Context ctx, std::shared_ptr<Session> session, wire::Completion completion, ReleaseFunc slot);
  void WriteCompletionDisposition(const Context& ctx, Session& session, std::string_view answer_type,
                                  std::string_view success_phase, const wire::Completion& completion,
                                  std::string_view failure_phase);

  // reverse_console.cpp
  Result<std::unique_ptr<server::WebSocket>> AwaitReverseConsole(const Context& ctx, Session& session,
                                                                 ReplySlot& reply, PendingConsole& pending);

  // internal_request.cpp
  Result<DispatchResult> DispatchToSession(const Context& ctx, const std::shared_ptr<Session>& session,
                                           const WireRequest& request);

  const std::shared_ptr<ConnectionAuthenticator> authenticator_;
  const protocol::Authenticator request_auth_;
  const std::chrono::nanoseconds request_timeout_;
  const std::chrono::nanoseconds console_timeout_;

  mutable std::shared_mutex mutex_;  // guards sessions_ and consoles_
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
  std::map<std::string, std::shared_ptr<PendingConsole>, std::less<>> consoles_;  // by session token

  mutable std::mutex lifecycle_mutex_;  // guards draining_ and the start of activities
  bool draining_ = false;
  WaitGroup active_;

  const std::shared_ptr<CompletionSink> completion_sink_;  // may be null
};

// Checks the settings (InvalidRegistrySettings(): no authenticator, a
// secret under 32 bytes, a request time-out outside 1 ns..870 s or a
// console time-out outside 1 ns..30 s), then the sinks (zero or one:
// OnlyOneCompletionSink(), CompletionSinkIsNil()). The secret is copied.
Result<std::unique_ptr<Registry>> NewRegistry(std::shared_ptr<ConnectionAuthenticator> authenticator,
                                              std::string_view secret, std::chrono::nanoseconds request_timeout,
                                              std::chrono::nanoseconds console_timeout,
                                              std::vector<std::shared_ptr<CompletionSink>> completion_sinks,
                                              const Clock& clock = SystemClock());

// ---- helpers of the module, exposed for tests ----

// The agent id and bearer secret of a control connection, when both are
// acceptable: X-Zarn-Agent-ID and Authorization each on exactly one line, the
// id ^[1-9][0-9]{0,18}$, the authorization "Bearer " (this case, one blank)
// and a secret of 32 to 256 bytes without NUL, CR, LF, blank or tab.
std::optional<std::pair<std::string, std::string>> AgentCredentials(const server::HttpRequest& request);

// True when `name` occurs on exactly one header line whose value, without
// surrounding blanks and tabs, is `value`.
bool HeaderExactly(const server::HttpRequest& request, std::string_view name, std::string_view value);

// `count` bytes of the secure random source as unpadded base64url, or
// "generate token: <cause>".
Result<std::string> RandomToken(size_t count);

// True when `id` matches ^[A-Za-z0-9_-]{8,80}$.
bool ValidMessageId(std::string_view id);

}  // namespace zarn::gateway::agent
