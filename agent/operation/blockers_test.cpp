/*
 * Tests the index that lets a failed operation hold back later ones sharing its lock keys: which
 * records block, and how entries are written, checked, looked up and retired. Tests that need a
 * store open it in a temporary directory, put records in the "operations" bucket and entries in
 * "resource_blockers", run the code under test in a transaction and read the buckets back. An
 * entry is a lock key, a NUL and an operation id, with an empty value. Damaged indexes are built
 * by writing entries directly instead of through SyncResourceBlockers.
 */
#include "agent/operation/blockers.h"

#include <functional>
#include <string>
#include <vector>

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
using ::testing::ElementsAre;
using ::testing::Pair;

// The part after "domain:" is the resource_id that SpecFor gives its specs.
const std::string kDomainKey = "domain:0b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e";
const std::string kFilterKey = "nwfilter:zarn-vm-1";

// Each variant starts from the same blocking failure and changes one field, so a wrong answer
// points at that field alone.
TEST(BlockerPredicatesTest, WhoBlocks) {
  const Record failed = EffectfulFailure(MakeRecord("op-00000001", kStateFailed));
  EXPECT_TRUE(BlocksResources(failed));
  Record storage = failed;
  storage.action = "configure-storage";
  // The two predicates differ on this record: a failed configure-storage is still an effectful
  // failure, but it holds no locks back. One cannot replace the other.
  EXPECT_TRUE(EffectfulTerminalFailure(storage));
  EXPECT_FALSE(BlocksResources(storage));
  Record tombstone = failed;
  tombstone.tombstone = true;
  EXPECT_FALSE(BlocksResources(tombstone));
  Record not_applied = failed;
  not_applied.effect_may_have_applied = false;
  EXPECT_FALSE(BlocksResources(not_applied));
  EXPECT_FALSE(BlocksResources(MakeRecord("op-00000001", kStateSucceeded)));

  // The length is given because a string built from the bare literal would end at the NUL. It is
  // 14 characters of lock key, 1 NUL and 11 characters of id, 26 in all.
  EXPECT_EQ(BlockerEntryKey("storage-config", "op-00000001"), std::string("storage-config\0op-00000001", 26));
}

// Walks one operation through its states, passing each record as `previous` of the next call. The
// bucket must follow: empty while dispatching, one entry per lock key once failed, empty again
// once tombstoned.
TEST(SyncResourceBlockersTest, EntriesFollowTheRecord) {
  TempDir dir;
  std::unique_ptr<store::Store> db = OpenBucketedStore(dir.path());
  Record dispatching = MakeRecord("op-00000001", kStateDispatching);
  // Listed against key order on purpose for the check below: entries are read back sorted, so the
  // "domain:" entry comes before the "nwfilter:" one.
  dispatching.lock_keys = {kFilterKey, kDomainKey};
  const Record failed = EffectfulFailure(dispatching);
  Record resolved_tombstone = failed;
  resolved_tombstone.tombstone = true;

  // ASSERT_TRUE needs a function returning void, and a failure leaves only this lambda; the test
  // body goes on to its next check.
  auto sync = [&](const std::optional<Record>& previous, const std::optional<Record>& next) {
    Result<void> done = db->Update([&](store::Transaction& txn) {
      return SyncResourceBlockers(&MustBucket(txn, bucket::kResourceBlockers), previous, next);
    });
    ASSERT_TRUE(done.has_value()) << done.error().message();
  };
  sync(std::nullopt, dispatching);
  EXPECT_TRUE(Entries(*db, bucket::kResourceBlockers).empty());
  sync(dispatching, failed);
  EXPECT_THAT(Entries(*db, bucket::kResourceBlockers),
              ElementsAre(Pair(BlockerEntryKey(kDomainKey, "op-00000001"), ""),
                          Pair(BlockerEntryKey(kFilterKey, "op-00000001"), "")));
  sync(failed, resolved_tombstone);
  EXPECT_TRUE(Entries(*db, bucket::kResourceBlockers).empty());

  // An effectful storage configuration failure writes nothing.
  Record storage = EffectfulFailure(MakeRecord("op-00000002", kStateFailed, "configure-storage"));
  sync(std::nullopt, storage);
  EXPECT_TRUE(Entries(*db, bucket::kResourceBlockers).empty());

  // A null bucket is reported as an error, not taken as an empty index. The record passed here
  // would need an entry.
  EXPECT_TRUE(SyncResourceBlockers(nullptr, std::nullopt, failed).error().SameAs(ResourceBlockerBucketUnavailable()));
}

