/*
 * Connects sleeping waiters to the sources that wake them. A source's NotifyAll walks its list and
 * sets each notifier's flag, which WaitUntil consumes; a subscription holds the closure that takes
 * the notifier off the list again.
 */
#include "base/sync/notifier.h"

#include <utility>

namespace zarn {

void Notifier::Signal() {
  std::lock_guard lock(mu_);
  signalled_ = true;
  signalled_cv_.notify_one();
}

bool Notifier::WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  if (deadline) {
    // The predicate is tested before sleeping, so an earlier signal returns at once.
    signalled_cv_.wait_until(lock, *deadline, [&] { return signalled_; });
  } else {
    signalled_cv_.wait(lock, [&] { return signalled_; });
  }
  // Several signals before this point collapse into one; a timeout without a signal gives false.
  return std::exchange(signalled_, false);
}

WakeSubscription::WakeSubscription(std::move_only_function<void()> unsubscribe)
    : unsubscribe_(std::move(unsubscribe)) {}

// The source is set to null explicitly, because a plain move leaves it unspecified and it might
// unsubscribe twice.
WakeSubscription::WakeSubscription(WakeSubscription&& other) noexcept
    : unsubscribe_(std::exchange(other.unsubscribe_, nullptr)) {}

WakeSubscription& WakeSubscription::operator=(WakeSubscription&& other) noexcept {
  if (this != &other) {
    Reset();
    unsubscribe_ = std::exchange(other.unsubscribe_, nullptr);
  }
  return *this;
}

void WakeSubscription::Reset() {
  // Emptied before the call, so a repeated Reset does nothing.
  std::move_only_function<void()> unsubscribe = std::exchange(unsubscribe_, nullptr);
  if (unsubscribe) unsubscribe();
}

WakeSubscription WaitList::Subscribe(Notifier& notifier) {
  std::list<Notifier*>::iterator position;
  {
    std::lock_guard lock(mu_);
    // List iterators stay valid while other entries come and go, so the closure can erase by
    // position.
    position = notifiers_.insert(notifiers_.end(), &notifier);
  }
  return WakeSubscription([this, position] {
    std::lock_guard lock(mu_);
    notifiers_.erase(position);
  });
}

void WaitList::NotifyAll() {
  // Signalling under mu_ is what makes unsubscribing final: once the erase
  // above has run, no NotifyAll can still be holding the notifier.
  std::lock_guard lock(mu_);
  for (Notifier* notifier : notifiers_) notifier->Signal();
}

}  // namespace zarn
