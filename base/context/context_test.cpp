/*
 * Exercises cancellation trees, deadlines, context values, Sleep and OnCancel mostly through the
 * public context API, with one internal counter to see what is still attached to a node. A typical
 * test derives contexts from Background(), ends one through its CancelFunc or lets its deadline
 * pass, then checks Done(), Err() and how far the ending spread. Deadlines fire on the
 * process-wide timer thread, so those tests let real time pass and compare steady-clock readings
 * with the deadline. Tests that start threads join them before reading plain, non-atomic results.
 */
#include "base/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context/cancel_node.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How late a wake-up may be after the event that should cause it. Generous
// for a loaded machine under the sanitizers; a polling or missed wake-up
// would take seconds.
constexpr auto kWakeSlack = 50ms;

// A context that has not ended gives nullopt, which counts as a mismatch here instead of being
// dereferenced.
bool IsError(const std::optional<Error>& err, const Error& want) { return err.has_value() && err->SameAs(want); }

// Reads the counter of the cancel node behind `ctx`; a linked child shows up as one pending
// callback on its parent. The node pointer is used unchecked, so pass a context made by
// WithCancel, WithDeadline or WithTimeout.
size_t PendingCallbacks(const Context& ctx) {
  return context_internal::Access::CancelOf(ctx)->PendingCallbacksForTesting();
}

TEST(ContextTest, BackgroundNeverEnds) {
  // Three routes to a context without an end: the root, a default-constructed one, and one
  // detached from a cancellable parent.
  for (const Context& ctx : {Background(), Context(), WithoutCancel(WithCancel(Background()).context)}) {
    EXPECT_FALSE(ctx.Done());
    EXPECT_EQ(ctx.Err(), std::nullopt);
    EXPECT_EQ(ctx.Deadline(), std::nullopt);
    bool ran = false;
    // On an ended context OnCancel runs the callback before it returns, so `ran` would already be
    // true if one of these counted as ended.
    CancelRegistration registration = ctx.OnCancel([&] { ran = true; });
    EXPECT_FALSE(ran);
  }
}

TEST(ContextTest, CancelEndsWithCanceledOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Err(), std::nullopt);

  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(IsError(ctx.Err(), Canceled()));
  EXPECT_EQ(ctx.Err()->message(), "context canceled");

  cancel();  // idempotent
  // A copy acts on the same context as the original, so calling it after the end must change
  // nothing either.
  CancelFunc copy = cancel;
  copy();
  EXPECT_TRUE(IsError(ctx.Err(), Canceled()));

  CancelFunc empty;
  empty();  // does nothing
}

TEST(ContextTest, CancelFuncDoesNotKeepTheContextAlive) {
  CancelFunc cancel;
  {
    auto made = WithCancel(Background());
    // Only the function leaves this block. `made.context` is destroyed at the brace, so the call
    // below finds no context to end.
    cancel = made.cancel;
  }
  cancel();  // the context is gone; nothing to do and nothing to crash
}

TEST(ContextTest, ParentCancelReachesDescendantsAtOnce) {
  const ContextKey<int> key("n");
  auto [root, cancel_root] = WithCancel(Background());
  // WithValue layers sit between the cancellable contexts, so cancellation has to pass through
  // them. The 1h timeout is too long to be what ends the child.
  auto [child, cancel_child] = WithTimeout(WithValue(root, key, 1), 1h);
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, key, 2));
  Context sibling = WithCancel(root).context;

  cancel_root();
  // Synchronous: no waiting needed, nobody is waiting.
  for (const Context& ctx : {child, grandchild, sibling}) {
    EXPECT_TRUE(IsError(ctx.Err(), Canceled()));
  }
  // Ending a context does not take its values away, and the nearer 2 still hides the 1 set further
  // up.
  EXPECT_EQ(*grandchild.Value(key), 2);
}

TEST(ContextTest, ChildCancelLeavesParentAndSiblingsAlone) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  // No wait follows the creation: the child must already carry the parent's reason when WithCancel
  // returns.
  EXPECT_TRUE(IsError(WithCancel(parent).context.Err(), Canceled()));
  EXPECT_TRUE(IsError(WithTimeout(parent, 1h).context.Err(), Canceled()));
  // The parent ended first, before the child's already-passed deadline.
  EXPECT_TRUE(IsError(WithTimeout(parent, -1s).context.Err(), Canceled()));
}

