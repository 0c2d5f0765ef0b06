/*
 * Tests the wait from its parts upwards: first the notifier's sticky signal and its subscriptions,
 * then WaitFirst over one event of each kind. Sources builds a fresh set of unready events, and
 * each entry of kTriggers makes one of them ready and names the index expected back. The same
 * triggers are fired before the wait, during it and in a race with its start. Long timers serve as
 * a backstop, so a lost wake-up shows up as a wrong index instead of a hang.
 */
#include "base/sync/wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "base/sync/broadcaster.h"
#include "base/sync/mailbox.h"
#include "base/sync/notifier.h"
#include "base/sync/test_helpers.h"
#include "base/sync/token_queue.h"
#include "base/sync/wait_group.h"

namespace zarn {
namespace {

using namespace sync_testing;

TEST(NotifierTest, SignalIsStickyUntilAWaitConsumesIt) {
  Notifier notifier;
  notifier.Signal();
  // Two signals before a wait collapse into one: the first wait below consumes both, and the
  // second has to time out.
  notifier.Signal();
  const SteadyTime start = Clock::now();
  EXPECT_TRUE(notifier.WaitUntil(start + 10s));  // returns at once
  EXPECT_LT(Clock::now() - start, kWakeSlack);

  const SteadyTime deadline = Clock::now() + 10ms;
  EXPECT_FALSE(notifier.WaitUntil(deadline));  // consumed: times out
  EXPECT_GE(Clock::now(), deadline);
}

TEST(NotifierTest, UnsubscribedNotifierIsNotSignalled) {
  WaitList list;
  Notifier notifier;
  {
    WakeSubscription subscription = list.Subscribe(notifier);
    list.NotifyAll();
    // A deadline of now makes this a poll: it reports whether a signal is pending without really
    // sleeping. It also consumes the signal, so the last check starts from a clean state.
    EXPECT_TRUE(notifier.WaitUntil(Clock::now()));
  }
  list.NotifyAll();
  EXPECT_FALSE(notifier.WaitUntil(Clock::now()));
}

// One of each source, none of them ready yet.
class Sources {
 public:
  Sources() {
    auto [context, cancel] = WithCancel(Background());
    ctx = context;
    cancel_ctx = cancel;
    // The queue has a single token, so holding it keeps TokenFree unready until the release
    // function is called.
    held_token = std::move(*tokens.TryTake());
    group.Add();
  }

  // The events, in this order: context, mailbox, broadcaster, token, group,
  // timer.
  std::vector<Waitable> Events(SteadyTime timer) const {
    // The positions must match want_index in kTriggers and kTimerIndex; a new event shifts the
    // ones after it.
    return {ContextDone(ctx),   mailbox.ValueReady(), broadcaster.ChangedFrom(0),
            tokens.TokenFree(), group.AllDone(),      TimerAt(timer)};
  }

