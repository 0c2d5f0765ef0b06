/*
 * Turns what isolated workers left on disk into final states in the agent's journal, then removes
 * their directories. Recovery gathers receipts and worker-journal records, compares them with the
 * agent's own record of the operation, hands the accepted ones to the journal in one call, and
 * cleans up after that call has succeeded. The outbox does the matching clean-up in normal
 * running, when completions are claimed or acknowledged. Both paths treat a directory that is
 * already gone as cleaned, so a repeated clean-up does no harm.
 */
#include "agent/worker/recovery.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/files/system_error.h"
#include "base/log/log.h"

namespace zarn::worker {
namespace {

// An error that carries no SystemCallError counts as a real failure, as does one with an errno
// other than ENOENT. Permission problems, for example, therefore still reach the caller or the
// log.
bool MissingPath(const Error& error) {
  const SystemCallError* failure = FindNode<SystemCallError>(error);
  return failure != nullptr && failure->error_number() == ENOENT;
}

// Shared by both evidence paths, so a receipt read from disk and one rebuilt from a worker journal
// reach the agent's journal in the same form.
operation::InterruptedReceipt FromReceipt(const Response& receipt) {
  operation::InterruptedReceipt interrupted;
  interrupted.operation_id = receipt.operation_id;
  interrupted.fingerprint = receipt.fingerprint;
  interrupted.status = receipt.status;
  interrupted.result = receipt.result.text;
  interrupted.error_code = receipt.error_code;
  interrupted.error_message = receipt.error_message;
  interrupted.effect_may_have_applied = receipt.effect_may_have_applied;
  interrupted.safe_to_resubmit = receipt.safe_to_resubmit;
  return interrupted;
}

// True when the journal would take `receipt`. The journal refuses a whole
// list for one bad receipt, so each one is checked alone first: a bad one
// only costs its own operation, which then ends unconfirmed and fenced.
bool JournalAccepts(const operation::InterruptedReceipt& receipt) {
  // Wraps the one receipt in a list of its own and uses the journal's own validation, so there is
  // no second copy of the rules to keep in step.
  return operation::ValidateInterruptedReceipts({receipt}).has_value();
}

// The agent journal's record of `operation_id`; std::nullopt when the
// journal does not know it.
Result<std::optional<operation::Record>> MainRecord(operation::Journal& journal, const std::string& operation_id) {
  // Callers must tell three outcomes apart: `!main` is a failed read and stops recovery, `!*main`
  // is an unknown operation and is skipped, and `**main` is the record.
  Result<operation::Record> record = journal.Get(operation_id);
  if (record) return std::optional<operation::Record>(std::move(*record));
  if (Is(record.error(), operation::OperationNotFound())) return std::optional<operation::Record>();
  return Fail(Wrap(fmt::format("read main operation {}", operation_id), record.error()));
}

}  // namespace

// The checks run from cheap comparisons to the rebuilt receipt, and the first one that fails
// yields std::nullopt, which the caller treats as no evidence. Nothing is logged or returned as an
// error.
std::optional<operation::InterruptedReceipt> InterruptedReceiptFor(const TerminalEvidence& evidence,
                                                                   const operation::Record& main_record) {
  const operation::Record& record = evidence.record;
  if (!evidence.trusted_filesystem) return std::nullopt;
  // An operation that has already left dispatching has its outcome; late evidence must not replace
  // it.
  if (main_record.state != operation::kStateDispatching) return std::nullopt;
  if (record.operation_id != main_record.operation_id || record.action != main_record.action ||
      record.resource_id != main_record.resource_id || record.fingerprint != main_record.fingerprint) {
    return std::nullopt;
  }
  if (record.state != operation::kStateSucceeded && record.state != operation::kStateFailed) return std::nullopt;
  // The legacy flag and the identity must agree: a legacy directory that still has an identity is
  // refused, as is a newer one without a valid identity.
  if (evidence.legacy) {
    if (evidence.identity) return std::nullopt;
  } else {
    if (!evidence.identity || !evidence.identity->Validate()) return std::nullopt;
    // A valid identity may still describe another request, so it is also tied to the worker's
    // record, which was matched to the main record above.
    if (evidence.identity->operation_id != record.operation_id ||
        evidence.identity->fingerprint != record.fingerprint) {
      return std::nullopt;
    }
  }

  // The record is rebuilt as a Response first so that it passes the same Validate() as any receipt
  // before it is converted.
  Response receipt;
  receipt.version = kProtocolVersion;
  receipt.operation_id = record.operation_id;
  receipt.fingerprint = record.fingerprint;
  receipt.status = record.state;
  receipt.result.text = BoundedWorkerResult(record.result);
  receipt.effect_may_have_applied = record.effect_may_have_applied;
  receipt.safe_to_resubmit = record.safe_to_resubmit;
  // Without an error, code and message stay empty; Validate() below decides whether that fits the
  // status.
  if (record.error) {
    receipt.error_code = record.error->code;
    receipt.error_message = BoundedWorkerText(record.error->message);
  }
  if (!receipt.Validate()) return std::nullopt;
  return FromReceipt(receipt);
}

// Both kinds of evidence are read before anything is changed, so a failed read leaves the journal
// and the directories as they were.
Result<void> RecoverInterruptedWorkerState(operation::Journal& journal, const RecoveredWorkerState& worker_state) {
  Result<std::vector<TerminalEvidence>> evidence = worker_state.PendingJournalTerminals();
  if (!evidence) return Fail(Wrap("inspect isolated mutation journals", evidence.error()));
  Result<std::vector<Response>> receipts = worker_state.PendingReceipts();
  if (!receipts) return Fail(Wrap("read isolated mutation receipts", receipts.error()));

  // `kept` is what the journal will be given; `recovered` holds the same operation ids, both to
  // refuse a second entry for an operation and to name the directories to remove.
  std::vector<operation::InterruptedReceipt> kept;
  std::set<std::string> recovered;
  // Receipts go first, and that order is what gives them precedence: the second loop skips ids
  // already in `recovered`.
  for (const Response& receipt : *receipts) {
    Result<std::optional<operation::Record>> main = MainRecord(journal, receipt.operation_id);
    if (!main) return Fail(main.error());
    if (!*main) continue;
    if ((*main)->state != operation::kStateDispatching || (*main)->fingerprint != receipt.fingerprint) continue;
    if (recovered.contains(receipt.operation_id)) continue;
    operation::InterruptedReceipt interrupted = FromReceipt(receipt);
    if (!JournalAccepts(interrupted)) continue;
    kept.push_back(std::move(interrupted));
    recovered.insert(receipt.operation_id);
  }
  for (const TerminalEvidence& found : *evidence) {
    Result<std::optional<operation::Record>> main = MainRecord(journal, found.record.operation_id);
    if (!main) return Fail(main.error());
    if (!*main) continue;
    std::optional<operation::InterruptedReceipt> interrupted = InterruptedReceiptFor(found, **main);
    if (!interrupted || recovered.contains(interrupted->operation_id)) continue;
    if (!JournalAccepts(*interrupted)) continue;
    // The id is inserted before the move, because `interrupted` gives up its strings to `kept` on
    // the next line.
    recovered.insert(interrupted->operation_id);
    kept.push_back(std::move(*interrupted));
  }

  // Called even when `kept` is empty, since this is also the step that fails the interrupted
  // operations for which no evidence was accepted.
  if (Result<std::vector<std::string>> finished = journal.FinalizeInterruptedOperations(kept); !finished) {
    return Fail(Wrap("finalize interrupted isolated mutations", finished.error()));
  }
  // Must come after finalizing: the directories hold the evidence, and removing them before the
  // journal has stored the outcome would lose it.
  return CleanupRecoveredWorkerState(worker_state, recovered);
}

Result<void> CleanupRecoveredWorkerState(const WorkerStateCleaner& cleaner,
                                         const std::set<std::string>& operation_ids) {
  // Stops at the first real failure, leaving the directories of the remaining ids in place.
  for (const std::string& operation_id : operation_ids) {
    Result<void> cleaned = cleaner.Cleanup(operation_id);
    if (!cleaned && !MissingPath(cleaned.error())) {
      return Fail(Wrap(fmt::format("clean isolated mutation state {}", operation_id), cleaned.error()));
    }
  }
  return {};
}

Result<std::vector<operation::CompletionReceipt>> WorkerCompletionOutbox::ClaimPendingCompletions(
    int limit, const std::vector<std::string>& excluded) {
  Result<std::vector<operation::CompletionReceipt>> claimed =
      journal_.ClaimPendingCompletionsWithExpiredExcluding(limit, excluded);
  if (!claimed) return Fail(claimed.error());
  for (const operation::CompletionReceipt& receipt : *claimed) {
    // The fingerprint goes along with the id, so the cleaner can tell this request's state from
    // that of another one. A failure is only logged, because the completions are already claimed
    // and must still be delivered.
    Result<void> cleaned = cleaner_.CleanupCompleted(receipt.operation_id, receipt.request_fingerprint);
    if (!cleaned && !MissingPath(cleaned.error())) {
      Logf("clean delivered worker state operation_id={}: {}", receipt.operation_id, cleaned.error().message());
    }
  }
  return claimed;
}

// Clean-up comes before the acknowledgement, while the event can still be resolved to its
// operation. Apart from a failed event lookup, nothing on the way stops the acknowledgement.
Result<void> WorkerCompletionOutbox::AcknowledgeCompletion(std::string_view event_id) {
  Result<std::string> operation_id = journal_.CompletionOperationID(event_id);
  if (!operation_id) return Fail(operation_id.error());
  // An empty id means the event names no operation here, so there is nothing to clean and the call
  // goes straight to the journal.
  if (!operation_id->empty()) {
    // The event yields only the operation id; the record is read for the fingerprint that
    // CleanupCompleted also needs.
    Result<operation::Record> record = journal_.Get(*operation_id);
    if (!record) {
      Logf("read acknowledged worker identity operation_id={}: {}", *operation_id, record.error().message());
    } else {
      Result<void> cleaned = cleaner_.CleanupCompleted(*operation_id, record->fingerprint);
      if (!cleaned && !MissingPath(cleaned.error())) {
        Logf("clean acknowledged worker state operation_id={}: {}", *operation_id, cleaned.error().message());
      }
    }
  }
  return journal_.AcknowledgeCompletion(event_id);
}

}  // namespace zarn::worker