TEST(ContextTest, DeadlineIsTheEarlierOfOwnAndParents) {
  // One reading serves every row, so deadlines can be compared exactly; a fresh Clock::now() per
  // case would differ by some ticks.
  const SteadyTime now = Clock::now();
  auto [parent, cancel_parent] = WithDeadline(Background(), now + 1h);
  struct Case {
    const char* name;
    SteadyTime child_deadline;
    SteadyTime want;
  };
  const Case cases[] = {
      {"later than parent", now + 2h, now + 1h},
      {"same as parent", now + 1h, now + 1h},
      {"earlier than parent", now + 30min, now + 30min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [child, cancel_child] = WithDeadline(parent, c.child_deadline);
    // With the parent at now + 1h, asking for now + 2h yields now + 1h, while now + 30min is kept
    // as it is.
    EXPECT_EQ(child.Deadline(), c.want);
    // A plain child reports its parent's deadline too.
    EXPECT_EQ(WithCancel(child).context.Deadline(), c.want);
  }
  EXPECT_EQ(WithCancel(Background()).context.Deadline(), std::nullopt);
}

TEST(ContextTest, PassedDeadlineEndsBeforeReturning) {
  // Zero counts as already passed, and duration::min() tries the arithmetic at its lowest end.
  // Err() is read without waiting, so the ending cannot be left to the timer thread.
  for (auto timeout : {Clock::duration::zero(), Clock::duration(-1s), Clock::duration::min()}) {
    auto [ctx, cancel] = WithTimeout(Background(), timeout);
    EXPECT_TRUE(IsError(ctx.Err(), DeadlineExceeded()));
    EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  }
}

TEST(ContextTest, HugeTimeoutNeverFires) {
  auto [ctx, cancel] = WithTimeout(Background(), Clock::duration::max());
  // Adding duration::max() to the current time would overflow the signed tick count, so the
  // deadline must be clamped to the latest time point.
  EXPECT_EQ(ctx.Deadline(), SteadyTime::max());
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_TRUE(IsError(ctx.Err(), Canceled()));
}

TEST(ContextTest, DeadlineEndsTheContextOnItsOwnNeverEarly) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  const SteadyTime deadline = *ctx.Deadline();
  std::atomic<bool> ran{false};
  std::atomic<Clock::rep> ran_at{0};
  CancelRegistration registration = ctx.OnCancel([&] {
    // Stored before `ran`: once the polling loop sees `ran` true, the time it reads from `ran_at`
    // is already the callback's.
    ran_at = Clock::now().time_since_epoch().count();
    ran = true;
  });
  // Nobody waits on the context: plain sleeps only.
  while (!ran && Clock::now() < deadline + 2s) std::this_thread::sleep_for(1ms);
  // The loop gives up 2s after the deadline. Stopping here then keeps the checks below from using
  // a `ran_at` that is still 0.
  ASSERT_TRUE(ran);
  EXPECT_TRUE(IsError(ctx.Err(), DeadlineExceeded()));
  const SteadyTime fired(Clock::duration(ran_at.load()));
  EXPECT_GE(fired, deadline);
  EXPECT_LT(fired, deadline + kWakeSlack);
}

TEST(ContextTest, ParentDeadlineReachesChildAsDeadlineExceeded) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 10ms);
  auto [child, cancel_child] = WithCancel(parent);
  // The child has no deadline of its own, so only the parent's 10ms one can cut this 10s sleep
  // short.
  auto slept = Sleep(child, 10s);
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(Is(slept.error(), DeadlineExceeded()));
  EXPECT_TRUE(IsError(child.Err(), DeadlineExceeded()));
  EXPECT_GE(Clock::now(), *child.Deadline());
}

