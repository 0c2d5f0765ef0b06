// The process-wide libvirt event loop and the two event broadcasters.
//
// libvirt delivers connection-close callbacks, domain events and stream
// readiness callbacks only while the process runs an event loop registered
// with it. StartLibvirtEventLoop() registers libvirt's default event
// implementation once per process, adds a 100 ms heartbeat timer (so every
// iteration returns within about 100 ms) and starts one thread that runs
// the loop for ever. It must run before the first connection is opened.
//
// The broadcasters carry no data: a waiter learns only that something may
// have changed and checks its own condition again:
//
//   uint64_t seen = DomainJobEvents().Snapshot();     // 1. before the check
//   while (!JobFinished()) {                          // 2. the check
//     if (Result<void> woke = DomainJobEvents().Wait(ctx, seen); !woke) return Fail(woke.error());
//     seen = DomainJobEvents().Snapshot();            // 3. look again
//   }
//
// A Notify between the snapshot and the wait is never lost: the wait then
// returns at once.
//
//   DomainJobEvents()      woken by a completed domain job of the current
//                          session and by the loss of the current session.
//   StorageStreamEvents()  woken by storage stream callbacks, by a failed
//                          event-loop iteration and by the loss of the
//                          current session; its Wait also fails with
//                          "libvirt event loop stopped: <error>" while the
//                          last iteration of the loop failed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "agent/hypervisor/libvirt/api.h"
#include "base/context/context.h"
#include "base/error.h"
#include "base/sync/broadcaster.h"
#include "base/sync/wait.h"

namespace zarn::hypervisor {

// A version number (0 at start) with a wake-up for every waiter. Notify
// never blocks and never fails, so libvirt callbacks may call it.
class LibvirtEventBroadcaster {
 public:
  LibvirtEventBroadcaster() = default;
  LibvirtEventBroadcaster(const LibvirtEventBroadcaster&) = delete;
  LibvirtEventBroadcaster& operator=(const LibvirtEventBroadcaster&) = delete;

  // Increments the version and wakes every current waiter.
  void Notify() { changes_.Notify(); }

  // The current version; pass it to Wait.
  uint64_t Snapshot() const { return changes_.Version(); }

  // Returns at once when the version differs from `seen`; otherwise waits
  // for the next Notify, or fails with the context's error when `ctx` ends
  // first. No time-out of its own.
  Result<void> Wait(const Context& ctx, uint64_t seen);

  // Ready once the version differs from `seen`; for WaitFirst with a
  // ticker or a time limit of the caller's own.
  Waitable ChangedFrom(uint64_t seen) const { return changes_.ChangedFrom(seen); }

 private:
  Broadcaster changes_;
};

// One event loop: the start-once guard, the loop thread and the error of
// its last iteration. The process has one (see StartLibvirtEventLoop);
// tests build their own over a table of fakes.
class LibvirtEventLoop {
 public:
  // `on_failed_iteration` runs on the loop thread after each failed
  // iteration (the process's loop wakes StorageStreamEvents()).
  explicit LibvirtEventLoop(std::function<void()> on_failed_iteration);
  ~LibvirtEventLoop();

  LibvirtEventLoop(const LibvirtEventLoop&) = delete;
  LibvirtEventLoop& operator=(const LibvirtEventLoop&) = delete;

  // The first call registers the default implementation, adds the
  // heartbeat timer and starts the loop thread; a failure of either step is
  // stored and no thread starts. A concurrent caller waits for the first.
  // Every call returns the error stored at that moment: none while the
  // loop runs and its last iteration succeeded. A failed start is final.
  // `api` must stay valid for the life of the process.
  Result<void> Start(const LibvirtApi& api);

  // The error of the failed start or of the last iteration, if it failed.
  std::optional<Error> CurrentError() const;

  // None, or "libvirt event loop stopped: <error>" around CurrentError().
  std::optional<Error> CurrentStreamError() const;

  // True once the loop thread has been started.
  bool running() const;

 private:
  struct State;
  // Shared with the loop thread, which never ends.
  std::shared_ptr<State> state_;
};

// The storage stream broadcaster: LibvirtEventBroadcaster whose Wait also
// reports a failed event loop.
class StorageStreamEventBroadcaster {
 public:
  explicit StorageStreamEventBroadcaster(const LibvirtEventLoop& loop) : loop_(loop) {}
  StorageStreamEventBroadcaster(const StorageStreamEventBroadcaster&) = delete;
  StorageStreamEventBroadcaster& operator=(const StorageStreamEventBroadcaster&) = delete;

  void Notify() { events_.Notify(); }
  uint64_t Snapshot() const { return events_.Snapshot(); }

  // As LibvirtEventBroadcaster::Wait; after waking, fails with the loop's
  // CurrentStreamError() when its last iteration failed.
  Result<void> Wait(const Context& ctx, uint64_t seen);

  Waitable ChangedFrom(uint64_t seen) const { return events_.ChangedFrom(seen); }

 private:
  LibvirtEventBroadcaster events_;
  const LibvirtEventLoop& loop_;
};

// The process's event loop and broadcasters; created on first use and
// never destroyed.
LibvirtEventLoop& ProcessLibvirtEventLoop();
LibvirtEventBroadcaster& DomainJobEvents();
StorageStreamEventBroadcaster& StorageStreamEvents();

// Starts the process's event loop on `api` (ProcessLibvirtEventLoop().Start).
Result<void> StartLibvirtEventLoop(const LibvirtApi& api);

}  // namespace zarn::hypervisor
