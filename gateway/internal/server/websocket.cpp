#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <future>

#include "gateway/internal/server/websocket_impl.h"

namespace zarn::gateway::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

const Error& WebSocketClosed() {
  static const Error error = NewError("WebSocket connection closed");
  return error;
}

const Error& WebSocketMessageTooLarge() {
  static const Error error = NewError("WebSocket message too large");
  return error;
}

WebSocket::~WebSocket() = default;

namespace internal {
namespace {

constexpr std::chrono::seconds kCloseHandshakeLimit{5};
constexpr size_t kDefaultReadLimit = 4194304;
constexpr size_t kReadChunk = 65536;

// Runs `operation` (an awaitable factory) on the stream's strand and blocks
// until it has finished. While it runs, the end of `ctx` drops the
// connection, which makes the operation fail at once.
template <class T, class Operation>
T RunOnStrand(const std::shared_ptr<WebSocketState>& state, const Context& ctx, Operation operation) {
  std::future<T> result = asio::co_spawn(state->stream.get_executor(), std::move(operation), asio::use_future);
  CancelRegistration on_cancel = ctx.OnCancel([state] { WebSocketState::PostDrop(state); });
  T value = result.get();
  on_cancel.Unregister();
  return value;
}

}  // namespace

void WebSocketState::DropOnStrand() {
  dropped = true;
  error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(asio::socket_base::shutdown_both, ignored);
  beast::get_lowest_layer(stream).socket().close(ignored);
  std::lock_guard lock(pong_mutex);
  pong_arrived.notify_all();
}

void WebSocketState::PostDrop(const std::shared_ptr<WebSocketState>& state) {
  asio::post(state->stream.get_executor(), [state] { state->DropOnStrand(); });
}

void PrepareWebSocket(const std::shared_ptr<WebSocketState>& state) {
  websocket::permessage_deflate no_compression;
  no_compression.server_enable = false;
  no_compression.client_enable = false;
  state->stream.set_option(no_compression);

  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.handshake_timeout = kCloseHandshakeLimit;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  state->stream.set_option(timeouts);
  beast::get_lowest_layer(state->stream).expires_never();

  state->stream.auto_fragment(false);
  state->stream.read_message_max(0);  // Read enforces its own limit
  std::weak_ptr<WebSocketState> weak = state;
  state->stream.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    if (std::shared_ptr<WebSocketState> alive = weak.lock()) {
      std::lock_guard lock(alive->pong_mutex);
      ++alive->pongs;
      alive->pong_arrived.notify_all();
    }
  });
}

BeastWebSocket::BeastWebSocket(std::shared_ptr<WebSocketState> state, std::string subprotocol)
    : state_(std::move(state)), subprotocol_(std::move(subprotocol)), read_limit_(kDefaultReadLimit) {}

BeastWebSocket::~BeastWebSocket() {
  // The control callback holds only a weak reference; the strand work holds
  // its own strong ones, so dropping here is enough.
  Drop();
}

void BeastWebSocket::SetReadLimit(size_t bytes) { read_limit_ = bytes; }

Result<WebSocketMessage> BeastWebSocket::Read(const Context& ctx) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  if (state_->dropped) return Fail(WebSocketClosed());
  using Outcome = std::pair<error_code, WebSocketMessage>;
  std::shared_ptr<WebSocketState> state = state_;
  const size_t limit = read_limit_;
  Outcome outcome = RunOnStrand<Outcome>(state, ctx, [state, limit]() -> asio::awaitable<Outcome> {
    Outcome result;
    if (state->dropped) {
      result.first = asio::error::operation_aborted;
      co_return result;
    }
    // The limit is enforced here rather than by Beast: Beast's own refusal
    // waits for the peer to close, which a peer that does not read never
    // does. Close below bounds that wait.
    beast::flat_buffer buffer;
    do {
      co_await state->stream.async_read_some(buffer, kReadChunk,
                                             asio::redirect_error(asio::use_awaitable, result.first));
      if (!result.first && buffer.size() > limit) result.first = websocket::error::message_too_big;
    } while (!result.first && !state->stream.is_message_done());
    if (!result.first) {
      result.second.kind = state->stream.got_text() ? WebSocketMessage::kText : WebSocketMessage::kBinary;
      result.second.data = beast::buffers_to_string(buffer.data());
    }
    co_return result;
  });
  if (!outcome.first) return std::move(outcome.second);
  if (std::optional<Error> ended = ctx.Err()) {
    Drop();
    return Fail(*ended);
  }
  if (outcome.first == websocket::error::message_too_big) {
    Close(static_cast<uint16_t>(websocket::close_code::too_big), "");
    return Fail(WebSocketMessageTooLarge());
  }
  return Fail(WithDetail(WebSocketClosed(), outcome.first.message()));
}