TEST(ContextTest, ErrStaysTheFirstReason) {
  {
    SCOPED_TRACE("cancelled, then its deadline passes");
    auto [ctx, cancel] = WithTimeout(Background(), 5ms);
    cancel();
    // Outlasts the 5ms deadline, so a timer entry left behind would have had time to overwrite the
    // first reason.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(IsError(ctx.Err(), Canceled()));
  }
  {
    SCOPED_TRACE("deadline passes, then cancelled");
    auto [ctx, cancel] = WithTimeout(Background(), 5ms);
    // Serves as the wait for the deadline: it returns as soon as the context ends, and 10s is only
    // the upper bound.
    ASSERT_FALSE(Sleep(ctx, 10s).has_value());
    cancel();
    EXPECT_TRUE(IsError(ctx.Err(), DeadlineExceeded()));
  }
  {
    SCOPED_TRACE("child cancelled, then parent's deadline passes");
    auto [parent, cancel_parent] = WithTimeout(Background(), 5ms);
    auto [child, cancel_child] = WithCancel(parent);
    cancel_child();
    // Once this returns the parent has ended with its own reason, which must not replace the one
    // the child already had.
    ASSERT_FALSE(Sleep(parent, 10s).has_value());
    EXPECT_TRUE(IsError(child.Err(), Canceled()));
    EXPECT_TRUE(IsError(parent.Err(), DeadlineExceeded()));
  }
  {
    SCOPED_TRACE("parent cancelled before the child's own deadline");
    auto [parent, cancel_parent] = WithCancel(Background());
    auto [child, cancel_child] = WithTimeout(parent, 5ms);
    cancel_parent();
    // Gives the child's own 5ms deadline time to pass after the parent's cancellation has already
    // ended it.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(IsError(child.Err(), Canceled()));
  }
}

TEST(ContextTest, ValuesShadowAlongTheChain) {
  const ContextKey<std::string> name_key("name");
  const ContextKey<std::string> other_key("name");  // same name, distinct key
  const ContextKey<int> number_key("number");

  Context outer = WithValue(Background(), name_key, "outer");
  // A lookup from here passes the number, then the cancel layer, and reaches "outer" in the
  // context below.
  Context middle = WithValue(WithCancel(outer).context, number_key, 7);
  Context inner = WithValue(middle, name_key, "inner");

  struct Case {
    const char* name;
    const Context* ctx;
    const char* want_name;  // nullptr: absent
  };
  const Case cases[] = {
      {"background", nullptr, nullptr},
      {"outer", &outer, "outer"},
      {"through a cancel child", &middle, "outer"},
      {"shadowed", &inner, "inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = c.ctx ? *c.ctx : Background();
    const std::string* got = ctx.Value(name_key);
    if (c.want_name == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, c.want_name);
    }
    // Repeated for each row, including those where `name_key` is set: keys match by identity, so
    // an equal name finds nothing.
    EXPECT_EQ(ctx.Value(other_key), nullptr);
  }
  EXPECT_EQ(*inner.Value(number_key), 7);
  // Lookup goes only towards the root, so a value added by a descendant stays invisible here.
  EXPECT_EQ(outer.Value(number_key), nullptr);
}

TEST(ContextTest, ValueOutlivesTheContextsThatAddedIt) {
  const ContextKey<std::shared_ptr<int>> key;
  Context child;
  {
    Context with_value = WithValue(Background(), key, std::make_shared<int>(42));
    // `with_value` dies at the end of this block; the child alone has to keep the value reachable.
    child = WithCancel(with_value).context;
  }
  ASSERT_NE(child.Value(key), nullptr);
  // Value() returns a pointer to the stored shared_ptr, hence the two dereferences.
  EXPECT_EQ(**child.Value(key), 42);
}

TEST(ContextTest, WithoutCancelKeepsValuesButNotCancellation) {
  const ContextKey<int> key;
  // The parent has a value, a deadline and a CancelFunc, so the test can show that detaching keeps
  // the first and drops the other two.
  auto [parent, cancel_parent] = WithTimeout(WithValue(Background(), key, 5), 1h);
  Context detached = WithoutCancel(parent);
  auto [detached_child, cancel_detached_child] = WithCancel(detached);

  EXPECT_EQ(detached.Deadline(), std::nullopt);
  EXPECT_EQ(detached_child.Deadline(), std::nullopt);
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached_child.Done());
  EXPECT_EQ(*detached_child.Value(key), 5);

  // Detaching cuts the link upwards only; a new child below the detached context can still be
  // cancelled.
  cancel_detached_child();
  EXPECT_TRUE(IsError(detached_child.Err(), Canceled()));
}

