// Helpers for the base/sync tests: timing a wake-up caused by another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/context/context.h"

namespace zarn::sync_testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How late a wake-up may come after the event that causes it. Generous for a
// loaded machine under the sanitizers; a missed wake-up or a polling loop
// shows up as seconds.
inline constexpr auto kWakeSlack = 50ms;

// Runs `action` on another thread after `delay` and remembers when it ran.
class DelayedAction {
 public:
  DelayedAction(Clock::duration delay, std::function<void()> action)
      : thread_([this, delay, action = std::move(action)] {
          std::this_thread::sleep_for(delay);
          ran_at_ = Clock::now().time_since_epoch().count();
          action();
        }) {}
  ~DelayedAction() { Join(); }

  // Waits for the action; returns when it started.
  SteadyTime Join() {
    if (thread_.joinable()) thread_.join();
    return SteadyTime(Clock::duration(ran_at_.load()));
  }

 private:
  std::atomic<Clock::rep> ran_at_{0};
  std::thread thread_;
};

}  // namespace zarn::sync_testing
