/*
 * Checks pruning at one fixed time against a real store in a scratch directory. Each test writes
 * its records and expiry entries, runs Prune and reads the buckets back. Store takes the entry
 * time apart from the record, so a test can make an entry that disagrees with its record's
 * updated_at. What is due is measured from kCutoff.
 */
#include "agent/operation/retention.h"

#include <string>
#include <vector>

#include "agent/operation/blockers.h"
#include "agent/operation/test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::operation {
namespace {

using testing::EffectfulFailure;
using testing::Entries;
using testing::MakeRecord;
using testing::MustBucket;
using testing::OpenBucketedStore;
using testing::TempDir;

const Time kNow = FromUnixSeconds(1'800'000'000);
// 1,792,224,000 seconds. The period is written out instead of using kRetentionPeriod, so changing
// that constant makes the boundary test fail.
const Time kCutoff = kNow - std::chrono::seconds(7'776'000);

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = OpenBucketedStore(dir_.path()); }

  // Stores `record` with its expiry entry at `entry_time`, and the blocker
  // entries it calls for.
  void Store(const Record& record, Time entry_time) {
    Result<void> done = db_->Update([&](store::Transaction& txn) -> Result<void> {
      if (Result<void> put = PutRecord(MustBucket(txn, bucket::kOperations), record); !put) return put;
      // There is no earlier record to compare with, so the blocker entries follow from this record
      // alone.
      if (Result<void> synced =
              SyncResourceBlockers(&MustBucket(txn, bucket::kResourceBlockers), std::nullopt, record);
          !synced) {
        return synced;
      }
      // The key carries both the time and the id; the value stays empty.
      return MustBucket(txn, bucket::kOperationExpiry).Put(OperationExpiryKey(entry_time, record.operation_id), "");
    });
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but runs on.
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  Result<void> Prune() {
    return db_->Update([&](store::Transaction& txn) { return PruneExpiredOperationDetails(txn, kNow); });
  }

  Record Read(const std::string& id) {
    // An absent id gives an empty string here, which then goes to DecodeRecord, so ask only for
    // records that exist.
    std::string stored = Entries(*db_, bucket::kOperations)[id];
    return DecodeRecord(stored).value();
  }

  // Declared before db_ and so destroyed after it: the store is gone before its directory is
  // removed.
  TempDir dir_;
  std::unique_ptr<store::Store> db_;
};

// Fills the result, the lock keys and the heavy I/O flag so that a test can see a tombstone clear
// them. The state is the caller's choice and need not be terminal; one test passes dispatching.
Record Terminal(std::string id, std::string_view state, Time updated_at, std::string action = "stop-vm") {
  Record record = MakeRecord(std::move(id), state, std::move(action));
  record.updated_at = updated_at;
  record.result = R"({"done":true})";
  record.lock_keys = {"storage-config"};
  record.heavy_io = true;
  return record;
}

// The two records lie one nanosecond apart. The one exactly at the cutoff is reduced, while the
// one just after it stays unchanged and keeps its entry.
TEST_F(RetentionTest, TombstonesAtTheCutoffAndNotBefore) {
  const Record due = Terminal("op-due00000", kStateSucceeded, kCutoff);
  const Record young = Terminal("op-young000", kStateSucceeded, kCutoff + std::chrono::nanoseconds(1));
  Store(due, due.updated_at);
  Store(young, young.updated_at);
  ASSERT_TRUE(Prune().has_value());

  const Record tombstone = Read("op-due00000");
  EXPECT_TRUE(tombstone.tombstone);
  EXPECT_TRUE(tombstone.result.empty());
  EXPECT_TRUE(tombstone.lock_keys.empty());
  EXPECT_FALSE(tombstone.heavy_io);
  // Reducing a record does not count as a new write of its outcome, so the time stays.
  EXPECT_EQ(tombstone.updated_at, due.updated_at);
  EXPECT_EQ(Read("op-young000"), young);
  EXPECT_EQ(Entries(*db_, bucket::kOperationExpiry).size(), 1u);
}

// Both failures may have taken effect and are an hour overdue, yet only the stop-vm one has to
// wait. The configure-storage one calls for no blocker entry and is reduced by the first walk.
TEST_F(RetentionTest, FencedFailuresWaitForTheirResolution) {
  Record fenced = EffectfulFailure(Terminal("op-fenced00", kStateFailed, kCutoff - std::chrono::hours(1)));
  Record storage =
      EffectfulFailure(Terminal("op-storage0", kStateFailed, kCutoff - std::chrono::hours(1), "configure-storage"));
  Store(fenced, fenced.updated_at);
  Store(storage, storage.updated_at);
  ASSERT_EQ(Entries(*db_, bucket::kResourceBlockers).size(), 1u);

  ASSERT_TRUE(Prune().has_value());
  EXPECT_EQ(Read("op-fenced00"), fenced);
  EXPECT_EQ(Entries(*db_, bucket::kOperationExpiry).size(), 1u);
  const Record storage_tombstone = Read("op-storage0");
  EXPECT_TRUE(storage_tombstone.tombstone);
  EXPECT_EQ(storage_tombstone.error->code, "backend_error");
  EXPECT_EQ(storage_tombstone.error->message, "operation details expired; operation_id remains permanently reserved");

  // Once resolved (its blocker entries are lifted with the resolution), the
  // next walk reduces it.
  ASSERT_TRUE(db_->Update([&](store::Transaction& txn) -> Result<void> {
                   // Pruning asks only whether a resolution is stored under the id and does not
                   // read it, so an empty object is enough.
                   if (Result<void> put = MustBucket(txn, bucket::kFenceResolutions).Put("op-fenced00", "{}"); !put) {
                     return put;
                   }
                   return MustBucket(txn, bucket::kResourceBlockers)
                       .Delete(BlockerEntryKey("storage-config", "op-fenced00"));
                 })
                  .has_value());
  ASSERT_TRUE(Prune().has_value());
  EXPECT_TRUE(Read("op-fenced00").tombstone);
  EXPECT_TRUE(Entries(*db_, bucket::kOperationExpiry).empty());
  EXPECT_TRUE(Entries(*db_, bucket::kResourceBlockers).empty());
}

// Three overdue entries go without touching a record: the first record was rewritten later, the
// second is not terminal, and the third does not exist.
TEST_F(RetentionTest, StaleEntriesGoAndRecordsStay) {
  const Time old = kCutoff - std::chrono::hours(24);
  // Rewritten after its entry was made.
  const Record rewritten = Terminal("op-rewrite0", kStateSucceeded, kNow);
  Store(rewritten, old);
  // The entry time equals updated_at here, so the state alone keeps this record from being
  // reduced.
  const Record dispatching = Terminal("op-running0", kStateDispatching, old);
  Store(dispatching, old);
  ASSERT_TRUE(db_->Update([&](store::Transaction& txn) {
                   return MustBucket(txn, bucket::kOperationExpiry).Put(OperationExpiryKey(old, "op-gone0000"), "");
                 })
                  .has_value());

  ASSERT_TRUE(Prune().has_value());
  EXPECT_EQ(Read("op-rewrite0"), rewritten);
  EXPECT_EQ(Read("op-running0"), dispatching);
  EXPECT_TRUE(Entries(*db_, bucket::kOperationExpiry).empty());
}

// The entry lies exactly at the cutoff, so it is due and its record gets decoded. The decode error
// reaches the caller without a further prefix.
TEST_F(RetentionTest, DamagedRecordFailsThePrune) {
  ASSERT_TRUE(db_->Update([&](store::Transaction& txn) -> Result<void> {
                   if (Result<void> put = MustBucket(txn, bucket::kOperations).Put("op-damaged", "{"); !put) return put;
                   return MustBucket(txn, bucket::kOperationExpiry)
                       .Put(OperationExpiryKey(kCutoff, "op-damaged"), "");
                 })
                  .has_value());
  Result<void> pruned = Prune();
  ASSERT_FALSE(pruned.has_value());
  EXPECT_THAT(pruned.error().message(), ::testing::StartsWith("decode operation record: "));
}

}  // namespace
}  // namespace zarn::operation