Result<void> BeastWebSocket::Write(const Context& ctx, WebSocketMessage::Kind kind, std::string_view data) {
  std::lock_guard serialised(write_mutex_);
  if (std::optional<Error> ended = ctx.Err()) {
    Drop();
    return Fail(*ended);
  }
  if (state_->dropped) return Fail(WebSocketClosed());
  std::shared_ptr<WebSocketState> state = state_;
  error_code failure = RunOnStrand<error_code>(state, ctx, [state, kind, data]() -> asio::awaitable<error_code> {
    error_code result;
    if (state->dropped) co_return asio::error::operation_aborted;
    state->stream.text(kind == WebSocketMessage::kText);
    co_await state->stream.async_write(asio::buffer(data.data(), data.size()),
                                       asio::redirect_error(asio::use_awaitable, result));
    co_return result;
  });
  if (!failure) return {};
  // A write that did not complete leaves the stream unusable.
  Drop();
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  return Fail(WithDetail(WebSocketClosed(), failure.message()));
}

Result<WebSocketPart> BeastWebSocket::ReadPart(const Context& ctx, size_t max_bytes) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  if (state_->dropped) return Fail(WebSocketClosed());
  using Outcome = std::pair<error_code, WebSocketPart>;
  std::shared_ptr<WebSocketState> state = state_;
  const size_t limit = read_limit_;
  const size_t read_before = part_bytes_read_;
  // One byte past the limit is enough to know the message is too large.
  const size_t room = limit >= read_before ? limit - read_before + 1 : 1;
  const size_t wanted = std::max<size_t>(1, std::min(max_bytes, room));
  Outcome outcome = RunOnStrand<Outcome>(state, ctx, [state, wanted]() -> asio::awaitable<Outcome> {
    Outcome result;
    if (state->dropped) {
      result.first = asio::error::operation_aborted;
      co_return result;
    }
    std::string& data = result.second.data;
    data.resize(wanted);
    size_t filled = 0;
    // Fill the piece (a read gives what one TCP read brought), stopping at
    // the message's end: few large pieces cost far less than many small.
    do {
      filled += co_await state->stream.async_read_some(asio::buffer(data.data() + filled, data.size() - filled),
                                                       asio::redirect_error(asio::use_awaitable, result.first));
    } while (!result.first && filled < data.size() && !state->stream.is_message_done());
    if (!result.first) {
      data.resize(filled);
      result.second.kind = state->stream.got_text() ? WebSocketMessage::kText : WebSocketMessage::kBinary;
      result.second.last = state->stream.is_message_done();
    }
    co_return result;
  });
  if (!outcome.first && read_before + outcome.second.data.size() > limit) {
    outcome.first = websocket::error::message_too_big;
  }
  if (!outcome.first) {
    part_bytes_read_ = outcome.second.last ? 0 : read_before + outcome.second.data.size();
    return std::move(outcome.second);
  }
  if (std::optional<Error> ended = ctx.Err()) {
    Drop();
    return Fail(*ended);
  }
  if (outcome.first == websocket::error::message_too_big) {
    Close(static_cast<uint16_t>(websocket::close_code::too_big), "");
    return Fail(WebSocketMessageTooLarge());
  }
  return Fail(WithDetail(WebSocketClosed(), outcome.first.message()));
}

