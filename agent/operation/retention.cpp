/*
 * Reduces records whose retention has run out to tombstones, inside a write transaction that the
 * caller owns. PruneExpiredOperationDetails walks the due part of the expiry bucket, and PruneOne
 * decides for each entry whether its record is reduced, left alone or kept waiting. The time in an
 * entry's key must equal the record's updated_at, or the entry is stale and is merely deleted. An
 * error has to be passed on by the caller, so that the transaction aborts and no partial pruning
 * remains.
 */
#include "agent/operation/retention.h"

#include <string>
#include <vector>

#include "agent/operation/blockers.h"
#include "agent/operation/buckets.h"

namespace zarn::operation {

const Error& RetentionBucketsUnavailable() {
  static const Error error = NewError("operation retention buckets are unavailable");
  return error;
}

// Starts from a full copy, so whatever is not cleared here survives, such as the id, the
// fingerprint, the state and updated_at. A new field of Record that holds details has to be
// cleared here as well.
Record TombstoneOf(const Record& record) {
  Record tombstone = record;
  tombstone.tombstone = true;
  tombstone.result.clear();
  tombstone.expected_state.reset();
  tombstone.lock_keys.clear();
  tombstone.heavy_io = false;
  if (tombstone.error) {
    tombstone.error->message = "operation details expired; operation_id remains permanently reserved";
  }
  return tombstone;
}

namespace {

struct RetentionBuckets {
  store::Bucket* operations = nullptr;
  store::Bucket* expiry = nullptr;
  store::Bucket* blockers = nullptr;
  store::Bucket* resolutions = nullptr;
};

Result<RetentionBuckets> FindRetentionBuckets(store::Transaction& txn) {
  RetentionBuckets buckets;
  const std::pair<std::string_view, store::Bucket**> wanted[] = {
      {bucket::kOperations, &buckets.operations},
      {bucket::kOperationExpiry, &buckets.expiry},
      {bucket::kResourceBlockers, &buckets.blockers},
      {bucket::kFenceResolutions, &buckets.resolutions},
  };
  for (const auto& [name, slot] : wanted) {
    Result<store::Bucket*> found = txn.FindBucket(name);
    if (!found) return Fail(found.error());
    // FindBucket reports a missing bucket as a null pointer and not as an error, hence the second
    // check.
    if (*found == nullptr) return Fail(RetentionBucketsUnavailable());
    *slot = *found;
  }
  return buckets;
}

// Handles the due expiry entry of `id`; returns whether to delete it.
Result<bool> PruneOne(const RetentionBuckets& buckets, std::string_view id, Time entry_time) {
  Result<std::optional<std::string>> stored = buckets.operations->Get(id);
  if (!stored) return Fail(stored.error());
  // The entry has outlived its record, so only the entry goes.
  if (!*stored) return true;
  Result<Record> record = DecodeRecord(**stored);
  if (!record) return Fail(record.error());
  // True means here that the entry is stale, not that anything was reduced.
  if (!TerminalState(record->state) || record->tombstone || record->updated_at != entry_time) return true;

  if (BlocksResources(*record)) {
    Result<std::optional<std::string>> resolution = buckets.resolutions->Get(id);
    if (!resolution) return Fail(resolution.error());
    // Nothing has been written yet, and false keeps the entry out of the delete list.
    if (!*resolution) return false;
  }
  const Record tombstone = TombstoneOf(*record);
  if (Result<void> put = PutRecord(*buckets.operations, tombstone); !put) return Fail(put.error());
  // Both versions are passed because the tombstone has lost the lock keys that the old record
  // still holds.
  if (Result<void> synced = SyncResourceBlockers(buckets.blockers, *record, tombstone); !synced) {
    return Fail(synced.error());
  }
  return true;
}

}  // namespace

Result<void> PruneExpiredOperationDetails(store::Transaction& txn, Time now) {
  Result<RetentionBuckets> buckets = FindRetentionBuckets(txn);
  if (!buckets) return Fail(buckets.error());
  // With now at 1,800,000,000 seconds the cutoff is 1,792,224,000.
  const Time cutoff = now - std::chrono::duration_cast<std::chrono::nanoseconds>(kRetentionPeriod);

  Result<store::Cursor*> cursor = buckets->expiry->OpenCursor();
  if (!cursor) return Fail(cursor.error());
  // Deleted after the walk, so the cursor never moves over changed pages.
  std::vector<std::string> done;
  for (Result<std::optional<store::Entry>> entry = (*cursor)->First();; entry = (*cursor)->Next()) {
    if (!entry) return Fail(entry.error());
    // A key is an 8-byte time followed by the operation id. The walk ends after the last entry, or
    // at a key with nothing behind the time.
    if (!*entry || (*entry)->key.size() <= 8) break;
    const std::string& key = (*entry)->key;
    Result<Time> entry_time = DecodeExpiry(std::string_view(key).substr(0, 8));
    if (!entry_time) return Fail(entry_time.error());
    if (*entry_time > cutoff) break;
    Result<bool> remove = PruneOne(*buckets, std::string_view(key).substr(8), *entry_time);
    if (!remove) return Fail(remove.error());
    if (*remove) done.push_back(key);
  }
  for (const std::string& key : done) {
    if (Result<void> gone = buckets->expiry->Delete(key); !gone) return gone;
  }
  return {};
}

}  // namespace zarn::operation
