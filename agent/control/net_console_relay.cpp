// The console relay on the I/O thread: the reverse console WebSocket and the
// VM's local TCP connection joined by four loops, two per direction. In each
// direction one loop reads and one writes, handing pieces over through a
// channel without room, so the next piece is read while the previous one is
// written and at most those two are held. The writer gives each written
// piece's buffer back to its reader: the two buffers of a direction take
// turns instead of being made anew for every piece.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>

#include "agent/control/net_tcp.h"
#include "agent/control/net_websocket.h"
#include "base/sync/spare_buffers.h"

namespace zarn::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

using PieceChannel = asio::experimental::channel<void(ErrorCode, std::string)>;

constexpr auto kSecondDirectionWait = std::chrono::seconds(1);
// Browser bytes go to the console in pieces of one message each, of at most
// this many bytes: a message is never held whole.
constexpr size_t kGatewayReadBytes = 65536;

// One direction's hand-over: the channel and the buffers written pieces
// leave behind (at most two pieces are held at once).
struct Handover {
  explicit Handover(const asio::io_context::executor_type& io) : pieces(io, 0) {}

  PieceChannel pieces;
  SpareBuffers buffers{2};
};

// How the loops of one relay ended, as they report it. A direction ends
// with its writing loop: a reader that ends closes its channel, and its
// writer ends once the last piece it took is written.
struct LoopEnds {
  std::mutex mu;
  std::condition_variable changed;
  int loops = 0;       // under mu
  int directions = 0;  // under mu
  bool text = false;   // under mu: the gateway sent a text message

  void Report(bool direction) {
    {
      std::lock_guard lock(mu);
      ++loops;
      if (direction) ++directions;
    }
    changed.notify_all();
  }
  // Before the reader closes its channel, so it is known when the
  // direction's end is.
  void NoteText() {
    std::lock_guard lock(mu);
    text = true;
  }
  void AwaitDirection() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return directions > 0; });
  }
  // Waits until every loop has ended, or until `deadline`.
  void AwaitLoops(int count, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    changed.wait_until(lock, deadline, [&] { return loops >= count; });
  }
};

constexpr int kLoops = 4;

// Each loop closes its channel when it ends: a reader's end lets its writer
// finish the piece it took and end, a writer's end fails its reader's next
// hand-over. The connection parameters that are not used keep the
// connection alive while the loop runs.

// Console bytes, one piece per TCP read (at most kRelayChunkBytes).
asio::awaitable<bool> ReadConsole(std::shared_ptr<TcpConnection> local, std::shared_ptr<Handover> handover) {
  while (true) {
    std::string piece = handover->buffers.Take(console::kRelayChunkBytes);
    ErrorCode failed;
    const size_t count = co_await local->socket().async_read_some(asio::buffer(piece),
                                                                  asio::redirect_error(asio::use_awaitable, failed));
    if (count > 0) {
      piece.resize(count);
      ErrorCode handed;
      co_await handover->pieces.async_send(ErrorCode{}, std::move(piece),
                                           asio::redirect_error(asio::use_awaitable, handed));
      if (handed) break;
    }
    if (failed) break;
  }
  handover->pieces.close();
  co_return false;
}

// Each console piece as one binary message.
asio::awaitable<bool> WriteGateway(std::shared_ptr<WebSocketConnection> /*held*/,
                                   WebSocketConnection::Stream& stream, std::shared_ptr<Handover> handover) {
  while (true) {
    auto [ended, piece] = co_await handover->pieces.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ended) break;
    ErrorCode failed;
    stream.binary(true);
    co_await stream.async_write(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, failed));
    if (failed) break;
    handover->buffers.GiveBack(std::move(piece));
  }
  handover->pieces.close();
  co_return false;
}

// Browser bytes of binary messages, as they arrive; a text message ends the
// loop before any of it is handed on, and says so. The bytes go to a TCP
// stream, where message boundaries leave no trace.
asio::awaitable<bool> ReadGateway(std::shared_ptr<WebSocketConnection> /*held*/,
                                  WebSocketConnection::Stream& stream, std::shared_ptr<Handover> handover,
                                  std::shared_ptr<LoopEnds> ends) {
  bool text = false;
  while (true) {
    std::string piece = handover->buffers.Take(kGatewayReadBytes);
    ErrorCode failed;
    // Fill the piece up to the message's end: a read gives one TLS record,
    // and few large writes to the console cost far less than many small.
    size_t count = 0;
    do {
      count += co_await stream.async_read_some(asio::buffer(piece.data() + count, piece.size() - count),
                                               asio::redirect_error(asio::use_awaitable, failed));
    } while (!failed && count < piece.size() && !stream.is_message_done());
    if (failed) break;
    if (stream.got_text()) {
      text = true;
      ends->NoteText();
      break;
    }
    if (count == 0) {  // an empty message, or the end of one
      handover->buffers.GiveBack(std::move(piece));
      continue;
    }
    piece.resize(count);
    ErrorCode handed;
    co_await handover->pieces.async_send(ErrorCode{}, std::move(piece),
                                         asio::redirect_error(asio::use_awaitable, handed));
    if (handed) break;
  }
  handover->pieces.close();
  co_return text;
}

asio::awaitable<bool> WriteConsole(std::shared_ptr<TcpConnection> local, std::shared_ptr<Handover> handover) {
  while (true) {
    auto [ended, piece] = co_await handover->pieces.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ended) break;
    ErrorCode failed;
    co_await asio::async_write(local->socket(), asio::buffer(piece), asio::redirect_error(asio::use_awaitable, failed));
    if (failed) break;
    handover->buffers.GiveBack(std::move(piece));
  }
  handover->pieces.close();
  co_return false;
}

}  // namespace

bool WebSocketConnection::RelayWith(const Context& ctx, console::LocalConnection& local_connection) {
  std::shared_ptr<TcpConnection> local = TcpConnectionOf(local_connection);
  if (!local) return false;
  auto self = shared_from_this();
  auto ends = std::make_shared<LoopEnds>();
  auto reader_end = [ends](std::exception_ptr, bool) { ends->Report(false); };
  auto writer_end = [ends](std::exception_ptr, bool) { ends->Report(true); };
  auto to_gateway = std::make_shared<Handover>(Io().get_executor());
  auto to_console = std::make_shared<Handover>(Io().get_executor());
  asio::post(Io(), [self, local, to_gateway, to_console, ends, reader_end, writer_end] {
    asio::co_spawn(Io(), ReadConsole(local, to_gateway), reader_end);
    asio::co_spawn(Io(), WriteGateway(self, self->ws_, to_gateway), writer_end);
    asio::co_spawn(Io(), ReadGateway(self, self->ws_, to_console, ends), reader_end);
    asio::co_spawn(Io(), WriteConsole(local, to_console), writer_end);
  });
  auto stop = [self, local, to_gateway, to_console] {
    local->CloseOnIo();
    self->DropOnIo();
    to_gateway->pieces.close();
    to_console->pieces.close();
  };
  // The end of the session context closes both sides, which ends every loop.
  CancelRegistration on_cancel = ctx.OnCancel([stop] { asio::post(Io(), stop); });

  // The first direction to end ends the relay.
  ends->AwaitDirection();
  bool text = false;
  {
    std::lock_guard lock(ends->mu);
    text = ends->text;
  }
  if (text && !ctx.Done()) CloseWith(1003, "binary frames required");
  asio::post(Io(), stop);
  ends->AwaitLoops(kLoops, std::chrono::steady_clock::now() + kSecondDirectionWait);
  on_cancel.Unregister();
  return true;
}

}  // namespace zarn::net