// Stores `records` and raw blocker entries, then runs the opening check.
Result<void> CheckIndex(store::Store& db, const std::vector<std::pair<std::string, Record>>& records,
                        const std::vector<std::string>& entries) {
  // Records go in under the key given by the case, not under their own operation_id, so a case can
  // store a record in the wrong place. Entries are put as raw keys with no check, which is how
  // malformed ones get in.
  Result<void> stored = db.Update([&](store::Transaction& txn) -> Result<void> {
    store::Bucket& operations = MustBucket(txn, bucket::kOperations);
    for (const auto& [key, record] : records) {
      Result<std::string> encoded = EncodeStoredRecord(record);
      if (!encoded) return Fail(encoded.error());
      if (Result<void> put = operations.Put(key, *encoded); !put) return put;
    }
    for (const std::string& entry : entries) {
      if (Result<void> put = MustBucket(txn, bucket::kResourceBlockers).Put(entry, ""); !put) return put;
    }
    return {};
  });
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(stored.has_value());
  // The check runs in a second transaction, so it sees the records and entries as already
  // committed, and its error is handed back to the caller.
  return db.Update([&](store::Transaction& txn) {
    return RemoveStorageConfigurationBlockers(&MustBucket(txn, bucket::kOperations),
                                              &MustBucket(txn, bucket::kResourceBlockers));
  });
}

TEST(RemoveStorageConfigurationBlockersTest, RetiresStorageEntriesAndKeepsTheRest) {
  TempDir dir;
  std::unique_ptr<store::Store> db = OpenBucketedStore(dir.path());
  // Two failures that differ in id and action only. Both get an entry under kDomainKey, so the
  // action alone decides that the storage entry goes and the other stays.
  const Record blocking = EffectfulFailure(MakeRecord("op-blocking", kStateFailed));
  const Record storage = EffectfulFailure(MakeRecord("op-storage", kStateFailed, "configure-storage"));
  const std::string blocking_entry = BlockerEntryKey(kDomainKey, "op-blocking");
  Result<void> checked = CheckIndex(*db, {{"op-blocking", blocking}, {"op-storage", storage}},
                                    {blocking_entry, BlockerEntryKey(kDomainKey, "op-storage")});
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  EXPECT_THAT(Entries(*db, bucket::kResourceBlockers), ElementsAre(Pair(blocking_entry, "")));
}

TEST(RemoveStorageConfigurationBlockersTest, RefusesAnInconsistentIndex) {
  // The record from which the damaged and resolved variants are derived. Unchanged, it is used for
  // the cases where the entry is at fault: a wrong id or a lock it does not hold.
  const Record blocking = EffectfulFailure(MakeRecord("op-blocking", kStateFailed));
  Record not_blocking = blocking;
  not_blocking.effect_may_have_applied = false;
  Record storage_succeeded = MakeRecord("op-storage", kStateSucceeded, "configure-storage");
  // The entry of this case names "storage-config", so the record must hold that lock; otherwise
  // the lock mismatch could be reported in place of the state.
  storage_succeeded.lock_keys = {"storage-config"};
  Record damaged = blocking;
  // The record still encodes, so the fault shows up only when the check decodes it, and the error
  // carries the "decode resource blocker" prefix.
  damaged.fingerprint = "nope";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Record>> records;
    std::string entry;
    std::string error;
  };
  // Each case pairs one entry with the exact message it must give. Messages quote the key with its
  // NUL written out as the four characters \x00, hence the doubled backslash. In "two NULs" the
  // literal is split in two because "\0234567" would be read as the octal escape \023 followed by
  // "4567"; the joined id is 4 + 1 + 6 = 11 characters, so its length is not what makes it
  // invalid.
  const std::vector<Case> cases = {
      {"operation id of 7", {}, BlockerEntryKey(kDomainKey, "op-1234"),
       "invalid operation resource blocker key \"" + kDomainKey + "\\x00op-1234\""},
      {"no NUL", {}, kDomainKey, "invalid operation resource blocker key \"" + kDomainKey + "\""},
      {"two NULs", {}, BlockerEntryKey(kDomainKey, std::string("op-1\0" "234567", 11)),
       "invalid operation resource blocker key \"" + kDomainKey + "\\x00op-1\\x00234567\""},
      {"bad lock key", {}, BlockerEntryKey("pool:x", "op-blocking"),
       "invalid operation resource blocker key \"pool:x\\x00op-blocking\""},
      {"missing operation", {}, BlockerEntryKey(kDomainKey, "op-blocking"),
       "resource blocker index references missing operation \"op-blocking\""},
      {"damaged operation", {{"op-blocking", damaged}}, BlockerEntryKey(kDomainKey, "op-blocking"),
       "decode resource blocker \"op-blocking\": operation action, resource_id, or request fingerprint is invalid"},
      {"record under another id", {{"op-elsewhere", blocking}}, BlockerEntryKey(kDomainKey, "op-elsewhere"),
       "resource blocker index references mismatched operation \"op-elsewhere\""},
      {"lock the operation does not hold", {{"op-blocking", blocking}}, BlockerEntryKey(kFilterKey, "op-blocking"),
       "resource blocker index references unexpected lock \"" + kFilterKey + "\" for operation \"op-blocking\""},
      {"storage operation that did not fail", {{"op-storage", storage_succeeded}},
       BlockerEntryKey("storage-config", "op-storage"),
       "resource blocker index references non-blocking operation \"op-storage\""},
      {"resolved operation", {{"op-blocking", not_blocking}}, BlockerEntryKey(kDomainKey, "op-blocking"),
       "resource blocker index references resolved operation \"op-blocking\""},
  };
  for (const Case& c : cases) {
    // A fresh directory and store for every case keep one case's entry from being met by the next.
    TempDir dir;
    std::unique_ptr<store::Store> db = OpenBucketedStore(dir.path());
    Result<void> checked = CheckIndex(*db, c.records, {c.entry});
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().message(), c.error) << c.name;
    // A refused check must leave the bad entry where it was; dropping it would hide the damage
    // from the next check.
    EXPECT_EQ(Entries(*db, bucket::kResourceBlockers).size(), 1u) << c.name;
  }
}