  Context ctx;
  CancelFunc cancel_ctx;
  Mailbox<int> mailbox;
  Broadcaster broadcaster;
  TokenQueue tokens{1};
  ReleaseFunc held_token;
  WaitGroup group;
};

constexpr size_t kTimerIndex = 5;

struct Trigger {
  const char* name;
  void (*fire)(Sources&);
  size_t want_index;
};

constexpr Trigger kTriggers[] = {
    {"context cancelled", [](Sources& s) { s.cancel_ctx(); }, 0},
    {"mailbox filled", [](Sources& s) { s.mailbox.TrySend(1); }, 1},
    {"broadcaster notified", [](Sources& s) { s.broadcaster.Notify(); }, 2},
    {"token released", [](Sources& s) { s.held_token(); }, 3},
    {"wait group done", [](Sources& s) { s.group.Done(); }, 4},
};

TEST(WaitFirstTest, ReturnsTheReadyOne) {
  for (const Trigger& trigger : kTriggers) {
    SCOPED_TRACE(trigger.name);
    // Triggers change their source for good, so each case needs its own set.
    Sources sources;
    trigger.fire(sources);
    EXPECT_EQ(WaitFirst(sources.Events(Clock::now() + 10s)), trigger.want_index);
  }
}

TEST(WaitFirstTest, LowestIndexWinsAmongReadyOnes) {
  // Fire triggers first..last; the first of them must win.
  for (size_t first = 0; first < std::size(kTriggers); ++first) {
    SCOPED_TRACE(kTriggers[first].name);
    Sources sources;
    for (size_t i = first; i < std::size(kTriggers); ++i) kTriggers[i].fire(sources);
    // The timer is already past and thus ready too, but at index 5 it loses to each trigger. With
    // first = 2, events 2, 3, 4 and 5 are ready and 2 is returned.
    EXPECT_EQ(WaitFirst(sources.Events(Clock::now() - 1s)), first);
  }
  Sources untouched;
  EXPECT_EQ(WaitFirst(untouched.Events(Clock::now() - 1s)), kTimerIndex);
}

TEST(WaitFirstTest, WakesWhenAnotherThreadMakesOneReady) {
  for (const Trigger& trigger : kTriggers) {
    SCOPED_TRACE(trigger.name);
    Sources sources;
    DelayedAction action(20ms, [&] { trigger.fire(sources); });
    const size_t index = WaitFirst(sources.Events(Clock::now() + 10s));
    // Read before Join, which yields the reference time of the action, so that the thread's join
    // does not inflate the latency.
    const SteadyTime woke = Clock::now();
    EXPECT_EQ(index, trigger.want_index);
    EXPECT_LT(woke - action.Join(), kWakeSlack);
  }
}

// A change racing with the start of the wait must not be missed: a missed
// one would only end at the 10 s timer.
TEST(WaitFirstTest, NoWakeUpIsLostToARace) {
  constexpr int kRounds = 40;
  for (const Trigger& trigger : kTriggers) {
    SCOPED_TRACE(trigger.name);
    // The racer may fire before the subscription, between subscription and check, or during the
    // sleep; many rounds make it likelier that several of these orders occur.
    for (int round = 0; round < kRounds; ++round) {
      Sources sources;
      std::thread racer([&] { trigger.fire(sources); });
      const size_t index = WaitFirst(sources.Events(Clock::now() + 10s));
      racer.join();
      ASSERT_EQ(index, trigger.want_index) << "round " << round;
    }
  }
}

// Deterministic form of the race above: the source changes right after its
// readiness check said no, before WaitFirst goes to sleep.
TEST(WaitFirstTest, ChangeBetweenCheckAndSleepIsNotLost) {
  Broadcaster broadcaster;
  const Waitable changed = broadcaster.ChangedFrom(0);
  bool notified = false;
  const Waitable racy(
      [&] {
        // The answer is saved before Notify, so the first check reports false although the source
        // has changed by the time it returns. The flag limits this to one notification, and the
        // second check then sees the change.
        const bool ready = changed.IsReady();
        if (!notified) {
          notified = true;
          broadcaster.Notify();
        }
        return ready;
      },
      [&](Notifier& notifier) { return changed.Subscribe(notifier); });
  const SteadyTime start = Clock::now();
  // Index 0 proves that the signal sent during the first check ended the sleep; had it been lost,
  // the wait would have lasted until the timer, 10 s later.
  EXPECT_EQ(WaitFirst({racy, TimerAfter(10s)}), 0u);
  EXPECT_LT(Clock::now() - start, kWakeSlack);
}

TEST(WaitFirstTest, TimerEndsTheWaitOnTimeNeverEarly) {
  Sources sources;
  const SteadyTime timer = Clock::now() + 20ms;
  EXPECT_EQ(WaitFirst(sources.Events(timer)), kTimerIndex);
  const SteadyTime woke = Clock::now();
  EXPECT_GE(woke, timer);
  EXPECT_LT(woke, timer + kWakeSlack);

  // The earliest of several timers wins.
  const SteadyTime start = Clock::now();
  // The sleep is bounded by the 10 ms timer, although it is neither first nor last in the list. On
  // waking, index 0 is still unready, so the scan goes on to 1.
  EXPECT_EQ(WaitFirst({TimerAfter(10s), TimerAfter(10ms), TimerAt(SteadyTime::max())}), 1u);
  EXPECT_GE(Clock::now() - start, 10ms);
}

TEST(WaitFirstTest, ContextDeadlineEndsTheWait) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  Mailbox<int> mailbox;
  // No timer is listed, so the wake-up has to come from the context's own deadline through its
  // cancel callback.
  EXPECT_EQ(WaitFirst({mailbox.ValueReady(), ContextDone(ctx)}), 1u);
  const SteadyTime woke = Clock::now();
  EXPECT_GE(woke, *ctx.Deadline());
  EXPECT_LT(woke, *ctx.Deadline() + kWakeSlack);
}

TEST(WaitFirstTest, BackgroundContextIsNeverDone) {
  EXPECT_EQ(WaitFirst({ContextDone(Background()), TimerAfter(5ms)}), 1u);
}

}  // namespace
}  // namespace zarn
