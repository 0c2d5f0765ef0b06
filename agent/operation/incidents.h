// Completion delivery incidents: a completion that fails the claim's checks
// is not sent but quarantined. The incident says which outbox entry is
// affected, which check failed, a digest of the evidence found, and when
// that exact problem was first seen.
//
// "completion_quarantine" holds the incidents under the affected outbox key
// (raw bytes, valid event id or not); "completion_quarantine_operations"
// maps an operation id to the outbox key of its incident. Only the
// incident's own operation may point at a key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/operation/store.h"
#include "base/error.h"
#include "base/time/time.h"

namespace zarn::operation {

// The six incident codes.
inline constexpr std::string_view kIncidentOutboxInvalid = "completion_outbox_invalid";
inline constexpr std::string_view kIncidentReceiptMissing = "completion_receipt_missing";
inline constexpr std::string_view kIncidentReceiptInvalid = "completion_receipt_invalid";
inline constexpr std::string_view kIncidentOperationMissing = "completion_operation_missing";
inline constexpr std::string_view kIncidentOperationInvalid = "completion_operation_invalid";
inline constexpr std::string_view kIncidentIdentityMismatch = "completion_identity_mismatch";

bool KnownIncidentCode(std::string_view code);

struct CompletionDeliveryIncident {
  std::string event_id;          // the outbox key when it is a valid event id
  std::string event_key_sha256;  // hex SHA-256 of the outbox key
  std::string operation_id;      // when known and valid
  std::string error_code;
  std::string evidence_sha256;
  Time first_observed_at{};

  friend bool operator==(const CompletionDeliveryIncident&, const CompletionDeliveryIncident&) = default;
};

// "completion quarantine buckets are unavailable"
const Error& QuarantineBucketsUnavailable();

// SHA-256 (lower-case hex) over length-prefixed fields (8-byte big-endian
// length, then the bytes): "completion-delivery-incident-v1", the outbox
// key, the code, then each evidence part (an absent one is empty).
std::string CompletionDeliveryDigest(std::string_view outbox_key, std::string_view code,
                                     const std::vector<std::string_view>& evidence);

// The operation an invalid outbox entry concerns, from its receipt or its
// own value, preferring the one whose event id is the key; "" when none.
std::string CompletionIncidentOperationID(std::string_view outbox_key, std::string_view outbox_value,
                                          std::string_view receipt_value);

// Writes the incident of `outbox_key` (the claim's incident writer). An
// incident equal to the stored one keeps its first observation and is not
// new. Returns whether it is new, and the incident.
Result<std::pair<bool, CompletionDeliveryIncident>> QuarantineCompletionDelivery(
    store::Bucket* quarantine, store::Bucket* index, std::string_view outbox_key, std::string_view operation_id,
    std::string_view code, Time observed, const std::vector<std::string_view>& evidence);

// Removes the incident of `outbox_key` and every index entry naming it.
Result<void> ClearCompletionDeliveryIncident(store::Bucket* quarantine, store::Bucket* index,
                                             std::string_view outbox_key);

// The JSON of an incident, and back (lenient).
Result<std::string> EncodeIncident(const CompletionDeliveryIncident& incident);
Result<CompletionDeliveryIncident> DecodeIncident(std::string_view bytes);

}  // namespace zarn::operation
