/*
 * Exercises TokenQueue from one thread and from several: taking, giving back, waiting and giving
 * up. Wake-ups caused by another thread are timed against DelayedAction, whose Join tells when the
 * action started. Where a waiting Take should get a token, a long timeout bounds it, so a missed
 * wake-up fails the test instead of hanging it. The available count afterwards shows whether a
 * token was lost or added.
 */
#include "base/sync/token_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/sync/test_helpers.h"

namespace zarn {
namespace {

using namespace sync_testing;

TEST(TokenQueueTest, TryTakeNeverWaits) {
  // Capacity 0 skips both loops and leaves the check that a queue without tokens refuses at once.
  for (size_t capacity : {0, 1, 3}) {
    SCOPED_TRACE(capacity);
    TokenQueue queue(capacity);
    // Keeps the releases so they can be called later; destroying one uncalled would not give its
    // token back.
    std::vector<ReleaseFunc> taken;
    for (size_t i = 0; i < capacity; ++i) {
      std::optional<ReleaseFunc> token = queue.TryTake();
      ASSERT_TRUE(token);
      taken.push_back(std::move(*token));
    }
    const SteadyTime start = Clock::now();
    EXPECT_FALSE(queue.TryTake());
    EXPECT_LT(Clock::now() - start, kWakeSlack);
    EXPECT_EQ(queue.available(), 0u);

    for (ReleaseFunc& release : taken) release();
    EXPECT_EQ(queue.available(), capacity);
  }
}

TEST(TokenQueueTest, ReleasingTwiceReturnsOneToken) {
  TokenQueue queue(1);
  std::optional<ReleaseFunc> token = queue.TryTake();
  ASSERT_TRUE(token);
  ReleaseFunc release = std::move(*token);
  release();
  release();
  (*token)();  // the moved-from one
  EXPECT_EQ(queue.available(), 1u);

  // Three calls gave back one token, so just the first of these two takes can succeed.
  std::optional<ReleaseFunc> again = queue.TryTake();
  EXPECT_TRUE(again);
  EXPECT_FALSE(queue.TryTake());
}

TEST(TokenQueueTest, TakeGetsATokenReleasedByAnotherThread) {
  TokenQueue queue(1);
  std::optional<ReleaseFunc> held = queue.TryTake();
  ASSERT_TRUE(held);
  DelayedAction releaser(20ms, [&] { (*held)(); });

  Result<ReleaseFunc> token = queue.Take(WithTimeout(Background(), 10s).context);
  const SteadyTime woke = Clock::now();
  // The time is recorded just before the release runs, so the difference below covers the release
  // itself as well as the wake-up.
  const SteadyTime released = releaser.Join();
  ASSERT_TRUE(token.has_value());
  EXPECT_LT(woke - released, kWakeSlack);
  EXPECT_EQ(queue.available(), 0u);
  (*token)();
  EXPECT_EQ(queue.available(), 1u);
}

TEST(TokenQueueTest, TakeOnEndedContextTakesNothing) {
  TokenQueue queue(2);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Result<ReleaseFunc> token = queue.Take(ctx);
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().SameAs(Canceled()));
  EXPECT_EQ(queue.available(), 2u);
}

TEST(TokenQueueTest, BlockedTakeEndsWithItsContext) {
  // With capacity 0 no token can ever come free, so only the context can end these waits.
  TokenQueue queue(0);
  {
    SCOPED_TRACE("cancel");
    auto [ctx, cancel] = WithCancel(Background());
    DelayedAction canceller(20ms, cancel);
    Result<ReleaseFunc> token = queue.Take(ctx);
    const SteadyTime woke = Clock::now();
    ASSERT_FALSE(token.has_value());
    EXPECT_TRUE(token.error().SameAs(Canceled()));
    EXPECT_LT(woke - canceller.Join(), kWakeSlack);
  }
  {
    SCOPED_TRACE("deadline");
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    Result<ReleaseFunc> token = queue.Take(ctx);
    const SteadyTime woke = Clock::now();
    ASSERT_FALSE(token.has_value());
    EXPECT_TRUE(token.error().SameAs(DeadlineExceeded()));
    // The lower bound catches a Take that gives up early, the upper one a Take that notices the
    // deadline late.
    EXPECT_GE(woke, *ctx.Deadline());
    EXPECT_LT(woke, *ctx.Deadline() + kWakeSlack);
  }
}

TEST(TokenQueueTest, CapacityHoldsUnderConcurrency) {
  constexpr size_t kCapacity = 3;
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  TokenQueue queue(kCapacity);
  Context ctx = WithTimeout(Background(), 20s).context;
  std::atomic<int> in_use{0};
  std::atomic<int> most_in_use{0};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        Result<ReleaseFunc> token = queue.Take(ctx);
        if (!token) {
          ++failures;
          return;
        }
        int now_in_use = ++in_use;
        int most = most_in_use.load();
        // Raises most_in_use to this thread's value unless it is already as high. A failed
        // exchange reloads most: if this thread saw 2 and another has just stored 3, the loop ends
        // and 3 stays.
        while (now_in_use > most && !most_in_use.compare_exchange_weak(most, now_in_use)) {
        }
        std::this_thread::sleep_for(100us);
        // Lowered before the token goes back. In the other order, the next taker could bring
        // in_use to 4 with only 3 tokens out.
        --in_use;
        (*token)();
        (*token)();  // a second release must not add a token
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(most_in_use, static_cast<int>(kCapacity));
  EXPECT_EQ(queue.available(), kCapacity);
}

TEST(TokenQueueTest, ReleaseMayOutliveTheQueue) {
  std::optional<ReleaseFunc> token;
  {
    TokenQueue queue(1);
    // The release shares ownership of the queue's state, so the call after this block still has a
    // mutex and a count to work on.
    token = queue.TryTake();
    ASSERT_TRUE(token);
  }
  (*token)();
}

}  // namespace
}  // namespace zarn
