// The WebSocket's sending side: messages, pings and the close handshake.
#include <boost/asio/buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent/control/net_websocket.h"

namespace zarn::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr auto kCloseHandshakeWait = std::chrono::seconds(5);

}  // namespace

Result<void> WebSocketConnection::WriteMessage(const Context& ctx, console::MessageKind kind,
                                               std::string_view payload) {
  auto self = shared_from_this();
  Outcome outcome = Await(
      ctx,
      [self, kind, payload](Done done) {
        // The kind is a setting of the stream for its next message, so it is set on the I/O thread
        // right before the write. The payload is only viewed and must stay valid until Await
        // returns.
        self->ws_.text(kind == console::MessageKind::kText);
        self->ws_.async_write(asio::buffer(payload.data(), payload.size()), done);
      },
      [self] { self->DropOnIo(); });
  if (outcome.error) return Fail(ToError(ctx, outcome.error));
  return {};
}

void WebSocketConnection::CloseWith(uint16_t code, std::string_view reason) {
  auto self = shared_from_this();
  // CloseWith takes no context, so it makes its own: a peer that never answers the close frame is
  // dropped after five seconds.
  auto [ctx, cancel] = WithTimeout(Background(), kCloseHandshakeWait);
  websocket::close_reason close{static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size())};
  // The outcome is not looked at, since the connection is dropped either way.
  Await(
      ctx, [self, close](Done done) { self->ws_.async_close(close, [done](ErrorCode ec) { done(ec, 0); }); },
      [self] { self->DropOnIo(); });
  cancel();
  // Also after a clean close, so that callers waiting in Ping are woken and see dropped_.
  Drop();
}

Result<void> WebSocketConnection::Ping(const Context& ctx) {
  auto self = shared_from_this();
  std::string payload;
  {
    std::lock_guard lock(pong_mu_);
    // A new number for each ping keeps a late pong from answering the wrong one: while the second
    // ping waits for "2", a pong carrying "1" does not end the wait.
    payload = std::to_string(++ping_counter_);
  }
  Outcome sent = Await(
      ctx,
      [self, payload](Done done) {
        self->ws_.async_ping(websocket::ping_data(payload.c_str()), [done](ErrorCode ec) { done(ec, 0); });
      },
      [self] { self->DropOnIo(); });
  if (sent.error) return Fail(ToError(ctx, sent.error));

  // Registered before the lock is taken, as WakePingers locks pong_mu_ itself. Being declared
  // first, it is also destroyed after the lock is released.
  CancelRegistration wake = ctx.OnCancel([self] { self->WakePingers(); });
  std::unique_lock lock(pong_mu_);
  // The condition is tested before sleeping, so a pong that came between the send and this point
  // still counts.
  pong_arrived_.wait(lock, [&] { return last_pong_ == payload || dropped_ || ctx.Done(); });
  // A matching pong wins even if the connection was dropped or the context ended in the meantime.
  if (last_pong_ == payload) return {};
  if (dropped_) return Fail(NewError("connection closed"));
  return Fail(*ctx.Err());
}

}  // namespace zarn::net
