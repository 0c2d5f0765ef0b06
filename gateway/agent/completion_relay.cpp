// The completion relay: the read loop's `completion` branch, the delivery
// to the panel and the answer to the agent.

#include "base/json/binding.h"
#include "base/log/log.h"
#include "base/sync/thread.h"
#include "base/sync/wait.h"
#include "gateway/agent/registry.h"
#include "wire/completion.h"

namespace zarn::gateway::agent {
namespace {

constexpr std::string_view kAckSent = "gateway_ack_sent";
constexpr std::string_view kAckSendFailed = "gateway_ack_send_failed";
constexpr std::string_view kRetrySent = "gateway_retry_sent";
constexpr std::string_view kRetrySendFailed = "gateway_retry_send_failed";

void LogGatewayCompletionDelivery(std::string_view phase, std::string_view operation_id, std::string_view event_id) {
  Logf("completion_delivery phase={} operation_id={} event_id={}", phase, operation_id, event_id);
}

}  // namespace

bool Registry::HandleCompletion(const Context& ctx, const std::shared_ptr<Session>& session, std::string_view text) {
  wire::Completion completion;
  const bool valid = completion_sink_ && json::DecodeStrict(text, completion).has_value() &&
                     wire::ValidateCompletion(completion).has_value();
  if (!valid) {
    session->socket().Close(1008, "invalid completion event");
    return false;
  }
  DeliverCompletion(ctx, session, std::move(completion));
  return true;
}

void Registry::DeliverCompletion(const Context& ctx, const std::shared_ptr<Session>& session,
                                 wire::Completion completion) {
  // Wait for a free completion slot; the session's end or the context's end
  // drops the completion without an answer (the agent sends it again).
  std::optional<ReleaseFunc> slot;
  while (!slot) {
    slot = session->completion_slots().TryTake();
    if (slot) break;
    const size_t ready = WaitFirst({ContextDone(ctx), ContextDone(session->done()),
                                    session->completion_slots().TokenFree()});
    if (ready != 2) return;
  }
  if (!BeginActivity()) {
    (*slot)();
    WriteCompletionDisposition(ctx, *session, wire::kCompletionRetryType, kRetrySent, completion, kRetrySendFailed);
    return;
  }
  // The delivery is counted as an activity, which the drain waits for.
  auto pending = std::make_shared<wire::Completion>(std::move(completion));
  auto held_slot = std::make_shared<ReleaseFunc>(std::move(*slot));
  Result<void> started = StartThread(BackgroundThreads(), [this, ctx, session, pending, held_slot]() mutable {
    // RunDelivery drops its share of the session before the activity ends.
    RunDelivery(ctx, std::move(session), std::move(*pending), std::move(*held_slot));
  });
  if (!started) {
    (*held_slot)();
    WriteCompletionDisposition(ctx, *session, wire::kCompletionRetryType, kRetrySent, *pending, kRetrySendFailed);
    EndActivity();
  }
}

void Registry::RunDelivery(Context ctx, std::shared_ptr<Session> session, wire::Completion completion,
                           ReleaseFunc slot) {
  Result<void> delivered;
  {
    auto [delivery_ctx, cancel] = WithTimeout(ctx, kCompletionDeliveryTimeout);
    delivered = completion_sink_->Deliver(delivery_ctx, session->agent_id(), completion);
    cancel();
  }
  if (delivered) {
    WriteCompletionDisposition(ctx, *session, wire::kCompletionAckType, kAckSent, completion, kAckSendFailed);
  } else {
    WriteCompletionDisposition(ctx, *session, wire::kCompletionRetryType, kRetrySent, completion, kRetrySendFailed);
  }
  slot();
  // The session may end with this task; drop it before the activity ends so
  // that a drain that waited for us finds nothing of it left.
  session.reset();
  EndActivity();
}

void Registry::WriteCompletionDisposition(const Context& ctx, Session& session, std::string_view answer_type,
                                          std::string_view success_phase, const wire::Completion& completion,
                                          std::string_view failure_phase) {
  auto [write_ctx, cancel] = WithTimeout(ctx, kCompletionAnswerTimeout);
  Result<std::string> message = json::Encode(wire::CompletionAnswer{std::string(answer_type), completion.id});
  Result<void> written = message ? session.Write(write_ctx, *message) : Result<void>(Fail(message.error()));
  cancel();
  if (!written) {
    LogGatewayCompletionDelivery(failure_phase, completion.operation_id, completion.id);
    session.CloseAndDrop();
    return;
  }
  LogGatewayCompletionDelivery(success_phase, completion.operation_id, completion.id);
}

}  // namespace zarn::gateway::agent
