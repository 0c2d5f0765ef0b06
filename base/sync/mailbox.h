// Mailbox<T>: a one-slot hand-off between threads.
//
//   Mailbox<Event> wake_up;
//   wake_up.TrySend(Event::kReload);         // producer; never blocks
//   Result<Event> event = wake_up.Receive(ctx);  // consumer
//
// Contract:
//   - TrySend never waits for a receiver: it fills an empty slot and returns
//     true, or returns false (dropping `value`) when the slot is full.
//   - TryReceive empties the slot if it holds a value; never waits.
//   - Receive waits until the slot holds a value or `ctx` ends; it fails with
//     the context's error, leaving any value in place, when the context has
//     ended (also when it had ended before the call).
//   - Each value is received exactly once. All methods are safe from any
//     thread; the mailbox must outlive waits on it.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "base/context/context.h"
#include "base/error.h"
#include "base/sync/notifier.h"
#include "base/sync/wait.h"

namespace zarn {

template <class T>
class Mailbox {
 public:
  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Stores `value` if the slot is empty. Returns false when it is full.
  bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (slot_.has_value()) return false;
      slot_.emplace(std::move(value));
    }
    receivers_.NotifyAll();
    return true;
  }

  // The value in the slot, if any, emptying it.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    return value;
  }

  // Waits for a value or for `ctx` to end.
  Result<T> Receive(const Context& ctx) {
    while (true) {
      if (std::optional<Error> err = ctx.Err()) return Fail(*err);
      if (std::optional<T> value = TryReceive()) return std::move(*value);
      WaitFirst({ContextDone(ctx), ValueReady()});
    }
  }

  // True while the slot holds a value (a snapshot).
  bool HasValue() const {
    std::lock_guard lock(mu_);
    return slot_.has_value();
  }

  // Ready while the slot holds a value; for WaitFirst.
  Waitable ValueReady() const {
    return Waitable([this] { return HasValue(); },
                    [this](Notifier& notifier) { return receivers_.Subscribe(notifier); });
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> slot_;       // guarded by mu_
  mutable WaitList receivers_;  // signalled when the slot is filled
};

}  // namespace zarn
