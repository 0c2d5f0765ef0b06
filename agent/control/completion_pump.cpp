// Completion delivery: the pump claims due completions from the outbox one
// at a time and sends each as a `completion` message, keeping at most 8
// unanswered on a session; `completion_ack` and `completion_retry` free
// their slots. Delivery is at least once: the outbox's 30 s lease brings an
// unanswered completion back, on this session or a later one.
//
// An idle pump looks again when an answer frees a slot, when the outbox
// signals a newly queued completion, and at its idle tick (the fallback for
// leases that ran out and for outboxes without a signal).
#include <vector>

#include "agent/control/client.h"
#include "agent/control/client_session.h"
#include "agent/control/request_checks.h"
#include "base/log/log.h"
#include "base/sync/wait.h"

namespace zarn::control {
namespace {

void LogCompletionDelivery(std::string_view phase, std::string_view operation_id, std::string_view event_id) {
  Logf("completion_delivery phase={} operation_id={} event_id={}", phase, operation_id, event_id);
}

}  // namespace

std::optional<ReleaseFunc> Client::CompletionDeliveryWindow::Reserve(const Context& ctx) {
  Result<ReleaseFunc> token = slots_.Take(ctx);
  if (!token) return std::nullopt;
  return std::move(*token);
}

void Client::CompletionDeliveryWindow::Track(const std::string& event_id, const std::string& operation_id,
                                             ReleaseFunc token) {
  std::lock_guard lock(mu_);
  pending_[event_id] = Pending{operation_id, std::move(token)};
}

std::optional<std::string> Client::CompletionDeliveryWindow::Release(const std::string& event_id) {
  Pending released;
  {
    std::lock_guard lock(mu_);
    auto found = pending_.find(event_id);
    if (found == pending_.end()) return std::nullopt;
    released = std::move(found->second);
    pending_.erase(found);
  }
  released.token();
  wake_.TrySend(true);
  return released.operation_id;
}

std::vector<std::string> Client::CompletionDeliveryWindow::PendingIds() {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(pending_.size());
  for (const auto& [event_id, pending] : pending_) ids.push_back(event_id);
  return ids;
}

Result<void> Client::PumpCompletions(const std::shared_ptr<Session>& session) {
  const Context& ctx = session->ctx;
  CompletionDeliveryWindow& window = session->window;
  const Broadcaster* queued = completion_outbox_->CompletionsQueued();
  SteadyTime next_tick = std::chrono::steady_clock::now() + timings_.completion_idle_tick;
  while (true) {
    std::optional<ReleaseFunc> token = window.Reserve(ctx);
    if (!token) return {};
    // Read before the claim, so a completion queued after it wakes the wait.
    const uint64_t queued_seen = queued != nullptr ? queued->Version() : 0;

    Result<std::vector<operation::CompletionReceipt>> claimed =
        completion_outbox_->ClaimPendingCompletions(1, window.PendingIds());
    if (!claimed) {
      (*token)();
      return Fail(claimed.error());
    }
    if (claimed->size() != 1) {
      (*token)();
      while (std::chrono::steady_clock::now() >= next_tick) next_tick += timings_.completion_idle_tick;
      std::vector<Waitable> wakers = {ContextDone(ctx), window.wake().ValueReady(), TimerAt(next_tick)};
      if (queued != nullptr) wakers.push_back(queued->ChangedFrom(queued_seen));
      size_t woke = WaitFirst(wakers);
      if (woke == 0) return {};
      window.wake().TryReceive();
      continue;
    }

    const operation::CompletionReceipt& receipt = claimed->front();
    Result<std::string> message = CompletionMessageFromReceipt(receipt);
    if (!message) {
      (*token)();
      return Fail(message.error());
    }
    // Tracked before the write, so an answer that overtakes the write still
    // finds its completion.
    window.Track(receipt.event_id, receipt.operation_id, std::move(*token));
    if (Result<void> written = session->writer.Write(ctx, *message); !written) {
      window.Release(receipt.event_id);
      LogCompletionDelivery("agent_send_failed", receipt.operation_id, receipt.event_id);
      return Fail(written.error());
    }
    LogCompletionDelivery("agent_sent", receipt.operation_id, receipt.event_id);
  }
}

std::optional<Error> Client::HandleCompletionAnswer(Session& session, const Message& message) {
  bool is_ack = message.type == kTypeCompletionAck;
  if (!completion_outbox_ || !ValidCompletionDisposition(message)) {
    session.connection->CloseWith(1008, is_ack ? "invalid completion acknowledgement"
                                               : "invalid completion retry disposition");
    return NewError(is_ack ? "panel sent an invalid completion acknowledgement"
                           : "panel sent an invalid completion retry disposition");
  }
  if (is_ack) {
    if (Result<void> acknowledged = completion_outbox_->AcknowledgeCompletion(message.id); !acknowledged) {
      return Wrap("acknowledge operation completion", acknowledged.error());
    }
  }
  if (std::optional<std::string> operation_id = session.window.Release(message.id)) {
    LogCompletionDelivery(is_ack ? "agent_ack_received" : "agent_retry_received", *operation_id, message.id);
  }
  return std::nullopt;
}

}  // namespace zarn::control
