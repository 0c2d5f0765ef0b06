/*
 * Checks the store through its public interface on real files in throw-away directories, both on
 * the open handle and after reopening. Small helpers each wrap one write or read transaction, so a
 * test body reads as a series of committed steps. The group-commit tests steer timing through the
 * two hooks in the open options: a hook that blocks holds one group in place while other threads
 * queue, commit or read. The process tests fork children or run the flock command, to see the file
 * lock and a killed writer from outside. A read-write handle holds the lock exclusively, so it
 * must be closed or destroyed before its path is opened again.
 */
#include "agent/operation/lmdb_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::store {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// A fresh directory for one test, removed with everything in it on destruction. Declare it before
// the store that lives in it: locals are destroyed in reverse order, so the store then closes its
// files before they are deleted.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not a
    // string literal.
    std::string pattern = "/tmp/zarn-store-test-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns null after recording a failure that does not stop the test, because gtest's ASSERT
// macros cannot be used in a function that returns a value. Callers therefore check for null
// before they use the store.
std::unique_ptr<Store> MustOpen(const std::string& path, OpenOptions options = {}) {
  Result<std::unique_ptr<Store>> store = OpenLmdb(path, options);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

OpenOptions ReadOnlyOptions() {
  OpenOptions options;
  options.read_only = true;
  return options;
}

// Runs `fn` in a write transaction and expects it to commit.
void MustUpdate(Store& store, const TransactionFunction& fn) {
  Result<void> done = store.Update(fn);
  // A fatal assertion leaves only this helper; the calling test carries on with its next
  // statement.
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// Stores all entries in one transaction, so they become visible together or not at all. The bucket
// is created even when `entries` is empty, which is how a test gets an empty bucket.
void PutAll(Store& store, std::string_view bucket_name, const std::map<std::string, std::string>& entries) {
  MustUpdate(store, [&](Transaction& txn) -> Result<void> {
    Result<Bucket*> bucket = txn.CreateBucketIfMissing(bucket_name);
    if (!bucket) return Fail(bucket.error());
    for (const auto& [key, value] : entries) {
      // Returning the error makes the callback fail, which also takes back the entries put before
      // this one.
      if (Result<void> put = (*bucket)->Put(key, value); !put) return put;
    }
    return {};
  });
}

// The bucket's entries, or an error text.
std::map<std::string, std::string> ReadAll(Store& store, std::string_view bucket_name) {
  std::map<std::string, std::string> entries;
  Result<void> done = store.View([&](Transaction& txn) -> Result<void> {
    Result<Bucket*> bucket = txn.FindBucket(bucket_name);
    if (!bucket) return Fail(bucket.error());
    // An absent bucket is a null pointer and not an error. Making it one here lets a test tell a
    // missing bucket from an empty one, which gives an empty map and no failure.
    if (*bucket == nullptr) return Fail(NewError("no bucket"));
    Result<Cursor*> cursor = (*bucket)->OpenCursor();
    if (!cursor) return Fail(cursor.error());
    for (Result<std::optional<Entry>> entry = (*cursor)->First(); entry && *entry; entry = (*cursor)->Next()) {
      entries[(*entry)->key] = (*entry)->value;
    }
    return {};
  });
  EXPECT_TRUE(done.has_value()) << done.error().message();
  return entries;
}

TEST(LmdbStoreTest, BucketsGetPutDelete) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  std::unique_ptr<Store> store = MustOpen(path);
  ASSERT_NE(store, nullptr);

  // The explicit length keeps the zero byte and what follows it; built from the literal alone, the
  // string would end after "a".
  const std::string binary_value("a\0b", 3);
  MustUpdate(*store, [&](Transaction& txn) -> Result<void> {
    EXPECT_TRUE(txn.writable());
    Result<Bucket*> missing = txn.FindBucket("operations");
    // The matcher looks inside the Result: the lookup succeeded and its value is a null pointer,
    // so a missing bucket is a normal answer.
    EXPECT_THAT(missing, Optional(nullptr));
    Result<Bucket*> operations = txn.CreateBucketIfMissing("operations");
    EXPECT_TRUE(operations && *operations != nullptr);
    // Asking again within one transaction must give the very same Bucket pointer, not a second
    // object for the same bucket.
    EXPECT_THAT(txn.CreateBucketIfMissing("operations"), Optional(*operations));
    EXPECT_TRUE(txn.CreateBucketIfMissing("metadata").has_value());

    Bucket& bucket = **operations;
    EXPECT_TRUE(bucket.Put("k1", "v1").has_value());
    EXPECT_TRUE(bucket.Put("k1", "v1-replaced").has_value());
    EXPECT_TRUE(bucket.Put("k2", binary_value).has_value());
    EXPECT_TRUE(bucket.Put("empty", "").has_value());
    EXPECT_TRUE(bucket.Put("gone", "x").has_value());
    EXPECT_TRUE(bucket.Delete("gone").has_value());
    EXPECT_TRUE(bucket.Delete("never-there").has_value());
    // There are two layers here: the Result holds a value, so the call succeeded, and that value
    // is nullopt, so the key is absent.
    EXPECT_THAT(bucket.Get("gone"), Optional(std::nullopt));
    // Keys that cannot be stored are refused by Put and absent otherwise.
    const std::string long_key(600, 'k');
    // LMDB takes no empty key, and 600 bytes is above its default limit of 511. A refused Put does
    // not spoil the transaction: the callback goes on to return success, and the reopened store
    // below must hold the earlier writes.
    EXPECT_FALSE(bucket.Put("", "x").has_value());
    EXPECT_FALSE(bucket.Put(long_key, "x").has_value());
    EXPECT_THAT(bucket.Get(""), Optional(std::nullopt));
    EXPECT_THAT(bucket.Get(long_key), Optional(std::nullopt));
    EXPECT_TRUE(bucket.Delete("").has_value());
    EXPECT_TRUE(bucket.Delete(long_key).has_value());
    return {};
  });

  // Everything is still there after reopening.
  ASSERT_TRUE(store->Close().has_value());
  // The new store is opened before the assignment destroys the old one. Without the Close above,
  // the old handle would still hold the exclusive lock, and this open would wait out its time
  // limit and fail.
  store = MustOpen(path);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store
                  ->View([&](Transaction& txn) -> Result<void> {
                    EXPECT_FALSE(txn.writable());
                    // Names come back sorted, not in order of creation: "operations" was created
                    // first.
                    EXPECT_THAT(txn.BucketNames(), Optional(ElementsAre("metadata", "operations")));
                    EXPECT_THAT(txn.FindBucket("nonces"), Optional(nullptr));
                    Result<Bucket*> bucket = txn.FindBucket("operations");
                    EXPECT_TRUE(bucket && *bucket != nullptr);
                    EXPECT_THAT((*bucket)->Get("k1"), Optional(Optional(std::string("v1-replaced"))));
                    EXPECT_THAT((*bucket)->Get("k2"), Optional(Optional(binary_value)));
                    // A stored empty value must stay distinct from an absent key: the inner
                    // optional is set and holds an empty string, while "absent" below gives
                    // nullopt.
                    EXPECT_THAT((*bucket)->Get("empty"), Optional(Optional(std::string())));
                    EXPECT_THAT((*bucket)->Get("absent"), Optional(std::nullopt));
                    // Writes are refused in a read transaction.
                    EXPECT_TRUE(Is((*bucket)->Put("k3", "v").error(), ReadOnly()));
                    EXPECT_TRUE(Is((*bucket)->Delete("k1").error(), ReadOnly()));
                    EXPECT_TRUE(Is(txn.CreateBucketIfMissing("nonces").error(), ReadOnly()));
                    return {};
                  })
                  .has_value());
}

