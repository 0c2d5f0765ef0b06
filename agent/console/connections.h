// The two connections a console relay joins, as blocking interfaces so that
// the broker never sees the network library underneath:
//
//   LocalConnection    the TCP connection to the VM's VNC server
//   MessageConnection  the reverse console WebSocket to the gateway
//
// Contract for both:
//   - Reads and writes may run at the same time on two threads (one reader,
//     one writer); `Close`/`Drop` may be called from any thread at any time
//     and make every pending and later call fail promptly.
//   - A call whose context ends fails with the context's error; the
//     connection may then be unusable and should be dropped.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error.h"

namespace zarn::console {

// "EOF": the peer ended its side of the stream.
const Error& EndOfStream();

class LocalConnection {
 public:
  virtual ~LocalConnection() = default;

  // Reads at least one byte into `buffer` (or fails, EndOfStream() at the end).
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buffer) = 0;
  // Writes all of `bytes`.
  virtual Result<void> Write(const Context& ctx, std::string_view bytes) = 0;
  // Closes the connection; later calls do nothing.
  virtual void Close() = 0;
};

enum class MessageKind { kText, kBinary };

struct Message {
  MessageKind kind = MessageKind::kBinary;
  std::string payload;
};

class MessageConnection {
 public:
  virtual ~MessageConnection() = default;

  // The next whole message; a message over the read limit fails the read.
  virtual Result<Message> ReadMessage(const Context& ctx) = 0;
  // Writes one whole message.
  virtual Result<void> WriteMessage(const Context& ctx, MessageKind kind, std::string_view payload) = 0;
  // Sends a close frame with `code` and `reason`, waits briefly for the
  // peer's answer, then drops the connection.
  virtual void CloseWith(uint16_t code, std::string_view reason) = 0;
  // Drops the connection at once, without a close handshake.
  virtual void Drop() = 0;

  // Runs the whole relay with `local` (Broker::Relay's contract) inside the
  // network layer, on its own I/O loop, and answers true once it has ended.
  // Answers false at once, having done nothing, when `local` does not come
  // from the same network layer; the broker then copies on threads of its
  // own.
  virtual bool RelayWith(const Context& ctx, LocalConnection& local) {
    (void)ctx;
    (void)local;
    return false;
  }
};

}  // namespace zarn::console
