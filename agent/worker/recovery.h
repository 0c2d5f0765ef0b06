// Restart recovery of interrupted isolated mutations, and the completion
// outbox that cleans up worker state on the way.
//
// RecoverInterruptedWorkerState runs once at start-up, after the journal is
// open and the executor built and before any request is served. Operations
// that a previous agent left "dispatching" are finished from the evidence
// their workers left behind, where it provably belongs to the same request:
//   1. a trusted, valid receipt whose fingerprint matches the record;
//   2. else the terminal record of the worker journal (InterruptedReceiptFor).
// A receipt always wins. Evidence that is untrusted, does not match, or
// breaks the journal's rules for a receipt (an error code that is not a
// valid cause code, for instance) is not used for that one operation; the
// journal then fails it as "result_unconfirmed" with its execution fenced.
// The worker directories of the operations finished from evidence are
// removed; all others stay.
//
// WorkerCompletionOutbox is the control channel's completion outbox over the
// agent's journal: it claims and acknowledges completions there and removes
// each finished operation's worker directory when its receipt belongs to
// exactly that operation and request. Clean-up failures are logged, never
// returned.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/operation/completion_outbox.h"
#include "agent/operation/journal.h"
#include "agent/operation/recovery.h"
#include "agent/worker/executor.h"
#include "base/error.h"

namespace zarn::worker {

// The receipt a worker would have written for `evidence`, when the
// evidence was collected under the trusted-file rule, `main_record` is
// still dispatching, both records agree on operation id, action, resource
// id and fingerprint, the evidence is terminal, its identity checks out (or
// it is a legacy directory without one) and the rebuilt receipt validates.
// The message is cut to 1024 bytes at a whole UTF-8 character; a result
// over 1,048,576 bytes is left out.
std::optional<operation::InterruptedReceipt> InterruptedReceiptFor(const TerminalEvidence& evidence,
                                                                   const operation::Record& main_record);

// Recovery as described above. Errors: "inspect isolated mutation journals:
// %w", "read isolated mutation receipts: %w", "read main operation %s: %w",
// "finalize interrupted isolated mutations: %w", "clean isolated mutation
// state %s: %w".
Result<void> RecoverInterruptedWorkerState(operation::Journal& journal, const RecoveredWorkerState& worker_state);

// Cleans up the given operations' directories; a missing path is fine.
Result<void> CleanupRecoveredWorkerState(const WorkerStateCleaner& cleaner,
                                         const std::set<std::string>& operation_ids);

class WorkerCompletionOutbox : public operation::CompletionOutbox {
 public:
  // Both must outlive the outbox.
  WorkerCompletionOutbox(operation::Journal& journal, const CompletedWorkerStateCleaner& cleaner)
      : journal_(journal), cleaner_(cleaner) {}

  // Acknowledges in the journal (always, and returns its result) after
  // cleaning up the operation's directory when the event names one.
  Result<void> AcknowledgeCompletion(std::string_view event_id) override;

  // Claims through the journal, then cleans up each claimed operation's
  // directory. Only the journal's failure is returned.
  Result<std::vector<operation::CompletionReceipt>> ClaimPendingCompletions(
      int limit, const std::vector<std::string>& excluded) override;

  const Broadcaster* CompletionsQueued() const override { return &journal_.CompletionsQueued(); }

 private:
  operation::Journal& journal_;
  const CompletedWorkerStateCleaner& cleaner_;
};

}  // namespace zarn::worker
