// The console broker: single-use, short-lived tickets for a VM's local VNC
// server, and the byte relay between that server and the reverse console
// WebSocket to the gateway.
//
//   Broker broker(SystemClock(), net::ConsoleDialer());  // ttl 60 s, 5 s dial
//   Result<Ticket> ticket = broker.Issue("127.0.0.1:5901");
//   ... the ticket travels panel -> gateway -> console_open ...
//   Result<std::shared_ptr<LocalConnection>> local = broker.Open(ctx, text);
//   broker.Relay(session_ctx, websocket, *local);    // until either side ends
//
// Contract:
//   - Tickets live only in memory: at most 256 live ones; each is redeemed
//     by its first Open, whether the dial that follows succeeds or not.
//   - A ticket is live only while its expiry lies after the clock reading;
//     one presented exactly at its expiry is refused.
//   - Targets must be exactly 127.0.0.1 (or its IPv4-mapped IPv6 form) with
//     a port from 1 to 65535.
//   - All methods are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "agent/console/connections.h"
#include "base/context/context.h"
#include "base/error.h"
#include "base/time/time.h"

namespace zarn::console {

inline constexpr std::chrono::seconds kTicketLifetime{60};
inline constexpr size_t kMaxLiveTickets = 256;
// The largest reverse console message; the control client sets it as the
// read limit of every reverse console WebSocket.
inline constexpr size_t kMaxConsoleMessageBytes = 8'388'608;
// The largest binary message the relay sends (one per TCP read).
inline constexpr size_t kRelayChunkBytes = 32'768;

// Fixed errors, compared by identity.
const Error& InvalidTicket();       // "console ticket is invalid, expired, or already used"
const Error& TicketCapacityExhausted();  // "console ticket capacity is exhausted"
// The error that ends the browser-to-console direction on a text message.
const Error& TextFrameRejected();   // "text console frame rejected"

// The answer of Issue; its JSON document is {"ticket":…,"expires_at":…}.
struct Ticket {
  std::string ticket;  // 32 random bytes in base64url without padding
  Time expires_at;     // issue time plus the lifetime, UTC

  std::string ToJson() const;
};

// Dials a TCP address ("host:port") with its own connect time-out.
using TcpDialer =
    std::function<Result<std::unique_ptr<LocalConnection>>(const Context& ctx, std::string_view address)>;

class Broker {
 public:
  // `clock` must outlive the broker. The agent passes the system clock and a
  // dialer with a 5 s connect time-out.
  Broker(const Clock& clock, TcpDialer dialer, std::chrono::nanoseconds ttl = kTicketLifetime);

  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Mints a ticket for `target`, which must be a 127.0.0.1 host:port.
  Result<Ticket> Issue(std::string_view target);

  // Redeems `ticket` and dials its target under `ctx`. Fails with
  // InvalidTicket() for an unknown, expired or used ticket, and with
  // "dial local console: <cause>" when the dial fails.
  Result<std::shared_ptr<LocalConnection>> Open(const Context& ctx, std::string_view ticket);

  // Relays bytes both ways until either direction ends or `ctx` ends; then
  // closes `local`, drops `websocket` and waits at most 1 s for the other
  // direction. Browser bytes arrive as binary messages; console bytes leave
  // as binary messages of at most 32 KiB, one per read. A text message is
  // answered with close 1003 "binary frames required". Connections of the
  // agent's network layer relay on its I/O loop (MessageConnection::
  // RelayWith), each direction reading its next piece while the previous
  // one is written; others are copied on two threads, one per direction.
  void Relay(const Context& ctx, std::shared_ptr<MessageConnection> websocket,
             std::shared_ptr<LocalConnection> local);

  // Live tickets right now, for tests and diagnostics.
  size_t LiveTicketCount();

 private:
  struct Entry {
    std::string address;
    Time expires_at;
  };

  // Takes a live ticket out of the table; std::nullopt when there is none.
  std::optional<std::string> Consume(std::string_view ticket);
  // Removes every ticket whose expiry is not after `now`. Needs mu_.
  void PurgeLocked(Time now);

  const Clock& clock_;
  TcpDialer dialer_;
  std::chrono::nanoseconds ttl_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> tickets_;  // guarded by mu_
};

// Checks that `target` is "127.0.0.1:<port>" (or "[::ffff:127.0.0.1]:<port>")
// with a port, decimal or a known TCP service name, from 1 to 65535.
Result<void> ValidateLoopbackTarget(std::string_view target);

// The two directions of a relay; each returns the error that ended it.
Error CopyWebSocketToTcp(const Context& ctx, MessageConnection& websocket, LocalConnection& local);
Error CopyTcpToWebSocket(const Context& ctx, MessageConnection& websocket, LocalConnection& local);

}  // namespace zarn::console
