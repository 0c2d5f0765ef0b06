// Broadcaster: a version counter with a change signal, for "something
// changed, look again" notifications (configuration reloads, state updates).
//
//   uint64_t seen = config_changes.Version();
//   while (true) {
//     ReloadFrom(current_config);
//     Result<uint64_t> next = config_changes.WaitChange(ctx, seen);
//     if (!next) return Fail(next.error());
//     seen = *next;
//   }
//
// Contract:
//   - The version starts at 0; Notify() increases it by one and wakes every
//     waiter. Several Notify calls may be observed as one change.
//   - WaitChange returns the current version as soon as it differs from
//     `seen` (at once if it already does), or fails with the context's error
//     when `ctx` ends first (also when it had ended before the call).
//   - All methods are safe from any thread; the broadcaster must outlive
//     waits on it.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/context/context.h"
#include "base/error.h"
#include "base/sync/notifier.h"
#include "base/sync/wait.h"

namespace zarn {

class Broadcaster {
 public:
  Broadcaster() = default;
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  void Notify();
  uint64_t Version() const { return version_.load(); }

  Result<uint64_t> WaitChange(const Context& ctx, uint64_t seen);

  // Ready while the version differs from `seen`; for WaitFirst.
  Waitable ChangedFrom(uint64_t seen) const;

 private:
  std::atomic<uint64_t> version_{0};
  mutable WaitList waiters_;
};

}  // namespace zarn
