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
// Group commit. Write callbacks that arrive while a commit is being synced
// do not each pay for a sync of their own: they queue, and the next group
// takes every queued caller. Its leader (the first caller to find no group
// running) begins one LMDB write transaction and runs its own callback in it
// (when that fails, the transaction is aborted and the queue waits for the
// next leader); it then runs each queued member's callback, in arrival order
// and on the leader's own thread while that member waits, inside a
// transaction nested in the group's, so a callback that fails takes back
// only its own changes and its caller gets that error at once. Running them
// all on one thread saves two thread switches per member. The group is then
// committed by the leader as one ordinary LMDB commit, synced as LMDB always
// syncs: the data pages are flushed (fdatasync) before the meta page that
// points at them is written through LMDB's synchronous descriptor. Only then
// does any member's Update return success.
//
// Why this is crash-safe: the file only ever moves from one fully synced
// commit to the next, exactly as without grouping (no MDB_NOSYNC, whose
// unsynced commits could let a crash keep a meta page whose data pages never
// reached the disk). A crash before the group's meta page is durable leaves
// the previous commit, and no member of the group has been told it
// succeeded; a crash after it keeps the whole group. A failed commit or sync
// aborts the group's transaction, so nothing of it is visible, and every
// member that had staged changes gets that failure. Within a group, members
// see the changes of those before them (the order is the queue's), as if
// each had committed alone; readers see none of them before the commit.
// What stays: each Update is durable when it returns and write callbacks
// never run at the same time. A callback runs on one thread from start to
// end, but not always its caller's: it must not depend on the calling
// thread (thread-local state, locks it expects to hold). A caller waits in
// Update while other callers' callbacks run, so it must not hold, across
// Update, a lock that a write callback takes.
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
};

// The number of root buckets an LMDB store can hold.
inline constexpr unsigned kMaxBuckets = 32;

Result<std::unique_ptr<Store>> OpenLmdb(const std::string& path, const OpenOptions& options);

}  // namespace zarn::store
