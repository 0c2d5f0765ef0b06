/*
 * Tests the version counter and the three ways a wait on it ends: a version that already differs,
 * a notification from another thread, and the end of the context. Timeouts keep a lost wake-up
 * from hanging the run.
 */
#include "base/sync/broadcaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync/test_helpers.h"

namespace zarn {
namespace {

using namespace sync_testing;

TEST(BroadcasterTest, NotifyBumpsTheVersion) {
  Broadcaster broadcaster;
  EXPECT_EQ(broadcaster.Version(), 0u);
  broadcaster.Notify();
  broadcaster.Notify();
  EXPECT_EQ(broadcaster.Version(), 2u);
  // Already different from what the caller saw: no waiting.
  EXPECT_EQ(broadcaster.WaitChange(Background(), 0), 2u);
  // The test is for difference, not order: 7 is ahead of the version 2 and still returns at once.
  EXPECT_EQ(broadcaster.WaitChange(Background(), 7), 2u);
}

TEST(BroadcasterTest, OneNotifyWakesEveryWaiter) {
  constexpr int kWaiters = 5;
  Broadcaster broadcaster;
  Context ctx = WithTimeout(Background(), 10s).context;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      Result<uint64_t> version = broadcaster.WaitChange(ctx, 0);
      if (version.has_value() && *version == 1) ++woken;
    });
  }
  // The delay gives the threads time to fall asleep, but the count does not depend on it: a late
  // thread finds version 1 instead of 0 and returns without waiting.
  DelayedAction notifier(20ms, [&] { broadcaster.Notify(); });
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_LT(Clock::now() - notifier.Join(), kWakeSlack);
  EXPECT_EQ(woken, kWaiters);
}

TEST(BroadcasterTest, WaitChangeEndsWithItsContext) {
  Broadcaster broadcaster;
  {
    SCOPED_TRACE("deadline");
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    Result<uint64_t> version = broadcaster.WaitChange(ctx, 0);
    const SteadyTime woke = Clock::now();
    ASSERT_FALSE(version.has_value());
    EXPECT_TRUE(version.error().SameAs(DeadlineExceeded()));
    // The wait must not give up before its deadline.
    EXPECT_GE(woke, *ctx.Deadline());
  }
  {
    SCOPED_TRACE("ended before the call, even with a change pending");
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    // The version is now 1 and differs from 0, yet WaitChange checks the context first and fails.
    broadcaster.Notify();
    EXPECT_FALSE(broadcaster.WaitChange(ctx, 0).has_value());
  }
}

}  // namespace
}  // namespace zarn
