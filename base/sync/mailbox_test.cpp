/*
 * Tests the one-slot mailbox first from a single thread, then with a delayed sender or
 * cancellation, and last with a producer and consumers racing for the slot. The waiting tests
 * compare the time of waking with the event that caused it, so a wait that ends only by luck or by
 * timeout is caught.
 */
#include "base/sync/mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/sync/test_helpers.h"

namespace zarn {
namespace {

using namespace sync_testing;

TEST(MailboxTest, SenderNeverWaitsAndFullSlotKeepsTheFirstValue) {
  Mailbox<int> mailbox;
  EXPECT_FALSE(mailbox.HasValue());
  EXPECT_EQ(mailbox.TryReceive(), std::nullopt);

  EXPECT_TRUE(mailbox.TrySend(1));
  const SteadyTime start = Clock::now();
  EXPECT_FALSE(mailbox.TrySend(2));  // full: refused at once
  EXPECT_LT(Clock::now() - start, kWakeSlack);
  EXPECT_TRUE(mailbox.HasValue());

  // The refused 2 must not have replaced the 1.
  EXPECT_EQ(mailbox.TryReceive(), 1);
  EXPECT_EQ(mailbox.TryReceive(), std::nullopt);
  EXPECT_TRUE(mailbox.TrySend(3));
  EXPECT_EQ(mailbox.Receive(Background()), 3);
}

TEST(MailboxTest, CarriesMoveOnlyValues) {
  Mailbox<std::unique_ptr<int>> mailbox;
  EXPECT_TRUE(mailbox.TrySend(std::make_unique<int>(7)));
  Result<std::unique_ptr<int>> received = mailbox.Receive(Background());
  ASSERT_TRUE(received.has_value());
  // The first star reaches the value in the result, the second the int it points to.
  EXPECT_EQ(**received, 7);
}

TEST(MailboxTest, ReceiveWaitsForASender) {
  Mailbox<int> mailbox;
  DelayedAction sender(20ms, [&] { mailbox.TrySend(42); });
  // The 10 s limit turns a lost wake-up into a failed check instead of a hang.
  Result<int> received = mailbox.Receive(WithTimeout(Background(), 10s).context);
  const SteadyTime woke = Clock::now();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, 42);
  EXPECT_LT(woke - sender.Join(), kWakeSlack);
}

TEST(MailboxTest, ReceiveEndsWithItsContext) {
  Mailbox<int> mailbox;
  {
    SCOPED_TRACE("cancelled while waiting");
    auto [ctx, cancel] = WithCancel(Background());
    DelayedAction canceller(20ms, cancel);
    Result<int> received = mailbox.Receive(ctx);
    const SteadyTime woke = Clock::now();
    ASSERT_FALSE(received.has_value());
    EXPECT_TRUE(received.error().SameAs(Canceled()));
    EXPECT_LT(woke - canceller.Join(), kWakeSlack);
  }
  {
    SCOPED_TRACE("deadline while waiting");
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    Result<int> received = mailbox.Receive(ctx);
    const SteadyTime woke = Clock::now();
    ASSERT_FALSE(received.has_value());
    EXPECT_TRUE(received.error().SameAs(DeadlineExceeded()));
    EXPECT_GE(woke, *ctx.Deadline());
    EXPECT_LT(woke, *ctx.Deadline() + kWakeSlack);
  }
  {
    SCOPED_TRACE("ended before the call: the value stays");
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    ASSERT_TRUE(mailbox.TrySend(5));
    // Receive looks at the context before it touches the slot, so the 5 is still there for
    // TryReceive below.
    EXPECT_FALSE(mailbox.Receive(ctx).has_value());
    EXPECT_EQ(mailbox.TryReceive(), 5);
  }
}

// One producer, several consumers: every value arrives exactly once and no
// wake-up is lost (a lost one would hang until the 20 s context ends).
TEST(MailboxTest, EachValueIsReceivedOnce) {
  constexpr int kValues = 2000;
  constexpr int kConsumers = 3;
  Mailbox<int> mailbox;
  auto [ctx, stop] = WithTimeout(Background(), 20s);
  // Sized once here, since atomics cannot be moved and the vector could not grow later.
  std::vector<std::atomic<int>> seen(kValues);
  std::atomic<int> received{0};

  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    // Each thread holds its own copy of ctx; the rest is shared by reference and stays alive until
    // the joins below.
    consumers.emplace_back([&, ctx = ctx] {
      while (true) {
        Result<int> value = mailbox.Receive(ctx);
        // An error means the context has ended, through stop() or the deadline.
        if (!value) return;
        ++seen[*value];
        // The atomic increment gives each consumer a different count, so just one sees 2000 and
        // calls stop(), which releases the others from waiting on an empty mailbox.
        if (++received == kValues) stop();
      }
    });
  }
  // Checking ctx here and in the retry loop keeps the producer from spinning on a full slot once
  // the consumers have left.
  for (int i = 0; i < kValues && !ctx.Done(); ++i) {
    while (!mailbox.TrySend(i) && !ctx.Done()) std::this_thread::yield();
  }
  for (std::thread& consumer : consumers) consumer.join();

  ASSERT_EQ(received, kValues) << "stopped by the deadline: a wake-up was lost";
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(seen[i], 1) << i;
}

}  // namespace
}  // namespace zarn
