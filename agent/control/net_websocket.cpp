// The WebSocket's receiving side and its state: reads, pongs and dropping.
#include "agent/control/net_websocket.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zarn::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

}  // namespace

WebSocketConnection::WebSocketConnection(asio::ssl::context& tls) : resolver_(Io()), ws_(Io(), tls) {}

Result<console::Message> WebSocketConnection::ReadMessage(const Context& ctx) {
  auto self = shared_from_this();
  // Shared with the read handler, which fills the buffer and flag on the I/O thread; this thread
  // looks at them after Await.
  auto buffer = std::make_shared<beast::flat_buffer>();
  auto is_text = std::make_shared<bool>(false);
  Outcome outcome = Await(
      ctx,
      [self, buffer, is_text](Done done) {
        // Completes with a whole message, however many frames it came in. Beast also handles
        // incoming pongs during a read, so Ping depends on one being in progress.
        self->ws_.async_read(*buffer, [self, is_text, done](ErrorCode ec, size_t count) {
          *is_text = self->ws_.got_text();
          done(ec, count);
        });
      },
      [self] { self->DropOnIo(); });
  if (outcome.error) return Fail(ToError(ctx, outcome.error));
  console::Message message;
  message.kind = *is_text ? console::MessageKind::kText : console::MessageKind::kBinary;
  message.payload = beast::buffers_to_string(buffer->data());
  return message;
}

void WebSocketConnection::Drop() {
  auto self = shared_from_this();
  asio::post(Io(), [self] { self->DropOnIo(); });
}

// Closes the TCP socket directly, without a TLS or WebSocket goodbye, so it never waits for the
// peer.
void WebSocketConnection::DropOnIo() {
  ErrorCode ignored;
  resolver_.cancel();
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
  {
    std::lock_guard lock(pong_mu_);
    // Set before the notification so that a woken Ping sees it. It is not reset: a dropped
    // connection stays dropped.
    dropped_ = true;
  }
  pong_arrived_.notify_all();
}

void WebSocketConnection::NotePong(std::string payload) {
  {
    std::lock_guard lock(pong_mu_);
    // Only the newest payload is kept; Ping compares it with the number it sent.
    last_pong_ = std::move(payload);
  }
  pong_arrived_.notify_all();
}

void WebSocketConnection::WakePingers() {
  // The lock matters although no field changes: the context's end is not guarded by pong_mu_, so
  // without it the notification could fall between a pinger's check and its wait and be lost.
  std::lock_guard lock(pong_mu_);
  pong_arrived_.notify_all();
}

}  // namespace zarn::net