TEST(LmdbStoreTest, FailedUpdateLeavesNothing) {
  TempDir dir;
  std::unique_ptr<Store> store = MustOpen(dir.path() + "/journal.db");
  ASSERT_NE(store, nullptr);
  PutAll(*store, "operations", {{"kept", "1"}});

  const Error failure = NewError("callback failed");
  // The callback creates a bucket, deletes a key and adds a key before it fails, so the rollback
  // is checked for each kind of change.
  Result<void> done = store->Update([&](Transaction& txn) -> Result<void> {
    Result<Bucket*> fresh = txn.CreateBucketIfMissing("fresh");
    EXPECT_TRUE(fresh && (*fresh)->Put("a", "b").has_value());
    Result<Bucket*> operations = txn.FindBucket("operations");
    EXPECT_TRUE(operations && (*operations)->Delete("kept").has_value());
    EXPECT_TRUE(operations && (*operations)->Put("added", "2").has_value());
    return Fail(failure);
  });
  ASSERT_FALSE(done.has_value());
  // The caller must get the callback's own error object back, not a new error that reports a
  // failed transaction.
  EXPECT_TRUE(done.error().SameAs(failure));

  EXPECT_EQ(ReadAll(*store, "operations"), (std::map<std::string, std::string>{{"kept", "1"}}));
  ASSERT_TRUE(store
                  ->View([](Transaction& txn) -> Result<void> {
                    EXPECT_THAT(txn.FindBucket("fresh"), Optional(nullptr));
                    return {};
                  })
                  .has_value());
  // The bucket whose creation was rolled back can be created again.
  PutAll(*store, "fresh", {{"a", "c"}});
  EXPECT_EQ(ReadAll(*store, "fresh"), (std::map<std::string, std::string>{{"a", "c"}}));
}

// Both writes run inside the open read and on its own thread, so this test would hang if a running
// View kept an Update out.
TEST(LmdbStoreTest, ReadTransactionKeepsItsSnapshot) {
  TempDir dir;
  std::unique_ptr<Store> store = MustOpen(dir.path() + "/journal.db");
  ASSERT_NE(store, nullptr);
  PutAll(*store, "operations", {{"a", "old"}});

  ASSERT_TRUE(store
                  ->View([&](Transaction& txn) -> Result<void> {
                    // A write commits while this read is open.
                    PutAll(*store, "operations", {{"a", "new"}});
                    PutAll(*store, "later", {{"x", "y"}});
                    // "later" is committed by now, but only after this read began, so the lookup
                    // must answer from the snapshot and not from what the store has learnt since.
                    EXPECT_THAT(txn.FindBucket("later"), Optional(nullptr));
                    Result<Bucket*> bucket = txn.FindBucket("operations");
                    EXPECT_THAT((*bucket)->Get("a"), Optional(Optional(std::string("old"))));
                    return {};
                  })
                  .has_value());
  // A read that starts after the commit does see the new bucket.
  EXPECT_EQ(ReadAll(*store, "later"), (std::map<std::string, std::string>{{"x", "y"}}));
}