Result<void> BeastWebSocket::WritePart(const Context& ctx, WebSocketMessage::Kind kind, std::string_view data,
                                       bool last) {
  std::lock_guard serialised(write_mutex_);
  if (std::optional<Error> ended = ctx.Err()) {
    Drop();
    return Fail(*ended);
  }
  if (state_->dropped) return Fail(WebSocketClosed());
  std::shared_ptr<WebSocketState> state = state_;
  const bool starts_message = !part_message_open_;
  error_code failure = RunOnStrand<error_code>(
      state, ctx, [state, kind, data, last, starts_message]() -> asio::awaitable<error_code> {
        error_code result;
        if (state->dropped) co_return asio::error::operation_aborted;
        // The opcode goes out with the first frame only.
        if (starts_message) state->stream.text(kind == WebSocketMessage::kText);
        co_await state->stream.async_write_some(last, asio::buffer(data.data(), data.size()),
                                                asio::redirect_error(asio::use_awaitable, result));
        co_return result;
      });
  if (!failure) {
    part_message_open_ = !last;
    return {};
  }
  // A message cut short leaves the stream unusable.
  Drop();
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  return Fail(WithDetail(WebSocketClosed(), failure.message()));
}

Result<void> BeastWebSocket::Ping(const Context& ctx) {
  uint64_t pongs_before = 0;
  {
    std::lock_guard lock(state_->pong_mutex);
    pongs_before = state_->pongs;
  }
  {
    std::lock_guard serialised(control_mutex_);
    if (state_->dropped) return Fail(WebSocketClosed());
    std::shared_ptr<WebSocketState> state = state_;
    std::future<error_code> sent = asio::co_spawn(
        state->stream.get_executor(),
        [state]() -> asio::awaitable<error_code> {
          error_code result;
          if (state->dropped) co_return asio::error::operation_aborted;
          co_await state->stream.async_ping({}, asio::redirect_error(asio::use_awaitable, result));
          co_return result;
        },
        asio::use_future);
    CancelRegistration on_cancel = ctx.OnCancel([state] { WebSocketState::PostDrop(state); });
    const error_code failure = sent.get();
    on_cancel.Unregister();
    if (failure) {
      Drop();
      if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
      return Fail(WithDetail(WebSocketClosed(), failure.message()));
    }
  }
  std::unique_lock lock(state_->pong_mutex);
  CancelRegistration on_cancel = ctx.OnCancel([state = state_] {
    std::lock_guard inner(state->pong_mutex);
    state->pong_arrived.notify_all();
  });
  state_->pong_arrived.wait(lock, [&] { return state_->pongs > pongs_before || state_->dropped || ctx.Done(); });
  const bool answered = state_->pongs > pongs_before;
  const bool dropped = state_->dropped;
  lock.unlock();
  on_cancel.Unregister();
  if (answered) return {};
  if (dropped) return Fail(WebSocketClosed());
  return Fail(*ctx.Err());
}

void BeastWebSocket::Close(uint16_t code, std::string_view reason) {
  {
    std::lock_guard serialised(control_mutex_);
    if (!state_->dropped) {
      std::shared_ptr<WebSocketState> state = state_;
      websocket::close_reason close_reason(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
      std::future<error_code> closed = asio::co_spawn(
          state->stream.get_executor(),
          [state, close_reason]() -> asio::awaitable<error_code> {
            error_code result;
            if (state->dropped) co_return asio::error::operation_aborted;
            co_await state->stream.async_close(close_reason, asio::redirect_error(asio::use_awaitable, result));
            co_return result;
          },
          asio::use_future);
      // Beast bounds the closing handshake by the handshake time-out.
      if (closed.wait_for(kCloseHandshakeLimit + std::chrono::seconds(1)) != std::future_status::ready) {
        WebSocketState::PostDrop(state);
        closed.wait();
      }
    }
  }
  Drop();
}

void BeastWebSocket::Drop() {
  if (state_->dropped.exchange(true)) return;
  WebSocketState::PostDrop(state_);
}

}  // namespace internal
}  // namespace zarn::gateway::server
