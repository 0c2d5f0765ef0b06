// Restart recovery: finishing the records an agent left "dispatching" when
// it stopped, from its workers' terminal evidence.
//
// The agent gathers each interrupted worker's answer (its receipt file, or
// the terminal record of the worker's own journal, read with
// ReadTerminalRecord) and hands them to Journal::FinalizeInterruptedOperations
// (journal.h): a dispatching record with a matching answer (same operation
// id and fingerprint) is finished from it, every other dispatching record
// fails as "result_unconfirmed" with its execution fenced.
#pragma once

#include <string>
#include <vector>

#include "agent/operation/record.h"
#include "base/error.h"

namespace zarn::operation {

// The terminal answer of one interrupted worker; never stored as such.
struct InterruptedReceipt {
  std::string operation_id;
  std::string fingerprint;
  std::string status;  // "succeeded" or "failed"
  std::string result;  // JSON bytes, possibly empty
  std::string error_code;
  std::string error_message;
  bool effect_may_have_applied = false;
  bool safe_to_resubmit = false;
};

// "invalid interrupted worker receipt"
const Error& InvalidInterruptedReceipt();
// "invalid interrupted worker failure"
const Error& InvalidInterruptedFailure();
// "duplicate interrupted worker receipt"
const Error& DuplicateInterruptedReceipt();
// "worker journal terminal evidence is invalid"
const Error& InvalidTerminalEvidence();
// "worker journal has no terminal operation evidence"
const Error& NoTerminalEvidence();

// Checks the receipts in order: ids and fingerprints match their patterns,
// a known status, not both flags, a result that is empty or one JSON value,
// a valid cause code as the error code of a failure, no repeated id.
Result<void> ValidateInterruptedReceipts(const std::vector<InterruptedReceipt>& receipts);

// True when the store refused the file as no sound store (not a store file,
// an unsupported version, a damaged page).
bool InvalidTerminalEvidenceDatabaseError(const Error& error);

// The terminal record of `operation_id` in the worker journal at `path`,
// opened read-only (never created; its lock waited for at most 2 s) and
// closed again. A path that is not clean and absolute, an invalid id, a
// damaged file or record: InvalidTerminalEvidence() (with the cause's text
// after it). A sound file without a terminal record: NoTerminalEvidence().
// Other open failures (no file, lock time-out) are returned unchanged.
Result<Record> ReadTerminalRecord(const std::string& path, const std::string& operation_id);

}  // namespace zarn::operation
