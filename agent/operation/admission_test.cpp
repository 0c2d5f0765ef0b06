/*
 * Runs the in-memory admission under real threads and short deadlines, and the store steps against
 * a bucketed store in a temporary directory. The first group builds records with Prepared and
 * calls the release functions by hand, then reads the lock entry and slot counts, which return to
 * their start only when nothing has leaked. The second group writes a record together with its
 * blocker entries in one transaction, then runs PrepareAdmission or VerifyAdmissionUnblocked in a
 * transaction of its own.
 */
#include "agent/operation/admission.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "agent/operation/blockers.h"
#include "agent/operation/journal.h"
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

using namespace std::chrono_literals;

// The store tests rely on this being the default lock key of a MakeRecord record that has no keys
// of its own. It also sorts before kDomainB, '0' being below '1', which fixes the order in which
// the two are locked.
const std::string kDomainA = "domain:0b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e";
const std::string kDomainB = "domain:1b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e";

// The default action takes no heavy-I/O slot, so a test gets one only by naming a heavy action or
// setting heavy_io.
Record Prepared(std::string id, std::vector<std::string> keys, std::string action = "stop-vm") {
  Record record = MakeRecord(std::move(id), kStateReserved, std::move(action));
  record.lock_keys = std::move(keys);
  return record;
}

TEST(AdmissionClaimTest, OneClaimPerOperation) {
  AdmissionState admission(2);
  std::optional<ReleaseFunc> first = admission.ClaimAdmission("op-00000001");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(admission.ClaimAdmission("op-00000001").has_value());
  std::optional<ReleaseFunc> other = admission.ClaimAdmission("op-00000002");
  EXPECT_TRUE(other.has_value());
  (*first)();
  (*first)();
  // The first claim's release has run twice by now; the id must be free again and the repeated
  // call must have done no harm.
  std::optional<ReleaseFunc> again = admission.ClaimAdmission("op-00000001");
  EXPECT_TRUE(again.has_value());
  (*again)();
  (*other)();
}

TEST(AcquireAdmissionTest, DisjointKeysTogetherSharedKeyWaitsUntilTheDeadline) {
  AdmissionState admission(4);
  Result<ReleaseFunc> first = admission.AcquireAdmission(Background(), Prepared("op-00000001", {kDomainA}));
  ASSERT_TRUE(first.has_value());
  Result<ReleaseFunc> disjoint = admission.AcquireAdmission(Background(), Prepared("op-00000002", {kDomainB}));
  ASSERT_TRUE(disjoint.has_value());

  auto [ctx, cancel] = WithTimeout(Background(), 150ms);
  const auto start = std::chrono::steady_clock::now();
  // The keys are given in descending order but are taken in ascending order, so this call waits on
  // kDomainA, held by the first admission, until its context ends.
  Result<ReleaseFunc> shared = admission.AcquireAdmission(ctx, Prepared("op-00000003", {kDomainB, kDomainA}));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(shared.has_value());
  EXPECT_TRUE(shared.error().SameAs(DeadlineExceeded()));
  // The timeout starts in WithTimeout, slightly before the start time is read, so the measured
  // wait can come out just under 150ms. The lower bound leaves 10ms for that.
  EXPECT_GE(waited, 140ms);
  // The failed admission let go of the key it had taken first.
  EXPECT_EQ(admission.LockEntryCount(), 2u);
  cancel();

  // Once the holder releases, a waiter gets the key.
  std::thread releaser([&] {
    // The pause makes it likely that the main thread is already waiting on kDomainA when the key
    // comes free. The release also runs on a different thread from the one that acquired.
    std::this_thread::sleep_for(50ms);
    (*first)();
  });
  Result<ReleaseFunc> waiting = admission.AcquireAdmission(Background(), Prepared("op-00000004", {kDomainA}));
  // The join must come before the assertion: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  releaser.join();
  ASSERT_TRUE(waiting.has_value());
  (*waiting)();
  (*disjoint)();
  (*disjoint)();
  // An entry goes away only with its last reference, so one left behind by the timed-out waiter
  // would show here, as would a double release that upset the slot count.
  EXPECT_EQ(admission.LockEntryCount(), 0u);
  EXPECT_EQ(admission.execution_slots().available(), kExecutionSlots);
}

