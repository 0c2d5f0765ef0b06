/*
 * Matches an agent's replies to the callers waiting for them. ReservePending takes a place, files
 * a slot under the id and returns the function that undoes both; Offer looks the slot up and fills
 * it. Closing ends the done context but leaves the slots alone, so a waiter has to watch both.
 */
#include "gateway/agent/session.h"

#include <utility>

namespace zarn::gateway::agent {

const Error& RequestCapacityExhausted() {
  static const Error error = NewError("Agent request capacity is exhausted");
  return error;
}

const Error& RequestIdAlreadyPending() {
  static const Error error = NewError("request ID is already pending");
  return error;
}

const Error& EncodeControlMessageFailed() {
  static const Error error = NewError("encode Agent control message");
  return error;
}

Session::Session(std::string agent_id, std::string secret, std::unique_ptr<server::WebSocket> socket)
    : agent_id_(std::move(agent_id)), secret_(std::move(secret)), socket_(std::move(socket)) {
  CancelableContext done = WithCancel(Background());
  done_ = std::move(done.context);
  end_ = done.cancel;
}

Session::~Session() { Close(); }

Result<PendingReply> Session::ReservePending(std::string_view id) {
  std::optional<ReleaseFunc> token = in_flight_.TryTake();
  if (!token) return Fail(RequestCapacityExhausted());
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(mutex_);
    // The place was taken before the id could be checked, so a duplicate hands it back before
    // failing.
    if (pending_.contains(id)) {
      (*token)();
      return Fail(RequestIdAlreadyPending());
    }
    pending_.emplace(std::string(id), slot);
  }
  // The closure holds a plain `this`, so it must run while the session still exists.
  ReleaseFunc release([this, id = std::string(id), slot, token = std::move(*token)]() mutable {
    {
      std::lock_guard lock(mutex_);
      auto found = pending_.find(id);
      if (found != pending_.end() && found->second == slot) pending_.erase(found);
    }
    token();
  });
  return PendingReply{std::move(slot), std::move(release)};
}

void Session::Offer(std::string_view id, DispatchResult result) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end()) return;
    slot = found->second;
  }
  // The copied pointer keeps the slot alive outside the lock, even if its waiter releases the
  // entry meanwhile.
  slot->TrySend(std::move(result));
}

Result<void> Session::Write(const Context& ctx, std::string_view message) {
  if (message.size() > kMaxControlMessageBytes) return Fail(EncodeControlMessageFailed());
  return socket_->Write(ctx, server::WebSocketMessage::kText, message);
}

void Session::Close() { end_(); }

void Session::CloseAndDrop() {
  Close();
  socket_->Drop();
}

}  // namespace zarn::gateway::agent
