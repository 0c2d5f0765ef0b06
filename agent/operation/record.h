// Record: one operation of the journal, and how it is stored.
//
// A record is stored under its operation id in the "operations" bucket as
// one compact JSON object, the stored envelope:
//
//   {"record":{<record fields>},"expected_state":{...},"lock_keys":[...],
//    "heavy_io":true,"supersedes_operation_id":"...",
//    "superseded_by_operation_id":"..."}
//
// The record object holds its fields in declared order; "resource_id",
// "result" and "cause_code" are left out when empty, "error" when absent,
// "execution_fenced" and "tombstone" when false. Of the envelope members
// after "record", each is left out when empty. Times are RFC 3339 in UTC
// with up to nine fractional digits.
//
// Record is a plain value: a copy is a deep copy, so a record handed out by
// the journal belongs to the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/operation/expected_state.h"
#include "agent/operation/failure.h"
#include "agent/operation/store.h"
#include "base/error.h"
#include "base/json/binding.h"
#include "base/time/time.h"

namespace zarn::operation {

// The status of an operation. Stored as text; only these four are valid.
using State = std::string;
inline constexpr std::string_view kStateReserved = "reserved";
inline constexpr std::string_view kStateDispatching = "dispatching";
inline constexpr std::string_view kStateSucceeded = "succeeded";
inline constexpr std::string_view kStateFailed = "failed";

// True for "succeeded" and "failed".
bool TerminalState(std::string_view state);

struct Record {
  std::string operation_id;
  std::string resource_id;
  std::string action;
  std::string fingerprint;
  bool destructive = false;
  State state;
  // The run's result document or evidence written by the journal: the exact
  // bytes of one JSON value, or empty for none.
  std::string result;
  std::optional<PublicError> error;
  std::string cause_code;
  bool effect_may_have_applied = false;
  bool safe_to_resubmit = false;
  // A worker may still be running.
  bool execution_fenced = false;
  Time created_at{};
  Time updated_at{};
  // Details pruned by retention.
  bool tombstone = false;

  // Kept in the envelope, not in the record object.
  std::optional<ExpectedState> expected_state;
  std::vector<std::string> lock_keys;  // the effective keys, as reserved
  bool heavy_io = false;
  std::string supersedes_operation_id;
  // Set on a fenced graceful deletion or service suspension once a
  // "force-delete-vm" that superseded it has succeeded: the record keeps its
  // failure but no longer holds an effect fence (blockers.h).
  std::string superseded_by_operation_id;

  // Never stored; set only on records returned for inspection.
  bool inspection_receipt_recovered = false;
  bool inspection_evidence_unavailable = false;

  friend bool operator==(const Record&, const Record&) = default;
};

// Sets the record's cause code to `code` when it has none yet and `code` is
// a valid cause code (failure.h tells how a failed run is classified).
void PreserveCauseCode(Record& record, std::string_view code);

// "an effectful failure cannot be safe to resubmit"
const Error& EffectfulFailureSafeToResubmit();
// "failure semantics require a failed operation"
const Error& FailureSemanticsRequireFailure();
// "invalid operation cause_code"
const Error& InvalidCauseCode();

// The checks every stored record passes, in order: the spec checks on its
// identity and admission fields (spec.h), a known state ("invalid state
// %q"), not both effect-may-have-applied and safe-to-resubmit, neither flag
// outside "failed", a valid cause code when there is one, and a valid
// operation id other than its own as superseding operation when there is
// one (InvalidSupersession()).
Result<void> ValidateRecord(const Record& record);

// The stored envelope's bytes; the record is not validated here. A result
// that is not one valid JSON value fails as "encode operation record: %w".
Result<std::string> EncodeStoredRecord(const Record& record);

// Validates `record` and stores it under its operation id.
Result<void> PutRecord(store::Bucket& operations, const Record& record);

// Reads stored envelope bytes (members it does not know are skipped) and
// validates the record. Bytes that are not an envelope fail as "decode
// operation record: %w"; a record that fails validation fails with the
// validation error itself.
Result<Record> DecodeRecord(std::string_view bytes);

// The result stored in a record that failed before its dispatch boundary:
// {"not_dispatched":true}, and for "create-vm" also "creation_absent" and
// "managed_artifacts_absent" true.
std::string NotDispatchedEvidence(std::string_view action);

// 8 bytes: the time's Unix nanoseconds as a big-endian signed integer.
std::string EncodeExpiry(Time time);
// The inverse of EncodeExpiry; any other length fails as
// "invalid nonce expiry record".
Result<Time> DecodeExpiry(std::string_view bytes);
// The "operation_expiry" key: EncodeExpiry(time) followed by the id.
std::string OperationExpiryKey(Time time, std::string_view operation_id);

}  // namespace zarn::operation
