// The WebSocket handshake on a connected TLS stream.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent/control/net_websocket.h"

namespace zarn::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr std::string_view kUserAgent = "zarn-agent";

constexpr size_t kMaskBufferBytes = 65536;

}  // namespace

asio::awaitable<ErrorCode> WebSocketConnection::Upgrade(ParsedUrl url, WebSocketDialOptions options,
                                                        DialTimeouts timeouts) {
  beast::tcp_stream& tcp = beast::get_lowest_layer(ws_);
  // Turns off the TLS handshake's timer, which would otherwise still be running; from here the
  // WebSocket stream keeps time itself, and Beast wants only one of the two active.
  tcp.expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = timeouts.response_headers;
  // A quiet connection is kept open and Beast sends no pings of its own; the ones sent come from
  // Ping.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws_.set_option(limits);
  // With a limit of 0, Beast's default maximum stays in force.
  if (options.read_limit > 0) ws_.read_message_max(options.read_limit);
  // Sends a message as a single frame instead of splitting it at the write buffer's size.
  ws_.auto_fragment(false);
  // A client masks what it sends in this buffer: at Beast's 4 KiB a console
  // message of 32 KiB went out in eight TLS writes.
  ws_.write_buffer_bytes(kMaskBufferBytes);
  // Applied while the request is built. set() replaces a field of the same name, so the caller's
  // headers can override the user agent, but not the subprotocol set after them.
  ws_.set_option(websocket::stream_base::decorator([options](websocket::request_type& request) {
    request.set(http::field::user_agent, kUserAgent);
    for (const auto& [name, value] : options.headers) request.set(name, value);
    request.set(http::field::sec_websocket_protocol, options.subprotocol);
  }));
  // Fills response_ on a refusal too, which is where Dial finds the status to report.
  auto [handshake_ec] =
      co_await ws_.async_handshake(response_, url.authority, url.target, asio::as_tuple(asio::use_awaitable));
  if (handshake_ec) co_return handshake_ec;

  // The callback is stored inside ws_, a member of this connection: a shared_ptr here would make
  // the object own itself and never be freed.
  std::weak_ptr<WebSocketConnection> weak = weak_from_this();
  ws_.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    // Copied because the view is valid only during the callback.
    if (auto connection = weak.lock()) connection->NotePong(std::string(payload));
  });
  // Empty when the server chose none; Dial compares it with the one requested.
  subprotocol_ = std::string(response_[http::field::sec_websocket_protocol]);
  co_return ErrorCode{};
}

}  // namespace zarn::net
