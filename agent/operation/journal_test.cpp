/*
 * Checks how a journal opens, reads back records, takes its time and recovers after a restart,
 * against real store files in temporary directories. Helpers below the journal seed a file by
 * writing to the store directly, and read it back whole as a nested map, so a test can compare the
 * complete contents before and after an open. The order matters: a file is first given its buckets
 * and marker by opening and closing a journal, then seeded, then opened under test. The journal is
 * closed again before a dump is taken. Tests that depend on time pass in a fake clock.
 */
#include "agent/operation/journal.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "agent/operation/blockers.h"
#include "agent/operation/completion.h"
#include "agent/operation/lmdb_store.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::operation {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// Owns one directory and removes it with its contents on destruction. Declare it ahead of a
// journal that lives in it: locals are destroyed in reverse order, so the journal then closes
// before its file disappears.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of a
    // string and not a literal.
    std::string pattern = "/tmp/zarn-journal-test-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets only the map size; the clock stays at its default until a test that depends on time
// replaces it.
JournalOptions SmallJournal() {
  JournalOptions options;
  options.map_size = kWorkerJournalMapSize;
  return options;
}

// Returns null after a recorded failure, because a fatal assertion cannot be used in a function
// that returns a value. Callers that go on to use the journal check for null themselves. The
// concurrency of 2 is what the first test expects to read back.
std::unique_ptr<Journal> MustOpen(const std::string& path) {
  Result<std::unique_ptr<Journal>> journal = Journal::OpenWithHeavyIOConcurrency(path, 2, SmallJournal());
  EXPECT_TRUE(journal.has_value()) << journal.error().message();
  return journal ? std::move(*journal) : nullptr;
}

// Every bucket with its entries, read straight from the store.
using Dump = std::map<std::string, std::map<std::string, std::string>>;

// Opens the file read-only and copies keys and values into strings of its own, so the result
// outlives the transaction. If the store cannot be opened, the test is marked failed and an empty
// map comes back.
Dump DumpStore(const std::string& path) {
  store::OpenOptions options;
  options.read_only = true;
  Result<std::unique_ptr<store::Store>> db = store::OpenLmdb(path, options);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  Dump dump;
  if (!db) return dump;
  Result<void> done = (*db)->View([&](store::Transaction& txn) -> Result<void> {
    const std::vector<std::string> names = txn.BucketNames().value();
    for (const std::string& name : names) {
      // Indexing creates the map entry even when the bucket turns out empty, so a missing bucket
      // and an empty one compare as different.
      auto& entries = dump[name];
      store::Cursor* cursor = *(*txn.FindBucket(name))->OpenCursor();
      // The outer check covers a failed read, the inner one the end of the bucket; either ends the
      // loop.
      for (auto entry = cursor->First(); entry && *entry; entry = cursor->Next()) {
        entries[(*entry)->key] = (*entry)->value;
      }
    }
    return {};
  });
  EXPECT_TRUE(done.has_value());
  return dump;
}

