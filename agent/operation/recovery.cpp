/*
 * Settles operations that were dispatched when the agent stopped, and reads a finished operation
 * out of a worker's journal. For the first, receipts are checked as a whole, then one write
 * transaction walks the inflight index and finishes each dispatching record, from its receipt or
 * as an unconfirmed failure. The second is independent of the open journal: it opens a store by
 * path, read-only, and separates evidence that is invalid, evidence that is absent and other store
 * errors.
 */
#include "agent/operation/recovery.h"

#include <algorithm>
#include <set>

#include "agent/operation/buckets.h"
#include "agent/operation/journal.h"
#include "agent/operation/lmdb_store.h"
#include "agent/operation/patterns.h"
#include "agent/operation/record_change.h"
#include "base/files/path.h"
#include "base/json/writer.h"
#include "base/text/quote.h"

namespace zarn::operation {

// Built once on first use and returned by reference afterwards, like the other errors here.
const Error& InvalidInterruptedReceipt() {
  static const Error error = NewError("invalid interrupted worker receipt");
  return error;
}

const Error& InvalidInterruptedFailure() {
  static const Error error = NewError("invalid interrupted worker failure");
  return error;
}

const Error& DuplicateInterruptedReceipt() {
  static const Error error = NewError("duplicate interrupted worker receipt");
  return error;
}

const Error& InvalidTerminalEvidence() {
  static const Error error = NewError("worker journal terminal evidence is invalid");
  return error;
}

const Error& NoTerminalEvidence() {
  static const Error error = NewError("worker journal has no terminal operation evidence");
  return error;
}

namespace {

// Checks the syntax by compacting into a scratch string that is thrown away. Empty passes because
// a record may have no result; a malformed one caught here cannot make encoding fail later, in the
// middle of the transaction.
bool ValidJsonOrEmpty(std::string_view text) {
  if (text.empty()) return true;
  std::string compact;
  return json::AppendCompact(compact, text).has_value();
}

// The pointer refers into the caller's vector, so it is valid only while that vector is unchanged;
// null means no receipt has this id.
const InterruptedReceipt* FindReceipt(const std::vector<InterruptedReceipt>& receipts, std::string_view id) {
  for (const InterruptedReceipt& receipt : receipts) {
    if (receipt.operation_id == id) return &receipt;
  }
  return nullptr;
}

// The record finished from `receipt`, or as unconfirmed and fenced when
// there is no matching receipt.
Record Finished(const Record& dispatching, const InterruptedReceipt* receipt, Time now) {
  // Starting from a copy keeps the identity, creation time, lock keys and expected state; only the
  // outcome is replaced.
  Record record = dispatching;
  record.updated_at = now;
  record.execution_fenced = false;
  // A receipt with the right id but another fingerprint describes a different request, so it
  // counts as no receipt.
  if (receipt != nullptr && receipt->fingerprint == dispatching.fingerprint) {
    record.state = receipt->status;
    record.result = receipt->result;
    // A succeeded receipt may still carry one of the failure flags, which validation refuses on a
    // succeeded record, so they are cleared here instead of copied.
    if (receipt->status == kStateSucceeded) {
      record.error.reset();
      record.cause_code.clear();
      record.effect_may_have_applied = false;
      record.safe_to_resubmit = false;
    } else {
      record.error = PublicError{receipt->error_code, receipt->error_message};
      // The error code doubles as the cause code, which is why failed receipts are required to
      // have one that is valid as a cause code.
      record.cause_code = receipt->error_code;
      record.effect_may_have_applied = receipt->effect_may_have_applied;
      record.safe_to_resubmit = receipt->safe_to_resubmit;
    }
    return record;
  }
  // Nothing proves what the run did, so the record assumes the worst: the effect may have
  // happened, resubmitting is not safe, and the fence stays up because a worker may still be
  // running.
  record.state = std::string(kStateFailed);
  record.result.clear();
  record.error = PublicError{"result_unconfirmed", "agent restarted after dispatch; the operation was not replayed"};
  record.cause_code.clear();
  record.effect_may_have_applied = true;
  record.safe_to_resubmit = false;
  record.execution_fenced = true;
  return record;
}

}  // namespace

Result<void> ValidateInterruptedReceipts(const std::vector<InterruptedReceipt>& receipts) {
  const JournalPatterns& patterns = Patterns();
  // Views into the receipts' own ids, which outlive this set.
  std::set<std::string_view> seen;
  for (const InterruptedReceipt& receipt : receipts) {
    if (!ValidOperationID(receipt.operation_id) || !RE2::FullMatch(receipt.fingerprint, patterns.sha256_hex) ||
        (receipt.status != kStateSucceeded && receipt.status != kStateFailed) ||
        (receipt.effect_may_have_applied && receipt.safe_to_resubmit) || !ValidJsonOrEmpty(receipt.result)) {
      return Fail(InvalidInterruptedReceipt());
    }
    // Checked for failures only, since the error code of a succeeded receipt is not used.
    if (receipt.status == kStateFailed && !ValidCauseCode(receipt.error_code)) {
      return Fail(InvalidInterruptedFailure());
    }
    if (!seen.insert(receipt.operation_id).second) return Fail(DuplicateInterruptedReceipt());
  }
  return {};
}

Result<std::vector<std::string>> Journal::FinalizeInterruptedOperations(
    const std::vector<InterruptedReceipt>& receipts) {
  // Done before the transaction opens, so one bad receipt rejects the whole call with nothing
  // written.
  if (Result<void> valid = ValidateInterruptedReceipts(receipts); !valid) return Fail(valid.error());
  std::vector<std::string> finished;
  Result<void> done = db_->Update([&](store::Transaction& txn) -> Result<void> {
    Result<RecordBuckets> buckets = FindRecordBuckets(txn);
    if (!buckets) return Fail(buckets.error());
    // Taken once, so all records finished in this run carry the same update time.
    const Time now = CurrentTime();

    // The ids are collected first because finishing a record deletes its inflight entry, which
    // would change the bucket under the cursor.
    std::vector<std::string> ids;
    Result<store::Cursor*> cursor = buckets->inflight->OpenCursor();
    if (!cursor) return Fail(cursor.error());
    // The loop has no condition of its own; it ends at an empty entry, and a cursor error leaves
    // the whole transaction.
    for (Result<std::optional<store::Entry>> entry = (*cursor)->First();; entry = (*cursor)->Next()) {
      if (!entry) return Fail(entry.error());
      if (!*entry) break;
      ids.push_back((*entry)->key);
    }
    for (const std::string& id : ids) {
      Result<std::optional<std::string>> stored = buckets->operations->Get(id);
      if (!stored) return Fail(stored.error());
      if (!*stored) return Fail(NewError("inflight index references missing operation " + Quote(id)));
      Result<Record> record = DecodeRecord(**stored);
      if (!record) return Fail(record.error());
      // Reserved operations are listed in inflight too; they did not reach dispatch, so they are
      // left as they are.
      if (record->state != kStateDispatching) continue;
      const Record after = Finished(*record, FindReceipt(receipts, id), now);
      if (Result<void> changed = StoreRecordChange(*buckets, *record, after, Predecessor::kKeep); !changed) {
        return changed;
      }
      finished.push_back(id);
    }
    return {};
  });
  if (!done) return Fail(done.error());
  // Notified only after the update has succeeded, so whoever wakes up can find the queued
  // completions.
  if (!finished.empty()) completions_queued_.Notify();
  return finished;
}

bool InvalidTerminalEvidenceDatabaseError(const Error& error) { return Is(error, store::InvalidStore()); }

Result<Record> ReadTerminalRecord(const std::string& path, const std::string& operation_id) {
  if (!cleanAbsolutePath(path) || !ValidOperationID(operation_id)) {
    return Fail(InvalidTerminalEvidence());
  }
  store::OpenOptions options;
  options.read_only = true;
  options.map_size = kWorkerJournalMapSize;
  Result<std::unique_ptr<store::Store>> db = store::OpenLmdb(path, options);
  if (!db) {
    // A store that is itself invalid counts as bad evidence; other failures to open keep their own
    // error, so the caller can tell the two apart.
    if (InvalidTerminalEvidenceDatabaseError(db.error())) return Fail(WithDetail(InvalidTerminalEvidence(), db.error()));
    return Fail(db.error());
  }
  Record found;
  Result<void> done = (*db)->View([&](store::Transaction& txn) -> Result<void> {
    Result<store::Bucket*> metadata = txn.FindBucket(bucket::kMetadata);
    if (!metadata) return Fail(metadata.error());
    Result<store::Bucket*> operations = txn.FindBucket(bucket::kOperations);
    if (!operations) return Fail(operations.error());
    if (*metadata == nullptr || *operations == nullptr) return Fail(InvalidTerminalEvidence());
    Result<std::optional<std::string>> version = (*metadata)->Get(kSchemaVersionKey);
    if (!version) return Fail(version.error());
    // Checked before the record is read, so bytes written under another schema are not interpreted
    // as this one.
    if (!*version || **version != kSchemaVersion) return Fail(InvalidTerminalEvidence());

    Result<std::optional<std::string>> stored = (*operations)->Get(operation_id);
    if (!stored) return Fail(stored.error());
    if (!*stored) return Fail(NoTerminalEvidence());
    Result<Record> record = DecodeRecord(**stored);
    if (!record) return Fail(WithDetail(InvalidTerminalEvidence(), record.error()));
    // A reserved or dispatching record is well formed but says nothing about the outcome, so it is
    // reported like a missing one.
    if (!TerminalState(record->state)) return Fail(NoTerminalEvidence());
    found = std::move(*record);
    return {};
  });
  (void)(*db)->Close();
  if (!done) {
    // Errors already marked as invalid evidence inside the view pass through unchanged, so they
    // are not wrapped twice.
    if (InvalidTerminalEvidenceDatabaseError(done.error()) && !Is(done.error(), InvalidTerminalEvidence())) {
      return Fail(WithDetail(InvalidTerminalEvidence(), done.error()));
    }
    return Fail(done.error());
  }
  return found;
}

}  // namespace zarn::operation
