/*
 * Turns a record's terminal state into a completion receipt and a queue entry for its delivery,
 * and checks stored receipts against their records. SyncCompletionReceipt writes both under an
 * event id derived from the operation id, so the same operation leads to the same key. The
 * decoders only parse; a decoded receipt is first given its identity by
 * BindCompletionReceiptIdentity if it has none, then compared by one of the two match functions.
 * Both of these share the identity and outcome rules, but only the stricter one examines what the
 * result contains and how large the message gets.
 */
#include "agent/operation/completion.h"

#include "agent/operation/patterns.h"
#include "agent/operation/operation_spec.h"
#include "base/crypto/sha256.h"
#include "base/encoding/base64url.h"
#include "base/json/reader.h"
#include "base/json/tree.h"
#include "base/json/writer.h"

namespace zarn::operation {

// One static error, so each caller returns the same object.
const Error& CompletionBucketsUnavailable() {
  static const Error error = NewError("completion buckets are unavailable");
  return error;
}

std::string CompletionEventID(std::string_view operation_id) {
  // The fixed prefix keeps this hash apart from a plain hash of the same id.
  const Sha256Digest digest = Sha256("operation-completion\n" + std::string(operation_id));
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Decoding alone is not enough: 43 characters carry 258 bits for a value of 256, so the last one
// has two spare bits and several spellings could give the same bytes. Encoding again and comparing
// accepts just one of them as a key.
bool ValidCompletionEventID(std::string_view text) {
  Result<std::string> bytes = Base64UrlDecode(text);
  return bytes && bytes->size() == 32 && Base64UrlEncode(*bytes) == text;
}

const json::Table<CompletionReceipt>& CompletionReceipt::JsonTable() {
  using R = CompletionReceipt;
  // An empty error_code is left out of the stored receipt, though the panel message measured in
  // CompletionDeliveryFitsPanelLimit includes it even when empty.
  static const json::Table<R> table{
      json::Field("id", &R::event_id),
      json::Field("operation_id", &R::operation_id),
      json::Field("action", &R::action),
      json::Field("resource_id", &R::resource_id),
      json::Field("request_fingerprint", &R::request_fingerprint),
      json::Field("status", &R::status),
      json::Field("result", &R::result),
      json::Field("error_code", &R::error_code, json::kOmitEmpty),
      json::Field("effect_may_have_applied", &R::effect_may_have_applied),
      json::Field("safe_to_resubmit", &R::safe_to_resubmit),
  };
  return table;
}

const json::Table<CompletionOutboxRecord>& CompletionOutboxRecord::JsonTable() {
  using O = CompletionOutboxRecord;
  static const json::Table<O> table{
      json::Field("operation_id", &O::operation_id),
      json::Field("next_attempt_at", &O::next_attempt_at),
  };
  return table;
}

// Success says only that the bytes could be read. Identity, status and result are still unchecked
// and need one of the match functions.
Result<CompletionReceipt> DecodeCompletionReceipt(std::string_view bytes) {
  CompletionReceipt receipt;
  if (Result<void> decoded = json::DecodeLenient(bytes, receipt); !decoded) return Fail(decoded.error());
  return receipt;
}

Result<DecodedOutboxEntry> DecodeCompletionOutboxEntry(std::string_view bytes) {
  CompletionOutboxRecord stored;
  if (Result<void> decoded = json::DecodeLenient(bytes, stored); !decoded) return Fail(decoded.error());
  DecodedOutboxEntry entry{std::move(stored.operation_id), Time{}};
  // An absent time leaves the zero Time and is no error; a time that is present but unreadable
  // fails the whole entry.
  if (!stored.next_attempt_at.empty()) {
    Result<Time> next = ParseRfc3339(stored.next_attempt_at);
    if (!next) return Fail(next.error());
    entry.next_attempt_at = *next;
  }
  return entry;
}

Result<std::string> EncodeCompletionOutboxEntry(std::string_view operation_id, Time next_attempt_at) {
  return json::Encode(CompletionOutboxRecord{std::string(operation_id), FormatRfc3339(next_attempt_at)});
}

namespace {

// Walks objects and arrays; `depth` is 0 for the top container. A container at depth 16 passes and
// one at 17 is refused, so 17 nested arrays are accepted and 18 are not. The limit also bounds the
// recursion.
bool ValueSafe(const json::Value& value, int depth) {
  if (depth > kMaxResultDepth) return false;
  if (const json::Value::Object* object = value.AsObject()) {
    for (const json::Member& member : *object) {
      // Matches anywhere within the name and whatever the value's type, so a scalar under such a
      // name is refused too. String values are not searched.
      if (RE2::PartialMatch(member.name, Patterns().secret_member_name)) return false;
      const json::Value::Kind kind = member.value.kind();
      if ((kind == json::Value::Kind::kObject || kind == json::Value::Kind::kArray) &&
          !ValueSafe(member.value, depth + 1)) {
        return false;
      }
    }
    return true;
  }
  if (const json::Value::Array* array = value.AsArray()) {
    for (const json::Value& item : *array) {
      const json::Value::Kind kind = item.kind();
      if ((kind == json::Value::Kind::kObject || kind == json::Value::Kind::kArray) && !ValueSafe(item, depth + 1)) {
        return false;
      }
    }
  }
  return true;
}

// Gives nullopt for text that is not valid JSON, so callers also use it as a validity check.
std::optional<std::string> Compacted(std::string_view text) {
  std::string compact;
  if (!json::AppendCompact(compact, text)) return std::nullopt;
  return compact;
}

std::string_view TrimJsonSpace(std::string_view text) {
  while (!text.empty() && json::IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && json::IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool SameIdentity(const CompletionReceipt& receipt, const Record& record) {
  // The receipt's identity must be valid in itself, so two equally malformed identities do not
  // count as the same.
  return ValidOperationIdentity(receipt.action, receipt.resource_id, receipt.request_fingerprint) &&
         receipt.action == record.action && receipt.resource_id == record.resource_id &&
         receipt.request_fingerprint == record.fingerprint;
}

// The status, code and flag rules shared by both receipt checks.
bool OutcomeMatches(const CompletionReceipt& receipt, const Record& record) {
  // A record without an error counts as having an empty code, which the success branch below
  // requires.
  const std::string record_code = record.error ? record.error->code : "";
  if (record.state == kStateFailed) {
    // Besides equal codes, a failure may not claim both that its effect may have applied and that
    // it can be resubmitted, since a second run could then repeat the effect.
    return receipt.status == kStateFailed && ValidCauseCode(receipt.error_code) && receipt.error_code == record_code &&
           !(receipt.effect_may_have_applied && receipt.safe_to_resubmit);
  }
  if (record.state == kStateSucceeded) {
    return receipt.status == kStateSucceeded && receipt.error_code.empty() && record_code.empty() &&
           !receipt.effect_may_have_applied && !receipt.safe_to_resubmit;
  }
  // A record in any other state has no outcome yet, so no receipt can match it.
  return false;
}

}  // namespace

bool CompletionResultSafe(std::string_view result) {
  if (result.empty()) return false;
  Result<json::Value> value = json::ParseValue(result);
  if (!value) return false;
  // Null is accepted before the container test, which would otherwise refuse it along with
  // strings, numbers and booleans.
  if (value->is_null()) return true;
  const json::Value::Kind kind = value->kind();
  if (kind != json::Value::Kind::kObject && kind != json::Value::Kind::kArray) return false;
  return ValueSafe(*value, 0);
}

bool CompletionResultsEqual(std::string_view receipt_result, std::string_view record_result) {
  // An empty result is written to the receipt as null, so that is what has to come back, with or
  // without space around it.
  if (record_result.empty()) return TrimJsonSpace(receipt_result) == "null";
  std::optional<std::string> receipt = Compacted(receipt_result);
  std::optional<std::string> record = Compacted(record_result);
  // Both sides must be valid: two broken texts do not match even when identical. Spacing does not
  // count, so { "a": 1 } equals {"a":1}.
  return receipt && record && *receipt == *record;
}

// Builds the real message and measures it, since escaping can make strings longer than their
// fields.
bool CompletionDeliveryFitsPanelLimit(const CompletionReceipt& receipt) {
  std::string message;
  json::Writer writer(message);
  writer.BeginObject();
  writer.Key("type");
  writer.String("completion");
  writer.Key("id");
  writer.String(receipt.event_id);
  writer.Key("agent_id");
  // The widest agent id is assumed, so a receipt that fits here fits for any shorter id as well.
  writer.String("9999999999999999999");
  writer.Key("operation_id");
  writer.String(receipt.operation_id);
  writer.Key("action");
  writer.String(receipt.action);
  writer.Key("resource_id");
  writer.String(receipt.resource_id);
  writer.Key("request_fingerprint");
  writer.String(receipt.request_fingerprint);
  writer.Key("status");
  writer.String(receipt.status);
  writer.Key("effect_may_have_applied");
  writer.Bool(receipt.effect_may_have_applied);
  writer.Key("safe_to_resubmit");
  writer.Bool(receipt.safe_to_resubmit);
  writer.Key("error_code");
  writer.String(receipt.error_code);
  writer.Key("result");
  // A result the writer rejects counts as not fitting, as no message could be made from it.
  if (!writer.Raw(receipt.result.text)) return false;
  writer.EndObject();
  return message.size() <= kPanelCompletionLimit;
}

Result<void> BindCompletionReceiptIdentity(CompletionReceipt& receipt, const Record& record) {
  static const Error kRecordIdentityInvalid = NewError("Journal operation identity is invalid");
  static const Error kMismatch = NewError("completion identity does not match Journal operation");
  // The record is checked first, so a bad identity is never copied into a receipt.
  if (!ValidOperationIdentity(record.action, record.resource_id, record.fingerprint)) {
    return Fail(kRecordIdentityInvalid);
  }
  // Filled only when all three fields are empty. A partly filled identity is compared as it is,
  // not completed.
  if (receipt.action.empty() && receipt.resource_id.empty() && receipt.request_fingerprint.empty()) {
    receipt.action = record.action;
    receipt.resource_id = record.resource_id;
    receipt.request_fingerprint = record.fingerprint;
    return {};
  }
  if (!SameIdentity(receipt, record)) return Fail(kMismatch);
  return {};
}

bool CompletionReceiptMatchesRecord(const CompletionReceipt& receipt, const Record& record) {
  if (receipt.event_id != CompletionEventID(record.operation_id) || receipt.operation_id != record.operation_id) {
    return false;
  }
  if (!SameIdentity(receipt, record)) return false;
  // The flags are compared even for a tombstone, which is excused from the result comparison only.
  if (receipt.effect_may_have_applied != record.effect_may_have_applied ||
      receipt.safe_to_resubmit != record.safe_to_resubmit) {
    return false;
  }
  if (!CompletionResultSafe(receipt.result.text) || !CompletionDeliveryFitsPanelLimit(receipt)) return false;
  if (!OutcomeMatches(receipt, record)) return false;
  // For a tombstone the record's result is not consulted; the receipt's own result has already
  // passed the content and size checks above.
  return record.tombstone || CompletionResultsEqual(receipt.result.text, record.result);
}

bool CompletionReceiptMatchesRecordForInspection(std::string_view event_id, std::string_view operation_id,
                                                 const CompletionReceipt& receipt, const Record& record) {
  // The ids come from the caller, apart from the receipt, so a receipt filed under another event's
  // key is caught although it is consistent in itself.
  if (record.operation_id != operation_id || event_id != CompletionEventID(operation_id) ||
      receipt.event_id != event_id || receipt.operation_id != operation_id) {
    return false;
  }
  if (!ValidOperationIdentity(record.action, record.resource_id, record.fingerprint) ||
      !SameIdentity(receipt, record)) {
    return false;
  }
  if (receipt.effect_may_have_applied != record.effect_may_have_applied ||
      receipt.safe_to_resubmit != record.safe_to_resubmit) {
    return false;
  }
  // Any valid JSON will do here. A scalar, or an object with a secret-looking member name, passes
  // this check but fails CompletionReceiptMatchesRecord.
  if (receipt.result.text.empty() || !Compacted(receipt.result.text)) return false;
  return OutcomeMatches(receipt, record);
}

Result<void> SyncCompletionReceipt(store::Bucket* receipts, store::Bucket* outbox,
                                   const std::optional<Record>& previous, const Record& next) {
  static const Error kIdentityInvalid = NewError("terminal operation identity is invalid");
  if (receipts == nullptr || outbox == nullptr) return Fail(CompletionBucketsUnavailable());
  // Only the step into a terminal state writes: "dispatching" to "failed" does, while a later
  // change to an already failed record, such as a tombstone, does not.
  if (!TerminalState(next.state) || (previous && TerminalState(previous->state))) return {};
  if (!ValidOperationIdentity(next.action, next.resource_id, next.fingerprint)) return Fail(kIdentityInvalid);

  const std::string event_id = CompletionEventID(next.operation_id);
  Result<std::optional<std::string>> existing = receipts->Get(event_id);
  if (!existing) return Fail(existing.error());
  // The outbox is left alone as well, so a receipt whose entry is already gone is not queued a
  // second time.
  if (*existing) return {};

  CompletionReceipt receipt;
  receipt.event_id = event_id;
  receipt.operation_id = next.operation_id;
  receipt.action = next.action;
  receipt.resource_id = next.resource_id;
  receipt.request_fingerprint = next.fingerprint;
  receipt.status = next.state;
  receipt.result.text = next.result;
  // Only the code is taken over; the error's message stays in the record.
  if (next.state == kStateFailed && next.error) receipt.error_code = next.error->code;
  receipt.effect_may_have_applied = next.effect_may_have_applied;
  receipt.safe_to_resubmit = next.safe_to_resubmit;
  Result<std::string> receipt_json = json::Encode(receipt);
  if (!receipt_json) return Fail(Wrap("encode completion receipt", receipt_json.error()));

  // The time of the last update is used as the due time, which makes the entry due at once. Both
  // values are encoded before the first Put, so an encoding error leaves the buckets untouched.
  Result<std::string> entry_json = EncodeCompletionOutboxEntry(next.operation_id, next.updated_at);
  if (!entry_json) return Fail(Wrap("encode completion outbox entry", entry_json.error()));

  // If the second Put fails, the receipt is already in its bucket, so the caller must pass the
  // error on and not commit. A receipt committed alone would stay unqueued, because later calls
  // stop at the existing one.
  if (Result<void> put = receipts->Put(event_id, *receipt_json); !put) return put;
  return outbox->Put(event_id, *entry_json);
}

}  // namespace zarn::operation
