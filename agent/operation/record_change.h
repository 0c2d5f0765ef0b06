// Storing a changed record together with everything that follows from the
// change, inside the caller's write transaction:
//   - the record itself (validated first);
//   - its completion receipt and outbox entry on its first terminal status;
//   - its resource blocker entries, from the before- to the after-image;
//   - for a succeeded force deletion, the superseded predecessor's entries
//     (when asked: restart recovery does not close predecessors);
//   - "inflight" (listed while reserved or dispatching);
//   - its "operation_expiry" key when terminal and not a tombstone.
#pragma once

#include "agent/operation/record.h"
#include "agent/operation/store.h"
#include "base/error.h"

namespace zarn::operation {

struct RecordBuckets {
  store::Bucket* operations = nullptr;
  store::Bucket* inflight = nullptr;
  store::Bucket* blockers = nullptr;
  store::Bucket* expiry = nullptr;
  store::Bucket* receipts = nullptr;
  store::Bucket* outbox = nullptr;
};

// The six buckets; one missing gives OperationBucketsUnavailable().
Result<RecordBuckets> FindRecordBuckets(store::Transaction& txn);

enum class Predecessor { kClose, kKeep };

Result<void> StoreRecordChange(const RecordBuckets& buckets, const Record& before, const Record& after,
                               Predecessor predecessor);

}  // namespace zarn::operation