// Readers race with the creation of buckets. Within one transaction, a name that BucketNames lists
// must also be found by FindBucket, even when another thread created that bucket a moment ago.
TEST(LmdbStoreTest, ReadersFindEveryBucketTheySee) {
  TempDir dir;
  std::unique_ptr<Store> store = MustOpen(dir.path() + "/journal.db");
  ASSERT_NE(store, nullptr);
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  auto read_all_buckets = [&] {
    while (writing.load()) {
      Result<void> done = store->View([](Transaction& txn) -> Result<void> {
        Result<std::vector<std::string>> names = txn.BucketNames();
        if (!names) return Fail(names.error());
        for (const std::string& name : *names) {
          Result<Bucket*> bucket = txn.FindBucket(name);
          if (!bucket) return Fail(bucket.error());
          if (*bucket == nullptr) return Fail(NewError("listed bucket not found"));
        }
        return {};
      });
      // The reader threads only count failures; the test thread makes the assertion once they have
      // been joined.
      if (!done) ++failures;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(read_all_buckets);
  // Creates 30 buckets, two below the limit of 32, each in a commit of its own, so the readers can
  // meet many different sets of buckets.
  for (unsigned i = 0; i < kMaxBuckets - 2; ++i) PutAll(*store, "bucket-" + std::to_string(i), {{"k", "v"}});
  // Must come before the joins, as the readers loop until this flag is cleared.
  writing = false;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
}

// Collects the keys a cursor visits from `first` on.
std::vector<std::string> Walk(Cursor& cursor, Result<std::optional<Entry>> entry) {
  // The caller positions the cursor with First or Seek and passes in the entry it got, so both
  // kinds of start share this loop.
  std::vector<std::string> keys;
  while (entry && *entry) {
    keys.push_back((*entry)->key);
    entry = cursor.Next();
  }
  return keys;
}

// Keys compare byte by byte, and a key that is a prefix of another comes first: "b", then "b" with
// a zero byte, then "b" with a byte of one.
TEST(LmdbStoreTest, CursorWalksInByteOrder) {
  TempDir dir;
  std::unique_ptr<Store> store = MustOpen(dir.path() + "/journal.db");
  ASSERT_NE(store, nullptr);
  PutAll(*store, "blockers", {{"a", "1"}, {"b\x01y", "1"}, {"b", "1"}, {"c\xff", "1"}});
  // These keys need explicit lengths to keep their zero byte. They are written in a later commit
  // than "b\x01y" yet must be visited before it, so order of insertion cannot pass for key order.
  PutAll(*store, "blockers", {{std::string("b\0x", 3), "1"}, {std::string("b\0y", 3), "1"}});
  PutAll(*store, "empty", {});

  // `visited` is the whole rest of the walk from the seek position, so a case checks the Next
  // calls after the seek as well as where it lands.
  struct SeekCase {
    std::string seek;
    std::vector<std::string> visited;
  };
  // Seek goes to the first key not less than its argument, which need not exist itself. For "bz",
  // the byte 'z' is above both 0 and 1, so every key that starts with "b" is smaller and the walk
  // begins at "c\xff". An empty argument starts at the first key, and "d" lies past the last key
  // and visits nothing.
  const std::vector<SeekCase> cases = {
      {"", {"a", "b", std::string("b\0x", 3), std::string("b\0y", 3), "b\x01y", "c\xff"}},
      {std::string("b\0", 2), {std::string("b\0x", 3), std::string("b\0y", 3), "b\x01y", "c\xff"}},
      {"b\x01", {"b\x01y", "c\xff"}},
      {"bz", {"c\xff"}},
      {"d", {}},
  };
  ASSERT_TRUE(store
                  ->View([&](Transaction& txn) -> Result<void> {
                    Bucket* bucket = *txn.FindBucket("blockers");
                    for (const SeekCase& c : cases) {
                      Cursor* cursor = *bucket->OpenCursor();
                      EXPECT_EQ(Walk(*cursor, cursor->Seek(c.seek)), c.visited) << "seek " << c.seek;
                    }
                    Cursor* cursor = *bucket->OpenCursor();
                    EXPECT_EQ(Walk(*cursor, cursor->First()), cases[0].visited);
                    EXPECT_TRUE(Is(cursor->Delete().error(), ReadOnly()));

                    Cursor* empty = *(*txn.FindBucket("empty"))->OpenCursor();
                    // In an empty bucket both ways to position a cursor succeed and report the
                    // end, rather than failing.
                    EXPECT_THAT(empty->First(), Optional(std::nullopt));
                    EXPECT_THAT(empty->Seek("a"), Optional(std::nullopt));
                    return {};
                  })
                  .has_value());
}

TEST(LmdbStoreTest, CursorDeleteWhileWalking) {
  TempDir dir;
  std::unique_ptr<Store> store = MustOpen(dir.path() + "/journal.db");
  ASSERT_NE(store, nullptr);
  PutAll(*store, "expiry", {{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}, {"5", ""}});

  // Deleting every entry it passes, a walk still visits each one once.
  std::vector<std::string> deleted;
  MustUpdate(*store, [&](Transaction& txn) -> Result<void> {
    Cursor* cursor = *(*txn.FindBucket("expiry"))->OpenCursor();
    // An LMDB cursor that has deleted its entry already stands on the following one, so a plain
    // further step would jump over it. Here "2" is deleted and Next must still give "3"; that
    // entry is kept, so the next step starts from an entry that still exists and must give "4".
    for (Result<std::optional<Entry>> entry = cursor->Seek("2"); entry && *entry; entry = cursor->Next()) {
      if ((*entry)->key == "3") continue;
      deleted.push_back((*entry)->key);
      if (Result<void> gone = cursor->Delete(); !gone) return gone;
    }
    return {};
  });
  // "1" lies before the seek position and is never visited, so it survives along with "3".
  EXPECT_THAT(deleted, ElementsAre("2", "4", "5"));
  EXPECT_EQ(ReadAll(*store, "expiry"), (std::map<std::string, std::string>{{"1", ""}, {"3", ""}}));
}

TEST(LmdbStoreTest, FullMapIsAnErrorAndKeepsCommittedData) {
  TempDir dir;
  OpenOptions options;
  // The loop below offers 64 values of 64 KiB, 4 MiB in all, so a map of 1 MiB must fill up before
  // the loop ends.
  options.map_size = size_t{1} << 20;
  std::unique_ptr<Store> store = MustOpen(dir.path() + "/journal.db", options);
  ASSERT_NE(store, nullptr);

  const std::string value(64 * 1024, 'v');
  std::optional<Error> failure;
  int committed = 0;
  for (int i = 0; i < 64 && !failure; ++i) {
    // Each value has a transaction of its own, so the one that no longer fits fails alone and the
    // earlier ones stay committed.
    Result<void> done = store->Update([&](Transaction& txn) -> Result<void> {
      Result<Bucket*> bucket = txn.CreateBucketIfMissing("data");
      if (!bucket) return Fail(bucket.error());
      return (*bucket)->Put("key-" + std::to_string(i), value);
    });
    if (done) {
      ++committed;
    } else {
      failure = done.error();
    }
  }
  ASSERT_TRUE(failure.has_value()) << "a 1 MiB map took 4 MiB";
  EXPECT_TRUE(Is(*failure, StoreFull())) << failure->message();
  EXPECT_GT(committed, 0);
  // The count matches only if every acknowledged value is present and the refused one left no
  // entry.
  EXPECT_EQ(ReadAll(*store, "data").size(), static_cast<size_t>(committed));
}

// Adds one to "counter" and writes `key`, or fails after writing both when
// `fail` is set.
Result<void> CountAndMark(Transaction& txn, const std::string& key, bool fail) {
  // The counter is read, raised and written back, so a callback that missed a predecessor's change
  // would leave the total too low. A missing counter reads as 0, so the first success stores "1".
  Result<Bucket*> bucket = txn.CreateBucketIfMissing("data");
  if (!bucket) return Fail(bucket.error());
  Result<std::optional<std::string>> counter = (*bucket)->Get("counter");
  if (!counter) return Fail(counter.error());
  const int next = (*counter ? std::stoi(**counter) : 0) + 1;
  if (Result<void> put = (*bucket)->Put("counter", std::to_string(next)); !put) return put;
  if (Result<void> put = (*bucket)->Put(key, "1"); !put) return put;
  // Fails only after both writes, so that the rollback has something to take back.
  if (fail) return Fail(NewError("callback refused " + key));
  return {};
}

// Writers from many threads share commits; each sees the changes committed
// or staged before it, a failed callback takes back only its own changes,
// and readers never see a count go back.
TEST(LmdbStoreGroupCommitTest, ConcurrentWritersShareCommitsAndStaySerial) {
  TempDir dir;
  // The hook refers to these counters for as long as the store lives, so they are declared before
  // the store. They are atomic because the hook may run on different writer threads.
  std::atomic<int> groups{0};
  std::atomic<int> staged{0};
  OpenOptions options;
  options.commit_fault_for_testing = [&](size_t members) -> Result<void> {
    ++groups;
    staged += static_cast<int>(members);
    return {};
  };
  std::unique_ptr<Store> store = MustOpen(dir.path() + "/journal.db", options);
  ASSERT_NE(store, nullptr);

  // 16 threads with 25 updates each make 400 calls. The callback fails where (t + i) is divisible
  // by 7, which happens 57 times, so 343 updates must succeed.
  constexpr int kThreads = 16;
  constexpr int kUpdates = 25;
  std::atomic<bool> writing{true};
  std::atomic<int> reader_errors{0};
  std::thread reader([&] {
    // Kept across transactions, so each read is compared with the one before it. Only the reader
    // thread touches it.
    int seen = 0;
    while (writing.load()) {
      Result<void> done = store->View([&](Transaction& txn) -> Result<void> {
        Result<Bucket*> bucket = txn.FindBucket("data");
        // The reader may run before the first commit, when there is no bucket yet; that is not an
        // error.
        if (!bucket || *bucket == nullptr) return {};
        Result<std::optional<std::string>> counter = (*bucket)->Get("counter");
        if (!counter) return Fail(counter.error());
        const int now = *counter ? std::stoi(**counter) : 0;
        if (now < seen) return Fail(NewError("count went back"));
        seen = now;
        return {};
      });
      if (!done) ++reader_errors;
    }
  });
  std::atomic<int> wrong_answers{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kUpdates; ++i) {
        const std::string key = "key-" + std::to_string(t) + "-" + std::to_string(i);
        const bool fail = (t + i) % 7 == 0;
        Result<void> done = store->Update([&](Transaction& txn) { return CountAndMark(txn, key, fail); });
        // An answer is wrong when the two are equal: success though the callback failed, or
        // failure though it succeeded.
        if (done.has_value() == fail) ++wrong_answers;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  // Cleared only after the last writer is done, so the reader's loop can overlap the writes right
  // to their end.
  writing = false;
  reader.join();

  std::map<std::string, std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kUpdates; ++i) {
      if ((t + i) % 7 != 0) expected["key-" + std::to_string(t) + "-" + std::to_string(i)] = "1";
    }
  }
  const int successes = static_cast<int>(expected.size());
  // Each success adds exactly one, so the counter must equal the number of keys, 343. A lost
  // update would make it smaller, and a change left by a failed callback would make it larger.
  expected["counter"] = std::to_string(successes);
  EXPECT_EQ(ReadAll(*store, "data"), expected);
  EXPECT_EQ(wrong_answers.load(), 0);
  EXPECT_EQ(reader_errors.load(), 0);
  // The hook is told only of members whose changes are in the commit, so failed callbacks are not
  // counted and the sizes add up to the number of successes.
  EXPECT_EQ(staged.load(), successes);
  // With one commit per success the two numbers would be equal; a smaller number of groups means
  // that at least one commit held several members.
  EXPECT_LT(groups.load(), successes) << "no two writers ever shared a commit";
}

// A commit that fails (as a failed sync) answers every member that had
// staged changes with that failure and keeps none of them; a member whose
// own callback failed gets its own error; the store stays usable.
TEST(LmdbStoreGroupCommitTest, FailedCommitFailsEveryMemberOfItsGroup) {
  TempDir dir;
  constexpr int kWriters = 8;
  const Error sync_failure = NewError("fdatasync: input/output error");
  // Counts the writers that are about to call Update. Both the start of the other writers and the
  // hook's wait depend on it.
  std::atomic<int> calling{0};
  std::mutex sizes_mu;
  std::vector<size_t> group_sizes;
  OpenOptions options;
  options.commit_fault_for_testing = [&](size_t members) -> Result<void> {
    std::lock_guard lock(sizes_mu);
    group_sizes.push_back(members);
    // The size just recorded makes the vector's length the number of the current group: 1 for the
    // group that is held back, 2 for the one that is made to fail.
    if (group_sizes.size() == 1) {
      // Hold the first commit until the other writers have queued behind it.
      while (calling.load() < kWriters) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // A writer raises `calling` before it enters Update, so the count alone does not show that
      // it has queued. The pause gives the writers time to get there.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return {};
    }
    if (group_sizes.size() == 2) return Fail(sync_failure);
    return {};
  };
  std::unique_ptr<Store> store = MustOpen(dir.path() + "/journal.db", options);
  ASSERT_NE(store, nullptr);

  // Each thread writes only its own slot and the slots are read after the joins, so no lock is
  // needed.
  std::vector<std::optional<Error>> answers(kWriters);
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      if (t > 0) {
        while (calling.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ++calling;
      Result<void> done = store->Update(
          [&](Transaction& txn) { return CountAndMark(txn, "key-" + std::to_string(t), /*fail=*/t == 3); });
      if (!done) answers[t] = done.error();
    });
    // The first writer leads the first group alone.
    if (t == 0) {
      while (calling.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  for (std::thread& writer : writers) writer.join();

  std::map<std::string, std::string> kept = ReadAll(*store, "data");
  ASSERT_GE(group_sizes.size(), 2u);
  EXPECT_EQ(group_sizes[0], 1u);
  // Of 8 writers, one had the first group to itself and one is refused by its own callback, which
  // leaves 6. The number is the same if the refused writer leads: its transaction is aborted
  // without a commit, and the others are committed under the next leader.
  EXPECT_EQ(group_sizes[1], static_cast<size_t>(kWriters - 2)) << "the queued writers, less the refused one";
  for (int t = 0; t < kWriters; ++t) {
    SCOPED_TRACE(t);
    const std::string key = "key-" + std::to_string(t);
    if (t == 0) {
      EXPECT_FALSE(answers[t].has_value());
      EXPECT_EQ(kept.count(key), 1u);
      continue;
    }
    ASSERT_TRUE(answers[t].has_value());
    EXPECT_EQ(kept.count(key), 0u);
    // This member staged nothing that was kept, so the failed commit is not its answer; it must
    // hear why its own callback failed.
    if (t == 3) {
      EXPECT_EQ(answers[t]->message(), "callback refused key-3");
    } else {
      EXPECT_TRUE(Is(*answers[t], sync_failure)) << answers[t]->message();
    }
  }
  // The six callbacks in the failed group had raised the counter from 1 to 7 inside their
  // transaction; none of that may remain.
  EXPECT_EQ(kept["counter"], "1");

  // Shows that the store still works and builds on the last good state: the counter goes from 1 to
  // 2.
  MustUpdate(*store, [](Transaction& txn) { return CountAndMark(txn, "after", false); });
  EXPECT_EQ(ReadAll(*store, "data"),
            (std::map<std::string, std::string>{{"after", "1"}, {"counter", "2"}, {"key-0", "1"}}));
}

// Polls `done` every millisecond for up to 5 s.
bool WaitFor(const std::function<bool()>& done) {
  // The condition is tested before the time, so one that comes true at the last moment still
  // counts. The steady clock keeps the limit unaffected when the system time is set.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// While one group's sync runs, the next group forms and commits; yet no one
// learns of a commit before its sync, and those of the commits before it,
// have succeeded: not its writers, not the next group's writers, not a
// writer whose callback failed after reading it, not a reader.
TEST(LmdbStoreGroupCommitTest, NextGroupCommitsDuringASyncButNoOneLearnsOfACommitEarly) {
  TempDir dir;
  std::atomic<int> commits{0};
  std::atomic<int> syncs{0};
  std::atomic<bool> release_first_sync{false};
  OpenOptions options;
  options.commit_fault_for_testing = [&](size_t) -> Result<void> {
    ++commits;
    return {};
  };
  options.sync_fault_for_testing = [&](size_t) -> Result<void> {
    // Only the first group's sync is held; later ones pass at once. A second group whose sync is
    // done must therefore still wait for the first.
    if (++syncs == 1) {
      while (!release_first_sync.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  };
  std::unique_ptr<Store> store = MustOpen(dir.path() + "/journal.db", options);
  ASSERT_NE(store, nullptr);

  std::atomic<int> answered{0};
  std::vector<std::optional<Error>> answers(3);
  std::vector<std::thread> writers;
  // The index, key and flag are copied into the thread, because the parameters of this call are
  // gone before the thread is done with them. The rest is shared by reference and outlives the
  // joins.
  const auto write = [&](int index, const std::string& key, bool fail) {
    writers.emplace_back([&, index, key, fail] {
      Result<void> done = store->Update([&](Transaction& txn) { return CountAndMark(txn, key, fail); });
      if (!done) answers[index] = done.error();
      ++answered;
    });
  };
  write(0, "first", false);
  // From here the first commit is written but not yet durable, the state in which the other two
  // writers and the reader must be started.
  ASSERT_TRUE(WaitFor([&] { return syncs.load() == 1; }));
  write(1, "second", false);
  write(2, "refused", true);
  std::string counter_seen;
  std::thread reader([&] {
    Result<void> done = store->View([&](Transaction& txn) -> Result<void> {
      Result<Bucket*> bucket = txn.FindBucket("data");
      if (!bucket || *bucket == nullptr) return Fail(NewError("no data bucket"));
      Result<std::optional<std::string>> counter = (*bucket)->Get("counter");
      if (!counter || !*counter) return Fail(NewError("no counter"));
      counter_seen = **counter;
      return {};
    });
    // On failure the error text takes the place of the counter, so the assertion below prints why
    // the read failed.
    if (!done) counter_seen = done.error().message();
    ++answered;
  });

  // This does not stop the test on failure, because the held sync must still be released and the
  // threads joined; destroying a thread that has not been joined ends the process.
  EXPECT_TRUE(WaitFor([&] { return commits.load() == 2; })) << "the next group did not commit during the sync";
  // Leaves time for an early answer to show up, since a check made at once could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(answered.load(), 0) << "a caller learnt of a commit whose sync had not finished";
  release_first_sync = true;
  for (std::thread& writer : writers) writer.join();
  reader.join();

  EXPECT_FALSE(answers[0].has_value()) << answers[0]->message();
  EXPECT_FALSE(answers[1].has_value()) << answers[1]->message();
  ASSERT_TRUE(answers[2].has_value());
  // The message is "callback refused " followed by the key, and the key here is itself "refused".
  EXPECT_EQ(answers[2]->message(), "callback refused refused");
  // Either value is right: the reader sees 1 if it began before the second commit and 2 if after.
  // Both depend on the first commit, so it had to wait in either case.
  EXPECT_THAT(counter_seen, ::testing::AnyOf("1", "2"));
  EXPECT_EQ(ReadAll(*store, "data"),
            (std::map<std::string, std::string>{{"counter", "2"}, {"first", "1"}, {"second", "1"}}));
}

// A failed sync is final: it fails its own writers and those of a later
// group whose sync succeeded first, every later write, and every read of a
// commit that was not made durable. The store works again once reopened.
TEST(LmdbStoreGroupCommitTest, FailedSyncFailsEveryoneUntilReopened) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  const Error sync_failure = NewError("fdatasync: input/output error");
  std::atomic<int> syncs{0};
  std::atomic<bool> later_sync_done{false};
  OpenOptions options;
  // The syncs are made to finish out of order: the first fails only after the second has passed.
  options.sync_fault_for_testing = [&](size_t) -> Result<void> {
    if (++syncs == 1) {
      // Fails only once the next group's sync has succeeded.
      while (!later_sync_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The flag is set while the second sync's hook is still running, so the pause gives the
      // second writer time to return success too early, if it were going to.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return Fail(sync_failure);
    }
    later_sync_done = true;
    return {};
  };
  std::unique_ptr<Store> store = MustOpen(path, options);
  ASSERT_NE(store, nullptr);

  std::optional<Error> first_answer;
  std::thread first([&] {
    Result<void> done = store->Update([](Transaction& txn) { return CountAndMark(txn, "first", false); });
    if (!done) first_answer = done.error();
  });
  ASSERT_TRUE(WaitFor([&] { return syncs.load() == 1; }));
  // Runs on the test's own thread. Its sync releases the first one, which then fails, and this
  // call must wait for that result instead of answering after its own success.
  Result<void> second = store->Update([](Transaction& txn) { return CountAndMark(txn, "second", false); });
  first.join();

  ASSERT_TRUE(first_answer.has_value());
  EXPECT_TRUE(Is(*first_answer, sync_failure)) << first_answer->message();
  ASSERT_FALSE(second.has_value()) << "answered once its own sync succeeded, though an earlier one failed";
  EXPECT_TRUE(Is(second.error(), sync_failure)) << second.error().message();
  Result<void> later = store->Update([](Transaction& txn) { return CountAndMark(txn, "later", false); });
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(Is(later.error(), sync_failure)) << later.error().message();
  // The callback touches no data, so the failure can only come from the snapshot itself, which
  // includes commits that are not known to be durable.
  Result<void> read = store->View([](Transaction&) -> Result<void> { return {}; });
  ASSERT_FALSE(read.has_value()) << "read a commit that was never made durable";
  EXPECT_TRUE(Is(read.error(), sync_failure)) << read.error().message();

  ASSERT_TRUE(store->Close().has_value());
  // Opened with default options and so without the failing hook. Close must have released the
  // lock, even on a store that had become unusable.
  store = MustOpen(path);
  ASSERT_NE(store, nullptr);
  MustUpdate(*store, [](Transaction& txn) { return CountAndMark(txn, "reopened", false); });
  // Makes no claim about "first" and "second": their commits were written before the sync was
  // reported as failed, so the reopened file may still hold them.
  EXPECT_EQ(ReadAll(*store, "data").count("reopened"), 1u);
}

TEST(LmdbStoreTest, CloseIsFinalAndRepeatable) {
  TempDir dir;
  std::unique_ptr<Store> store = MustOpen(dir.path() + "/journal.db");
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Close().has_value());
  ASSERT_TRUE(store->Close().has_value());
  // Does nothing and succeeds, so an error in the checks below comes from the closed store and not
  // from the callback.
  auto nothing = [](Transaction&) -> Result<void> { return {}; };
  EXPECT_TRUE(Is(store->View(nothing).error(), StoreClosed()));
  EXPECT_TRUE(Is(store->Update(nothing).error(), StoreClosed()));
}

mode_t PermissionBits(const std::string& path) {
  struct stat status{};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // The mask drops the file type and keeps the permission bits along with set-user-ID,
  // set-group-ID and sticky.
  return status.st_mode & 07777;
}

TEST(LmdbStoreTest, FilesAreOwnerOnlyAndDescriptorsCloseOnExec) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  // With the umask at zero the files get exactly the mode the store asks for; a usual umask could
  // hide one that is too wide. It applies to the whole process, so it is put back right after the
  // open.
  const mode_t old_umask = ::umask(0);
  std::unique_ptr<Store> store = MustOpen(path);
  ::umask(old_umask);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(PermissionBits(path), 0600u);
  EXPECT_EQ(PermissionBits(path + "-lock"), 0600u);

  // Our lock descriptor, LMDB's data descriptors and its lock file's.
  std::map<std::string, int> open_on;
  DIR* fds = ::opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (const dirent* entry = ::readdir(fds)) {
    char link[4096];
    const std::string link_path = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no terminating zero, so the text is built from the returned length. The
    // entries "." and ".." are not links, so the call fails for them and they are skipped.
    const ssize_t length = ::readlink(link_path.c_str(), link, sizeof(link));
    if (length <= 0) continue;
    const std::string target(link, length);
    if (target != path && target != path + "-lock") continue;
    ++open_on[target];
    const int flags = ::fcntl(std::atoi(entry->d_name), F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << target << " on fd " << entry->d_name;
  }
  ::closedir(fds);
  // These are lower bounds, because the number of descriptors LMDB keeps open is its own affair.
  // Without them the loop would also pass if it had found no descriptor at all.
  EXPECT_GE(open_on[path], 2);
  EXPECT_GE(open_on[path + "-lock"], 1);
}

TEST(LmdbStoreTest, ReadOnlyOpenCreatesNothing) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";

  Result<std::unique_ptr<Store>> missing = OpenLmdb(path, ReadOnlyOptions());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  {
    // The block destroys the writer at its end and so frees the exclusive lock, which would
    // otherwise keep the read-only open below waiting until it failed.
    std::unique_ptr<Store> writer = MustOpen(path);
    ASSERT_NE(writer, nullptr);
    PutAll(*writer, "operations", {{"id", "record"}});
  }
  // With the lock file removed, one that exists after the read-only open could only have been made
  // by that open.
  ASSERT_EQ(::unlink((path + "-lock").c_str()), 0);

  std::unique_ptr<Store> reader = MustOpen(path, ReadOnlyOptions());
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(reader->read_only());
  EXPECT_EQ(ReadAll(*reader, "operations"), (std::map<std::string, std::string>{{"id", "record"}}));
  EXPECT_TRUE(Is(reader->Update([](Transaction&) -> Result<void> { return {}; }).error(), ReadOnly()));
  EXPECT_NE(::access((path + "-lock").c_str(), F_OK), 0);

  // Readers share the file lock.
  std::unique_ptr<Store> second_reader = MustOpen(path, ReadOnlyOptions());
  EXPECT_NE(second_reader, nullptr);
}

// ---- damaged files ----

void WriteFile(const std::string& path, const std::string& bytes) {
  // Replaces any earlier content. The stream is closed on return, so the bytes are in the file
  // before a test opens it as a store.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string RandomBytes(size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failing case can be repeated.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// A store file of many pages, as bytes.
std::string SoundStoreBytes(const std::string& scratch_path) {
  {
    // Destroying the store at the end of this block closes it before the file is read back as
    // bytes.
    std::unique_ptr<Store> store = MustOpen(scratch_path);
    std::map<std::string, std::string> entries;
    // 200 values of 1000 bytes come to about 200 kB, some fifty pages of 4 KiB, which leaves room
    // to cut the file at various points.
    for (int i = 0; i < 200; ++i) entries["key-" + std::to_string(i)] = std::string(1000, 'x');
    PutAll(*store, "operations", entries);
  }
  return ReadFile(scratch_path);
}

TEST(LmdbStoreTest, DamagedFilesAreInvalidStores) {
  TempDir dir;
  const std::string sound = SoundStoreBytes(dir.path() + "/sound.db");
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_GT(sound.size(), 10 * page);

  // The version field follows the magic number in both meta pages.
  std::string wrong_version = sound;
  // Changes the meta page at offset 0 and the one a page further on, so that neither keeps the
  // version the store wrote.
  for (size_t meta : {size_t{0}, page}) {
    const uint32_t version = 999;
    std::memcpy(wrong_version.data() + meta + 20, &version, sizeof(version));
  }

  struct DamageCase {
    std::string name;
    std::string bytes;
    bool read_write_too;  // a zero-length file is a new store when opened read-write
  };
  // The cases go from no recognisable content to barely damaged. Cut to two pages, the file keeps
  // both meta pages whole, so the damage shows only when the last used page is compared with the
  // file's length. Cutting one byte tests the edge of the same rule: only the last page is
  // incomplete.
  const std::vector<DamageCase> cases = {
      {"empty", "", false},
      {"a few bytes", "zarn", true},
      {"random page-sized", RandomBytes(2 * page, 1), true},
      {"random large", RandomBytes(64 * 1024, 2), true},
      {"cut inside the first meta page", sound.substr(0, 100), true},
      {"cut to the meta pages", sound.substr(0, 2 * page), true},
      {"cut below the last page", sound.substr(0, 4 * page), true},
      {"cut by one byte", sound.substr(0, sound.size() - 1), true},
      {"wrong version", wrong_version, true},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/damaged.db";
    ::unlink((path + "-lock").c_str());
    WriteFile(path, c.bytes);

    Result<std::unique_ptr<Store>> reader = OpenLmdb(path, ReadOnlyOptions());
    ASSERT_FALSE(reader.has_value());
    EXPECT_TRUE(Is(reader.error(), InvalidStore())) << reader.error().message();
    if (c.read_write_too) {
      // Also shows that the failed read-only open released its shared lock; otherwise this open
      // would end in a lock time-out and not in an invalid store.
      Result<std::unique_ptr<Store>> writer = OpenLmdb(path, {});
      ASSERT_FALSE(writer.has_value());
      EXPECT_TRUE(Is(writer.error(), InvalidStore())) << writer.error().message();
    }
    // Covers both opens. In the zero-length case only the read-only one ran, since a read-write
    // open would have set the file up as a new store.
    EXPECT_EQ(ReadFile(path), c.bytes) << "the damaged file was changed";
  }
}

TEST(LmdbStoreTest, ZeroLengthFileOpenedReadWriteBecomesANewStore) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  // The file exists but has no bytes, unlike a missing file, which the open would create itself.
  WriteFile(path, "");
  std::unique_ptr<Store> store = MustOpen(path);
  ASSERT_NE(store, nullptr);
  PutAll(*store, "operations", {{"a", "b"}});
  EXPECT_EQ(ReadAll(*store, "operations").size(), 1u);
}

// ---- other processes ----

// Runs `child` in a forked process and returns its exit status (or -1).
int RunInChild(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  // _exit skips destructors of static objects, exit handlers and stream flushing, so the child
  // neither repeats the parent's clean-up nor prints its buffered output a second time.
  if (pid == 0) ::_exit(child());
  int status = 0;
  // A failed fork, a failed wait and a child ended by a signal all give -1, which no normal exit
  // status can equal.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LmdbStoreProcessTest, HeldStoreRefusesOtherProcessesAfterTheWait) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  std::unique_ptr<Store> held = MustOpen(path);
  ASSERT_NE(held, nullptr);

  // The child reports through its exit status, because a gtest failure recorded in its copy of
  // memory would never reach the parent. It inherits the parent's locked descriptor, but OpenLmdb
  // opens the file anew, and flock treats that as a separate holder which conflicts.
  const int child_status = RunInChild([&] {
    const auto start = std::chrono::steady_clock::now();
    Result<std::unique_ptr<Store>> writer = OpenLmdb(path, {});
    const auto waited = std::chrono::steady_clock::now() - start;
    if (writer || !Is(writer.error(), LockTimeout())) return 1;
    // The default wait is 2000 ms. The lower bound allows 100 ms of slack, and the upper one
    // leaves 2 s for a slow machine.
    if (waited < std::chrono::milliseconds(1900) || waited > std::chrono::milliseconds(4000)) return 2;
    OpenOptions reader_options = ReadOnlyOptions();
    // A shorter wait is enough here, as the length of the wait has been checked above.
    reader_options.lock_timeout = std::chrono::milliseconds(200);
    Result<std::unique_ptr<Store>> reader = OpenLmdb(path, reader_options);
    if (reader || !Is(reader.error(), LockTimeout())) return 3;
    return 0;
  });
  EXPECT_EQ(child_status, 0) << "1: not a lock time-out, 2: wrong wait, 3: a reader got in";
  // With -n the flock command gives up at once with status 1 if the lock is taken; otherwise it
  // runs `true` and ends with 0.
  EXPECT_EQ(Shell("flock -n '" + path + "' true"), 1);

  ASSERT_TRUE(held->Close().has_value());
  EXPECT_EQ(Shell("flock -n '" + path + "' true"), 0);
  EXPECT_EQ(RunInChild([&] { return OpenLmdb(path, {}).has_value() ? 0 : 1; }), 0);
}

TEST(LmdbStoreProcessTest, ReadersShareTheLockAndKeepWritersOut) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  // Creates the file, which a read-only open would not do, and drops the writer at once so that
  // its exclusive lock is gone.
  MustOpen(path).reset();
  std::unique_ptr<Store> reader = MustOpen(path, ReadOnlyOptions());
  ASSERT_NE(reader, nullptr);
  // A shared request (-s) fits beside the reader's lock, while the exclusive one on the next line
  // must be refused.
  EXPECT_EQ(Shell("flock -n -s '" + path + "' true"), 0);
  EXPECT_EQ(Shell("flock -n '" + path + "' true"), 1);
}

struct DirectoryEntry {
  int64_t modified_ns;
  int64_t size;
  mode_t mode;
  // The member-wise comparison is what lets two whole snapshot maps be compared with ==.
  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// Names, sizes, modes and modification times of a directory and its entries.
std::map<std::string, DirectoryEntry> Snapshot(const std::string& directory) {
  std::map<std::string, DirectoryEntry> snapshot;
  auto add = [&](const std::string& name, const std::string& path) {
    struct stat status{};
    // lstat describes a symbolic link itself and not its target. A name that vanished after it was
    // listed is left out.
    if (::lstat(path.c_str(), &status) != 0) return;
    // Joins seconds and nanoseconds into one number: 2 s and 5 ns become 2,000,000,005.
    snapshot[name] = {status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec, status.st_size,
                      status.st_mode};
  };
  // The directory's own entry matters: its modification time changes when a name is added or
  // removed, so a file created and deleted again between two snapshots can still show.
  add(".", directory);
  DIR* listing = ::opendir(directory.c_str());
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    // ".." is left out because other programs may change the parent directory during the test; "."
    // was added above.
    if (name != "." && name != "..") add(name, directory + "/" + name);
  }
  ::closedir(listing);
  return snapshot;
}

// Plain decimal text, which the readers turn back into a number with stoull.
std::string EncodeCounter(uint64_t value) { return std::to_string(value); }

// The committed counter, read through a read-only open.
Result<uint64_t> ReadCounter(const std::string& path) {
  // The store lives only for this call, so its shared lock is gone on return and the next writer
  // can open the file.
  Result<std::unique_ptr<Store>> store = OpenLmdb(path, ReadOnlyOptions());
  if (!store) return Fail(store.error());
  uint64_t counter = 0;
  Result<void> done = (*store)->View([&](Transaction& txn) -> Result<void> {
    Result<Bucket*> bucket = txn.FindBucket("counter");
    if (!bucket || *bucket == nullptr) return Fail(NewError("no counter bucket"));
    Result<std::optional<std::string>> value = (*bucket)->Get("n");
    if (!value || !*value) return Fail(NewError("no counter"));
    counter = std::stoull(**value);
    return {};
  });
  if (!done) return Fail(done.error());
  return counter;
}

// Opens the store and increments the counter forever, reporting each
// committed value on `report_fd`.
[[noreturn]] void WriteCounterForever(const std::string& path, int report_fd) {
  Result<std::unique_ptr<Store>> store = OpenLmdb(path, {});
  // Each way to stop has its own exit status: 3 for the open, 4 for an update and 5 for the
  // report. The parent prints it when the writer ends by itself.
  if (!store) ::_exit(3);
  for (;;) {
    uint64_t written = 0;
    Result<void> done = (*store)->Update([&](Transaction& txn) -> Result<void> {
      Result<Bucket*> bucket = txn.CreateBucketIfMissing("counter");
      if (!bucket) return Fail(bucket.error());
      Result<std::optional<std::string>> value = (*bucket)->Get("n");
      if (!value) return Fail(value.error());
      // Set inside the callback but reported only after Update returns success, so the parent
      // never hears of a value that was not acknowledged.
      written = *value ? std::stoull(**value) + 1 : 1;
      // Some bulk, so that kills also land inside page writes.
      if (Result<void> put = (*bucket)->Put("bulk-" + std::to_string(written % 50), std::string(3000, 'b')); !put) {
        return put;
      }
      // The counter shares a transaction with the bulk value. The bulk keys repeat after 50, so
      // they hold about 150 kB at most and the map does not fill up however long the writer runs.
      return (*bucket)->Put("n", EncodeCounter(written));
    });
    if (!done) ::_exit(4);
    // A write this small to a pipe is all or nothing, so a kill leaves either a whole number or
    // none for the parent to read.
    if (::write(report_fd, &written, sizeof(written)) != sizeof(written)) ::_exit(5);
  }
}

// SIGKILL ends the process but not the kernel, whose cached file pages survive. The test thus
// covers the death of a writer at any moment, not a loss of power.
TEST(LmdbStoreProcessTest, KilledWriterLeavesTheLastCommitReadable) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  {
    std::unique_ptr<Store> store = MustOpen(path);
    ASSERT_NE(store, nullptr);
    // Stores a zero, so the counter can be read even if the first writer is killed before it
    // commits anything. The store closes at the end of this block, before a child needs the lock.
    PutAll(*store, "counter", {{"n", EncodeCounter(0)}});
  }

  std::mt19937 generator(20261217);
  // From 0 to 40 ms, so a kill can land before the store is open, between commits or within one.
  std::uniform_int_distribution<int> kill_after_us(0, 40'000);
  uint64_t committed = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      // Never returns, so the child cannot run on into the parent's part of the loop.
      WriteCounterForever(path, report[1]);
    }
    ::close(report[1]);
    // The parent has just closed its copy of the pipe's write end. The child then holds the only
    // one, so its death ends the pipe and the read loop below can stop.
    std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us(generator)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting for the child to be gone also means its exclusive lock is gone, so the read-only
    // open below can get in.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with status " << WEXITSTATUS(status);

    // Starts from the last round's value, which must still be there if the child was killed before
    // its first report. If 12 was committed and the child reports 13 and 14, the file must hold
    // 14, or 15 when the kill came between a commit and its report.
    uint64_t last_reported = committed;
    uint64_t value = 0;
    while (::read(report[0], &value, sizeof(value)) == sizeof(value)) last_reported = value;
    ::close(report[0]);

    // Taken after the writer's death, so the only thing that happens between the two snapshots is
    // the read-only open.
    const std::map<std::string, DirectoryEntry> before = Snapshot(dir.path());
    Result<uint64_t> counter = ReadCounter(path);
    ASSERT_TRUE(counter.has_value()) << counter.error().message();
    EXPECT_EQ(Snapshot(dir.path()), before) << "a read-only open changed the directory";
    // The writer may have committed once more before it could report.
    EXPECT_TRUE(*counter == last_reported || *counter == last_reported + 1)
        << "committed " << *counter << ", last reported " << last_reported;
    // Goes on from what the file holds and not from the last report, because the next writer adds
    // to a commit that was never reported as well.
    committed = *counter;
  }
  // Without this, the test would also pass if every writer had been killed before it committed
  // anything.
  EXPECT_GT(committed, 0u);
}

}  // namespace
}  // namespace zarn::store
