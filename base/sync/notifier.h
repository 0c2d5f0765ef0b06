// The wake-up plumbing under every blocking wait in base/sync.
//
// A waiter owns one Notifier and subscribes it to each source it waits on
// (a WaitList inside a Mailbox, Broadcaster, ...; a Context through
// OnCancel). A source signals its subscribers after every change that may
// make a waiter ready. The waiter then loops:
//
//   subscribe to every source            (first, so no change is missed)
//   while (nothing is ready) notifier.WaitUntil(deadline);
//
// Signals are sticky: a signal that arrives between the readiness check and
// the sleep makes the sleep return at once, so no wake-up is lost. Spurious
// returns are allowed; the waiter checks again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace zarn {

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Wakes the waiter, or makes its next WaitUntil return at once.
  void Signal();

  // Sleeps until signalled or until `deadline` (none: no limit) and clears
  // the signal. Returns true when signalled.
  bool WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  std::mutex mu_;
  std::condition_variable signalled_cv_;
  bool signalled_ = false;  // guarded by mu_
};

// Keeps a Notifier subscribed to a source. Move-only; destroying it (or
// calling Reset) unsubscribes, and once that returns the source no longer
// touches the notifier.
class WakeSubscription {
 public:
  WakeSubscription() = default;
  // `unsubscribe` is run once, by Reset or the destructor.
  explicit WakeSubscription(std::move_only_function<void()> unsubscribe);
  ~WakeSubscription() { Reset(); }

  WakeSubscription(WakeSubscription&& other) noexcept;
  WakeSubscription& operator=(WakeSubscription&& other) noexcept;
  WakeSubscription(const WakeSubscription&) = delete;
  WakeSubscription& operator=(const WakeSubscription&) = delete;

  void Reset();

 private:
  std::move_only_function<void()> unsubscribe_;
};

// The subscribers of one source. A source calls NotifyAll after each change
// (after the change is visible to a readiness check). The list must outlive
// its subscriptions.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  [[nodiscard]] WakeSubscription Subscribe(Notifier& notifier);

  // Signals every subscribed notifier.
  void NotifyAll();

 private:
  std::mutex mu_;
  std::list<Notifier*> notifiers_;  // guarded by mu_
};

}  // namespace zarn
