/*
 * Exercises the counter from both sides: waits that find it at zero, waits ended by another
 * thread's Done, and waits ended by cancellation. Delayed actions run on the side while the test
 * thread blocks, and the gap between action and wake-up is held below a slack. A death test covers
 * the abort.
 */
#include "base/sync/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync/test_helpers.h"

namespace zarn {
namespace {

using namespace sync_testing;

TEST(WaitGroupTest, WaitOnZeroReturnsAtOnce) {
  WaitGroup group;
  EXPECT_TRUE(group.Wait(Background()).has_value());
  group.Add(2);
  group.Done();
  group.Add(-1);
  EXPECT_EQ(group.count(), 0);
  EXPECT_TRUE(group.Wait(Background()).has_value());
}

TEST(WaitGroupTest, WaitReturnsWhenTheLastTaskIsDone) {
  constexpr int kWorkers = 4;
  WaitGroup group;
  std::atomic<int> finished{0};
  // The whole count is added before a worker starts; otherwise Wait could see 0 and return too
  // early.
  group.Add(kWorkers);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * (i + 1)));
      ++finished;
      group.Done();
    });
  }
  EXPECT_TRUE(group.Wait(WithTimeout(Background(), 10s).context).has_value());
  // Each worker increments finished before its Done, so a count of 0 implies that all 4 increments
  // have happened.
  EXPECT_EQ(finished, kWorkers);
  for (std::thread& worker : workers) worker.join();

  // Reusable for another round.
  group.Add();
  DelayedAction last(10ms, [&] { group.Done(); });
  EXPECT_TRUE(group.Wait(WithTimeout(Background(), 10s).context).has_value());
  EXPECT_LT(Clock::now() - last.Join(), kWakeSlack);
}

TEST(WaitGroupTest, WaitEndsWithItsContext) {
  WaitGroup group;
  group.Add();
  auto [ctx, cancel] = WithCancel(Background());
  DelayedAction canceller(20ms, cancel);
  Result<void> waited = group.Wait(ctx);
  // The time is taken before Join, so joining the helper does not count as wake-up delay.
  const SteadyTime woke = Clock::now();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().SameAs(Canceled()));
  EXPECT_LT(woke - canceller.Join(), kWakeSlack);
  group.Done();
}

TEST(WaitGroupDeathTest, CounterBelowZeroAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WaitGroup group;
  EXPECT_DEATH(group.Done(), "below zero");
}

}  // namespace
}  // namespace zarn