// ---- admission check and force-delete supersession ----

class FindResourceBlockerTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = OpenBucketedStore(dir_.path()); }

  // Stores `record` and the blocker entries it calls for.
  void Store(const Record& record) {
    // Both writes share one transaction, as an entry without its record is itself an error to the
    // lookup. With no previous record, a record that does not block gets no entries.
    Result<void> done = db_->Update([&](store::Transaction& txn) -> Result<void> {
      if (Result<void> put = PutRecord(MustBucket(txn, bucket::kOperations), record); !put) return put;
      return SyncResourceBlockers(&MustBucket(txn, bucket::kResourceBlockers), std::nullopt, record);
    });
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  // The result has two layers: an error means the lookup failed, while a value holding nullopt
  // means that nothing blocks.
  Result<std::optional<Record>> Find(const std::vector<std::string>& keys, const Spec& spec) {
    Result<std::optional<Record>> found;
    Result<void> done = db_->View([&](store::Transaction& txn) -> Result<void> {
      // Passed out through `found` because the callback can only return Result<void>. A lookup
      // error therefore stays in `found` and does not count as a failed View.
      found = FindResourceBlocker(txn, keys, spec);
      return {};
    });
    EXPECT_TRUE(done.has_value());
    return found;
  }

  // Declared before db_ so that it is destroyed after it: the store is gone before its directory
  // object is.
  TempDir dir_;
  std::unique_ptr<store::Store> db_;
};

Spec SpecFor(std::string operation_id, std::string action = "stop-vm") {
  Spec spec;
  spec.operation_id = std::move(operation_id);
  // The same resource as in kDomainKey. A predecessor must be for this resource to be superseded,
  // so changing it breaks the force-delete tests.
  spec.resource_id = "0b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e";
  spec.action = std::move(action);
  spec.fingerprint = std::string(64, 'a');
  return spec;
}

TEST_F(FindResourceBlockerTest, BlocksOperationsSharingAKey) {
  Record fenced = EffectfulFailure(MakeRecord("op-fenced01", kStateFailed));
  fenced.lock_keys = {kDomainKey, kFilterKey};
  Store(fenced);

  for (const std::string& key : {kDomainKey, kFilterKey}) {
    // One shared key is enough to be blocked. "storage-config" comes first and has no entry, so
    // the lookup must go on to the second key.
    Result<std::optional<Record>> found = Find({"storage-config", key}, SpecFor("op-next0001"));
    ASSERT_TRUE(found.has_value()) << found.error().message();
    ASSERT_TRUE(found->has_value()) << key;
    EXPECT_EQ((*found)->operation_id, "op-fenced01");
  }
  // "nwfilter:zarn-vm" is a prefix of kFilterKey but another lock. The NUL that ends the lock key
  // in an entry is what keeps such a prefix from matching.
  EXPECT_THAT(Find({"storage-config", "nwfilter:zarn-vm"}, SpecFor("op-next0001")), ::testing::Optional(std::nullopt));
  // An operation's own entries never block it.
  EXPECT_THAT(Find({kDomainKey}, SpecFor("op-fenced01")), ::testing::Optional(std::nullopt));
}

