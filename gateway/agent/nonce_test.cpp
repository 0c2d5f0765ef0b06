/*
 * Checks that a nonce is refused until its expiry instant and accepted again from then on: on the
 * store alone, under 16 threads, and behind the authenticator that uses the store. The store takes
 * the time as an argument and the authenticator a fake clock, so hours or seconds pass without
 * sleeping.
 */
#include "gateway/agent/nonce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gateway/internal/protocol/hmac.h"

namespace zarn::gateway::agent {
namespace {

using std::chrono::seconds;

TEST(MemoryNonceStoreTest, NonceIsUsedUntilItsExpiry) {
  std::shared_ptr<MemoryNonceStore> store = NewMemoryNonceStore();
  const Time t0 = FromUnixSeconds(1000);
  EXPECT_EQ(store->UseNonce("a", t0, t0 + seconds(120)), true);
  // The refused call must leave the first expiry in place. Had it moved the expiry to second 239,
  // the use at second 120 below would be refused too.
  EXPECT_EQ(store->UseNonce("a", t0 + seconds(119), t0 + seconds(239)), false);
  EXPECT_EQ(store->UseNonce("b", t0 + seconds(1), t0 + seconds(121)), true);
  // At the expiry instant the entry is gone (expiry not after now).
  EXPECT_EQ(store->UseNonce("a", t0 + seconds(120), t0 + seconds(240)), true);
}

TEST(MemoryNonceStoreTest, EveryCallSweepsExpiredEntries) {
  std::shared_ptr<MemoryNonceStore> store = NewMemoryNonceStore();
  const Time t0 = FromUnixSeconds(1000);
  // The expiries run from second 1 for n0 to second 10 for n9, so the sweep at second 5 removes n0
  // to n4, the last of them exactly at its expiry.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(store->UseNonce("n" + std::to_string(i), t0, t0 + seconds(i + 1)), true);
  EXPECT_EQ(store->Size(), 10u);
  EXPECT_EQ(store->UseNonce("other", t0 + seconds(5), t0 + seconds(125)), true);
  EXPECT_EQ(store->Size(), 6u);  // n5..n9 and "other"
}

TEST(MemoryNonceStoreTest, ConcurrentUsesOfOneNonceAreFreshOnce) {
  std::shared_ptr<MemoryNonceStore> store = NewMemoryNonceStore();
  const Time t0 = FromUnixSeconds(1000);
  std::atomic<int> fresh{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      // The threads all pass the same time, before the expiry, so no sweep can free the nonce and
      // only one insert can win.
      if (*store->UseNonce("same", t0, t0 + seconds(120))) ++fresh;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(fresh.load(), 1);
}

// A correctly signed request sent twice: accepted, then a replay; after the
// TTL the same nonce is accepted again.
TEST(MemoryNonceStoreTest, WithAuthenticatorRefusesReplayWithinTtl) {
  constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
  FakeClock clock{FromUnixSeconds(1700000000)};
  protocol::Authenticator authenticator = protocol::NewAuthenticator(kSecret, NewMemoryNonceStore(), clock);
  // Signs at the clock's current time with a fixed nonce, so a later call has a fresh timestamp
  // and only its nonce is a repeat.
  auto signed_now = [&] {
    wire::RequestHead request{"POST", {"/internal/agent/request", "", ""}, {}};
    EXPECT_TRUE(protocol::Sign(request, "{}", kSecret, "replayed-nonce-000001", protocol::Actor{.service = "php-panel"},
                               clock.Now())
                    .has_value());
    return request;
  };
  wire::RequestHead first = signed_now();
  EXPECT_TRUE(authenticator.Authenticate(first, "{}").has_value());
  clock.Advance(seconds(30));
  Result<protocol::Actor> replay = authenticator.Authenticate(signed_now(), "{}");
  ASSERT_FALSE(replay.has_value());
  EXPECT_TRUE(Is(replay.error(), protocol::NonceAlreadyUsed()));
  // The clock now stands 30 + 91 = 121 seconds after the first use.
  clock.Advance(seconds(91));
  EXPECT_TRUE(authenticator.Authenticate(signed_now(), "{}").has_value());
}

}  // namespace
}  // namespace zarn::gateway::agent
