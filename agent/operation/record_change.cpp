/*
 * Stores the after-image of a record and brings the indexes that depend on it into line, all
 * through buckets looked up in the caller's transaction. Each step returns its first error and
 * undoes nothing, so the caller has to let that error abort the transaction, or the record and its
 * indexes would disagree.
 */
#include "agent/operation/record_change.h"

#include <string_view>
#include <utility>

#include "agent/operation/admission.h"
#include "agent/operation/blockers.h"
#include "agent/operation/buckets.h"
#include "agent/operation/completion.h"

namespace zarn::operation {

Result<RecordBuckets> FindRecordBuckets(store::Transaction& txn) {
  RecordBuckets buckets;
  const std::pair<std::string_view, store::Bucket**> wanted[] = {
      {bucket::kOperations, &buckets.operations},       {bucket::kInflight, &buckets.inflight},
      {bucket::kResourceBlockers, &buckets.blockers},   {bucket::kOperationExpiry, &buckets.expiry},
      {bucket::kCompletionReceipts, &buckets.receipts}, {bucket::kCompletionOutbox, &buckets.outbox},
  };
  for (const auto& [name, slot] : wanted) {
    Result<store::Bucket*> found = txn.FindBucket(name);
    if (!found) return Fail(found.error());
    // A null bucket in a successful result means the bucket does not exist, which is distinct from
    // a failed lookup.
    if (*found == nullptr) return Fail(OperationBucketsUnavailable());
    *slot = *found;
  }
  return buckets;
}

Result<void> StoreRecordChange(const RecordBuckets& buckets, const Record& before, const Record& after,
                               Predecessor predecessor) {
  // This goes first because it validates: an invalid after-image stops here, before any index is
  // touched.
  if (Result<void> put = PutRecord(*buckets.operations, after); !put) return put;
  if (Result<void> queued = SyncCompletionReceipt(buckets.receipts, buckets.outbox, before, after); !queued) {
    return queued;
  }
  if (Result<void> synced = SyncResourceBlockers(buckets.blockers, before, after); !synced) return synced;
  if (predecessor == Predecessor::kClose && after.state == kStateSucceeded && after.action == "force-delete-vm" &&
      !after.supersedes_operation_id.empty()) {
    if (Result<void> closed = CloseForceDeletePredecessor(*buckets.operations, *buckets.blockers, after); !closed) {
      return closed;
    }
  }
  // Both unfinished states stay listed, so moving from reserved to dispatching keeps the entry,
  // and a terminal state removes it.
  const bool unfinished = after.state == kStateReserved || after.state == kStateDispatching;
  Result<void> indexed = unfinished ? buckets.inflight->Put(after.operation_id, "")
                                    : buckets.inflight->Delete(after.operation_id);
  if (!indexed) return indexed;
  if (TerminalState(after.state) && !after.tombstone) {
    return buckets.expiry->Put(OperationExpiryKey(after.updated_at, after.operation_id), "");
  }
  return {};
}

}  // namespace zarn::operation
