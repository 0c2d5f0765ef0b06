// Internal to the agent's network layer: the client WebSocket over TLS that
// WebSocketDialer hands out. Its files: net_websocket_dial.cpp (the URL,
// TCP and TLS, the dialer), net_websocket_upgrade.cpp (the WebSocket
// handshake), net_websocket.cpp (reads, pongs, dropping) and
// net_websocket_send.cpp (writes, pings, the close handshake) and
// net_console_relay.cpp (the console relay on the I/O thread).
//
// Every operation runs on the I/O thread (net_io.h); the blocking calls
// wait for it. DropOnIo (on the I/O thread) closes the socket, which ends
// any operation in progress, and wakes the callers of Ping.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/control/net.h"
#include "agent/control/net_io.h"

namespace zarn::net {

// A "wss://" URL split for the dial.
struct ParsedUrl {
  std::string host;       // for the resolver and the certificate check
  std::string port;       // "443" when the URL has none
  std::string authority;  // the Host header
  std::string target;     // path
};

class WebSocketConnection : public WebSocket, public std::enable_shared_from_this<WebSocketConnection> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
  using HandshakeResponse = boost::beast::http::response<boost::beast::http::string_body>;

  explicit WebSocketConnection(boost::asio::ssl::context& tls);

  // Run on the I/O thread, one after the other. Connect resolves, connects
  // and runs the TLS handshake; Upgrade runs the WebSocket handshake.
  boost::asio::awaitable<ErrorCode> Connect(ParsedUrl url, DialTimeouts timeouts);
  boost::asio::awaitable<ErrorCode> Upgrade(ParsedUrl url, WebSocketDialOptions options, DialTimeouts timeouts);

  const HandshakeResponse& response() const { return response_; }
  const std::string& subprotocol() const override { return subprotocol_; }

  Result<console::Message> ReadMessage(const Context& ctx) override;
  Result<void> WriteMessage(const Context& ctx, console::MessageKind kind, std::string_view payload) override;
  void CloseWith(uint16_t code, std::string_view reason) override;
  void Drop() override;
  bool RelayWith(const Context& ctx, console::LocalConnection& local) override;
  Result<void> Ping(const Context& ctx) override;

  void DropOnIo();

 private:
  Result<void> ConfigureTls(const std::string& host);
  void NotePong(std::string payload);
  void WakePingers();

  boost::asio::ip::tcp::resolver resolver_;
  Stream ws_;
  HandshakeResponse response_;
  std::string subprotocol_;

  std::mutex pong_mu_;
  std::condition_variable pong_arrived_;
  uint64_t ping_counter_ = 0;  // guarded by pong_mu_
  std::string last_pong_;      // guarded by pong_mu_
  bool dropped_ = false;       // guarded by pong_mu_
};

}  // namespace zarn::net
