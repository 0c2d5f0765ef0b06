#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sync/spare_buffers.h"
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

const Error& WebSocketTextMessage() {
  static const Error error = NewError("WebSocket text message");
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

// ---- the relay of binary messages between two connections ----

// Hands parts from the reading loop to the writing loop. With no room, a
// part is handed over only when the writer takes it, so at most two parts
// are held: the one being written and the one read after it.
using PartChannel = asio::experimental::concurrent_channel<void(error_code, WebSocketPart)>;

struct ReadingEnd {
  error_code error;
  bool text = false;
  bool too_big = false;
};

struct WritingEnd {
  error_code error;
};

// How the two loops of one relay ended, as they report it.
struct RelayEnds {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ReadingEnd> reading;  // under mutex
  std::optional<WritingEnd> writing;  // under mutex

  template <class End>
  void Report(std::optional<End> RelayEnds::*slot, End end) {
    std::lock_guard lock(mutex);
    this->*slot = end;
    changed.notify_all();
  }
  // Waits until one loop (`both` false) or both loops have ended.
  void Await(bool both) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return both ? (reading && writing) : (reading || writing); });
  }
};

// Reads parts of binary messages from `from` and hands them on until a read
// fails, a text message or one over `limit` arrives, or the writer ends.
asio::awaitable<ReadingEnd> ReadParts(std::shared_ptr<WebSocketState> from, std::shared_ptr<PartChannel> parts,
                                      std::shared_ptr<SpareBuffers> buffers, size_t max_part_bytes, size_t limit) {
  ReadingEnd end;
  size_t message_bytes = 0;
  while (!from->dropped) {
    // One byte past the limit is enough to know the message is too large.
    const size_t room = limit >= message_bytes ? limit - message_bytes + 1 : 1;
    WebSocketPart part;
    part.kind = WebSocketMessage::kBinary;
    part.data = buffers->Take(std::max<size_t>(1, std::min(max_part_bytes, room)));
    size_t filled = 0;
    do {
      filled += co_await from->stream.async_read_some(
          asio::buffer(part.data.data() + filled, part.data.size() - filled),
          asio::redirect_error(asio::use_awaitable, end.error));
    } while (!end.error && filled < part.data.size() && !from->stream.is_message_done());
    if (end.error) break;
    if (from->stream.got_text()) {
      end.text = true;
      break;
    }
    if (message_bytes + filled > limit) {
      end.too_big = true;
      break;
    }
    part.data.resize(filled);
    part.last = from->stream.is_message_done();
    message_bytes = part.last ? 0 : message_bytes + filled;
    error_code handed;
    co_await parts->async_send(error_code{}, std::move(part), asio::redirect_error(asio::use_awaitable, handed));
    if (handed) co_return end;  // the writer ended first: its end is the reason
  }
  if (!end.error && !end.text && !end.too_big) end.error = asio::error::operation_aborted;
  parts->close();
  co_return end;
}

// Writes the parts handed over to `to`, one frame each, until a write fails
// or the reader ends.
asio::awaitable<WritingEnd> WriteParts(std::shared_ptr<WebSocketState> to, std::shared_ptr<PartChannel> parts,
                                       std::shared_ptr<SpareBuffers> buffers, bool message_open) {
  WritingEnd end;
  while (true) {
    auto [ended, part] = co_await parts->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ended) break;
    if (to->dropped) {
      end.error = asio::error::operation_aborted;
      break;
    }
    // The opcode goes out with the first frame only.
    if (!message_open) to->stream.text(false);
    co_await to->stream.async_write_some(part.last, asio::buffer(part.data.data(), part.data.size()),
                                         asio::redirect_error(asio::use_awaitable, end.error));
    if (end.error) break;
    message_open = !part.last;
    buffers->GiveBack(std::move(part.data));
  }
  parts->close();
  co_return end;
}

}  // namespace

