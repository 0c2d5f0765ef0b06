/*
 * Checks that a thread stays counted in its group until its task is destroyed, and that a refused
 * start leaves no trace. A weak pointer watches what the task captured: once it expires, the task
 * and its captures are gone. Refusals are simulated through a process-wide counter, so a test must
 * use up the ones it asks for or they would hit a later start.
 */
#include "base/sync/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/sync/test_helpers.h"

namespace zarn {
namespace {

using namespace sync_testing;

TEST(StartThreadTest, GroupCountsTheThreadUntilItsTaskAndCapturesAreGone) {
  WaitGroup group;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::atomic<int> seen{0};
  WaitGroup gate;  // holds the thread until the count is checked
  gate.Add();
  ASSERT_TRUE(StartThread(group, [held = std::move(held), &seen, &gate] {
                seen = *held;
                EXPECT_TRUE(gate.Wait(WithTimeout(Background(), 10s).context).has_value());
              }).has_value());
  EXPECT_EQ(group.count(), 1);
  gate.Done();
  ASSERT_TRUE(group.Wait(WithTimeout(Background(), 10s).context).has_value());
  EXPECT_EQ(seen, 7);
  // The thread destroys its task before it calls Done, so the int must be gone as soon as Wait
  // returns, without polling.
  EXPECT_TRUE(watch.expired());
}

TEST(StartThreadTest, OwnedThreadRunsUntilJoined) {
  std::atomic<bool> ran{false};
  Result<std::thread> thread = StartOwnedThread([&] { ran = true; });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_TRUE(ran);
}

// A refused start is an error; the task never runs, its captures are
// released and the group's count is back where it was.
TEST(StartThreadTest, RefusedStartIsAnErrorAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool with_group;
  };
  // Both functions meet the refusal in StartOwnedThread; only the group case also has an addition
  // to undo.
  for (const Case& test : {Case{"wait group", true}, Case{"owned", false}}) {
    SCOPED_TRACE(test.name);
    WaitGroup group;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> ran{false};
    // held moves into the task and the task into the call below, which leaves the refused start
    // holding the last owner of the int.
    auto task = [held = std::move(held), &ran] { ran = true; };
    RefuseThreadStartsForTesting(1);
    std::optional<Error> refused;
    if (test.with_group) {
      Result<void> started = StartThread(group, std::move(task));
      if (!started) refused = started.error();
    } else {
      Result<std::thread> started = StartOwnedThread(std::move(task));
      if (!started) refused = started.error();
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->message().starts_with("start thread: ")) << refused->message();
    EXPECT_EQ(group.count(), 0);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());

    // Only the one start was refused.
    ASSERT_TRUE(StartThread(group, [&ran] { ran = true; }).has_value());
    ASSERT_TRUE(group.Wait(WithTimeout(Background(), 10s).context).has_value());
    EXPECT_TRUE(ran);
  }
}

}  // namespace
}  // namespace zarn
