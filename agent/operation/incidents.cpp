/*
 * Keeps a record of completion deliveries that went wrong, one incident per outbox key, plus an
 * index from operation id to outbox key. QuarantineCompletionDelivery builds the incident,
 * compares it with the one stored, and rewrites both buckets; ClearCompletionDeliveryIncident
 * removes the incident and its index entries. A digest over the evidence tells a repeat sighting
 * from a changed one. The caller supplies the buckets, so the writes belong to the caller's
 * transaction.
 */
#include "agent/operation/incidents.h"

#include <cstdint>

#include "agent/operation/completion.h"
#include "agent/operation/patterns.h"
#include "base/crypto/sha256.h"
#include "base/json/binding.h"

namespace zarn::operation {

// Matches the whole code exactly. A new incident code must be added to this list, or
// QuarantineCompletionDelivery will refuse it.
bool KnownIncidentCode(std::string_view code) {
  for (std::string_view known : {kIncidentOutboxInvalid, kIncidentReceiptMissing, kIncidentReceiptInvalid,
                                 kIncidentOperationMissing, kIncidentOperationInvalid, kIncidentIdentityMismatch}) {
    if (code == known) return true;
  }
  return false;
}

const Error& QuarantineBucketsUnavailable() {
  static const Error error = NewError("completion quarantine buckets are unavailable");
  return error;
}

namespace {

// The stored form of an incident: its time as RFC 3339 text.
struct IncidentObject {
  std::string event_id;
  std::string event_key_sha256;
  std::string operation_id;
  std::string error_code;
  std::string evidence_sha256;
  std::string first_observed_at;

  static const json::Table<IncidentObject>& JsonTable() {
    using I = IncidentObject;
    // The event id and operation id are left out when empty, which happens when the outbox key or
    // the operation id is malformed. The key's hash is always written, so the incident can still
    // be tied to its key.
    static const json::Table<I> table{
        json::Field("event_id", &I::event_id, json::kOmitEmpty),
        json::Field("event_key_sha256", &I::event_key_sha256),
        json::Field("operation_id", &I::operation_id, json::kOmitEmpty),
        json::Field("error_code", &I::error_code),
        json::Field("evidence_sha256", &I::evidence_sha256),
        json::Field("first_observed_at", &I::first_observed_at),
    };
    return table;
  }
};

// The members of a receipt or outbox value that name an operation.
struct OperationNaming {
  std::string id;
  std::string operation_id;

