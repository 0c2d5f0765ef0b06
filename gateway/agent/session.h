// Session: one connected agent's control channel, as the registry keeps it.
//
//   Result<PendingReply> pending = session->ReservePending("req-0001");
//   if (!pending) ...                   // capacity exhausted or id pending
//   session->Write(ctx, message_text);  // one whole text message
//   switch (WaitFirst({ContextDone(ctx), ContextDone(session->done()), pending->slot->ValueReady()})) ...
//   pending->release();                 // on every way out
//
// Contract:
//   - `done()` is a context that ends exactly once, when Close() is first
//     called; every waiter on the session watches it. A closed session is
//     never reused.
//   - At most 32 replies are pending at once (requests and console openings
//     together); a reservation never waits for a place.
//   - Write serialises whole messages (the socket queues the messages of
//     concurrent writers and sends them in order; no lock of the session is
//     held during a network write); the message's context bounds the write,
//     and a write that does not finish drops the connection.
//   - Offer hands a reply to its waiter without waiting; a second reply for
//     an id whose first is still unread is dropped, as is a reply for an id
//     nobody waits for.
//   - All methods are safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error.h"
#include "base/sync/mailbox.h"
#include "base/sync/release.h"
#include "base/sync/token_queue.h"
#include "gateway/internal/server/websocket.h"

namespace zarn::gateway::agent {

// The control subprotocol the gateway and the agents speak.
inline constexpr std::string_view kControlSubprotocol = "zarn-agent-control.v3";
// The largest control message, read or written.
inline constexpr size_t kMaxControlMessageBytes = 4194304;
// Replies that may wait at once on one session.
inline constexpr size_t kMaxPendingPerSession = 32;
// Completion deliveries that may run at once for one session.
inline constexpr size_t kMaxCompletionsPerSession = 8;

// The agent's answer to a request or console opening.
struct DispatchResult {
  int status = 0;
  std::string body;
};

using ReplySlot = Mailbox<DispatchResult>;

// A reserved place for one reply.
struct PendingReply {
  std::shared_ptr<ReplySlot> slot;
  ReleaseFunc release;  // removes the entry and frees the place; runs once
};

const Error& RequestCapacityExhausted();  // "Agent request capacity is exhausted"
const Error& RequestIdAlreadyPending();   // "request ID is already pending"
const Error& EncodeControlMessageFailed();  // "encode Agent control message"

class Session {
 public:
  Session(std::string agent_id, std::string secret, std::unique_ptr<server::WebSocket> socket);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& agent_id() const { return agent_id_; }
  const std::string& secret() const { return secret_; }
  server::WebSocket& socket() { return *socket_; }

  // Ends when the session has ended.
  const Context& done() const { return done_; }

  Result<PendingReply> ReservePending(std::string_view id);

  // Hands `result` to the waiter of `id`, if any; never waits.
  void Offer(std::string_view id, DispatchResult result);

  // Writes `message` (one compact JSON document) as one text message. A
  // message over 4194304 bytes is refused (EncodeControlMessageFailed) and
  // nothing is sent.
  Result<void> Write(const Context& ctx, std::string_view message);

  TokenQueue& completion_slots() { return completion_slots_; }

  // Ends `done()`; later calls do nothing. Does not touch the connection.
  void Close();

  // Close() and drop the connection at once, without a closing handshake.
  void CloseAndDrop();

 private:
  const std::string agent_id_;
  const std::string secret_;
  const std::unique_ptr<server::WebSocket> socket_;
  Context done_;
  CancelFunc end_;

  std::mutex mutex_;  // guards pending_ only; never held while writing or waiting
  std::map<std::string, std::shared_ptr<ReplySlot>, std::less<>> pending_;
  TokenQueue in_flight_{kMaxPendingPerSession};
  TokenQueue completion_slots_{kMaxCompletionsPerSession};
};

}  // namespace zarn::gateway::agent
