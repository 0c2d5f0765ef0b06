// The store (store.h) on LMDB: one data file at the given path, with LMDB's
// lock file "<path>-lock" beside it for read-write opens.
//
// Opening takes the store's own file lock first: flock(2) on the data file
// through a close-on-exec descriptor held for the store's life, exclusive for
// read-write opens and shared for read-only ones, waited for at most
// `lock_timeout` and then failing with store::LockTimeout().
//
// Read-write opens create a missing data file with `file_mode` (the parent
// directory must exist); a zero-length file holds no committed state and is
// set up as a new store. Read-only opens never create or change anything in
// the file's directory: LMDB runs without its lock file, which is safe
// because the shared flock keeps every writer out.
//
// A file that is not a sound store (a zero-length file opened read-only, a
// file shorter than its last used page, foreign bytes, LMDB's invalid,
// version or corruption errors) fails with store::InvalidStore() instead of
// crashing the process.
//
// A write that does not fit in the map fails with store::StoreFull().
//
// Group commit. Write callbacks that arrive while a group is being
// committed do not each pay for commits of their own: they queue, and the
// next group takes every queued caller. Its leader (the first caller to find
// no group running) begins one LMDB write transaction and runs its own
// callback in it (when that fails, the transaction is aborted and the queue
// waits for the next leader); it then runs each queued member's callback, in
// arrival order and on the leader's own thread while that member waits,
// inside a transaction nested in the group's, so a callback that fails takes
// back only its own changes. Running them all on one thread saves two thread
// switches per member. The leader then commits the group as one LMDB commit:
// the data pages are written and flushed (fdatasync), then the meta page that
// points at them is written. The next group may form from here on, while the
// leader syncs the file once more to make that meta page durable (LMDB runs
// with MDB_NOMETASYNC, and the store does this sync itself).
//
// The durability point. No caller learns of a commit before it is durable:
// a member that staged changes returns success only once the sync after its
// group's commit, and the sync of every commit before it, has succeeded (the
// syncs of consecutive groups may overlap, so an early finisher waits for the
// ones before it); a member whose callback failed returns its error once the
// commit its callback read is durable; a read transaction that sees a commit
// whose sync is still running waits for it before its callback runs.
//
// Why this is crash-safe: LMDB flushes a commit's data pages before it
// writes the meta page that points at them, and it only ever writes over
// pages that neither of the two newest commits uses; a commit's own flush
// also makes the previous commit's meta page durable. So a crash leaves the
// file at the last commit whose meta page reached the disk, or the one before
// it, each whole (no MDB_NOSYNC, whose unsynced data pages could let a crash
// keep a meta page whose pages never reached the disk). A crash before a
// group's meta page is durable loses the group, and none of its members had
// been answered; a crash after it keeps the whole group. Opening a store
// read-write syncs the file first, so a commit an earlier process wrote but
// did not live to sync is durable before it is read.
//
// Failures. A failed commit aborts the group's transaction, so nothing of it
// is visible, and every member that had staged changes gets that failure;
// the store stays usable, as LMDB left it. A failed sync is final for the
// store: the kernel may have dropped pages it could not write and report
// later syncs as successful, so every member still waiting, every read of a
// commit not known durable and every later write fail with "store is
// unusable after a failed sync" (the store must be reopened). The syncs go
// through the store's own descriptor on the file, so an error that LMDB's
// commit flush reports still reaches them as well.
//
// Within a group, members see the changes of those before them (the order
// is the queue's), as if each had committed alone. What stays: each Update
// is durable when it returns and write callbacks never run at the same time.
// A write callback runs on one thread from start to end, but not always its
// caller's: it must not depend on the calling thread (thread-local state,
// locks it expects its caller to hold). A caller waits in Update while other
// callers' callbacks run, so it must not hold, across Update, a lock that a
// write callback takes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "agent/operation/store.h"
#include "base/error.h"

namespace zarn::store {

struct OpenOptions {
  bool read_only = false;
  // The size of the memory map, and so the most the file can hold. The file
  // grows only as data is written; the map is address space, not memory.
  size_t map_size = size_t{64} << 20;
  std::chrono::milliseconds lock_timeout{2000};
  mode_t file_mode = 0600;
  // Tests only: asked before each group commit with the number of members
  // whose changes it holds; an error aborts the group as a failed sync would.
  std::function<Result<void>(size_t members)> commit_fault_for_testing = nullptr;
  // Tests only: asked before each group's sync, after its commit was
  // written; an error is taken as a failed sync.
  std::function<Result<void>(size_t members)> sync_fault_for_testing = nullptr;
};

// The number of root buckets an LMDB store can hold.
inline constexpr unsigned kMaxBuckets = 32;

Result<std::unique_ptr<Store>> OpenLmdb(const std::string& path, const OpenOptions& options);

}  // namespace zarn::store
