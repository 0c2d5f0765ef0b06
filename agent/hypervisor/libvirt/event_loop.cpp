/*
 * Runs libvirt's default event loop on one background thread and lets waiters learn of events or
 * of a failing loop. Start registers, adds the heartbeat and launches the thread once; from then
 * on each iteration stores or clears a shared error. The process's loop also notifies the storage
 * stream broadcaster after a failed iteration, and that broadcaster's Wait reads the error back.
 */
#include "agent/hypervisor/libvirt/event_loop.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "agent/hypervisor/libvirt/error.h"
#include "base/sync/thread.h"

namespace zarn::hypervisor {

struct LibvirtEventLoop::State {
  std::function<void()> on_failed_iteration;

  std::mutex start_mu;          // held for the whole first Start
  bool start_attempted = false;  // guarded by start_mu
  bool running = false;          // guarded by start_mu

  // Separate from start_mu, so reading the error does not wait for a Start in progress. Start
  // takes this lock while holding start_mu; keep that order.
  mutable std::shared_mutex error_mu;
  std::optional<zarn::Error> error;  // guarded by error_mu

  void SetError(std::optional<zarn::Error> value) {
    std::unique_lock lock(error_mu);
    error = std::move(value);
  }
  std::optional<zarn::Error> Load() const {
    std::shared_lock lock(error_mu);
    return error;
  }

  // The loop thread's body; never returns.
  void Run(const LibvirtApi& api);
};

namespace {

constexpr int kHeartbeatMilliseconds = 100;
constexpr auto kPauseAfterFailedIteration = std::chrono::milliseconds(100);

// The heartbeat timer's callback: its only job is to make each iteration of
// the default implementation return regularly.
void LibvirtEventLoopHeartbeat(int /*timer*/, void* /*opaque*/) noexcept {}

}  // namespace

void LibvirtEventLoop::State::Run(const LibvirtApi& api) {
  while (true) {
    if (api.virEventRunDefaultImpl() < 0) {
      // Stored before the callback runs, so that a waiter woken by it already finds the error.
      SetError(CaptureLibvirtError(api, "virEventRunDefaultImpl"));
      if (on_failed_iteration) on_failed_iteration();
      // Limits a loop that keeps failing to about ten attempts a second.
      std::this_thread::sleep_for(kPauseAfterFailedIteration);
      continue;
    }
    // One good iteration clears an earlier failure, so the stored error is not permanent once the
    // thread runs.
    SetError(std::nullopt);
  }
}

Result<void> LibvirtEventBroadcaster::Wait(const Context& ctx, uint64_t seen) {
  Result<uint64_t> changed = changes_.WaitChange(ctx, seen);
  if (!changed) return Fail(changed.error());
  return {};
}

LibvirtEventLoop::LibvirtEventLoop(std::function<void()> on_failed_iteration)
    : state_(std::make_shared<State>()) {
  state_->on_failed_iteration = std::move(on_failed_iteration);
}

LibvirtEventLoop::~LibvirtEventLoop() = default;

Result<void> LibvirtEventLoop::Start(const LibvirtApi& api) {
  {
    std::lock_guard lock(state_->start_mu);
    if (!state_->start_attempted) {
      // Set before the steps are tried, so a failure is not retried; with no loop thread to clear
      // it, its error stays.
      state_->start_attempted = true;
      if (api.virEventRegisterDefaultImpl() < 0) {
        state_->SetError(CaptureLibvirtError(api, "virEventRegisterDefaultImpl"));
      } else if (api.virEventAddTimeout(kHeartbeatMilliseconds, &LibvirtEventLoopHeartbeat, nullptr, nullptr) < 0) {
        state_->SetError(CaptureLibvirtError(api, "virEventAddTimeout"));
      } else if (Result<void> started = StartThread(BackgroundThreads(), [&api, state = state_] { state->Run(api); });
                 !started) {
        state_->SetError(started.error());
      } else {
        state_->running = true;
      }
    }
  }
  if (std::optional<zarn::Error> err = CurrentError()) return Fail(*err);
  return {};
}

std::optional<Error> LibvirtEventLoop::CurrentError() const { return state_->Load(); }

std::optional<Error> LibvirtEventLoop::CurrentStreamError() const {
  std::optional<zarn::Error> err = CurrentError();
  if (!err) return std::nullopt;
  return Wrap("libvirt event loop stopped", *err);
}

bool LibvirtEventLoop::running() const {
  std::lock_guard lock(state_->start_mu);
  return state_->running;
}

Result<void> StorageStreamEventBroadcaster::Wait(const Context& ctx, uint64_t seen) {
  // A context error is returned first, without asking the loop.
  if (Result<void> woke = events_.Wait(ctx, seen); !woke) return woke;
  if (std::optional<Error> stopped = loop_.CurrentStreamError()) return Fail(*stopped);
  return {};
}

LibvirtEventLoop& ProcessLibvirtEventLoop() {
  // StorageStreamEvents() is called inside the lambda, not here, because creating it needs this
  // loop to exist already.
  static LibvirtEventLoop* loop = new LibvirtEventLoop([] { StorageStreamEvents().Notify(); });
  return *loop;
}

LibvirtEventBroadcaster& DomainJobEvents() {
  static LibvirtEventBroadcaster* events = new LibvirtEventBroadcaster();
  return *events;
}

StorageStreamEventBroadcaster& StorageStreamEvents() {
  static StorageStreamEventBroadcaster* events = new StorageStreamEventBroadcaster(ProcessLibvirtEventLoop());
  return *events;
}

Result<void> StartLibvirtEventLoop(const LibvirtApi& api) { return ProcessLibvirtEventLoop().Start(api); }

}  // namespace zarn::hypervisor
