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
// Commits are synced to disk (LMDB's default); a write that does not fit in
// the map fails with store::StoreFull().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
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
};

// The number of root buckets an LMDB store can hold.
inline constexpr unsigned kMaxBuckets = 32;

Result<std::unique_ptr<Store>> OpenLmdb(const std::string& path, const OpenOptions& options);

}  // namespace zarn::store