TEST(AcquireAdmissionTest, EndedContextCreatesNoLockEntry) {
  AdmissionState admission(1);
  auto [ctx, cancel] = WithCancel(Background());
  // The context ends before the call although the key is free, so success would mean that the
  // context is not looked at before a lock is taken.
  cancel();
  Result<ReleaseFunc> admitted = admission.AcquireAdmission(ctx, Prepared("op-00000001", {kDomainA}));
  ASSERT_FALSE(admitted.has_value());
  EXPECT_TRUE(admitted.error().SameAs(Canceled()));
  EXPECT_EQ(admission.LockEntryCount(), 0u);
}

TEST(AcquireAdmissionTest, ThirtyThirdOperationFailsAtOnce) {
  AdmissionState admission(4);
  std::vector<ReleaseFunc> running;
  // Fills all kExecutionSlots slots. Each operation has a key of its own, "operation:op-run1000"
  // to "operation:op-run1031", so none of them waits for another.
  for (int i = 0; i < 32; ++i) {
    Result<ReleaseFunc> admitted = admission.AcquireAdmission(
        Background(), Prepared("op-run" + std::to_string(1000 + i), {"operation:op-run" + std::to_string(1000 + i)}));
    ASSERT_TRUE(admitted.has_value()) << i;
    running.push_back(std::move(*admitted));
  }
  const auto start = std::chrono::steady_clock::now();
  // Its key and a heavy-I/O slot are both free, so it fails only at the last step. The counts
  // below, 32 entries and 4 free heavy slots, show that both were handed back.
  Result<ReleaseFunc> refused =
      admission.AcquireAdmission(Background(), Prepared("op-00000033", {kDomainA}, "create-vm"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().SameAs(ExecutionCapacityExhausted()));
  EXPECT_EQ(admission.LockEntryCount(), 32u);
  EXPECT_EQ(admission.heavy_io_slots().available(), 4u);
  for (ReleaseFunc& release : running) release();
  EXPECT_EQ(admission.LockEntryCount(), 0u);
}

TEST(AcquireAdmissionTest, HeavyOperationsWaitForASlot) {
  AdmissionState admission(2);
  Result<ReleaseFunc> create = admission.AcquireAdmission(Background(), Prepared("op-00000001", {kDomainA}, "create-vm"));
  Record flagged = Prepared("op-00000002", {kDomainB});
  // The flag alone makes this stop-vm heavy, while the admission above is heavy by its action.
  // Between them they use up both slots.
  flagged.heavy_io = true;
  Result<ReleaseFunc> heavy = admission.AcquireAdmission(Background(), flagged);
  ASSERT_TRUE(create.has_value() && heavy.has_value());
  EXPECT_EQ(admission.heavy_io_slots().available(), 0u);

  // The light admission after this loop wants the same key and has no deadline, so it would hang
  // if one of these failed tries kept "storage-config".
  for (std::string action : {"create-vm", "create-snapshot:daily", "configure-storage"}) {
    auto [ctx, cancel] = WithTimeout(Background(), 100ms);
    Result<ReleaseFunc> third = admission.AcquireAdmission(ctx, Prepared("op-00000003", {"storage-config"}, action));
    ASSERT_FALSE(third.has_value()) << action;
    EXPECT_TRUE(third.error().SameAs(DeadlineExceeded())) << action;
    cancel();
  }
  // Not heavy: admitted although no heavy-I/O slot is free.
  Result<ReleaseFunc> light = admission.AcquireAdmission(Background(), Prepared("op-00000004", {"storage-config"}));
  ASSERT_TRUE(light.has_value());
  (*light)();
  (*create)();
  (*heavy)();
  EXPECT_EQ(admission.heavy_io_slots().available(), 2u);
  EXPECT_EQ(admission.LockEntryCount(), 0u);
}

// Many admissions at once over a few shared keys: a key is never held
// twice, heavy-I/O slots are never over-used, nobody deadlocks (every
// admission gets in before its deadline, keys being taken in one order),
// and the lock table is empty afterwards.
TEST(AcquireAdmissionTest, ConcurrentAdmissionsExcludeEachOtherAndLeaveNothing) {
  constexpr size_t kHeavy = 2;
  // Must stay at or below kExecutionSlots: with 16 threads holding one admission each, the 32
  // slots cannot run out, so any refusal counted below comes from a wait that hit its deadline.
  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  const std::vector<std::string> pool = {kDomainA, kDomainB, "nwfilter:a", "nwfilter:b", "storage-config"};
  AdmissionState admission(kHeavy);
  std::vector<std::atomic<int>> holders(pool.size());
  std::atomic<int> heavy_running{0};
  std::atomic<int> violations{0};
  std::atomic<int> refused{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeded from the thread number, so each run makes the same choices and only the
      // interleaving differs. Unsigned arithmetic makes the overflow well defined.
      uint32_t seed = 2654435761u * static_cast<uint32_t>(t + 1);
      for (int round = 0; round < kRounds; ++round) {
        seed = seed * 1664525u + 1013904223u;
        // Two or three keys, given in a scrambled order.
        std::vector<size_t> chosen;
        // Bits 3 to 7 of the seed each select one key of the pool. With a seed of 73 (bits 0, 3
        // and 6 set), keys 0 and 3 are chosen, and bit 0 then reverses them to "nwfilter:b",
        // kDomainA.
        for (size_t k = 0; k < pool.size(); ++k) {
          if ((seed >> (k + 3)) & 1) chosen.push_back(k);
        }
        // With no keys the admission would fall back on the record's default key, which the holder
        // counters would not see.
        if (chosen.empty()) chosen.push_back(seed % pool.size());
        if (seed & 1) std::reverse(chosen.begin(), chosen.end());
        std::vector<std::string> keys;
        for (size_t k : chosen) keys.push_back(pool[k]);
        Record prepared = Prepared("op-t" + std::to_string(t) + "r" + std::to_string(round) + "xx", keys);
        prepared.heavy_io = (seed >> 9) & 1;

        // Turns a deadlock into a counted refusal instead of a test that hangs.
        auto [ctx, cancel] = WithTimeout(Background(), 20s);
        Result<ReleaseFunc> admitted = admission.AcquireAdmission(ctx, prepared);
        cancel();
        if (!admitted) {
          ++refused;
          continue;
        }
        for (size_t k : chosen) {
          // fetch_add returns the count before the addition, so anything but 0 means that another
          // thread holds this key at the same moment.
          if (holders[k].fetch_add(1) != 0) ++violations;
        }
        if (prepared.heavy_io && heavy_running.fetch_add(1) >= static_cast<int>(kHeavy)) ++violations;
        std::this_thread::yield();
        // The counters go down before the release. Afterwards another thread may already hold the
        // key and would count a violation that did not happen.
        if (prepared.heavy_io) heavy_running.fetch_sub(1);
        for (size_t k : chosen) holders[k].fetch_sub(1);
        (*admitted)();
        (*admitted)();  // a second call does nothing
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(admission.LockEntryCount(), 0u);
  EXPECT_EQ(admission.heavy_io_slots().available(), kHeavy);
  EXPECT_EQ(admission.execution_slots().available(), kExecutionSlots);
}

TEST(DefaultHeavyIOActionTest, Actions) {
  for (std::string_view heavy : {"configure-storage", "create-vm", "reinstall-vm", "import-template",
                                 "import-rescue-template", "import-user-iso", "create-snapshot:x",
                                 "restore-snapshot:y"}) {
    EXPECT_TRUE(DefaultHeavyIOAction(heavy)) << heavy;
  }
  // Near misses: the snapshot prefix without its colon, and exact names with something appended.
  for (std::string_view light : {"create-snapshot", "delete-vm", "resize-vm", "create-vm:x", "import-templates"}) {
    EXPECT_FALSE(DefaultHeavyIOAction(light)) << light;
  }
}

// ---- store steps ----

Spec SpecOf(const Record& record) {
  // Copies the fields that identify the request and leaves the lock keys empty, so the default key
  // applies unless a test sets others.
  Spec spec;
  spec.operation_id = record.operation_id;
  spec.resource_id = record.resource_id;
  spec.action = record.action;
  spec.fingerprint = record.fingerprint;
  return spec;
}

class AdmissionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = OpenBucketedStore(dir_.path()); }

  void Store(const Record& record) {
    Result<void> done = db_->Update([&](store::Transaction& txn) -> Result<void> {
      if (Result<void> put = PutRecord(MustBucket(txn, bucket::kOperations), record); !put) return put;
      // Passing no previous version means that entries of an earlier record with the same id would
      // not be removed, so each test stores an id once.
      return SyncResourceBlockers(&MustBucket(txn, bucket::kResourceBlockers), std::nullopt, record);
    });
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  Result<Record> Prepare(const Spec& spec) {
    // Starts as an error so that a transaction that never ran the callback cannot pass for a
    // prepared record.
    Result<Record> prepared = Fail(NewError("not run"));
    Result<void> done = db_->Update([&](store::Transaction& txn) -> Result<void> {
      prepared = PrepareAdmission(txn, spec);
      if (!prepared) return Fail(prepared.error());
      return {};
    });
    return prepared;
  }

  // Declared before the store so that it is destroyed after it: the store closes while its
  // directory still exists.
  TempDir dir_;
  std::unique_ptr<store::Store> db_;
};

TEST_F(AdmissionStoreTest, PrepareRewritesAReservedRecord) {
  const Record reserved = MakeRecord("op-00000001", kStateReserved, "create-vm");
  Store(reserved);
  Spec spec = SpecOf(reserved);
  spec.destructive = true;
  spec.heavy_io = true;
  // Out of order and with a duplicate; the record must end up with the sorted list, each key once.
  spec.lock_keys = {"storage-config", kDomainA, "storage-config"};

  Result<Record> prepared = Prepare(spec);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_TRUE(prepared->destructive);
  EXPECT_TRUE(prepared->heavy_io);
  EXPECT_EQ(prepared->lock_keys, (std::vector<std::string>{kDomainA, "storage-config"}));
  EXPECT_EQ(DecodeRecord(Entries(*db_, bucket::kOperations)["op-00000001"]).value(), *prepared);
  EXPECT_EQ(Entries(*db_, bucket::kInflight).count("op-00000001"), 1u);

  // Without given keys, the default one.
  const Record other = MakeRecord("op-00000002", kStateReserved);
  Store(other);
  EXPECT_EQ(Prepare(SpecOf(other))->lock_keys, (std::vector<std::string>{kDomainA}));
}

TEST_F(AdmissionStoreTest, PrepareRefusesAnotherRequestAndKeepsEndedRecords) {
  const Record reserved = MakeRecord("op-00000001", kStateReserved);
  Store(reserved);
  // Each change alters a single field, so each comparison has to cause the refusal by itself.
  const std::vector<std::function<void(Spec&)>> changes = {
      [](Spec& s) { s.fingerprint = std::string(64, 'b'); },
      [](Spec& s) { s.action = "start-vm"; },
      [](Spec& s) { s.resource_id = "vm-2"; },
      [](Spec& s) { s.supersedes_operation_id = "op-00000000"; },
  };
  for (const auto& change : changes) {
    Spec spec = SpecOf(reserved);
    change(spec);
    Result<Record> prepared = Prepare(spec);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_TRUE(prepared.error().SameAs(OperationPayloadConflict()));
  }
  EXPECT_TRUE(Entries(*db_, bucket::kInflight).empty());

  Spec missing = SpecOf(reserved);
  missing.operation_id = "op-99999999";
  EXPECT_TRUE(Prepare(missing).error().SameAs(OperationNotFound()));

  Record running = MakeRecord("op-00000002", kStateDispatching);
  Store(running);
  Spec spec = SpecOf(running);
  // The spec now asks for something the record lacks, which would show if a record past "reserved"
  // were rewritten.
  spec.heavy_io = true;
  EXPECT_EQ(Prepare(spec).value(), running);
}

TEST_F(AdmissionStoreTest, FencedKeyBlocks) {
  Store(EffectfulFailure(MakeRecord("op-fenced01", kStateFailed)));
  auto verify = [&](const Spec& spec) {
    Result<void> verified;
    Result<void> done = db_->View([&](store::Transaction& txn) -> Result<void> {
      verified = VerifyAdmissionUnblocked(txn, spec);
      return {};
    });
    // The verified result starts out as success, so the transaction itself must be checked too.
    EXPECT_TRUE(done.has_value());
    return verified;
  };
  // Has the same default key as the fenced record, so the two collide without either naming a key.
  Result<void> blocked = verify(SpecOf(MakeRecord("op-00000002", kStateReserved)));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().SameAs(ResourceHasUnresolvedOperation()));
  Spec elsewhere = SpecOf(MakeRecord("op-00000003", kStateReserved));
  elsewhere.lock_keys = {kDomainB};
  EXPECT_TRUE(verify(elsewhere).has_value());
}

}  // namespace
}  // namespace zarn::operation
