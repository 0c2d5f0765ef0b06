/*
 * Tests nonces at two levels. NonceTest calls the journal's UseNonce on a file in a temporary
 * directory, then closes the journal and reads both buckets directly. PruneExpiredNoncesTest fills
 * the buckets by hand, to reach states such as a leftover expiry entry, and calls
 * PruneExpiredNonces itself. Times are passed in as offsets from one fixed moment, so expiry is
 * tested without waiting.
 */
#include "agent/operation/nonces.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/operation/journal.h"
#include "agent/operation/test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::operation {
namespace {

using testing::Entries;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::Pair;

const Time kNow = FromUnixSeconds(1'800'000'000);
const std::string kNonce = "nonce-0123456789abcdef";

class NonceTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so no test runs with a null
  // journal_.
  void SetUp() override {
    JournalOptions options;
    options.map_size = kWorkerJournalMapSize;
    Result<std::unique_ptr<Journal>> opened =
        Journal::OpenWithHeavyIOConcurrency(dir_.path() + "/journal.db", 1, options);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    journal_ = std::move(*opened);
  }

  // The two nonce buckets, read after closing the journal.
  std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> Buckets() {
    // The journal stays closed afterwards, so a test calls this once, after its last UseNonce.
    // EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(journal_->Close().has_value());
    store::OpenOptions options;
    options.read_only = true;
    std::unique_ptr<store::Store> db = store::OpenLmdb(dir_.path() + "/journal.db", options).value();
    return {Entries(*db, bucket::kNonces), Entries(*db, bucket::kNonceExpiry)};
  }

  // Declared before journal_, because members are destroyed in reverse order and the journal must
  // go before its directory.
  TempDir dir_;
  std::unique_ptr<Journal> journal_;
};

TEST_F(NonceTest, SecondUseWithinItsLifeIsAReplay) {
  const Time expires = kNow + std::chrono::minutes(5);
  EXPECT_EQ(journal_->UseNonce(kNonce, kNow, expires), true);
  // Asks for a later expiry and is refused; the bucket checks below show that the first expiry was
  // not moved.
  EXPECT_EQ(journal_->UseNonce(kNonce, kNow + std::chrono::minutes(1), expires + std::chrono::minutes(1)), false);
  // Still live when its expiry is exactly now.
  EXPECT_EQ(journal_->UseNonce(kNonce, expires, expires + std::chrono::minutes(5)), false);
  auto [nonces, expiry] = Buckets();
  EXPECT_THAT(nonces, ElementsAre(Pair(kNonce, EncodeExpiry(expires))));
  EXPECT_THAT(expiry, ElementsAre(Pair(EncodeExpiry(expires) + kNonce, "")));
}

TEST_F(NonceTest, ExpiredNonceIsFreshAgainAndOldEntriesGo) {
  const Time first_expiry = kNow + std::chrono::minutes(5);
  ASSERT_EQ(journal_->UseNonce(kNonce, kNow, first_expiry), true);
  // Never used again, so its absence at the end shows that using one nonce also clears other
  // expired ones.
  ASSERT_EQ(journal_->UseNonce("other-nonce-0000000", kNow, first_expiry), true);
  // One nanosecond past the expiry is the earliest time at which the nonce counts as expired.
  const Time later = first_expiry + std::chrono::nanoseconds(1);
  const Time second_expiry = later + std::chrono::minutes(5);
  EXPECT_EQ(journal_->UseNonce(kNonce, later, second_expiry), true);
  auto [nonces, expiry] = Buckets();
  EXPECT_THAT(nonces, ElementsAre(Pair(kNonce, EncodeExpiry(second_expiry))));
  EXPECT_THAT(expiry, ElementsAre(Pair(EncodeExpiry(second_expiry) + kNonce, "")));
}

// Racing uses of the same nonces: each is fresh for exactly one caller, and
// fresh again for exactly one once its expiry has passed.
TEST_F(NonceTest, EachNonceIsConsumedOnceAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kNonces = 40;
  const Time expires = kNow + std::chrono::minutes(5);
  auto race = [&](Time now, Time until) {
    // Sized once at construction, as atomics can be neither copied nor moved and the vector could
    // not grow.
    std::vector<std::atomic<int>> fresh(kNonces);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kNonces; ++i) {
          // Thread 0 starts at nonce 0, thread 1 at 7 and thread 7 at 49 % 40 = 9, and each still
          // visits all 40.
          const int n = (i + t * 7) % kNonces;  // each thread in its own order
          // Adding 1000 keeps the number at four digits, so each nonce has 17 characters, above
          // the minimum of 16.
          Result<bool> used = journal_->UseNonce("racing-nonce-" + std::to_string(1000 + n), now, until);
          if (!used) {
            // Threads only count; the expectations run on the main thread after the joins.
            ++failures;
          } else if (*used) {
            ++fresh[n];
          }
        }
      });
    }
    // Must finish before the counters are read and before race returns, since the threads hold
    // references to its locals.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int n = 0; n < kNonces; ++n) EXPECT_EQ(fresh[n].load(), 1) << n;
  };
  race(kNow, expires);
  // Starts just after the first round's expiry, so all 40 nonces can be fresh once more.
  race(expires + std::chrono::nanoseconds(1), expires + std::chrono::minutes(10));
  auto [nonces, expiry] = Buckets();
  EXPECT_EQ(nonces.size(), static_cast<size_t>(kNonces));
  // Still 40, not 80: the first round's expiry entries went when the nonces were recorded again.
  EXPECT_EQ(expiry.size(), static_cast<size_t>(kNonces));
}