TEST_F(FindResourceBlockerTest, ForceDeletionSupersedesAForceRequiredDeletion) {
  // An effectful delete-vm failure with code "force_required" on the same resource: what a force
  // deletion may supersede. It holds two locks and so has two entries.
  Record graceful = EffectfulFailure(MakeRecord("op-delete01", kStateFailed, "delete-vm"));
  graceful.error = PublicError{"force_required", "the VM did not stop"};
  graceful.lock_keys = {kDomainKey, kFilterKey};
  Store(graceful);

  Spec force = SpecFor("op-force001", "force-delete-vm");
  // Naming the predecessor is what lifts the block; its entries are still in the bucket at this
  // point.
  force.supersedes_operation_id = "op-delete01";
  const std::vector<std::string> force_keys = {kDomainKey};
  EXPECT_THAT(Find(force_keys, force), ::testing::Optional(std::nullopt));
  // Without naming it, the deletion blocks.
  EXPECT_TRUE(Find(force_keys, SpecFor("op-force001", "force-delete-vm"))->has_value());

  Record succeeded = MakeRecord("op-force001", kStateSucceeded, "force-delete-vm");
  succeeded.supersedes_operation_id = "op-delete01";
  // The force deletion holds only the domain lock, yet both of the predecessor's entries must be
  // gone after the close. Retiring just the shared lock would leave the filter blocked.
  succeeded.lock_keys = force_keys;
  ASSERT_TRUE(db_->Update([&](store::Transaction& txn) {
                   return CloseForceDeletePredecessor(MustBucket(txn, bucket::kOperations),
                                                      MustBucket(txn, bucket::kResourceBlockers), succeeded);
                 })
                  .has_value());
  EXPECT_TRUE(Entries(*db_, bucket::kResourceBlockers).empty());
  // The predecessor keeps its failure and times; only the mark is new, and
  // with it the record no longer blocks.
  Record marked = graceful;
  marked.superseded_by_operation_id = "op-force001";
  // Compared as a whole record, so a change to any other compared field during the close fails the
  // test.
  const Record stored = DecodeRecord(Entries(*db_, bucket::kOperations)["op-delete01"]).value();
  EXPECT_EQ(stored, marked);
  EXPECT_FALSE(BlocksResources(stored));
  EXPECT_TRUE(EffectfulTerminalFailure(stored));
}

TEST_F(FindResourceBlockerTest, RefusesAnInvalidPredecessorEvenWhenNothingBlocks) {
  // This record and the next two each miss one condition for a predecessor: the resource, the
  // error code, the action. The fourth, a "service-suspend", is acceptable.
  Record other_resource = MakeRecord("op-other001", kStateFailed, "delete-vm");
  other_resource.resource_id = "1b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e";
  other_resource.error = PublicError{"force_required", "x"};
  Record other_code = MakeRecord("op-code0001", kStateFailed, "delete-vm");
  other_code.error = PublicError{"backend_error", "x"};
  Record other_action = MakeRecord("op-action01", kStateFailed, "stop-vm");
  other_action.error = PublicError{"force_required", "x"};
  Record suspend = MakeRecord("op-suspend1", kStateFailed, "service-suspend");
  suspend.error = PublicError{"force_required", "x"};
  // None of these went through EffectfulFailure, so they leave no blocker entries. Any refusal
  // below comes from checking the predecessor, not from a lock.
  for (const Record& record : {other_resource, other_code, other_action, suspend}) Store(record);

  // "op-missing1" is never stored: a predecessor that does not exist is refused with the same
  // error as an unsuitable one.
  for (std::string_view predecessor : {"op-other001", "op-code0001", "op-action01", "op-missing1"}) {
    Spec force = SpecFor("op-force001", "force-delete-vm");
    force.supersedes_operation_id = std::string(predecessor);
    Result<std::optional<Record>> found = Find({kDomainKey}, force);
    ASSERT_FALSE(found.has_value()) << predecessor;
    EXPECT_TRUE(found.error().SameAs(InvalidSupersession())) << predecessor;
  }
  Spec force = SpecFor("op-force001", "force-delete-vm");
  force.supersedes_operation_id = "op-suspend1";
  EXPECT_THAT(Find({kDomainKey}, force), ::testing::Optional(std::nullopt));
}