void WebSocketState::DropOnStrand() {
  dropped = true;
  if (read_ahead) {
    read_ahead->cancel();
    read_ahead->close();
  }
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
  // Every frame is written whole, header and payload in one write: waiting
  // for more to fill a segment only delays it.
  error_code ignored;
  beast::get_lowest_layer(state->stream).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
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

namespace {

// Reads one whole message into `message`, failing with message_too_big past
// `limit`. The limit is enforced here rather than by Beast: Beast's own
// refusal waits for the peer to close, which a peer that does not read never
// does; the caller's Close bounds that wait.
asio::awaitable<error_code> ReadMessage(WebSocketState& state, size_t limit, WebSocketMessage& message) {
  error_code failure;
  beast::flat_buffer buffer;
  do {
    co_await state.stream.async_read_some(buffer, kReadChunk, asio::redirect_error(asio::use_awaitable, failure));
    if (!failure && buffer.size() > limit) failure = websocket::error::message_too_big;
  } while (!failure && !state.stream.is_message_done());
  if (!failure) {
    message.kind = state.stream.got_text() ? WebSocketMessage::kText : WebSocketMessage::kBinary;
    message.data = beast::buffers_to_string(buffer.data());
  }
  co_return failure;
}

// The read-ahead loop: offers each message to `take` when nothing read
// before it is still unhandled, hands the others on, and last the error that
// ended the reading. A full channel holds the loop (and the peer) back.
asio::awaitable<void> ReadAhead(std::shared_ptr<WebSocketState> state, std::shared_ptr<MessageChannel> channel,
                                size_t limit, WebSocket::MessageTaker take) {
  while (true) {
    WebSocketMessage message;
    error_code failure = state->dropped ? error_code(asio::error::operation_aborted)
                                        : co_await ReadMessage(*state, limit, message);
    if (!failure && take && state->unhandled.load() == 0 && take(message)) continue;
    ++state->unhandled;
    error_code handed;
    co_await channel->async_send(failure, std::move(message), asio::redirect_error(asio::use_awaitable, handed));
    if (failure || handed) co_return;
  }
}

}  // namespace

void BeastWebSocket::StartReadAhead(MessageTaker take) {
  read_ahead_ = std::make_shared<MessageChannel>(state_->stream.get_executor(), 1);
  asio::post(state_->stream.get_executor(),
             [state = state_, channel = read_ahead_, limit = read_limit_.load(), take = std::move(take)]() mutable {
               state->read_ahead = channel;
               if (state->dropped) {
                 channel->close();
                 return;
               }
               asio::co_spawn(state->stream.get_executor(), ReadAhead(state, channel, limit, std::move(take)),
                              asio::detached);
             });
}

BeastWebSocket::ReadOutcome BeastWebSocket::ReadOnStrand(const Context& ctx) {
  std::shared_ptr<WebSocketState> state = state_;
  const size_t limit = read_limit_;
  return RunOnStrand<ReadOutcome>(state, ctx, [state, limit]() -> asio::awaitable<ReadOutcome> {
    ReadOutcome result;
    result.first = state->dropped ? error_code(asio::error::operation_aborted)
                                  : co_await ReadMessage(*state, limit, result.second);
    co_return result;
  });
}

BeastWebSocket::ReadOutcome BeastWebSocket::TakeReadAhead(const Context& ctx) {
  ReadOutcome outcome;
  if (read_ahead_ended_) {
    outcome.first = asio::error::operation_aborted;
    return outcome;
  }
  // This call means the message given last has been handled.
  if (read_ahead_given_) --state_->unhandled;
  read_ahead_given_ = false;
  const bool ready = read_ahead_->try_receive([&](error_code failure, WebSocketMessage message) {
    outcome = {failure, std::move(message)};
  });
  if (!ready) {
    outcome = RunOnStrand<ReadOutcome>(state_, ctx, [channel = read_ahead_]() -> asio::awaitable<ReadOutcome> {
      auto [failure, message] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
      co_return ReadOutcome{failure, std::move(message)};
    });
  }
  if (outcome.first) {
    read_ahead_ended_ = true;
  } else {
    read_ahead_given_ = true;
  }
  return outcome;
}

Result<WebSocketMessage> BeastWebSocket::Read(const Context& ctx) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  if (state_->dropped) return Fail(WebSocketClosed());
  ReadOutcome outcome = read_ahead_ ? TakeReadAhead(ctx) : ReadOnStrand(ctx);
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
  if (std::optional<Error> ended = ctx.Err()) {
    Drop();
    return Fail(*ended);
  }
  if (state_->dropped) return Fail(WebSocketClosed());
  QueuedWrite mine{.kind = kind, .data = data, .done = false, .failure = {}, .written = {}};
  // The end of the context drops the connection whether the message is
  // still queued or being written: either way it fails.
  CancelRegistration on_cancel = ctx.OnCancel([state = state_] { WebSocketState::PostDrop(state); });
  std::unique_lock lock(queue_mutex_);
  write_queue_.push_back(&mine);
  while (!mine.done) {
    if (!flushing_) {
      FlushWrites(lock, ctx);
    } else {
      mine.written.wait(lock);
    }
  }
  const error_code failure = mine.failure;
  lock.unlock();
  on_cancel.Unregister();
  if (!failure) return {};
  // A write that did not complete leaves the stream unusable.
  Drop();
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  return Fail(WithDetail(WebSocketClosed(), failure.message()));
}