TEST(ContextTest, SleepRunsItsCourseOnALiveContext) {
  auto [ctx, cancel] = WithCancel(Background());
  const SteadyTime start = Clock::now();
  EXPECT_TRUE(Sleep(ctx, 10ms).has_value());
  EXPECT_GE(Clock::now() - start, 10ms);
  // A target time that has already passed counts as a completed sleep, not as a failure.
  EXPECT_TRUE(SleepUntil(Background(), Clock::now() - 1s).has_value());
}

TEST(ContextTest, SleepOnEndedContextFailsAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  const SteadyTime start = Clock::now();
  auto slept = Sleep(ctx, 10s);
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().SameAs(Canceled()));
  // A 10s sleep that ends within the slack shows that the ended state is noticed without waiting
  // for the time to run out.
  EXPECT_LT(Clock::now() - start, kWakeSlack);
}

TEST(ContextTest, CancelWakesSleepWithinMilliseconds) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<Clock::rep> cancelled_at{0};
  // The init-capture copies `cancel`, because a structured binding could not be captured by a
  // lambda before C++20.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    // Read before cancel(), so the measured delay includes the cancel call itself.
    cancelled_at = Clock::now().time_since_epoch().count();
    cancel();
  });
  auto slept = Sleep(ctx, 10s);
  const SteadyTime woke = Clock::now();
  // Joined before the ASSERT, which may return from the test: destroying a thread that is still
  // joinable terminates the process. `woke` is read first so that the join does not count as
  // delay.
  canceller.join();
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().SameAs(Canceled()));
  EXPECT_LT(woke - SteadyTime(Clock::duration(cancelled_at.load())), kWakeSlack);
}

TEST(ContextTest, DeadlineEndsSleepOnTimeNeverEarly) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto slept = Sleep(ctx, 10s);
  const SteadyTime woke = Clock::now();
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().SameAs(DeadlineExceeded()));
  EXPECT_GE(woke, *ctx.Deadline());
  EXPECT_LT(woke, *ctx.Deadline() + kWakeSlack);
}

// ---- OnCancel ----

TEST(OnCancelTest, RunsOnceOnTheEndingThread) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  std::thread::id ran_on;
  CancelRegistration registration = ctx.OnCancel([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 0);
  std::thread::id canceller_id;
  std::thread canceller([&, cancel = cancel] {
    canceller_id = std::this_thread::get_id();
    cancel();
    cancel();
  });
  // The join makes the thread's writes to the plain `runs` and `ran_on` visible here.
  canceller.join();
  // A late call from a second thread: a rerun would raise `runs` to 2 and change `ran_on`.
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, canceller_id);
}

TEST(OnCancelTest, RunsImmediatelyOnAnEndedContext) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  int runs = 0;
  std::thread::id ran_on;
  CancelRegistration registration = ctx.OnCancel([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  // The callback has already run inside OnCancel, on this thread, so no cancel or join is needed
  // first.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  registration.Unregister();
  EXPECT_EQ(runs, 1);
}

TEST(OnCancelTest, NeverRunsAfterUnregistering) {
  auto [ctx, cancel] = WithCancel(Background());
  int by_destructor = 0;
  int by_unregister = 0;
  int by_move_assignment = 0;
  int kept = 0;
  {
    CancelRegistration gone = ctx.OnCancel([&] { ++by_destructor; });
  }
  CancelRegistration unregistered = ctx.OnCancel([&] { ++by_unregister; });
  unregistered.Unregister();
  CancelRegistration replaced = ctx.OnCancel([&] { ++by_move_assignment; });
  // Assigning over a live registration unregisters the callback it held, so only the new one
  // remains.
  replaced = ctx.OnCancel([&] { ++kept; });
  // The registration travels with the move: `kept` must run once although `replaced` no longer
  // holds it.
  CancelRegistration moved = std::move(replaced);

  cancel();
  EXPECT_EQ(by_destructor, 0);
  EXPECT_EQ(by_unregister, 0);
  EXPECT_EQ(by_move_assignment, 0);
  EXPECT_EQ(kept, 1);
}

TEST(OnCancelTest, UnregisteringFromInsideTheCallbackIsSafe) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  // Held by pointer so that the callback can destroy its own registration while it is running.
  auto self = std::make_unique<CancelRegistration>();
  CancelRegistration later;
  *self = ctx.OnCancel([&] {
    ++runs;
    // Unregistering from another thread waits for a running callback; waiting here would mean
    // waiting for itself, a deadlock.
    self.reset();        // its own registration
    later.Unregister();  // a callback that has not run yet
  });
  // Registered second on purpose: `runs` stays 1 only if the first callback goes first and takes
  // this one off in time.
  later = ctx.OnCancel([&] { ++runs; });
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(self, nullptr);
}