// A transaction whose "operations" bucket fails every read, as a store
// failing underneath would.
class FailingOperationReads : public store::Transaction {
 public:
  // Keeps a reference, so the wrapper must not outlive the transaction it wraps.
  explicit FailingOperationReads(store::Transaction& inner) : inner_(inner) {}

  // A single static error, so the test can ask with SameAs whether the failure it got is this very
  // one and not a reworded copy.
  static const Error& ReadFailure() {
    static const Error error = NewError("read failed");
    return error;
  }

  bool writable() const override { return inner_.writable(); }
  Result<std::vector<std::string>> BucketNames() override { return inner_.BucketNames(); }
  // Swaps in the failing bucket only for an "operations" bucket that exists. Errors, missing
  // buckets and other names pass through, so the blocker index stays readable and only record
  // reads fail.
  Result<store::Bucket*> FindBucket(std::string_view name) override {
    Result<store::Bucket*> found = inner_.FindBucket(name);
    if (!found || *found == nullptr || name != bucket::kOperations) return found;
    operations_.inner = *found;
    // Points into this object, so the bucket is usable only while the wrapper lives.
    return &operations_;
  }
  Result<store::Bucket*> CreateBucketIfMissing(std::string_view name) override {
    return inner_.CreateBucketIfMissing(name);
  }

 private:
  // Only Get fails. The other calls go to `inner`, which is null until FindBucket sets it, so the
  // bucket must be obtained from there.
  struct FailingBucket : store::Bucket {
    store::Bucket* inner = nullptr;
    Result<std::optional<std::string>> Get(std::string_view) override { return Fail(ReadFailure()); }
    Result<void> Put(std::string_view key, std::string_view value) override { return inner->Put(key, value); }
    Result<void> Delete(std::string_view key) override { return inner->Delete(key); }
    Result<store::Cursor*> OpenCursor() override { return inner->OpenCursor(); }
  };

  store::Transaction& inner_;
  FailingBucket operations_;
};

// No predecessor is stored, so a working read would end in InvalidSupersession. The read error has
// to come through instead: a failing store says nothing about whether the predecessor is valid.
TEST_F(FindResourceBlockerTest, StoreFailureReadingThePredecessorIsReportedAsItIs) {
  Spec force = SpecFor("op-force001", "force-delete-vm");
  force.supersedes_operation_id = "op-delete01";
  Result<std::optional<Record>> found;
  ASSERT_TRUE(db_->View([&](store::Transaction& txn) -> Result<void> {
                   FailingOperationReads failing(txn);
                   found = FindResourceBlocker(failing, {kDomainKey}, force);
                   return {};
                 })
                  .has_value());
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().SameAs(FailingOperationReads::ReadFailure())) << found.error().message();
}

TEST_F(FindResourceBlockerTest, DamagedIndexIsAnError) {
  // A failure without a possible effect, so Store writes the record and no entry. The entry added
  // below then contradicts it.
  Record resolved = MakeRecord("op-resolved", kStateFailed);
  Store(resolved);
  ASSERT_TRUE(db_->Update([&](store::Transaction& txn) -> Result<void> {
                   store::Bucket& blockers = MustBucket(txn, bucket::kResourceBlockers);
                   if (Result<void> put = blockers.Put(BlockerEntryKey(kDomainKey, "op-resolved"), ""); !put) return put;
                   // The two faults sit under different lock keys, so each lookup meets only its
                   // own: a record that no longer blocks, and an id with no record.
                   return blockers.Put(BlockerEntryKey(kFilterKey, "op-missing1"), "");
                 })
                  .has_value());
  EXPECT_EQ(Find({kDomainKey}, SpecFor("op-next0001")).error().message(),
            "resource blocker index references resolved operation \"op-resolved\"");
  EXPECT_EQ(Find({kFilterKey}, SpecFor("op-next0001")).error().message(),
            "resource blocker index references missing operation \"op-missing1\"");
}

}  // namespace
}  // namespace zarn::operation