TEST_F(NonceTest, RefusalsRecordNothing) {
  struct Case {
    std::string nonce;
    Time expires;
    const Error* error;
  };
  const Time later = kNow + std::chrono::minutes(5);
  // Lengths 15 and 129 lie just outside the limits, and 16 and 128 are accepted further down. The
  // last row has an expiry equal to now, which is refused because it must be strictly later.
  const std::vector<Case> cases = {
      {std::string(15, 'n'), later, &InvalidNonce()},
      {std::string(129, 'n'), later, &InvalidNonce()},
      {"nonce+0123456789abcdef", later, &InvalidNonce()},
      {"nonce/0123456789abcdef", later, &InvalidNonce()},
      {kNonce, kNow, &NonceExpiryNotInFuture()},
  };
  for (const Case& c : cases) {
    Result<bool> used = journal_->UseNonce(c.nonce, kNow, c.expires);
    ASSERT_FALSE(used.has_value()) << c.nonce;
    EXPECT_TRUE(used.error().SameAs(*c.error)) << used.error().message();
  }
  EXPECT_EQ(journal_->UseNonce(std::string(16, 'n'), kNow, later), true);
  EXPECT_EQ(journal_->UseNonce(std::string(128, 'n'), kNow, later), true);
  // Only the two accepted nonces are stored; the five refused calls left nothing.
  EXPECT_EQ(Buckets().first.size(), 2u);
}

TEST(PruneExpiredNoncesTest, StopsAtShortKeysAndKeepsRenewedNonces) {
  TempDir dir;
  std::unique_ptr<store::Store> db = testing::OpenBucketedStore(dir.path());
  const Time old = kNow - std::chrono::hours(1);
  const Time renewed = kNow + std::chrono::hours(1);
  // Filling and pruning share one transaction, so the walk has to see entries that are not yet
  // committed.
  ASSERT_TRUE(db->Update([&](store::Transaction& txn) -> Result<void> {
                   store::Bucket& nonces = testing::MustBucket(txn, bucket::kNonces);
                   store::Bucket& expiry = testing::MustBucket(txn, bucket::kNonceExpiry);
                   // "renewed-nonce" was recorded again; its old expiry entry lingers.
                   (void)nonces.Put("renewed-nonce", EncodeExpiry(renewed));
                   (void)expiry.Put(EncodeExpiry(old) + "renewed-nonce", "");
                   (void)expiry.Put(EncodeExpiry(renewed) + "renewed-nonce", "");
                   (void)nonces.Put("expired-nonce", EncodeExpiry(old));
                   (void)expiry.Put(EncodeExpiry(old) + "expired-nonce", "");
                   // Two entries are due. "expired-nonce" loses both its records; "renewed-nonce"
                   // loses only the old expiry entry, because its stored expiry is now the newer
                   // one. The walk then stops at that newer entry.
                   PruneExpiredNonces(nonces, expiry, kNow);
                   return {};
                 })
                  .has_value());
  EXPECT_THAT(Entries(*db, bucket::kNonces), ElementsAre(Pair("renewed-nonce", EncodeExpiry(renewed))));
  EXPECT_THAT(Entries(*db, bucket::kNonceExpiry), ElementsAre(Pair(EncodeExpiry(renewed) + "renewed-nonce", "")));

  // A key too short to hold an expiry stops every walk at that point.
  ASSERT_TRUE(db->Update([&](store::Transaction& txn) -> Result<void> {
                   store::Bucket& nonces = testing::MustBucket(txn, bucket::kNonces);
                   store::Bucket& expiry = testing::MustBucket(txn, bucket::kNonceExpiry);
                   (void)expiry.Put(std::string(8, '\0'), "");
                   (void)nonces.Put("late-nonce", EncodeExpiry(old));
                   (void)expiry.Put(EncodeExpiry(old) + "late-nonce", "");
                   // Two hours on, even the renewed expiry has passed, so by time alone everything
                   // would go. The eight zero bytes sort first and are too short to hold a nonce,
                   // so the walk ends before it collects anything.
                   PruneExpiredNonces(nonces, expiry, kNow + std::chrono::hours(2));
                   return {};
                 })
                  .has_value());
  // "renewed-nonce" and "late-nonce" both remain.
  EXPECT_EQ(Entries(*db, bucket::kNonces).size(), 2u);
  // The short key and one expiry entry for each of the two nonces.
  EXPECT_EQ(Entries(*db, bucket::kNonceExpiry).size(), 3u);
}

}  // namespace
}  // namespace zarn::operation
