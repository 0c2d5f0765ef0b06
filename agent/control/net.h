// The agent's network layer: outbound TCP connections and WebSocket clients
// over TLS, behind blocking calls that take a Context. Asio and Beast stay
// inside the network layer's files (net_*.h, net_*.cpp: the I/O thread in
// net_io, TCP in net_tcp, the WebSocket in net_websocket*, the shared TLS
// client settings in net_tls; the one-shot HTTPS GET of downloads has its own
// header, net_https_get.h). One I/O thread
// runs every socket of the process; the first dial starts it (a dial fails
// when it cannot start).
//
//   WebSocketDialer dialer;                          // the host's trusted roots
//   Result<std::shared_ptr<WebSocket>> ws = dialer.Dial(ctx, {
//       .url = "wss://panel.example/agent/connect",
//       .headers = {{"X-Zarn-Agent-ID", "7"}},
//       .subprotocol = "zarn-agent-control.v3",
//       .read_limit = 4 << 20});
//   if (ws && (*ws)->subprotocol() == "zarn-agent-control.v3") ...
//
// The dialer speaks HTTP/1.1 only, uses no proxy, follows no redirect (any
// answer other than 101 fails the dial), offers exactly one subprotocol and no
// extension, and sends no Origin. TLS is 1.2 or later with the host's trusted
// roots (OpenSSL's default paths, so SSL_CERT_FILE applies) and the URL's
// host name (or IP address) checked. The TCP connect (name resolution
// included), the TLS handshake and the wait for the handshake answer have
// 15 s each; TCP keep-alive probes every 30 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/console/broker.h"
#include "agent/console/connections.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::net {

struct WebSocketDialOptions {
  std::string url;  // "wss://host[:port]/path"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string subprotocol;  // the one offered
  size_t read_limit = 0;    // largest message read; 0 keeps the library's
};

// An open client WebSocket. Beside the relay operations of
// MessageConnection it answers which subprotocol the server selected and
// pings.
class WebSocket : public console::MessageConnection {
 public:
  // The server's Sec-WebSocket-Protocol ("" when it selected none).
  virtual const std::string& subprotocol() const = 0;
  // Sends a ping and waits for its pong. A pong arrives only while a read is
  // in progress on another thread (the session's read loop).
  virtual Result<void> Ping(const Context& ctx) = 0;
};

struct DialTimeouts {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds tls_handshake{15'000};
  std::chrono::milliseconds response_headers{15'000};
};

class WebSocketDialer {
 public:
  WebSocketDialer();
  explicit WebSocketDialer(DialTimeouts timeouts);
  ~WebSocketDialer();
  WebSocketDialer(const WebSocketDialer&) = delete;
  WebSocketDialer& operator=(const WebSocketDialer&) = delete;

  // Connects, checks the server's certificate and runs the WebSocket
  // handshake. A selected subprotocol that differs from the offered one by
  // more than letter case, or any selected extension, fails the dial.
  Result<std::shared_ptr<WebSocket>> Dial(const Context& ctx, const WebSocketDialOptions& options);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Dials a plain TCP "host:port" with a connect time-out.
Result<std::unique_ptr<console::LocalConnection>> DialTcp(const Context& ctx, std::string_view address,
                                                          std::chrono::milliseconds connect_timeout);

// The console broker's dialer: DialTcp with a connect time-out (5 s for
// the agent): `console::Broker broker(SystemClock(), net::ConsoleDialer());`
console::TcpDialer ConsoleDialer(std::chrono::milliseconds connect_timeout = std::chrono::seconds(5));

}  // namespace zarn::net