// Writes straight into the store, as an older or damaged file would hold.
void WriteStore(const std::string& path, const std::function<Result<void>(store::Transaction&)>& fn) {
  Result<std::unique_ptr<store::Store>> db = store::OpenLmdb(path, {});
  // A fatal assertion leaves only this helper; the calling test carries on.
  ASSERT_TRUE(db.has_value()) << db.error().message();
  Result<void> done = (*db)->Update(fn);
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// Creates the bucket on demand, which lets a case build a store that has some buckets and lacks
// others.
Result<void> Put(store::Transaction& txn, std::string_view bucket_name, std::string_view key, std::string_view value) {
  Result<store::Bucket*> bucket = txn.CreateBucketIfMissing(bucket_name);
  if (!bucket) return Fail(bucket.error());
  return (*bucket)->Put(key, value);
}

mode_t PermissionBits(const std::string& path) {
  struct stat status{};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // The mask drops the file type but keeps setuid, setgid and sticky along with the nine access
  // bits, so an exact comparison also notices an unexpected special bit.
  return status.st_mode & 07777;
}

TEST(JournalOpenTest, NewFileGetsEveryBucketAndTheMarker) {
  TempDir dir;
  const std::string path = dir.path() + "/state/agent/journal.db";
  // With a zero umask the modes seen later are the ones the journal asks for. Under a umask of
  // 027, for example, a requested 0770 would also end up as 0750 and pass unnoticed. The old value
  // is restored before the first assertion that can leave the test.
  const mode_t old_umask = ::umask(0);
  std::unique_ptr<Journal> journal = MustOpen(path);
  ::umask(old_umask);
  ASSERT_NE(journal, nullptr);
  EXPECT_EQ(journal->path(), path);
  EXPECT_EQ(journal->heavy_io_concurrency(), 2);
  ASSERT_TRUE(journal->Close().has_value());
  // Closing a second time has to succeed as well.
  EXPECT_TRUE(journal->Close().has_value());

  EXPECT_EQ(PermissionBits(dir.path() + "/state"), 0750u);
  EXPECT_EQ(PermissionBits(dir.path() + "/state/agent"), 0750u);
  EXPECT_EQ(PermissionBits(path), 0600u);

  const Dump empty = {};
  Dump expected;
  for (std::string_view name :
       {bucket::kMetadata, bucket::kOperations, bucket::kInflight, bucket::kOperationExpiry,
        bucket::kResourceBlockers, bucket::kNonces, bucket::kNonceExpiry, bucket::kCompletionReceipts,
        bucket::kCompletionOutbox, bucket::kCompletionQuarantine, bucket::kCompletionQuarantineOperations,
        bucket::kFenceResolutions, bucket::kFenceResolutionIDs}) {
    expected[std::string(name)] = {};
  }
  // Spelled out instead of using the constant: if bucket::kMetadata held another name, the
  // expected map would gain a fourteenth bucket and the comparison would fail.
  expected["metadata"]["schema_version"] = "6";
  const Dump first = DumpStore(path);
  EXPECT_EQ(first, expected);
  // Two constants with the same name would collapse into one entry in the expected map and in the
  // file alike, and the equality would still hold. The count catches that.
  EXPECT_EQ(first.size(), 13u);

  // Opening again changes nothing.
  MustOpen(path).reset();
  EXPECT_EQ(DumpStore(path), expected);
}

TEST(JournalOpenTest, RefusesFilesWithoutTheSupportedSchema) {
  struct Case {
    std::string name;
    std::function<Result<void>(store::Transaction&)> prepare;
    std::string error;
  };
  // The cases follow the checks in turn: no metadata bucket, a marker with the wrong value, then a
  // correct marker without the blocker index. The odd marker is built with an explicit length of
  // 2, since conversion from a plain literal would stop at the NUL; the message must show that
  // byte escaped as \x00.
  const std::vector<Case> cases = {
      {"buckets but no metadata",
       [](store::Transaction& txn) { return Put(txn, "operations", "op-00000001", "{}"); },
       "operation journal has no supported schema; automatic migration is disabled"},
      {"an older marker", [](store::Transaction& txn) { return Put(txn, "metadata", "schema_version", "5"); },
       "unsupported operation journal schema \"5\""},
      {"a marker of odd bytes",
       [](store::Transaction& txn) { return Put(txn, "metadata", "schema_version", std::string("6\0", 2)); },
       "unsupported operation journal schema \"6\\x00\""},
      {"metadata without a marker",
       [](store::Transaction& txn) -> Result<void> {
         // The bucket exists but has no marker in it, so the open gets past the check that stops
         // the first case and fails on the marker itself.
         if (Result<store::Bucket*> made = txn.CreateBucketIfMissing("metadata"); !made) return Fail(made.error());
         return Put(txn, "operations", "op-00000001", "{}");
       },
       "unsupported operation journal schema \"\""},
      {"no resource blocker index",
       [](store::Transaction& txn) -> Result<void> {
         // A correct marker takes this case through the schema check, leaving the absent resource
         // blocker bucket as the reason to refuse.
         if (Result<void> put = Put(txn, "metadata", "schema_version", "6"); !put) return put;
         return Put(txn, "operations", "op-00000001", "{}");
       },
       "operation resource blocker index is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/journal.db";
    WriteStore(path, c.prepare);
    // Taken after seeding and before the open, so a bucket or key added by a refused open would
    // show up as a difference.
    const Dump before = DumpStore(path);

    Result<std::unique_ptr<Journal>> journal = Journal::OpenWithHeavyIOConcurrency(path, 1, SmallJournal());
    ASSERT_FALSE(journal.has_value());
    EXPECT_EQ(journal.error().message(), c.error);
    // Left unchanged, and the failed open let go of the file.
    EXPECT_EQ(DumpStore(path), before);
  }
}

TEST(JournalOpenTest, ArgumentAndDirectoryErrors) {
  TempDir dir;
  struct Case {
    std::string path;
    int concurrency;
    std::string error_prefix;
  };
  // A regular file in the place of a directory makes creation fail whatever rights the test runs
  // with, root included.
  const std::string file_as_parent = dir.path() + "/plain-file";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is used.
  std::ofstream(file_as_parent) << "x";
  const std::vector<Case> cases = {
      {"", 1, "journal path is required"},
      {" \t\n", 1, "journal path is required"},
      {dir.path() + "/journal.db", 0, "heavy I/O concurrency must be positive"},
      {dir.path() + "/journal.db", -3, "heavy I/O concurrency must be positive"},
      {file_as_parent + "/journal.db", 1, "create operation journal directory: "},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<Journal>> journal = Journal::OpenWithHeavyIOConcurrency(c.path, c.concurrency);
    ASSERT_FALSE(journal.has_value()) << c.path;
    // Only the start is compared, because the directory error goes on with a further cause.
    EXPECT_THAT(journal.error().message(), StartsWith(c.error_prefix));
  }
}

// Keeps the journal open in the parent while a forked child tries to open the same file. The
// parent's handle lives past waitpid, so the lock is not released during the child's attempt.
TEST(JournalOpenTest, SecondProcessWaitsTwoSecondsThenFails) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  std::unique_ptr<Journal> held = MustOpen(path);
  ASSERT_NE(held, nullptr);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Assertions made in the child would not reach the parent's results, so it reports through
  // distinct exit codes. It has to leave by _exit: a normal return would run the copied
  // destructors, removing the parent's directory, and continue with the remaining tests in a
  // second process.
  if (child == 0) {
    const auto start = std::chrono::steady_clock::now();
    Result<std::unique_ptr<Journal>> second = Journal::OpenWithHeavyIOConcurrency(path, 1, SmallJournal());
    const auto waited = std::chrono::steady_clock::now() - start;
    if (second) ::_exit(1);
    if (!Is(second.error(), store::LockTimeout())) ::_exit(2);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    if (second.error().message().rfind("open operation journal database: ", 0) != 0) ::_exit(3);
    // The nominal wait is 2000 ms. The lower bound allows 100 ms of timer inaccuracy, the upper
    // one leaves room for a slow machine.
    if (waited < std::chrono::milliseconds(1900) || waited > std::chrono::milliseconds(4000)) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so that is ruled out before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened, 2: not a lock time-out, 3: wrong text, 4: wrong wait";
}

// The action, resource and 64-character fingerprint must be valid, since reading a record back
// checks them. The two times lie 60 seconds apart, so mixing them up would break the comparison.
Record StoredRecord() {
  Record record;
  record.operation_id = "op-00000001";
  record.resource_id = "vm-1";
  record.action = "create-vm";
  record.fingerprint = std::string(64, 'a');
  record.state = "succeeded";
  record.result = R"({"uuid":"x"})";
  record.created_at = FromUnixSeconds(1'797'534'000);
  record.updated_at = FromUnixSeconds(1'797'534'060);
  record.lock_keys = {"resource-hash:" + std::string(64, 'b')};
  return record;
}

TEST(JournalGetTest, ReturnsCopiesAndFixedNotFound) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  // Creates the buckets first; the seeding below looks them up and does not create them.
  MustOpen(path).reset();
  const Record record = StoredRecord();
  WriteStore(path, [&](store::Transaction& txn) -> Result<void> {
    Result<store::Bucket*> operations = txn.FindBucket(bucket::kOperations);
    if (!operations) return Fail(operations.error());
    if (Result<void> put = PutRecord(**operations, record); !put) return put;
    // Written as raw text: it parses as JSON but lacks the action, resource and fingerprint, so
    // decoding gets as far as the field checks and fails there.
    return (*operations)->Put("op-damaged", R"({"record":{"operation_id":"op-damaged"}})");
  });

  std::unique_ptr<Journal> journal = MustOpen(path);
  ASSERT_NE(journal, nullptr);
  Result<Record> got = journal->Get(record.operation_id);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, record);
  // Altering the returned record must not show in the next read.
  got->result = "changed";
  got->lock_keys.clear();
  EXPECT_EQ(journal->Get(record.operation_id).value(), record);

  // Besides an ordinary unknown id, this tries two keys LMDB itself rejects: an empty one, and one
  // of 600 bytes, above its default limit of 511. They too must come back as not found and not as
  // store errors.
  for (const std::string& unknown : {std::string("op-99999999"), std::string(), std::string(600, 'x')}) {
    Result<Record> missing = journal->Get(unknown);
    ASSERT_FALSE(missing.has_value()) << unknown;
    EXPECT_TRUE(missing.error().SameAs(OperationNotFound())) << missing.error().message();
  }

  Result<Record> damaged = journal->Get("op-damaged");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(), "operation action, resource_id, or request fingerprint is invalid");
}

TEST(JournalClockTest, UsesTheGivenClock) {
  TempDir dir;
  // The journal keeps using this clock through a pointer, so it is declared first and destroyed
  // last.
  FakeClock clock(FromUnixSeconds(1'797'534'000));
  JournalOptions options = SmallJournal();
  options.clock = &clock;
  Result<std::unique_ptr<Journal>> journal =
      Journal::OpenWithHeavyIOConcurrency(dir.path() + "/journal.db", 1, options);
  ASSERT_TRUE(journal.has_value()) << journal.error().message();
  EXPECT_EQ((*journal)->CurrentTime(), FromUnixSeconds(1'797'534'000));
  // Advancing after the open shows that the time is read on request. The 5 ns must survive:
  // 1'797'534'000 seconds become 1'797'534'000'000'000'005 ns, with no rounding.
  clock.Advance(std::chrono::nanoseconds(5));
  EXPECT_EQ(UnixNanos((*journal)->CurrentTime()), 1'797'534'000'000'000'005);
}


// ---- the restart recovery of the opening ----

Record RecordIn(std::string id, std::string_view state, std::string action) {
  Record record;
  record.operation_id = std::move(id);
  record.resource_id = "0b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e";
  record.action = std::move(action);
  record.fingerprint = std::string(64, 'c');
  record.state = std::string(state);
  // Both times start equal, so a test can tell from updated_at alone whether recovery rewrote the
  // record.
  record.created_at = record.updated_at = FromUnixSeconds(1'797'000'000);
  return record;
}

// A journal file made by an earlier run, holding `records` (all listed in
// "inflight" when `inflight` says so) and the raw entries `extra`.
void PrepareJournal(const std::string& path, const std::vector<std::pair<Record, bool>>& records,
                    const std::vector<std::tuple<std::string_view, std::string, std::string>>& extra = {}) {
  // Without the buckets and marker this leaves behind, the open under test would be refused for
  // its schema.
  MustOpen(path).reset();
  WriteStore(path, [&](store::Transaction& txn) -> Result<void> {
    for (const auto& [record, inflight] : records) {
      if (Result<void> put = PutRecord(**txn.FindBucket(bucket::kOperations), record); !put) return put;
      // Membership is carried by the key alone; the value stays empty.
      if (inflight) {
        if (Result<void> put = Put(txn, bucket::kInflight, record.operation_id, ""); !put) return put;
      }
    }
    // These bypass the record encoder, so they can be damaged or refer to an operation that has no
    // record.
    for (const auto& [name, key, value] : extra) {
      if (Result<void> put = Put(txn, name, key, value); !put) return put;
    }
    return {};
  });
}

// Five inflight entries cover the possible fates: two reserved operations are failed, one already
// dispatching is kept, and a finished one and one without a record are dropped from the list.
TEST(JournalRestartTest, ReservedFailDispatchingStayStaleEntriesGo) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  const Record create = RecordIn("op-create01", kStateReserved, "create-vm");
  const Record stop = RecordIn("op-stop0001", kStateReserved, "stop-vm");
  const Record dispatching = RecordIn("op-running1", kStateDispatching, "start-vm");
  Record finished = RecordIn("op-finished", kStateSucceeded, "start-vm");
  finished.updated_at = FromUnixSeconds(1'797'000'100);
  PrepareJournal(path, {{create, true}, {stop, true}, {dispatching, true}, {finished, true}},
                 {{bucket::kInflight, "op-orphaned", ""}});

  // This is 500 seconds and 123 ns after the records were made, so a time taken from the record or
  // cut to whole seconds would not match.
  const Time restart = FromUnixNanos(1'797'000'500'000'000'123);
  FakeClock clock(restart);
  JournalOptions options = SmallJournal();
  options.clock = &clock;
  Result<std::unique_ptr<Journal>> opened = Journal::OpenWithHeavyIOConcurrency(path, 1, options);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  Journal& journal = **opened;

  Record failed_create = journal.Get(create.operation_id).value();
  EXPECT_EQ(failed_create.state, "failed");
  // Only the create action also states that nothing was created; the stop below gets the shorter
  // form.
  EXPECT_EQ(failed_create.result, R"({"not_dispatched":true,"creation_absent":true,"managed_artifacts_absent":true})");
  EXPECT_EQ(failed_create.error, (PublicError{"operation_not_dispatched", "agent restarted before the dispatch boundary"}));
  EXPECT_FALSE(failed_create.effect_may_have_applied);
  EXPECT_TRUE(failed_create.safe_to_resubmit);
  EXPECT_EQ(failed_create.created_at, create.created_at);
  EXPECT_EQ(failed_create.updated_at, restart);
  EXPECT_EQ(journal.Get(stop.operation_id).value().result, R"({"not_dispatched":true})");
  // This one had crossed the dispatch boundary, so recovery cannot claim that it did not run and
  // leaves it exactly as it was.
  EXPECT_EQ(journal.Get(dispatching.operation_id).value(), dispatching);
  EXPECT_EQ(journal.Get(finished.operation_id).value(), finished);
  ASSERT_TRUE(journal.Close().has_value());

  const Dump dump = DumpStore(path);
  EXPECT_THAT(dump.at("inflight"), ElementsAre(Pair("op-running1", "")));
  // Retention counts from the restart, not from creation. The finished record has no entry because
  // the seeding gave it none and recovery left it alone.
  EXPECT_THAT(dump.at("operation_expiry"),
              ElementsAre(Pair(OperationExpiryKey(restart, "op-create01"), ""),
                          Pair(OperationExpiryKey(restart, "op-stop0001"), "")));
  // A failure before dispatch has no possible effect, so it must not block its resource.
  EXPECT_TRUE(dump.at("resource_blockers").empty());
  // Each gets a completion, due at once.
  ASSERT_EQ(dump.at("completion_receipts").size(), 2u);
  const std::string receipt = dump.at("completion_receipts").at(CompletionEventID("op-create01"));
  EXPECT_THAT(receipt, HasSubstr(R"("status":"failed","result":{"not_dispatched":true,"creation_absent":true,)"
                                 R"("managed_artifacts_absent":true},"error_code":"operation_not_dispatched",)"
                                 R"("effect_may_have_applied":false,"safe_to_resubmit":true})"));
  EXPECT_EQ(dump.at("completion_outbox").at(CompletionEventID("op-stop0001")),
            R"({"operation_id":"op-stop0001","next_attempt_at":")" + FormatRfc3339(restart) + R"("})");
}

TEST(JournalRestartTest, OpeningPrunesExpiredDetails) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  const Record old = RecordIn("op-old00001", kStateSucceeded, "start-vm");
  // The expiry key is built from the record's own updated_at, the same time the clock below is
  // moved on from by 91 days.
  PrepareJournal(path, {{old, false}}, {{bucket::kOperationExpiry, OperationExpiryKey(old.updated_at, "op-old00001"), ""}});

  FakeClock clock(old.updated_at + std::chrono::hours(24 * 91));
  JournalOptions options = SmallJournal();
  options.clock = &clock;
  Result<std::unique_ptr<Journal>> opened = Journal::OpenWithHeavyIOConcurrency(path, 1, options);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // Pruning removes the details but keeps the id known: the lookup still succeeds and returns a
  // tombstone.
  EXPECT_TRUE((*opened)->Get("op-old00001").value().tombstone);
}

TEST(JournalRestartTest, OpeningRetiresStorageBlockersAndRefusesABadIndex) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  // The record says its effect may have applied, yet opening must still drop the storage-config
  // entry.
  Record storage = RecordIn("op-storage1", kStateFailed, "configure-storage");
  storage.effect_may_have_applied = true;
  storage.resource_id = "host";
  PrepareJournal(path, {{storage, false}},
                 {{bucket::kResourceBlockers, BlockerEntryKey("storage-config", "op-storage1"), ""}});
  MustOpen(path).reset();
  EXPECT_TRUE(DumpStore(path).at("resource_blockers").empty());

  TempDir other;
  const std::string bad_path = other.path() + "/journal.db";
  // The key joins the blocked name and the operation id with a NUL, which the error message shows
  // as \x00. The refused open must leave the bad entry in place.
  PrepareJournal(bad_path, {}, {{bucket::kResourceBlockers, BlockerEntryKey("storage-config", "op-1234"), ""}});
  const Dump before = DumpStore(bad_path);
  Result<std::unique_ptr<Journal>> refused = Journal::OpenWithHeavyIOConcurrency(bad_path, 1, SmallJournal());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid operation resource blocker key \"storage-config\\x00op-1234\"");
  EXPECT_EQ(DumpStore(bad_path), before);
}

TEST(JournalRestartTest, DamagedInflightRecordStopsTheOpen) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  const Record reserved = RecordIn("op-reserve1", kStateReserved, "create-vm");
  // The damaged value is valid JSON of the wrong shape, a number where an object belongs. It is
  // listed as inflight, so recovery has to decode it and cannot pass over it.
  PrepareJournal(path, {{reserved, true}},
                 {{bucket::kOperations, "op-damaged1", R"({"record":5})"}, {bucket::kInflight, "op-damaged1", ""}});
  const Dump before = DumpStore(path);
  Result<std::unique_ptr<Journal>> refused = Journal::OpenWithHeavyIOConcurrency(path, 1, SmallJournal());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), StartsWith("decode operation \"op-damaged1\": decode operation record: "));
  // Nothing of the transaction remains: the reserved record is untouched.
  EXPECT_EQ(DumpStore(path), before);
}

}  // namespace
}  // namespace zarn::operation
