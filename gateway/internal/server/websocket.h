// WebSocket: one accepted WebSocket connection, used from ordinary threads.
//
//   Result<std::unique_ptr<WebSocket>> socket = writer.Upgrade({.subprotocols = {"chat.v1"}});
//   if (!socket) return;  // the upgrade was refused and already answered
//   (*socket)->SetReadLimit(4194304);
//   Result<WebSocketMessage> message = (*socket)->Read(ctx);
//   Result<void> written = (*socket)->Write(ctx, WebSocketMessage::kText, "{}");
//   Result<WebSocketPart> part = (*socket)->ReadPart(ctx, 65536);  // streaming
//   (*socket)->WritePart(ctx, WebSocketMessage::kBinary, part->data, part->last);
//   (*socket)->Close(1008, "bye");
//   (*socket)->RelayBinaryTo(ctx, *other, 65536);  // until either side ends
//
// Contract:
//   - The network work runs on the server's io threads, on the connection's
//     strand; each call here blocks its caller until that work is done.
//   - One Read at a time; one Write at a time (Write serialises its callers:
//     the messages of callers that arrive while others are written go out
//     together, in the order they came, in one pass on the strand); one
//     control frame (Ping, Close) at a time. A Read, a Write and a control
//     frame may run at the same time from different threads.
//   - When the context of a read or a write (whole or in pieces) ends before
//     the operation is done, the connection is dropped (a WebSocket whose
//     write timed out is unusable) and the call fails with the context's
//     error.
//   - Pings from the peer are answered while a Read or ReadPart is waiting;
//     pongs from the peer are counted for Ping.
//   - A message over the read limit fails the Read (or the ReadPart that
//     crosses it: parts count bytes per message); the connection is then
//     closed with 1009.
//   - Read and ReadPart share the one-read rule; switch between them only
//     at a message boundary. A message written with WritePart is sent as
//     one frame per part; its parts come from one caller, and no Write may
//     run until its last part is written.
//   - No compression is ever negotiated.
//   - Drop closes the TCP connection at once, without a closing handshake;
//     Close sends a close frame (bounded by 5 s) and then drops. Both may be
//     called from any thread, any number of times.
//
// Asio and Beast stay inside the implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error.h"

namespace zarn::gateway::server {

struct WebSocketMessage {
  enum Kind { kText, kBinary };
  Kind kind = kText;
  std::string data;
};

// A piece of a message, as ReadPart gives it.
struct WebSocketPart {
  WebSocketMessage::Kind kind = WebSocketMessage::kText;  // of the whole message
  std::string data;
  bool last = false;  // the message ends with this part
};

// Read or Write on a connection that has been dropped or closed, or that
// the peer closed. "WebSocket connection closed".
const Error& WebSocketClosed();
// Read of a message over the read limit. "WebSocket message too large".
const Error& WebSocketMessageTooLarge();
// RelayBinaryTo met a text message. "WebSocket text message".
const Error& WebSocketTextMessage();

class WebSocket {
 public:
  virtual ~WebSocket();

  // The subprotocol chosen at the upgrade ("" when none).
  virtual const std::string& Subprotocol() const = 0;

  // The largest message Read accepts, in bytes.
  virtual void SetReadLimit(size_t bytes) = 0;

  // The next whole message.
  virtual Result<WebSocketMessage> Read(const Context& ctx) = 0;

  // Sends one whole message.
  virtual Result<void> Write(const Context& ctx, WebSocketMessage::Kind kind, std::string_view data) = 0;

  // The next piece of the message being read: `max_bytes` bytes, or fewer
  // when the message ends with it (`last`; an empty message gives one empty
  // piece). After a `last` piece the next call starts a new message. Only
  // this piece is held in memory.
  virtual Result<WebSocketPart> ReadPart(const Context& ctx, size_t max_bytes) = 0;

  // Sends `data` as the next piece of the message being written, starting
  // one of `kind` when none is open, and finishing it when `last`. A failed
  // piece drops the connection, as a failed Write does.
  virtual Result<void> WritePart(const Context& ctx, WebSocketMessage::Kind kind, std::string_view data,
                                 bool last) = 0;

  // Copies the binary messages read here to `to` until a read or a write
  // fails, a text message arrives or `ctx` ends. Each message becomes one
  // message of the same bytes on `to`, passed on part by part (at most
  // `max_part_bytes` a frame) as it arrives, so a message is never held
  // whole. Reading and writing overlap: the next part is read while the
  // previous one is written, and no more than those two parts are held. The
  // work runs as two loops on the connections' strands; the caller only
  // waits. While it runs it is this connection's reader and `to`'s writer
  // (no ReadPart here, no Write or WritePart on `to`); pings are answered
  // and counted as during a Read. It ends:
  //   - on a text message with WebSocketTextMessage(); nothing of it is sent;
  //   - on a message over the read limit by closing this connection with
  //     1009, failing with WebSocketMessageTooLarge();
  //   - on a failed read with WebSocketClosed(); a write then in progress on
  //     `to` is cut short and drops `to`;
  //   - on a failed write by dropping `to`, failing with WebSocketClosed();
  //   - when `ctx` ends by dropping both, failing with the context's error.
  // `to` must be a WebSocket of this server (of any HttpServer).
  virtual Result<void> RelayBinaryTo(const Context& ctx, WebSocket& to, size_t max_part_bytes) = 0;

  // Sends a ping and waits for a pong that arrives after it (a Read or
  // ReadPart must be running for the pong to be seen). Fails when `ctx` ends first; the
  // connection then stays open: the caller decides.
  virtual Result<void> Ping(const Context& ctx) = 0;

  // Sends a close frame with `code` and `reason`, then drops the connection.
  virtual void Close(uint16_t code, std::string_view reason) = 0;

  // Closes the TCP connection at once.
  virtual void Drop() = 0;

  // From now on whole messages are read ahead of Read: a loop on the
  // connection's strand goes on reading while the caller handles the
  // previous message, so a Read that finds one ready takes it without
  // waiting for the io threads. At most two messages wait that Read has not
  // taken; the read limit then in force applies to all of them; pings are
  // answered all the time. For a connection read only with Read from then
  // on (no ReadPart, no RelayBinaryTo). Call it once, before any Read.
  //
  // `take`, when set, sees each message on the strand first, as long as
  // every message given to Read before it has been handled (its caller
  // has called Read again), so the order of handling stays the order of
  // arrival. A message it takes (returns true for) is not given to Read. It
  // must not block.
  using MessageTaker = std::function<bool(WebSocketMessage& message)>;
  virtual void StartReadAhead(MessageTaker take = nullptr) = 0;
};

}  // namespace zarn::gateway::server
