/*
 * Converts operation records between memory and stored JSON, and enforces their rules in both
 * directions. PutRecord validates, encodes through ToStored and writes under the operation id;
 * DecodeRecord parses, rebuilds through FromStored and validates again, so a stored record that
 * breaks a rule is refused on reading. StoredRecord keeps the inner record object apart from the
 * admission data beside it. The expiry functions at the end turn times into fixed-width bytes for
 * use in sortable keys.
 */
#include "agent/operation/record.h"

#include <cstdint>

#include "agent/operation/patterns.h"
#include "agent/operation/operation_spec.h"
#include "base/json/raw_value.h"
#include "base/text/quote.h"

namespace zarn::operation {

bool TerminalState(std::string_view state) { return state == kStateSucceeded || state == kStateFailed; }

// The first valid code wins. With an empty field, "disk_full" is stored and a later "timeout" is
// ignored; an invalid code such as "Disk-Full" is dropped without an error and leaves the field
// open for the next one.
void PreserveCauseCode(Record& record, std::string_view code) {
  if (record.cause_code.empty() && ValidCauseCode(code)) record.cause_code = std::string(code);
}

const Error& EffectfulFailureSafeToResubmit() {
  static const Error error = NewError("an effectful failure cannot be safe to resubmit");
  return error;
}

const Error& FailureSemanticsRequireFailure() {
  static const Error error = NewError("failure semantics require a failed operation");
  return error;
}

const Error& InvalidCauseCode() {
  static const Error error = NewError("invalid operation cause_code");
  return error;
}

namespace {

// The record object as stored: times as RFC 3339 text.
struct RecordObject {
  std::string operation_id;
  std::string resource_id;
  std::string action;
  std::string fingerprint;
  bool destructive = false;
  std::string status;
  // Holds JSON text that is already encoded, so the result is carried through without being parsed
  // into a type.
  json::RawValue result;
  std::optional<PublicError> error;
  std::string cause_code;
  bool effect_may_have_applied = false;
  bool safe_to_resubmit = false;
  bool execution_fenced = false;
  std::string created_at;
  std::string updated_at;
  bool tombstone = false;

  static const json::Table<RecordObject>& JsonTable() {
    using R = RecordObject;
    // Members without kOmitEmpty are written even when false or empty, so a reader of the stored
    // JSON finds the two failure flags in each record.
    static const json::Table<R> table{
        json::Field("operation_id", &R::operation_id),
        json::Field("resource_id", &R::resource_id, json::kOmitEmpty),
        json::Field("action", &R::action),
        json::Field("fingerprint", &R::fingerprint),
        json::Field("destructive", &R::destructive),
        json::Field("status", &R::status),
        json::Field("result", &R::result, json::kOmitEmpty),
        json::Field("error", &R::error, json::kOmitEmpty),
        json::Field("cause_code", &R::cause_code, json::kOmitEmpty),
        json::Field("effect_may_have_applied", &R::effect_may_have_applied),
        json::Field("safe_to_resubmit", &R::safe_to_resubmit),
        json::Field("execution_fenced", &R::execution_fenced, json::kOmitEmpty),
        json::Field("created_at", &R::created_at),
        json::Field("updated_at", &R::updated_at),
        json::Field("tombstone", &R::tombstone, json::kOmitEmpty),
    };
    return table;
  }
};

// The value under "operations": the record object and the admission data.
struct StoredRecord {
  RecordObject record;
  std::optional<ExpectedState> expected_state;
  std::vector<std::string> lock_keys;
  bool heavy_io = false;
  std::string supersedes_operation_id;
  std::string superseded_by_operation_id;