TEST(OnCancelTest, UnregisterWaitsForTheRunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  CancelRegistration registration = ctx.OnCancel([&] {
    started = true;
    // Keeps the callback busy long enough for the main thread to reach Unregister() while it is
    // still running.
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // `started` is already true, so the callback can no longer be prevented; returning before it is
  // done would leave `finished` false.
  registration.Unregister();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(OnCancelTest, ManyThreadsRegisterWhileItEnds) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  auto [ctx, cancel] = WithCancel(Background());
  // runs[t][i]: how often registration i of thread t ran.
  std::vector<std::vector<std::atomic<int>>> runs(kThreads);
  // Atomics can be neither copied nor moved, so each row is built at full size and then moved in
  // whole.
  for (auto& row : runs) row = std::vector<std::atomic<int>>(kPerThread);
  // Thread t touches only kept[t], so the rows need no lock. They outlive the threads, which keeps
  // the even registrations active until the checks.
  std::vector<std::vector<CancelRegistration>> kept(kThreads);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, ctx = ctx] {
      for (int i = 0; i < kPerThread; ++i) {
        // `t` and `i` are captured by value because a kept callback may run after this iteration
        // has ended.
        CancelRegistration registration = ctx.OnCancel([&runs, t, i] { ++runs[t][i]; });
        // Keep the even ones; unregister the odd ones at once.
        if (i % 2 == 0) kept[t].push_back(std::move(registration));
      }
    });
  }
  // Lets some registrations come before the cancel while others may still follow, to reach both
  // the deferred and the immediate path.
  std::this_thread::sleep_for(1ms);
  cancel();
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      if (i % 2 == 0) {
        // A kept callback runs exactly once, whether it was registered before the cancel or after
        // it.
        ASSERT_EQ(runs[t][i], 1) << t << "/" << i;
      } else {
        // Here the cancel races with the unregistering: 0 if the callback was removed in time, 1
        // if it ran first.
        ASSERT_LE(runs[t][i], 1) << t << "/" << i;
      }
    }
  }
}

// ---- children do not accumulate in a long-lived parent ----

TEST(ContextTest, EndedOrDroppedChildrenDetachFromTheParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  for (int i = 0; i < 100; ++i) {
    // Each round leaves the parent by two routes: one child is cancelled long before its 1h
    // deadline, the other is just destroyed.
    auto [cancelled, cancel] = WithTimeout(parent, 1h);
    cancel();
    Context dropped = WithCancel(parent).context;  // never cancelled
  }
  auto [expired, cancel_expired] = WithTimeout(parent, 1ms);
  ASSERT_FALSE(Sleep(expired, 10s).has_value());
  // `expired` is still in scope, so ending by deadline must itself have detached it; destruction
  // cannot account for the zero.
  EXPECT_EQ(PendingCallbacks(parent), 0u);

  // A live child stays linked.
  auto [live, cancel_live] = WithCancel(parent);
  EXPECT_EQ(PendingCallbacks(parent), 1u);
  cancel_parent();
  EXPECT_TRUE(live.Done());
}

TEST(ContextTest, ChildrenComeAndGoWhileTheParentEnds) {
  constexpr int kThreads = 6;
  auto [parent, cancel_parent] = WithCancel(Background());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, parent = parent] {
      while (!stop) {
        auto [child, cancel_child] = WithTimeout(parent, 1h);
        Context grandchild = WithCancel(child).context;
        CancelRegistration registration = grandchild.OnCancel([] {});
        // Leaves through the parent's cancellation reaching two levels down; `stop` covers threads
        // that are between rounds.
        if (grandchild.Done()) return;  // the parent has ended
      }
    });
  }
  std::this_thread::sleep_for(5ms);
  cancel_parent();
  stop = true;
  for (std::thread& thread : threads) thread.join();
  // After the joins the children made in the loops are gone, so a leftover entry would mean that
  // one failed to detach during the race.
  EXPECT_EQ(PendingCallbacks(parent), 0u);
}

}  // namespace
}  // namespace zarn
