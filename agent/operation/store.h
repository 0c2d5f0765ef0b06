// The journal's key-value store, behind a narrow interface so the engine
// underneath stays replaceable (lmdb_store.h is the one implementation).
//
// A store is one file holding named root buckets; each bucket maps byte-string
// keys to byte-string values in byte order. All access happens inside a
// transaction run by View (read) or Update (write):
//
//   Result<void> done = db.Update([&](store::Transaction& txn) -> Result<void> {
//     Result<store::Bucket*> bucket = txn.CreateBucketIfMissing("operations");
//     if (!bucket) return Fail(bucket.error());
//     return (*bucket)->Put("id", "value");
//   });
//
// Contract:
//  - Write transactions run one at a time; read transactions run beside them
//    and see the state of the last commit before they began.
//  - A write callback that returns an error aborts the transaction: none of
//    its changes remain, and Update returns the callback's error unchanged.
//  - A read callback runs on the calling thread; a write callback runs on
//    one thread from start to end, the caller's or, when it shares a commit
//    with others, the thread committing them while the caller waits
//    (lmdb_store.h). Either must not hand the transaction, its buckets or
//    cursors to another thread.
//  - Buckets and cursors belong to their transaction and end with it.
//  - Values are returned as copies, so reading and then writing in the same
//    transaction is always safe.
//  - Keys are non-empty and short (LMDB: at most 511 bytes); Put refuses
//    others, while Get and Delete treat them as absent keys. Deleting an
//    absent key is not an error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarn::store {

// ---- fixed errors, compared with Is ----

// "store file lock wait timed out": another process holds the store file.
const Error& LockTimeout();
// "invalid store file": the file is not a readable store (empty, truncated,
// foreign or damaged). The detail says what was wrong.
const Error& InvalidStore();
// "store map is full": the store's fixed map size is exhausted; the write
// transaction that hit it is not committed.
const Error& StoreFull();
// "store is closed"
const Error& StoreClosed();
// "store is read-only": a write on a read-only store or in a read transaction.
const Error& ReadOnly();

// One key and its value, copied out of the store.
struct Entry {
  std::string key;
  std::string value;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// An ordered walk over one bucket. Each move returns the entry it lands on,
// or std::nullopt when there is none (past the end, or an empty bucket).
class Cursor {
 public:
  virtual ~Cursor();

  virtual Result<std::optional<Entry>> First() = 0;
  virtual Result<std::optional<Entry>> Next() = 0;
  // Moves to the first key that is >= `key` (byte order); the caller checks
  // whether it still carries the prefix it looks for.
  virtual Result<std::optional<Entry>> Seek(std::string_view key) = 0;
  // Deletes the current entry (write transactions only). The following
  // Next moves to the entry after the deleted one.
  virtual Result<void> Delete() = 0;
};

class Bucket {
 public:
  virtual ~Bucket();

  // The value under `key`, or std::nullopt when the key is absent.
  virtual Result<std::optional<std::string>> Get(std::string_view key) = 0;
  virtual Result<void> Put(std::string_view key, std::string_view value) = 0;
  // Removes `key`; an absent key is fine.
  virtual Result<void> Delete(std::string_view key) = 0;
  // A new cursor over this bucket, owned by the transaction.
  virtual Result<Cursor*> OpenCursor() = 0;
};

class Transaction {
 public:
  virtual ~Transaction();

  virtual bool writable() const = 0;
  // The names of all root buckets, in byte order.
  virtual Result<std::vector<std::string>> BucketNames() = 0;
  // The bucket `name`, or nullptr when the store has no such bucket.
  virtual Result<Bucket*> FindBucket(std::string_view name) = 0;
  // The bucket `name`, created first when missing (write transactions only).
  virtual Result<Bucket*> CreateBucketIfMissing(std::string_view name) = 0;
};

using TransactionFunction = std::function<Result<void>(Transaction&)>;

class Store {
 public:
  virtual ~Store();

  // Runs `fn` in a read transaction.
  virtual Result<void> View(const TransactionFunction& fn) = 0;
  // Runs `fn` in a write transaction and commits when it succeeds; returns
  // once the commit is durable. Concurrent Updates may share one commit
  // (lmdb_store.h), and then also its failure.
  virtual Result<void> Update(const TransactionFunction& fn) = 0;
  // Waits for running transactions, then closes the file and releases its
  // lock. Later calls fail with StoreClosed; a second Close succeeds.
  virtual Result<void> Close() = 0;

  virtual const std::string& path() const = 0;
  virtual bool read_only() const = 0;
};

}  // namespace zarn::store
