// Private to gateway/internal/server: the Beast-backed WebSocket. Only the
// server's own .cpp files include this header.
#pragma once

#include <atomic>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/internal/server/websocket.h"

namespace zarn::gateway::server::internal {

using WebSocketStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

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

 private:
  std::shared_ptr<WebSocketState> state_;
  const std::string subprotocol_;
  std::atomic<size_t> read_limit_;
  std::mutex write_mutex_;    // one message write at a time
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
