// Retention: 90 days after an operation's last terminal write its record is
// reduced to a tombstone that keeps the operation id reserved for ever.
//
// Pruning runs inside other write transactions (the opening, every
// reservation, every nonce use), never on a timer. It walks
// "operation_expiry" in time order and stops at the first entry that is not
// due. A record with an unresolved effect fence is never pruned; its expiry
// entry stays and is looked at again by every later walk.
#pragma once

#include <chrono>

#include "agent/operation/record.h"
#include "agent/operation/store.h"
#include "base/error.h"
#include "base/time/time.h"

namespace zarn::operation {

inline constexpr std::chrono::seconds kRetentionPeriod{7'776'000};  // 90 days

// "operation retention buckets are unavailable"
const Error& RetentionBucketsUnavailable();

// The record without its details: no result, expected state or lock keys,
// heavy I/O false, and an error message (code kept) saying the details
// expired.
Record TombstoneOf(const Record& record);

// Tombstones every terminal record whose expiry entry is at or before
// `now` minus the retention period, unless it holds an unresolved fence.
// A damaged record under a due entry fails the whole transaction.
Result<void> PruneExpiredOperationDetails(store::Transaction& txn, Time now);

}  // namespace zarn::operation
