// Completion receipts and their outbox: the frozen terminal result of every
// operation, queued for delivery to the panel.
//
// When a record first reaches "succeeded" or "failed", the same store
// transaction writes its receipt to "completion_receipts" and an outbox
// entry, due at once, to "completion_outbox", both under the event id. The
// first receipt of an operation wins; a receipt is never changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/operation/record.h"
#include "agent/operation/store.h"
#include "base/error.h"
#include "base/json/binding.h"
#include "base/time/time.h"

namespace zarn::operation {

// "completion buckets are unavailable"
const Error& CompletionBucketsUnavailable();

// Unpadded base64url of SHA-256("operation-completion\n" + operation id):
// always 43 characters.
std::string CompletionEventID(std::string_view operation_id);
// True for the canonical text of a 32-byte value in unpadded base64url.
bool ValidCompletionEventID(std::string_view text);

// The terminal result as the panel gets it (no message, only the code).
struct CompletionReceipt {
  std::string event_id;
  std::string operation_id;
  std::string action;
  std::string resource_id;
  std::string request_fingerprint;
  std::string status;
  json::RawValue result;  // an empty result is written as null
  std::string error_code;
  bool effect_may_have_applied = false;
  bool safe_to_resubmit = false;

  static const json::Table<CompletionReceipt>& JsonTable();
  friend bool operator==(const CompletionReceipt&, const CompletionReceipt&) = default;
};

// An outbox entry: which operation, and when its receipt is next due
// (RFC 3339 in UTC).
struct CompletionOutboxRecord {
  std::string operation_id;
  std::string next_attempt_at;

  static const json::Table<CompletionOutboxRecord>& JsonTable();
};

// A receipt's bytes, read leniently.
Result<CompletionReceipt> DecodeCompletionReceipt(std::string_view bytes);
// An outbox entry's bytes, read leniently; the time is parsed.
struct DecodedOutboxEntry {
  std::string operation_id;
  Time next_attempt_at{};  // zero when absent
};
Result<DecodedOutboxEntry> DecodeCompletionOutboxEntry(std::string_view bytes);
Result<std::string> EncodeCompletionOutboxEntry(std::string_view operation_id, Time next_attempt_at);

// The most a completion message may take at the panel.
inline constexpr size_t kPanelCompletionLimit = 1'048'576;
// Nesting below the top-level container that a delivered result may have.
inline constexpr int kMaxResultDepth = 16;

// A result the panel may get: null, or an object or array whose member
// names nowhere look like secrets and that nests at most 16 levels below
// the top. Empty, invalid and scalar results are unsafe.
bool CompletionResultSafe(std::string_view result);

// An empty record result matches only a receipt result of "null"; otherwise
// both are valid JSON and equal once compacted.
bool CompletionResultsEqual(std::string_view receipt_result, std::string_view record_result);

// The completion message, as the panel would get it with the longest agent
// id, fits the panel's limit.
bool CompletionDeliveryFitsPanelLimit(const CompletionReceipt& receipt);

// Fills a receipt without identity from the record, or checks that its
// identity is the record's. Errors: "Journal operation identity is
// invalid", "completion identity does not match Journal operation".
Result<void> BindCompletionReceiptIdentity(CompletionReceipt& receipt, const Record& record);

// The claim's full check of a receipt against its record.
bool CompletionReceiptMatchesRecord(const CompletionReceipt& receipt, const Record& record);

// The inspection's lighter check: identity, flags, status and code, and a
// non-empty valid result (not compared with the record's).
bool CompletionReceiptMatchesRecordForInspection(std::string_view event_id, std::string_view operation_id,
                                                 const CompletionReceipt& receipt, const Record& record);

// Writes the receipt and the outbox entry of `next` when it is terminal and
// `previous` (absent counts as not terminal) was not. A null bucket is a
// missing one.
Result<void> SyncCompletionReceipt(store::Bucket* receipts, store::Bucket* outbox,
                                   const std::optional<Record>& previous, const Record& next);

}  // namespace zarn::operation
