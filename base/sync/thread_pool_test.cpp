/*
 * Drives ThreadPool through refusal, reuse, idle exit and closing, and checks its task and thread
 * counts along the way. Gate tasks keep pool threads busy until the test opens them, so a full
 * pool is a certain state and not a matter of timing. The pool updates its counts only after a
 * task has returned, so the tests poll for them with WaitUntil or let Close wait for the threads.
 */
#include "base/sync/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "base/sync/test_helpers.h"
#include "base/sync/thread.h"

namespace zarn {
namespace {

using namespace sync_testing;

// Tasks that block until released, recording the threads they ran on.
class Gate {
 public:
  // The task keeps a bare pointer to this Gate, so the Gate must outlive every task made from it.
  std::function<void()> Task() {
    return [this] {
      {
        std::lock_guard lock(mu_);
        ++entered_;
        thread_ids_.insert(std::this_thread::get_id());
        changed_.notify_all();
      }
      std::unique_lock lock(mu_);
      // open_ is never set back, so a task that starts after Open passes straight through.
      changed_.wait(lock, [this] { return open_; });
    };
  }
  bool WaitEntered(int count) {
    std::unique_lock lock(mu_);
    // Gives up after 10 seconds, so a task that never starts fails the test instead of hanging it.
    return changed_.wait_for(lock, 10s, [&] { return entered_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  size_t distinct_threads() {
    std::lock_guard lock(mu_);
    return thread_ids_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
  std::set<std::thread::id> thread_ids_;
};

// Polls every 10 ms for at most 1000 rounds, about 10 seconds, then checks once more so the result
// reflects the latest state.
bool WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

// A full pool refuses at once and releases the refused task; a finished task
// frees its place, and its idle thread takes the next task.
TEST(ThreadPoolTest, FullPoolRefusesAndAFreedPlaceIsReusedByTheSameThread) {
  ThreadPool pool(2, 60s);
  Gate first;
  ASSERT_TRUE(pool.TryRun(first.Task()));
  ASSERT_TRUE(pool.TryRun(first.Task()));
  ASSERT_TRUE(first.WaitEntered(2));

  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool.TryRun([held = std::move(held), &ran] { ran = true; }));
  // The refused task was the last owner of the int, so an expired pointer proves that TryRun did
  // not store it anywhere.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(pool.running(), 2u);

  first.Open();
  // The pool lowers its running count and marks the thread idle under one lock, so at 0 both
  // threads are ready to be handed the second round.
  ASSERT_TRUE(WaitUntil([&] { return pool.running() == 0; }));
  EXPECT_EQ(pool.threads(), 2u);
  Gate second;
  ASSERT_TRUE(pool.TryRun(second.Task()));
  ASSERT_TRUE(pool.TryRun(second.Task()));
  ASSERT_TRUE(second.WaitEntered(2));
  EXPECT_EQ(pool.threads(), 2u);  // no new thread for the second round
  EXPECT_FALSE(pool.TryRun([] {}));
  second.Open();
  pool.Close();
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.threads(), 0u);
}

// A task's captures are gone by the time it counts as finished, also for a
// task handed to an idle thread.
TEST(ThreadPoolTest, CapturesAreReleasedBeforeTheTaskCountsAsFinished) {
  ThreadPool pool(1, 60s);
  // Round 0 starts the pool's only thread; round 1 is handed to that thread while it idles, so
  // both ways a task reaches Work are covered.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto held = std::make_shared<int>(round);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> expired_when_done{false};
    ASSERT_TRUE(pool.TryRun([held = std::move(held)] {}));
    ASSERT_TRUE(WaitUntil([&] { return pool.running() == 0; }));
    expired_when_done = watch.expired();
    EXPECT_TRUE(expired_when_done);
  }
}

TEST(ThreadPoolTest, RefusedThreadStartGivesThePlaceBack) {
  ThreadPool pool(1, 60s);
  // The first TryRun uses up this single refusal. With capacity 1, the second could not succeed if
  // the refused task had kept its place.
  RefuseThreadStartsForTesting(1);
  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool.TryRun([&] { ran = true; }));
  EXPECT_EQ(pool.running(), 0u);
  EXPECT_EQ(pool.threads(), 0u);
  ASSERT_TRUE(pool.TryRun([&] { ran = true; }));
  pool.Close();
  EXPECT_TRUE(ran);
}

TEST(ThreadPoolTest, IdleThreadsEndAndNewOnesStartOnDemand) {
  ThreadPool pool(3, 50ms);
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.TryRun(gate.Task()));
  ASSERT_TRUE(gate.WaitEntered(3));
  gate.Open();
  // After 50 ms without a task the threads leave by themselves, so the next task can only run on a
  // new one.
  ASSERT_TRUE(WaitUntil([&] { return pool.threads() == 0; }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.TryRun([&] { ++ran; }));
  pool.Close();
  EXPECT_EQ(ran, 3);
}

TEST(ThreadPoolTest, CloseWaitsForRunningTasksAndRefusesLaterOnes) {
  ThreadPool pool(2, 60s);
  std::atomic<bool> finished{false};
  ASSERT_TRUE(pool.TryRun([&] {
    std::this_thread::sleep_for(200ms);
    finished = true;
  }));
  // Close returns only after the pool's threads have ended, so finished needs no polling although
  // the task sleeps for 200 ms.
  pool.Close();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(pool.TryRun([] {}));
  pool.Close();  // a second close does nothing
}

}  // namespace
}  // namespace zarn
