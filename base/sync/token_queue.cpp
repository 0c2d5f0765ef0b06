/*
 * Counts free tokens under a mutex and wakes waiters when one comes back. TryTake lowers the count
 * and returns a closure that raises it again and notifies; Take alternates TryTake with a wait for
 * the context or a free token. The closures capture the shared state and never the queue, so they
 * stay valid after it is destroyed.
 */
#include "base/sync/token_queue.h"

#include <mutex>
#include <utility>

#include "base/sync/notifier.h"

namespace zarn {

// Shared with every outstanding release, so a release may outlive the queue.
struct TokenQueue::State {
  explicit State(size_t capacity) : capacity(capacity), available(capacity) {}

  const size_t capacity;
  std::mutex mu;
  size_t available;  // guarded by mu
  WaitList waiters;
};

TokenQueue::TokenQueue(size_t capacity) : state_(std::make_shared<State>(capacity)) {}

TokenQueue::~TokenQueue() = default;

std::optional<ReleaseFunc> TokenQueue::TryTake() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->available == 0) return std::nullopt;
    --state_->available;
  }
  return ReleaseFunc([state = state_] {
    {
      std::lock_guard lock(state->mu);
      ++state->available;
    }
    // Comes after the count is raised, so a woken waiter can see the token, and outside the lock,
    // so that waiter does not find mu still held here.
    state->waiters.NotifyAll();
  });
}

Result<ReleaseFunc> TokenQueue::Take(const Context& ctx) {
  while (true) {
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    if (std::optional<ReleaseFunc> token = TryTake()) return std::move(*token);
    // Waking up does not reserve a token: another caller may take it first, so the loop checks and
    // tries again.
    WaitFirst({ContextDone(ctx), TokenFree()});
  }
}

size_t TokenQueue::capacity() const { return state_->capacity; }

size_t TokenQueue::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

Waitable TokenQueue::TokenFree() const {
  return Waitable(
      [state = state_] {
        std::lock_guard lock(state->mu);
        return state->available > 0;
      },
      [state = state_](Notifier& notifier) {
        // The subscription keeps the state (and its wait list) alive.
        return WakeSubscription(
            [state, subscription = state->waiters.Subscribe(notifier)]() mutable { subscription.Reset(); });
      });
}

}  // namespace zarn
