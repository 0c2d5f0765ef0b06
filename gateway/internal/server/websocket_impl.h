// Private to gateway/internal/server: the Beast-backed WebSocket. Only the
// server's own .cpp files include this header.
#pragma once

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "gateway/internal/server/websocket.h"

namespace zarn::gateway::server::internal {

using WebSocketStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Whole messages read ahead of Read, with the error that ended the reading.
using MessageChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, WebSocketMessage)>;

// What the WebSocket shares with the callbacks it posts to the strand.
struct WebSocketState {
  explicit WebSocketState(boost::beast::tcp_stream&& tcp) : stream(std::move(tcp)) {}

  WebSocketStream stream;

  std::mutex pong_mutex;
  std::condition_variable pong_arrived;
  uint64_t pongs = 0;  // under pong_mutex

  std::atomic<bool> dropped{false};

  // The connection's place among the listener's open connections, given
  // back with the state.
  std::shared_ptr<void> connection_slot;

  // The messages read ahead, once StartReadAhead has run; on the strand.
  // Dropping the connection cancels and closes it, so that neither its
  // reader nor a waiting Read is left behind.
  std::shared_ptr<MessageChannel> read_ahead;
  // Messages given to Read whose caller has not called Read again yet.
  std::atomic<size_t> unhandled{0};

  // Closes the TCP connection; on the strand only.
  void DropOnStrand();
  // Posts DropOnStrand to the strand; from any thread.
  static void PostDrop(const std::shared_ptr<WebSocketState>& state);
};

class BeastWebSocket : public WebSocket {
 public:
  BeastWebSocket(std::shared_ptr<WebSocketState> state, std::string subprotocol);
  ~BeastWebSocket() override;

  const std::string& Subprotocol() const override { return subprotocol_; }
  const std::shared_ptr<WebSocketState>& state() const { return state_; }
  void SetReadLimit(size_t bytes) override;
  Result<WebSocketMessage> Read(const Context& ctx) override;
  Result<void> Write(const Context& ctx, WebSocketMessage::Kind kind, std::string_view data) override;
  Result<WebSocketPart> ReadPart(const Context& ctx, size_t max_bytes) override;
  Result<void> WritePart(const Context& ctx, WebSocketMessage::Kind kind, std::string_view data,
                         bool last) override;
  Result<void> RelayBinaryTo(const Context& ctx, WebSocket& to, size_t max_part_bytes) override;
  Result<void> Ping(const Context& ctx) override;
  void Close(uint16_t code, std::string_view reason) override;
  void Drop() override;
  void StartReadAhead(MessageTaker take) override;

 private:
  using ReadOutcome = std::pair<boost::system::error_code, WebSocketMessage>;
  // One whole message waiting in the write queue; its writer waits for `done`
  // (woken alone: when its own message is through, or to flush the next
  // batch).
  struct QueuedWrite {
    WebSocketMessage::Kind kind;
    std::string_view data;
    bool done = false;                  // under queue_mutex_
    boost::system::error_code failure;  // under queue_mutex_, once done
    std::condition_variable written;    // under queue_mutex_
  };

  // The next message read on the strand now (no read-ahead).
  ReadOutcome ReadOnStrand(const Context& ctx);
  // The next message of the read-ahead, waiting on the strand only when none
  // is ready.
  ReadOutcome TakeReadAhead(const Context& ctx);
  // Writes the queued messages (the caller's among them) as one batch on
  // the strand, then hands the flushing on to the first writer queued
  // meanwhile; by the writer that found nobody flushing.
  void FlushWrites(std::unique_lock<std::mutex>& queue_lock, const Context& ctx);

  std::shared_ptr<WebSocketState> state_;
  const std::string subprotocol_;
  std::atomic<size_t> read_limit_;
  // Set by StartReadAhead; reader only afterwards.
  std::shared_ptr<MessageChannel> read_ahead_;
  bool read_ahead_ended_ = false;  // the read-ahead gave its last message or error
  bool read_ahead_given_ = false;  // a message was given: the next Read means it is handled
  // Whole messages from Write, in the order they came; the writer that finds
  // nobody flushing writes all of them (its own among them) and wakes each
  // of their writers.
  std::mutex queue_mutex_;
  std::deque<QueuedWrite*> write_queue_;  // under queue_mutex_
  bool flushing_ = false;                 // under queue_mutex_
  std::mutex write_mutex_;    // one writer on the stream at a time (a flush, WritePart, a relay)
  std::mutex control_mutex_;  // one control frame at a time
  // Bytes of the message being read with ReadPart so far; reader only.
  size_t part_bytes_read_ = 0;
  // Whether a message written with WritePart is open; writer only.
  bool part_message_open_ = false;
};

// Sets the options every accepted WebSocket gets: no compression, the
// server's suggested timeouts without keep-alive pings or idle limit, the
// pong counter, TCP_NODELAY. On the strand, before the handshake.
void PrepareWebSocket(const std::shared_ptr<WebSocketState>& state);

}  // namespace zarn::gateway::server::internal
