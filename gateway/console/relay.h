// Relay: the browser side of the console road (/engine-console).
//
//   console::Relay relay(std::move(introspector), registry.get(), console::RelaySettings{});
//   router.Handle("/engine-console", [&](auto& request, auto& writer) { relay.ServeHTTP(request, writer); });
//   ...
//   relay.BeginDrain(); relay.Wait(ctx); relay.Close();
//
// A browser offers the single subprotocol "cloud-ticket.<ticket>". The relay
// checks that it comes from the panel's own origin (Origin against Host and
// X-Forwarded-Proto), has the panel consume the ticket (introspection), asks
// the agent for a reverse console through the connector, and only then
// completes the browser's handshake. It relays binary messages both ways
// until either side ends or sends text, a heartbeat fails, the panel stops
// confirming the session (asked every 15 s) or the relay is closed; then
// both connections are dropped without a closing handshake. Nothing is
// logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error.h"
#include "base/sync/wait_group.h"
#include "base/time/time.h"
#include "gateway/console/connector.h"
#include "gateway/console/introspection.h"
#include "gateway/internal/server/http_server.h"

namespace zarn::gateway::console {

inline constexpr std::string_view kBrowserProtocolPrefix = "cloud-ticket.";

struct RelaySettings {
  std::chrono::nanoseconds recheck_every = std::chrono::seconds(15);
  std::chrono::nanoseconds heartbeat_every = std::chrono::seconds(25);
  std::chrono::nanoseconds heartbeat_timeout = std::chrono::seconds(10);
  size_t max_frame = 8388608;
  const Clock* clock = &SystemClock();
};

const Error& InactiveConsoleSession();     // "inactive or malformed console session"
const Error& InvalidAgentTicketExpiry();   // "agent console ticket expiry is invalid"
const Error& ConsoleSessionRevoked();      // "console session revoked"
const Error& ConsoleHeartbeatFailed();     // "console heartbeat failed"
const Error& InvalidHeartbeatTiming();     // "console heartbeat timing is invalid"
const Error& TextConsoleFrames();          // "text console frames are forbidden"

class Relay {
 public:
  // `connector` must outlive the relay.
  Relay(std::unique_ptr<SessionIntrospector> introspector, ReverseConsoleConnector* connector, RelaySettings settings);
  // Closes every console and waits for them.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // GET /engine-console.
  void ServeHTTP(server::HttpRequest& request, server::ResponseWriter& writer);

  void BeginDrain();
  // Success once no console runs, or the context's error when it ends first.
  Result<void> Wait(const Context& ctx);
  // Sets draining and cancels every running console; does not wait.
  void Close();

 private:
  struct Started {
    Context context;
    uint64_t number = 0;
  };
  // Counts and numbers a console; nullopt while draining.
  std::optional<Started> Begin(const Context& parent);
  void Release(uint64_t number);

  void RelayConsole(const Context& ctx, server::WebSocket& browser, server::WebSocket& agent,
                    const std::string& ticket, const std::string& connection_id);
  Result<void> CopyBinary(const Context& ctx, server::WebSocket& from, server::WebSocket& to);
  Result<void> Revalidate(const Context& ctx, const std::string& ticket, const std::string& connection_id);
  Result<void> Heartbeat(const Context& ctx, server::WebSocket& socket);

  const std::unique_ptr<SessionIntrospector> introspector_;
  ReverseConsoleConnector* const connector_;
  const RelaySettings settings_;

  std::mutex lifecycle_mutex_;  // guards draining_, next_ and cancels_
  bool draining_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, CancelFunc> cancels_;
  WaitGroup active_;
};

// ---- the checks, exposed for tests ----

// The same-origin rule: one Origin line without a comma, parsing as a URL
// without user information, query or fragment, with path "" or "/" and a
// host; one X-Forwarded-Proto line of exactly "https" or "http" equal to the
// origin's (lower-cased) scheme; the origin's host[:port] equal to Host,
// ignoring letter case.
bool ValidSameOrigin(const server::HttpRequest& request);
// Connection holds the token "upgrade", Upgrade the token "websocket", the
// first Sec-WebSocket-Version is "13" and the first Sec-WebSocket-Key is not
// empty.
bool ValidWebSocketUpgrade(const server::HttpRequest& request);
// The ticket of the one offered "cloud-ticket." subprotocol, or nullopt.
std::optional<std::string> RequestedTicket(const server::HttpRequest& request);
// The first introspection result: active, the connection id, agent id and
// agent ticket in form, and the agent ticket's expiry in (now, now + 120 s].
Result<void> ValidateInitialResult(const IntrospectionResult& result, Time now);
// ^[A-Za-z0-9_-]{32,256}$
bool ValidConsoleToken(std::string_view token);

}  // namespace zarn::gateway::console
