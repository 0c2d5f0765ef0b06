// WaitFirst: block until the first of several events is ready.
//
//   switch (WaitFirst({ContextDone(ctx), inbox.ValueReady(),
//                      config.ChangedFrom(seen), TimerAfter(5s)})) {
//     case 0: return Fail(*ctx.Err());
//     case 1: Handle(*inbox.TryReceive()); break;
//     ...
//   }
//
// Contract:
//   - Returns the index of a ready Waitable; when several are ready, the
//     lowest index wins, so list the events in order of priority.
//   - Readiness is a snapshot: WaitFirst does not consume anything. Take the
//     value afterwards with the source's Try* call, which may still come back
//     empty when another thread was faster; loop in that case.
//   - No polling: sources wake the waiter (see notifier.h). A timer is ready
//     once steady_clock reaches its deadline, never before.
//   - The list must not be empty. Sources must outlive the call.
//
// Adapters here cover contexts and timers; the sources in base/sync offer
// theirs as methods (Mailbox::ValueReady, Broadcaster::ChangedFrom,
// TokenQueue::TokenFree, WaitGroup::AllDone). Any other source can build a
// Waitable from a readiness check and a subscription to a WaitList.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>

#include "base/context/context.h"
#include "base/sync/notifier.h"

namespace zarn {

class Waitable {
 public:
  // True when the event has happened. Must not block.
  using ReadyCheck = std::function<bool()>;
  // Subscribes a notifier that the source signals after each change.
  using Subscriber = std::function<WakeSubscription(Notifier&)>;

  // An event of a source: ready when `is_ready` says so.
  Waitable(ReadyCheck is_ready, Subscriber subscribe);

  // A timer: ready once steady_clock reaches `deadline`.
  explicit Waitable(SteadyTime deadline);

  bool IsReady() const;

  // Subscribes `notifier` to the source; an empty subscription for a timer.
  WakeSubscription Subscribe(Notifier& notifier) const;

  // The timer's deadline; nullopt for other events.
  std::optional<SteadyTime> deadline() const { return deadline_; }

 private:
  ReadyCheck is_ready_;
  Subscriber subscribe_;
  std::optional<SteadyTime> deadline_;
};

// Index of the first ready Waitable; blocks until one is ready.
size_t WaitFirst(std::initializer_list<Waitable> waitables);
size_t WaitFirst(std::span<const Waitable> waitables);

// Ready once `ctx` has ended.
Waitable ContextDone(const Context& ctx);

// Ready at `deadline`.
Waitable TimerAt(SteadyTime deadline);

// Ready `duration` after now.
Waitable TimerAfter(std::chrono::steady_clock::duration duration);

}  // namespace zarn
