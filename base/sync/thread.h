// Starting threads. Every thread the programs start goes through here, so a
// start the system refuses (no threads or memory left) is an error value
// instead of the std::system_error std::thread's constructor throws.
//
//   WaitGroup tasks;                                  // outlives the thread
//   Result<void> started = StartThread(tasks, [&] { Work(); });
//   if (!started) return Fail(started.error());
//   ...
//   Result<void> finished = tasks.Wait(ctx);
//
//   Result<std::thread> pump = StartOwnedThread([&] { Pump(); });
//   if (!pump) return Fail(pump.error());
//   ...
//   pump->join();
//
// Contract:
//   - StartThread adds one to `group` before the thread starts, and the thread
//     destroys `fn` (its captures included) and then calls group.Done() when
//     `fn` returns. A refused start undoes the addition, does not run `fn`
//     and returns "start thread: <reason>".
//   - StartOwnedThread returns the started thread for the caller to join.
//   - BackgroundThreads() is the group of threads no object owns: they are
//     counted there, and nothing waits for them.
//   - `fn` must not throw: an exception leaving it ends the process, as it does
//     for std::thread.
#pragma once

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/sync/wait_group.h"

namespace zarn {

namespace thread_internal {
// A pending simulated refusal's error, consuming it (see the test hook below).
std::optional<Error> SimulatedRefusal();
// The error of a start the system refused.
Error StartError(const std::system_error& refused);
}  // namespace thread_internal

// `fn` is taken by value, so a refused start releases it before returning.
template <class Fn>
Result<std::thread> StartOwnedThread(Fn fn) {
  if (std::optional<Error> refused = thread_internal::SimulatedRefusal()) return Fail(*refused);
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& refused) {
    return Fail(thread_internal::StartError(refused));
  }
}

template <class Fn>
Result<void> StartThread(WaitGroup& group, Fn fn) {
  group.Add(1);
  Result<std::thread> started = StartOwnedThread([&group, fn = std::move(fn)]() mutable {
    {
      auto task = std::move(fn);  // its captures go before Done
      task();
    }
    group.Done();
  });
  if (!started) {
    group.Done();
    return Fail(started.error());
  }
  started->detach();
  return {};
}

// The group of threads no object owns (see the contract above).
WaitGroup& BackgroundThreads();

// For tests: the next `count` starts in this process fail as if the system
// had refused them.
void RefuseThreadStartsForTesting(int count);

}  // namespace zarn