  static const json::Table<StoredRecord>& JsonTable() {
    using S = StoredRecord;
    // The admission data sits beside "record", not inside it. These names are the storage format:
    // renaming one would make existing entries lose that value on reading.
    static const json::Table<S> table{
        json::Field("record", &S::record),
        json::Field("expected_state", &S::expected_state, json::kOmitEmpty),
        json::Field("lock_keys", &S::lock_keys, json::kOmitEmpty),
        json::Field("heavy_io", &S::heavy_io, json::kOmitEmpty),
        json::Field("supersedes_operation_id", &S::supersedes_operation_id, json::kOmitEmpty),
        json::Field("superseded_by_operation_id", &S::superseded_by_operation_id, json::kOmitEmpty),
    };
    return table;
  }
};

// Copies field by field, so a field added to Record must be added here, in FromStored and in one
// of the JSON tables; otherwise it is lost between a write and the next read.
StoredRecord ToStored(const Record& record) {
  StoredRecord stored;
  RecordObject& object = stored.record;
  object.operation_id = record.operation_id;
  object.resource_id = record.resource_id;
  object.action = record.action;
  object.fingerprint = record.fingerprint;
  object.destructive = record.destructive;
  // The state is stored under the name "status"; FromStored maps it back.
  object.status = record.state;
  object.result.text = record.result;
  object.error = record.error;
  object.cause_code = record.cause_code;
  object.effect_may_have_applied = record.effect_may_have_applied;
  object.safe_to_resubmit = record.safe_to_resubmit;
  object.execution_fenced = record.execution_fenced;
  object.created_at = FormatRfc3339(record.created_at);
  object.updated_at = FormatRfc3339(record.updated_at);
  object.tombstone = record.tombstone;
  stored.expected_state = record.expected_state;
  stored.lock_keys = record.lock_keys;
  stored.heavy_io = record.heavy_io;
  stored.supersedes_operation_id = record.supersedes_operation_id;
  stored.superseded_by_operation_id = record.superseded_by_operation_id;
  return stored;
}

// An absent time (missing or null in the stored object) stays at its zero.
Result<void> ParseStoredTime(const std::string& text, Time& out) {
  if (text.empty()) return {};
  Result<Time> parsed = ParseRfc3339(text);
  if (!parsed) return Fail(parsed.error());
  // Written only after a successful parse, so a failure leaves the caller's time as it was.
  out = *parsed;
  return {};
}

// Takes the stored value by copy or move so that its strings and lists can be moved out. Only the
// two times can fail here; the rules for the other fields are left to ValidateRecord.
Result<Record> FromStored(StoredRecord stored) {
  RecordObject& object = stored.record;
  Record record;
  record.operation_id = std::move(object.operation_id);
  record.resource_id = std::move(object.resource_id);
  record.action = std::move(object.action);
  record.fingerprint = std::move(object.fingerprint);
  record.destructive = object.destructive;
  record.state = std::move(object.status);
  record.result = std::move(object.result.text);
  record.error = std::move(object.error);
  record.cause_code = std::move(object.cause_code);
  record.effect_may_have_applied = object.effect_may_have_applied;
  record.safe_to_resubmit = object.safe_to_resubmit;
  record.execution_fenced = object.execution_fenced;
  if (Result<void> parsed = ParseStoredTime(object.created_at, record.created_at); !parsed) return Fail(parsed.error());
  if (Result<void> parsed = ParseStoredTime(object.updated_at, record.updated_at); !parsed) return Fail(parsed.error());
  record.tombstone = object.tombstone;
  record.expected_state = std::move(stored.expected_state);
  record.lock_keys = std::move(stored.lock_keys);
  record.heavy_io = stored.heavy_io;
  record.supersedes_operation_id = std::move(stored.supersedes_operation_id);
  record.superseded_by_operation_id = std::move(stored.superseded_by_operation_id);
  return record;
}

}  // namespace

// Checks the spec part first and then the rules that only a record has. The record is not changed,
// and the first broken rule is returned.
Result<void> ValidateRecord(const Record& record) {
  // Destructive and heavy_io are not copied, because ValidateSpec does not look at them.
  Spec spec;
  spec.operation_id = record.operation_id;
  spec.resource_id = record.resource_id;
  spec.action = record.action;
  spec.fingerprint = record.fingerprint;
  spec.expected_state = record.expected_state;
  spec.lock_keys = record.lock_keys;
  spec.supersedes_operation_id = record.supersedes_operation_id;
  // Without the skip, a tombstone with the resource id "template:" would fail on a derived key
  // that it never uses.
  const DefaultKeyCheck default_key = record.tombstone ? DefaultKeyCheck::kSkip : DefaultKeyCheck::kValidate;
  if (Result<void> valid = ValidateSpec(spec, default_key); !valid) return valid;

  if (record.state != kStateReserved && record.state != kStateDispatching && !TerminalState(record.state)) {
    return Fail(NewError("invalid state " + Quote(record.state)));
  }
  // Tested before the state, so a succeeded record with both flags set gets this error and not the
  // one about failure semantics.
  if (record.effect_may_have_applied && record.safe_to_resubmit) return Fail(EffectfulFailureSafeToResubmit());
  // From here on at most one flag is set, and either one needs the failed state. A failed record
  // may also have neither.
  if (record.state != kStateFailed && (record.effect_may_have_applied || record.safe_to_resubmit)) {
    return Fail(FailureSemanticsRequireFailure());
  }
  if (!record.cause_code.empty() && !ValidCauseCode(record.cause_code)) return Fail(InvalidCauseCode());
  // The successor's id must be well formed and differ from the record's own. Unlike the supersedes
  // direction, it does not depend on the action, since the record being replaced can be of another
  // kind.
  if (!record.superseded_by_operation_id.empty() &&
      (!ValidOperationID(record.superseded_by_operation_id) ||
       record.superseded_by_operation_id == record.operation_id)) {
    return Fail(InvalidSupersession());
  }
  return {};
}

// Encodes without validating; PutRecord runs the checks first.
Result<std::string> EncodeStoredRecord(const Record& record) {
  Result<std::string> encoded = json::Encode(ToStored(record));
  if (!encoded) return Fail(Wrap("encode operation record", encoded.error()));
  return encoded;
}

Result<void> PutRecord(store::Bucket& operations, const Record& record) {
  // Validation comes before the write, so an invalid record never reaches the bucket and the entry
  // already there is left alone.
  if (Result<void> valid = ValidateRecord(record); !valid) return valid;
  Result<std::string> encoded = EncodeStoredRecord(record);
  if (!encoded) return Fail(encoded.error());
  return operations.Put(record.operation_id, *encoded);
}

Result<Record> DecodeRecord(std::string_view bytes) {
  StoredRecord stored;
  // DecodeLenient reports failures of the JSON itself; whether the values make sense is settled by
  // ValidateRecord below.
  if (Result<void> decoded = json::DecodeLenient(bytes, stored); !decoded) {
    return Fail(Wrap("decode operation record", decoded.error()));
  }
  Result<Record> record = FromStored(std::move(stored));
  if (!record) return Fail(Wrap("decode operation record", record.error()));
  // Rule violations are passed on unchanged, while parse failures above get the "decode operation
  // record" prefix.
  if (Result<void> valid = ValidateRecord(*record); !valid) return Fail(valid.error());
  return record;
}

// For "create-vm" the evidence also states that neither the creation nor its managed artifacts
// exist; other actions state only that nothing was dispatched.
std::string NotDispatchedEvidence(std::string_view action) {
  if (action == "create-vm") {
    return R"({"not_dispatched":true,"creation_absent":true,"managed_artifacts_absent":true})";
  }
  return R"({"not_dispatched":true})";
}

// Most significant byte first, so comparing the bytes gives the same order as comparing the times.
// This holds for times from the Unix epoch on: a negative count becomes a large unsigned number
// and sorts after them.
std::string EncodeExpiry(Time time) {
  const uint64_t nanos = static_cast<uint64_t>(UnixNanos(time));
  std::string bytes(8, '\0');
  // The shift runs from 56 down to 0. A count of 258 (0x0102) gives six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(nanos >> (56 - 8 * i));
  return bytes;
}

// Reverses EncodeExpiry. Input of another length is refused, so a full operation expiry key must
// be cut to its first eight bytes before it is passed in.
Result<Time> DecodeExpiry(std::string_view bytes) {
  static const Error kInvalidExpiry = NewError("invalid nonce expiry record");
  if (bytes.size() != 8) return Fail(kInvalidExpiry);
  uint64_t nanos = 0;
  // The cast to unsigned char matters where char is signed: a byte of 0xFF would otherwise widen
  // to all ones and overwrite the bytes already collected.
  for (char byte : bytes) nanos = (nanos << 8) | static_cast<unsigned char>(byte);
  return FromUnixNanos(static_cast<int64_t>(nanos));
}

// The time prefix is always eight bytes, so keys sort by time and then by id, and the id starts at
// offset 8. The id also keeps operations with the same time apart.
std::string OperationExpiryKey(Time time, std::string_view operation_id) {
  return EncodeExpiry(time) + std::string(operation_id);
}

}  // namespace zarn::operation