void BeastWebSocket::FlushWrites(std::unique_lock<std::mutex>& queue_lock, const Context& ctx) {
  flushing_ = true;
  std::vector<QueuedWrite*> batch(write_queue_.begin(), write_queue_.end());
  write_queue_.clear();
  queue_lock.unlock();
  // Written one after another on the strand; after a failure the rest fail
  // with it (the connection is dropped).
  std::vector<error_code> failures(batch.size());
  {
    std::lock_guard serialised(write_mutex_);
    std::shared_ptr<WebSocketState> state = state_;
    (void)RunOnStrand<bool>(state, ctx, [state, &batch, &failures]() -> asio::awaitable<bool> {
      error_code failure;
      for (size_t i = 0; i < batch.size(); ++i) {
        if (!failure && state->dropped) failure = asio::error::operation_aborted;
        if (!failure) {
          state->stream.text(batch[i]->kind == WebSocketMessage::kText);
          co_await state->stream.async_write(asio::buffer(batch[i]->data.data(), batch[i]->data.size()),
                                             asio::redirect_error(asio::use_awaitable, failure));
        }
        failures[i] = failure;
      }
      co_return true;
    });
  }
  queue_lock.lock();
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i]->failure = failures[i];
    batch[i]->done = true;
    batch[i]->written.notify_one();
  }
  flushing_ = false;
  // The messages queued meanwhile go out with the next batch, flushed by the
  // first of their writers.
  if (!write_queue_.empty()) write_queue_.front()->written.notify_one();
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

Result<void> BeastWebSocket::RelayBinaryTo(const Context& ctx, WebSocket& to, size_t max_part_bytes) {
  auto* target = dynamic_cast<BeastWebSocket*>(&to);
  if (target == nullptr) return Fail(NewError("relay target is not a WebSocket of this server"));
  std::lock_guard serialised(target->write_mutex_);
  std::shared_ptr<WebSocketState> from_state = state_;
  std::shared_ptr<WebSocketState> to_state = target->state_;
  auto drop_both = [&] {
    Drop();
    target->Drop();
  };
  if (std::optional<Error> ended = ctx.Err()) {
    drop_both();
    return Fail(*ended);
  }
  if (from_state->dropped || to_state->dropped) {
    drop_both();
    return Fail(WebSocketClosed());
  }

  auto parts = std::make_shared<PartChannel>(from_state->stream.get_executor(), 0);
  // The buffers of written parts go back to the reading loop: at most two
  // parts are held at once.
  auto buffers = std::make_shared<SpareBuffers>(2);
  auto ends = std::make_shared<RelayEnds>();
  asio::co_spawn(from_state->stream.get_executor(),
                 ReadParts(from_state, parts, buffers, max_part_bytes, read_limit_),
                 [ends](std::exception_ptr thrown, ReadingEnd end) {
                   if (thrown) end.error = asio::error::operation_aborted;
                   ends->Report(&RelayEnds::reading, end);
                 });
  asio::co_spawn(to_state->stream.get_executor(), WriteParts(to_state, parts, buffers, target->part_message_open_),
                 [ends](std::exception_ptr thrown, WritingEnd end) {
                   if (thrown) end.error = asio::error::operation_aborted;
                   ends->Report(&RelayEnds::writing, end);
                 });
  CancelRegistration on_cancel = ctx.OnCancel([from_state, to_state] {
    WebSocketState::PostDrop(from_state);
    WebSocketState::PostDrop(to_state);
  });

  // The first loop to end ends the relay: the other one is stopped by
  // dropping both connections (a message over the limit closes first).
  ends->Await(false);
  bool too_big = false;
  {
    std::lock_guard lock(ends->mutex);
    too_big = ends->reading && ends->reading->too_big;
  }
  if (too_big && !ctx.Done()) Close(static_cast<uint16_t>(websocket::close_code::too_big), "");
  drop_both();
  ends->Await(true);
  on_cancel.Unregister();
  target->part_message_open_ = false;

  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  const ReadingEnd& reading = *ends->reading;
  const WritingEnd& writing = *ends->writing;
  if (reading.text) return Fail(WebSocketTextMessage());
  if (reading.too_big) return Fail(WebSocketMessageTooLarge());
  const error_code& failure = writing.error ? writing.error : reading.error;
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
