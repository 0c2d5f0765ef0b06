#include "agent/hypervisor/libvirt/event_loop.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/hypervisor/libvirt/error.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using namespace std::chrono_literals;

// ---- broadcasters ----

TEST(LibvirtEventBroadcasterTest, WaitWithAnOlderVersionReturnsAtOnce) {
  LibvirtEventBroadcaster events;
  const uint64_t seen = events.Snapshot();
  events.Notify();
  events.Notify();
  EXPECT_EQ(events.Snapshot(), seen + 2);
  // Both notifications came between the snapshot and the wait.
  EXPECT_TRUE(events.Wait(Background(), seen).has_value());
}

TEST(LibvirtEventBroadcasterTest, WaitEndsWithItsContext) {
  LibvirtEventBroadcaster events;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Result<void> waited = events.Wait(ctx, events.Snapshot());
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().SameAs(Canceled()));

  auto [short_ctx, short_cancel] = WithTimeout(Background(), 20ms);
  waited = events.Wait(short_ctx, events.Snapshot());
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().SameAs(DeadlineExceeded()));
  short_cancel();
}

TEST(LibvirtEventBroadcasterTest, NotifyWakesAWaiter) {
  LibvirtEventBroadcaster events;
  const uint64_t seen = events.Snapshot();
  std::thread notifier([&] {
    std::this_thread::sleep_for(20ms);
    events.Notify();
  });
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  EXPECT_TRUE(events.Wait(ctx, seen).has_value());
  notifier.join();
  cancel();
}

TEST(LibvirtEventBroadcasterTest, TheProcessBroadcastersAreIndependent) {
  const uint64_t stream_seen = StorageStreamEvents().Snapshot();
  const uint64_t job_seen = DomainJobEvents().Snapshot();

  DomainJobEvents().Notify();
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  Result<void> stream_wait = StorageStreamEvents().Wait(ctx, stream_seen);
  ASSERT_FALSE(stream_wait.has_value());
  EXPECT_TRUE(stream_wait.error().SameAs(DeadlineExceeded()));
  cancel();

  StorageStreamEvents().Notify();
  EXPECT_EQ(DomainJobEvents().Snapshot(), job_seen + 1);
  EXPECT_TRUE(StorageStreamEvents().Wait(Background(), stream_seen).has_value());
}

// ---- the loop, on the fake libvirt host ----
//
// The loop thread never ends, so the host and the fakes live in static
// storage and each test uses its own LibvirtEventLoop. The host keeps the
// error state; the event-loop functions are no host state, so this file
// puts its own on top of the host's table.

using testing::FakeError;
using testing::FakeHost;

FakeHost& Host() {
  static FakeHost* host = new FakeHost;  // never destroyed: the loop threads outlive every test
  return *host;
}

std::atomic<int> register_calls{0};
std::atomic<int> timer_calls{0};
std::atomic<int> failing_register{0};
std::atomic<int> failing_iterations{0};  // the next iterations fail
std::atomic<int> iterations{0};

int FakeRegisterDefaultImpl() {
  ++register_calls;
  if (failing_register.load() > 0) {
    Host().SetLastError(FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_EVENT, "no event implementation"));
    return -1;
  }
  return 0;
}

int FakeAddTimeout(int frequency, virEventTimeoutCallback, void*, virFreeCallback) {
  EXPECT_EQ(frequency, 100);
  ++timer_calls;
  return 1;
}

int FakeRunDefaultImpl() {
  std::this_thread::sleep_for(2ms);
  ++iterations;
  if (failing_iterations.load() > 0) {
    --failing_iterations;
    Host().SetLastError(FakeError(VIR_ERR_SYSTEM_ERROR, VIR_FROM_EVENT, "poll failed"));
    return -1;
  }
  return 0;
}

const LibvirtApi& FakeApi() {
  static const LibvirtApi api = [] {
    LibvirtApi table = Host().Api();
    table.virEventRegisterDefaultImpl = &FakeRegisterDefaultImpl;
    table.virEventAddTimeout = &FakeAddTimeout;
    table.virEventRunDefaultImpl = &FakeRunDefaultImpl;
    return table;
  }();
  return api;
}

// Waits (bounded) until `done` holds.
template <class Condition>
bool Eventually(Condition done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// One test drives both the start-once rule and a failed iteration, because
// every started loop keeps its thread (and the shared fakes busy) for good.
TEST(LibvirtEventLoopTest, StartsOnceAndReportsAFailedIterationToStreamWaiters) {
  std::atomic<int> failed_iterations_seen{0};
  StorageStreamEventBroadcaster* stream_events = nullptr;
  LibvirtEventLoop loop([&] {
    ++failed_iterations_seen;
    stream_events->Notify();
  });
  StorageStreamEventBroadcaster events(loop);
  stream_events = &events;

  const int registers_before = register_calls.load();
  const int timers_before = timer_calls.load();
  EXPECT_TRUE(loop.Start(FakeApi()).has_value());
  EXPECT_TRUE(loop.Start(FakeApi()).has_value());
  EXPECT_EQ(register_calls.load() - registers_before, 1);
  EXPECT_EQ(timer_calls.load() - timers_before, 1);
  EXPECT_TRUE(loop.running());
  const int iterations_before = iterations.load();
  ASSERT_TRUE(Eventually([&] { return iterations.load() > iterations_before; }));

  // A failed iteration wakes stream waiters, whose wait then fails.
  const uint64_t seen = events.Snapshot();
  failing_iterations = 1;
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  Result<void> woke = events.Wait(ctx, seen);
  ASSERT_FALSE(woke.has_value());
  EXPECT_EQ(woke.error().message().rfind("libvirt event loop stopped: virEventRunDefaultImpl: poll failed", 0), 0u)
      << woke.error().message();
  EXPECT_EQ(LibvirtErrorCode(woke.error()), VIR_ERR_SYSTEM_ERROR);
  EXPECT_EQ(failed_iterations_seen.load(), 1);

  // The next successful iteration clears the error: the same wait succeeds.
  ASSERT_TRUE(Eventually([&] { return !loop.CurrentError().has_value(); }));
  EXPECT_TRUE(events.Wait(ctx, seen).has_value());
  EXPECT_TRUE(loop.Start(FakeApi()).has_value());
  EXPECT_EQ(register_calls.load() - registers_before, 1);
  cancel();
}

TEST(LibvirtEventLoopTest, AFailedRegistrationIsFinal) {
  LibvirtEventLoop loop([] {});
  failing_register = 1;
  const int registers_before = register_calls.load();
  const int timers_before = timer_calls.load();

  Result<void> first = loop.Start(FakeApi());
  failing_register = 0;
  Result<void> second = loop.Start(FakeApi());

  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(first.error().SameAs(second.error()));
  EXPECT_EQ(first.error().message(),
            "virEventRegisterDefaultImpl: no event implementation (libvirt error 1, domain 40)");
  EXPECT_EQ(register_calls.load() - registers_before, 1);
  EXPECT_EQ(timer_calls.load() - timers_before, 0);
  EXPECT_FALSE(loop.running());
}

}  // namespace
}  // namespace zarn::hypervisor
