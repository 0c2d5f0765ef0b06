/*
 * Blocks a thread until one of several events holds. WaitFirst subscribes one notifier to all the
 * events, then alternates between scanning their readiness checks and sleeping until a signal or
 * the earliest timer. A wake-up only prompts a new scan, so the result rests on the checks alone.
 */
#include "base/sync/wait.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace zarn {

Waitable::Waitable(ReadyCheck is_ready, Subscriber subscribe)
    : is_ready_(std::move(is_ready)), subscribe_(std::move(subscribe)) {}

Waitable::Waitable(SteadyTime deadline) : deadline_(deadline) {}

bool Waitable::IsReady() const {
  // A timer leaves is_ready_ empty, and calling an empty std::function throws, so the deadline has
  // to be tested first.
  if (deadline_) return std::chrono::steady_clock::now() >= *deadline_;
  return is_ready_();
}

WakeSubscription Waitable::Subscribe(Notifier& notifier) const {
  if (!subscribe_) return WakeSubscription();
  return subscribe_(notifier);
}

size_t WaitFirst(std::initializer_list<Waitable> waitables) {
  return WaitFirst(std::span<const Waitable>(waitables.begin(), waitables.size()));
}

size_t WaitFirst(std::span<const Waitable> waitables) {
  if (waitables.empty()) {
    std::fprintf(stderr, "WaitFirst: nothing to wait for\n");
    std::abort();
  }

  Notifier notifier;
  std::optional<SteadyTime> earliest_deadline;
  // Declared after the notifier: every subscription ends before it does.
  std::vector<WakeSubscription> subscriptions;
  subscriptions.reserve(waitables.size());
  for (const Waitable& waitable : waitables) {
    subscriptions.push_back(waitable.Subscribe(notifier));
    if (std::optional<SteadyTime> deadline = waitable.deadline()) {
      earliest_deadline = earliest_deadline ? std::min(*earliest_deadline, *deadline) : *deadline;
    }
  }
  // Subscribed before the first check: a change after a check signals the
  // notifier and the wait below returns at once.
  while (true) {
    // Each pass restarts at 0, so the lowest ready index is returned even when a later event
    // caused the wake-up.
    for (size_t i = 0; i < waitables.size(); ++i) {
      if (waitables[i].IsReady()) return i;
    }
    notifier.WaitUntil(earliest_deadline);
  }
}

Waitable ContextDone(const Context& ctx) {
  return Waitable(
      [ctx] { return ctx.Done(); },
      [ctx](Notifier& notifier) {
        // The callback holds a reference to the notifier, so it must be unregistered before the
        // notifier is destroyed; the subscription keeps the registration for that purpose.
        CancelRegistration registration = ctx.OnCancel([&notifier] { notifier.Signal(); });
        return WakeSubscription([registration = std::move(registration)]() mutable { registration.Unregister(); });
      });
}

Waitable TimerAt(SteadyTime deadline) { return Waitable(deadline); }

Waitable TimerAfter(std::chrono::steady_clock::duration duration) { return Waitable(SteadyDeadlineAfter(duration)); }

}  // namespace zarn