  static const json::Table<OperationNaming>& JsonTable() {
    static const json::Table<OperationNaming> table{
        json::Field("id", &OperationNaming::id),
        json::Field("operation_id", &OperationNaming::operation_id),
    };
    return table;
  }
};

// Puts an eight-byte length before each field, so the boundaries are part of the hash: "ab", "c"
// and "a", "bc" give different digests.
void AppendField(Sha256Stream& stream, std::string_view field) {
  const uint64_t size = field.size();
  char length[8];
  // Most significant byte first, on any machine. A size of 300 becomes six zero bytes, then 1,
  // then 44.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>(size >> (56 - 8 * i));
  stream.Update(std::string_view(length, 8));
  stream.Update(field);
}

// Deletes every index entry whose value is `outbox_key`, except the one
// under `keep` (none when `keep` is empty).
Result<void> DropIndexEntries(store::Bucket& index, std::string_view outbox_key, std::string_view keep) {
  // The index is keyed by operation id, so finding entries by outbox key takes a walk over the
  // whole bucket.
  Result<store::Cursor*> cursor = index.OpenCursor();
  if (!cursor) return Fail(cursor.error());
  // Keys are copied out first and deleted after the walk, so the bucket does not change under the
  // cursor.
  std::vector<std::string> stale;
  for (Result<std::optional<store::Entry>> entry = (*cursor)->First();; entry = (*cursor)->Next()) {
    if (!entry) return Fail(entry.error());
    if (!*entry) break;
    if ((*entry)->value == outbox_key && (keep.empty() || (*entry)->key != keep)) stale.push_back((*entry)->key);
  }
  for (const std::string& key : stale) {
    if (Result<void> gone = index.Delete(key); !gone) return gone;
  }
  return {};
}

}  // namespace

Result<std::string> EncodeIncident(const CompletionDeliveryIncident& incident) {
  IncidentObject object{incident.event_id,      incident.event_key_sha256, incident.operation_id,
                        incident.error_code,    incident.evidence_sha256,  FormatRfc3339(incident.first_observed_at)};
  return json::Encode(object);
}

Result<CompletionDeliveryIncident> DecodeIncident(std::string_view bytes) {
  IncidentObject object;
  if (Result<void> decoded = json::DecodeLenient(bytes, object); !decoded) return Fail(decoded.error());
  CompletionDeliveryIncident incident{object.event_id,   object.event_key_sha256, object.operation_id,
                                      object.error_code, object.evidence_sha256,  Time{}};
  // A missing time decodes to Time{}, which QuarantineCompletionDelivery does not accept as a
  // match, so such an entry is replaced with a new time.
  if (!object.first_observed_at.empty()) {
    Result<Time> observed = ParseRfc3339(object.first_observed_at);
    if (!observed) return Fail(observed.error());
    incident.first_observed_at = *observed;
  }
  return incident;
}

// The order of the evidence matters. Changing the label or the layout changes every digest, and
// incidents already stored would then be reported as new.
std::string CompletionDeliveryDigest(std::string_view outbox_key, std::string_view code,
                                     const std::vector<std::string_view>& evidence) {
  Sha256Stream stream;
  AppendField(stream, "completion-delivery-incident-v1");
  AppendField(stream, outbox_key);
  AppendField(stream, code);
  for (std::string_view part : evidence) AppendField(stream, part);
  return DigestHex(stream.Finish());
}

// Picks the operation to blame from two values that may each be damaged. A name whose event id
// equals the outbox key wins, the receipt's first; failing that, the receipt's name, then the
// outbox's. The result is empty when neither gives a valid id.
std::string CompletionIncidentOperationID(std::string_view outbox_key, std::string_view outbox_value,
                                          std::string_view receipt_value) {
  std::string from_receipt;
  OperationNaming receipt;
  // A receipt must also agree with itself: its id has to be the event id derived from the
  // operation it names. The outbox value is not held to this.
  if (json::DecodeLenient(receipt_value, receipt) && ValidOperationID(receipt.operation_id) &&
      receipt.id == CompletionEventID(receipt.operation_id)) {
    from_receipt = receipt.operation_id;
  }
  std::string from_outbox;
  OperationNaming outbox;
  if (json::DecodeLenient(outbox_value, outbox) && ValidOperationID(outbox.operation_id)) {
    from_outbox = outbox.operation_id;
  }
  if (!from_receipt.empty() && CompletionEventID(from_receipt) == outbox_key) return from_receipt;
  if (!from_outbox.empty() && CompletionEventID(from_outbox) == outbox_key) return from_outbox;
  return !from_receipt.empty() ? from_receipt : from_outbox;
}

// The flag in the result is true when the incident or its index entry is new or changed, and false
// for a plain repeat.
Result<std::pair<bool, CompletionDeliveryIncident>> QuarantineCompletionDelivery(
    store::Bucket* quarantine, store::Bucket* index, std::string_view outbox_key, std::string_view operation_id,
    std::string_view code, Time observed, const std::vector<std::string_view>& evidence) {
  static const Error kInvalidCode = NewError("invalid completion delivery incident code");
  static const Error kInvalidTime = NewError("completion delivery incident time is invalid");
  if (quarantine == nullptr || index == nullptr) return Fail(QuarantineBucketsUnavailable());
  if (!KnownIncidentCode(code)) return Fail(kInvalidCode);
  if (observed == Time{}) return Fail(kInvalidTime);

  CompletionDeliveryIncident incident;
  // A malformed key or operation id is blanked rather than refused, so the incident is still
  // recorded.
  incident.event_id = ValidCompletionEventID(outbox_key) ? std::string(outbox_key) : "";
  incident.event_key_sha256 = Sha256Hex(outbox_key);
  incident.operation_id = ValidOperationID(operation_id) ? std::string(operation_id) : "";
  incident.error_code = std::string(code);
  incident.evidence_sha256 = CompletionDeliveryDigest(outbox_key, code, evidence);
  incident.first_observed_at = observed;

  bool is_new = true;
  Result<std::optional<std::string>> stored = quarantine->Get(outbox_key);
  if (!stored) return Fail(stored.error());
  if (*stored) {
    Result<CompletionDeliveryIncident> previous = DecodeIncident(**stored);
    // Everything but the time must match. The same fault seen again later keeps its first time and
    // returns false; with another code or other evidence it gets the new time and returns true. A
    // stored value that does not decode is simply overwritten.
    if (previous && previous->first_observed_at != Time{} && previous->event_id == incident.event_id &&
        previous->event_key_sha256 == incident.event_key_sha256 && previous->operation_id == incident.operation_id &&
        previous->error_code == incident.error_code && previous->evidence_sha256 == incident.evidence_sha256) {
      incident.first_observed_at = previous->first_observed_at;
      is_new = false;
    }
  }
  // Removes entries left from an earlier sighting that named another operation for this key. An
  // empty operation id keeps none.
  if (Result<void> dropped = DropIndexEntries(*index, outbox_key, incident.operation_id); !dropped) {
    return Fail(dropped.error());
  }
  Result<std::string> encoded = EncodeIncident(incident);
  if (!encoded) return Fail(Wrap("encode completion delivery incident", encoded.error()));
  if (Result<void> put = quarantine->Put(outbox_key, *encoded); !put) return Fail(put.error());
  if (!incident.operation_id.empty()) {
    Result<std::optional<std::string>> indexed = index->Get(incident.operation_id);
    if (!indexed) return Fail(indexed.error());
    // An absent index entry, or one pointing at another outbox key, makes the result new even when
    // the incident matched. The earlier first_observed_at is still kept.
    if (!*indexed || **indexed != outbox_key) is_new = true;
    if (Result<void> put = index->Put(incident.operation_id, outbox_key); !put) return Fail(put.error());
  }
  return std::pair{is_new, std::move(incident)};
}

Result<void> ClearCompletionDeliveryIncident(store::Bucket* quarantine, store::Bucket* index,
                                             std::string_view outbox_key) {
  if (quarantine == nullptr || index == nullptr) return Fail(QuarantineBucketsUnavailable());
  if (Result<void> gone = quarantine->Delete(outbox_key); !gone) return gone;
  // The empty last argument keeps nothing, so every index entry pointing at this key goes.
  return DropIndexEntries(*index, outbox_key, "");
}

}  // namespace zarn::operation
