// WaitGroup: waits for a number of tasks to finish.
//
//   WaitGroup workers;
//   workers.Add(2);
//   std::thread([&] { ...; workers.Done(); }).detach();
//   std::thread([&] { ...; workers.Done(); }).detach();
//   (StartThread in base/sync/thread.h does the Add and Done itself.)
//   Result<void> finished = workers.Wait(ctx);
//
// Contract:
//   - The counter starts at 0. Add(n) raises it (n may be negative), Done()
//     lowers it by one. Taking it below zero is a programming error and
//     aborts the process.
//   - Wait returns once the counter is 0, or fails with the context's error
//     when `ctx` ends first (also when it had ended before the call).
//   - Reusable: Add after the counter reached 0 starts a new round.
//   - All methods are safe from any thread; the group must outlive waits.
//     The Done that brings the count to 0 is its last use of the group: once
//     a Wait has returned, the group may be destroyed.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/context/context.h"
#include "base/error.h"
#include "base/sync/notifier.h"
#include "base/sync/wait.h"

namespace zarn {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t delta = 1);
  void Done() { Add(-1); }

  Result<void> Wait(const Context& ctx);

  // The current count (a snapshot).
  int64_t count() const;

  // Ready while the count is 0; for WaitFirst.
  Waitable AllDone() const;

 private:
  mutable std::mutex mu_;
  int64_t count_ = 0;         // guarded by mu_
  mutable WaitList waiters_;  // signalled when the count reaches 0
};

}  // namespace zarn
