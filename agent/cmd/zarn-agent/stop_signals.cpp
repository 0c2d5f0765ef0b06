/*
 * Turns SIGINT and SIGTERM into cancellation of a context, which runs on a watcher thread rather
 * than in the signal handler. Shutdown wakes that thread through the same semaphore, with a flag
 * telling it to exit instead of cancelling. Semaphore and flag are process-wide, so listeners
 * cannot overlap.
 */
#include "agent/cmd/zarn-agent/stop_signals.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "base/sync/thread.h"

namespace zarn::agent {
namespace {

// The handler only posts the semaphore (async-signal-safe); the watcher
// thread does the rest.
sem_t g_signal_semaphore;
std::atomic<bool> g_stop_watching{false};

void OnStopSignal(int /*signal_number*/) {
  // sem_post may change errno, which the interrupted code could be about to read.
  const int saved_errno = errno;
  sem_post(&g_signal_semaphore);
  errno = saved_errno;
}

void SetStopSignalAction(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals() {
  auto [context, cancel] = WithCancel(Background());
  context_ = context;
  cancel_ = cancel;
}

Result<std::unique_ptr<StopSignals>> StopSignals::Listen() {
  std::unique_ptr<StopSignals> signals(new StopSignals());
  sem_init(&g_signal_semaphore, 0, 0);
  g_stop_watching.store(false);
  Result<std::thread> watcher = StartOwnedThread([raw = signals.get()] { raw->WatchSignals(); });
  if (!watcher) {
    sem_destroy(&g_signal_semaphore);
    // listening_ is still false here, so the destructor neither joins a thread nor destroys the
    // semaphore again.
    return Fail(Wrap("listen for stop signals", watcher.error()));
  }
  signals->watcher_ = std::move(*watcher);
  SetStopSignalAction(OnStopSignal);
  signals->listening_ = true;
  return signals;
}

StopSignals::~StopSignals() { StopListening(); }

void StopSignals::WatchSignals() {
  while (true) {
    if (sem_wait(&g_signal_semaphore) != 0) continue;  // EINTR
    if (g_stop_watching.load()) return;
    cancel_();
  }
}

void StopSignals::StopListening() {
  if (!listening_) return;
  listening_ = false;
  SetStopSignalAction(SIG_DFL);
  // Set before the post, so the woken watcher sees the flag and returns; otherwise it could
  // cancel, wait again and block the join.
  g_stop_watching.store(true);
  sem_post(&g_signal_semaphore);
  watcher_.join();
  sem_destroy(&g_signal_semaphore);
}

}  // namespace zarn::agent
