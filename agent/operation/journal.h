// Journal: the durable record of every operation the agent was asked to
// run, keyed by the panel's operation id, in one store file.
//
// The agent keeps one journal at its configured path; every worker process
// keeps its own of the same format ("journal.db" in its operation
// directory). Opening creates missing parent directories (0750) and the
// file (0600), waits at most 2 s for the file's exclusive lock, and runs the
// opening transaction, where a restart takes effect:
//   1. the schema marker must be "6" (a file with another marker, or with
//      buckets but no marker, is refused and left unchanged);
//   2. missing buckets are created;
//   3. the resource blocker index is checked and the entries of failed
//      storage configurations are retired;
//   4. every "reserved" record fails as not dispatched, with its completion
//      queued; "dispatching" records stay for recovery from worker evidence;
//      "inflight" keeps only them;
//   5. expired operation details are pruned, and the marker written again.
// Any failure leaves the file as it was.
//
// Every read and every change of the journal is one store transaction; the
// lifecycle (Reserve, Execute, ExecuteBackground) chains several.
//
// Map of the package: store.h and lmdb_store.h (the key-value store),
// buckets.h (file layout), record.h (records and their stored form), spec.h,
// expected_state.h and lock_keys.h (request checks), failure.h (how a
// failure is recorded), admission.h (locks and slots), blockers.h (effect
// fences in the index), fences.h (their resolution), recovery_contract.h,
// completion.h and incidents.h (completion delivery), retention.h and
// nonces.h (pruning, request nonces), recovery.h (restart recovery).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/auth/nonce_store.h"
#include "agent/operation/admission.h"
#include "agent/operation/buckets.h"
#include "agent/operation/completion.h"
#include "agent/operation/fences.h"
#include "agent/operation/incidents.h"
#include "agent/operation/record.h"
#include "agent/operation/recovery.h"
#include "agent/operation/store.h"
#include "base/context/context.h"
#include "base/error.h"
#include "base/sync/broadcaster.h"
#include "base/sync/mailbox.h"
#include "base/sync/release.h"
#include "base/sync/wait.h"
#include "base/sync/wait_group.h"
#include "base/time/time.h"

namespace zarn::operation {

// Map sizes: the store file can grow up to these. The agent's journal keeps
// every operation until retention; a worker's holds one.
inline constexpr size_t kAgentJournalMapSize = size_t{4} << 30;
inline constexpr size_t kWorkerJournalMapSize = size_t{64} << 20;

// "invalid completion event ID"
const Error& InvalidCompletionEventID();
// "completion outbox is unavailable"
const Error& CompletionOutboxUnavailable();
// "operation not found"
const Error& OperationNotFound();
// "operation bucket is unavailable"
const Error& OperationBucketUnavailable();
// "operation journal has no supported schema; automatic migration is disabled"
const Error& NoSupportedSchema();

// What a run returns: JSON result bytes (empty, or exactly one JSON value)
// and its failure, read by the rules of failure.h.
struct RunOutcome {
  std::string result;
  std::optional<Error> error;
};

// The caller's mutation. It takes the call context, which carries the
// operation's expected state (ExpectedStateFromContext), and must return
// soon after that context ends: the journal waits 3 s more, then fences the
// operation.
using RunFunction = std::function<RunOutcome(const Context&)>;

// Fires once, when a background run's supervisor has finished or fenced the
// record and released the admission.
class DoneSignal {
 public:
  DoneSignal();
  void Fire();
  bool Fired() const;
  Result<void> Wait(const Context& ctx) const;
  Waitable Ready() const;

 private:
  std::atomic<bool> fired_{false};
  mutable WaitGroup pending_;
};

// The answer of Reserve, Execute and ExecuteBackground: the record, whether
// it was stored before this call (a repeat of the request), and the failure.
// A failure may come with a record: a record failed as not dispatched, or
// the current record of an operation whose dispatch is already starting.
// Callers look at the error first.
struct OperationAnswer {
  Record record;
  bool replayed = false;
  std::optional<Error> error;
  // ExecuteBackground only: present exactly when a run was started.
  std::shared_ptr<DoneSignal> done;
};

// "isolated mutation process did not exit after forced termination"
const Error& ExecutionNotReaped();
// "background worker deadline is invalid"
const Error& InvalidBackgroundDeadline();

// How long the journal waits for a run's outcome after its context ended.
inline constexpr std::chrono::seconds kReapGrace{3};

// True for a record that failed before its dispatch boundary: not a
// tombstone, "failed", error code "operation_not_dispatched".
bool WasNotDispatched(const Record& record);

struct JournalOptions {
  size_t map_size = kAgentJournalMapSize;
  // The journal's clock; the system clock when null.
  const Clock* clock = nullptr;
};

class Journal : public auth::NonceStore {
 public:
  // Opens or creates the journal at `path`. Errors: "journal path is
  // required", "heavy I/O concurrency must be positive", "create operation
  // journal directory: %w", "open operation journal database: %w" (also
  // when another process holds the file for 2 s), and the opening
  // transaction's own errors, after which the file is unchanged.
  static Result<std::unique_ptr<Journal>> OpenWithHeavyIOConcurrency(const std::string& path,
                                                                     int heavy_io_concurrency,
                                                                     const JournalOptions& options = {});

  ~Journal() override;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Closes the store; a closed journal closes again without error.
  Result<void> Close();

  // A copy of the record of `operation_id`, which the caller owns. Errors:
  // OperationBucketUnavailable(), OperationNotFound() (also for ids that
  // could never exist), or the decoding or validation error of a damaged
  // record.
  Result<Record> Get(std::string_view operation_id);

  const std::string& path() const { return path_; }
  int heavy_io_concurrency() const { return heavy_io_concurrency_; }

  // Records a request nonce until `expires_at` (see auth::NonceStore).
  // Returns true when it was not live, false for a replay (its stored expiry
  // is not before `now`). Errors: InvalidNonce() for a nonce outside
  // ^[A-Za-z0-9_-]{16,128}$, NonceExpiryNotInFuture(), NonceBucketsUnavailable(),
  // "invalid nonce expiry record", and pruning or store failures; nothing is
  // recorded on an error. The write transaction also prunes expired
  // operation details and nonces.
  Result<bool> UseNonce(std::string_view nonce, Time now, Time expires_at) override;

  // ---- the lifecycle of one operation ----

  // Validates the spec, then binds its operation id to it (a new "reserved"
  // record) or replays the stored record when it is the same request
  // (fingerprint, action, resource id and superseded id equal), whatever its
  // status. Another request under the id: OperationPayloadConflict(), with
  // replayed true. Also prunes expired operation details.
  OperationAnswer Reserve(const Spec& spec);

  // Reserves, admits (until `ctx` ends), dispatches, runs and records one
  // operation while the caller waits. A repeat of a request that got past
  // reservation answers from the journal and runs nothing. An admission
  // failure fails the record as not dispatched and returns it with the
  // failure. When `ctx` ends during the run, the outcome is awaited
  // kReapGrace more, then the record is fenced and ExecutionNotReaped()
  // returned.
  OperationAnswer Execute(const Context& ctx, const RunFunction& run, const Spec& spec);

  // Reserves, admits (until `admission_ctx` ends) and dispatches, then runs
  // under a context derived from `run_parent` with the time limit `limit`
  // and returns at once with the dispatching record and `done`. A
  // supervisor records the outcome (or fences the record kReapGrace after
  // the run's context ended); its failures go to BackgroundFailures().
  // No `run_parent` or a limit that is not positive:
  // InvalidBackgroundDeadline(), before anything is reserved.
  OperationAnswer ExecuteBackground(const Context& admission_ctx, const std::optional<Context>& run_parent,
                                    std::chrono::nanoseconds limit, RunFunction run, const Spec& spec);

  // Waits until no background supervisor runs, or fails when `ctx` ends.
  Result<void> Wait(const Context& ctx);

  // Failed background finalizations ("<phase> background operation <id>:
  // <cause>"); holds one, later ones are dropped while it is unread.
  Mailbox<Error>& BackgroundFailures() { return background_failures_; }

  // Fails a still "reserved" record as not dispatched; returns the record
  // as stored afterwards.
  Result<Record> FailNotDispatched(std::string_view operation_id);

  // ---- completion delivery (completion.h, incidents.h) ----

  // Claims up to `limit` (1 to 128) due receipts in outbox key order,
  // leaving out the `excluded` event ids, and leases each for 30 s. Entries
  // that fail a check are quarantined as delivery incidents (new ones are
  // logged) and not returned.
  Result<std::vector<CompletionReceipt>> ClaimPendingCompletionsWithExpiredExcluding(
      int limit, const std::vector<std::string>& excluded);
  // The operation id of an outbox entry, "" when there is none.
  Result<std::string> CompletionOperationID(std::string_view event_id);
  // Deletes the outbox entry; an absent one is fine.
  Result<void> AcknowledgeCompletion(std::string_view event_id);
  // Changes after every commit that queued a completion, once it is durable
  // (a record became terminal, or interrupted operations were finished).
  const Broadcaster& CompletionsQueued() const { return completions_queued_; }
  // The delivery incident of an operation, if any.
  Result<std::optional<CompletionDeliveryIncident>> GetCompletionDeliveryIncident(std::string_view operation_id);
  // The record as the inspection sees it: a terminal record without its
  // result takes the result of its matching receipt.
  Result<Record> GetForInspection(std::string_view operation_id);

  // ---- effect fences (fences.h) ----

  // The stored resolution; OperationNotFound() when there is none.
  Result<FenceResolution> GetFenceResolution(std::string_view operation_id);
  // kFenceNotRequired, kFenceActive or kFenceResolved.
  Result<std::string> FenceState(std::string_view operation_id);
  // Records a verdict on the fence of `operation_id` by `resolver` (0 for
  // the system-recovery actor) and lifts its blocker entries. A repeat of
  // the same resolution answers the stored one with `first` true
  // (replayed) and writes nothing.
  Result<std::pair<bool, FenceResolution>> ResolveResourceFence(std::string_view operation_id, int64_t resolver,
                                                                const FenceResolutionRequest& request);

  // ---- restart recovery (recovery.h) ----

  // Finishes every "dispatching" record in one write transaction: from the
  // receipt with its operation id and fingerprint, else as
  // "result_unconfirmed" with its execution fenced. Returns the finished
  // ids in byte order. An invalid or repeated receipt changes nothing.
  Result<std::vector<std::string>> FinalizeInterruptedOperations(const std::vector<InterruptedReceipt>& receipts);

  // The journal clock's time, in UTC.
  Time CurrentTime() const;

 private:
  Journal(std::string path, std::unique_ptr<store::Store> db, const Clock& clock, int heavy_io_concurrency);

  Result<void> RunOpeningTransaction();

  // A record change: returns true when it changed the record.
  using Transition = std::function<bool(Record&)>;
  // One write transaction: reads the record, applies `transition`, stores
  // it and keeps receipts, blockers, "inflight" and expiry in step.
  Result<Record> UpdateRecord(std::string_view operation_id, const Transition& transition);

  Result<Record> MarkDispatching(std::string_view operation_id);
  Result<Record> Finish(std::string_view operation_id, const RunOutcome& outcome);
  Result<Record> MarkResultUnconfirmed(std::string_view operation_id, const Error& error);
  Result<Record> MarkExecutionFenced(std::string_view operation_id);

  // Steps up to the dispatch mark, shared by Execute and ExecuteBackground.
  // Either an answer to return at once, or the dispatched record with the
  // admission that the run holds.
  struct Dispatched {
    Record record;
    bool replayed = false;
    ReleaseFunc admission;
  };
  std::variant<OperationAnswer, Dispatched> ReserveAndDispatch(const Context& admission_ctx, const Spec& spec);

  // Fails a reserved record as not dispatched after `failure`; the answer
  // carries the failed record and `failure`, or the transition's own error.
  OperationAnswer NotDispatched(const std::string& operation_id, bool replayed, const Error& failure);

  // Waits for the run's outcome until `ctx` ends and then kReapGrace more;
  // std::nullopt when none came.
  static std::optional<RunOutcome> AwaitOutcome(Mailbox<RunOutcome>& outcome, const Context& ctx);

  void Supervise(std::string operation_id, std::shared_ptr<Mailbox<RunOutcome>> outcome, Context run_ctx,
                 CancelFunc cancel_run, ReleaseFunc admission, std::shared_ptr<DoneSignal> done);
  void ReportBackgroundFailure(const std::string& operation_id, std::string_view phase,
                               const std::optional<Error>& error);

  const std::string path_;
  std::unique_ptr<store::Store> db_;
  mutable std::shared_mutex clock_mu_;
  const Clock* now_;
  const int heavy_io_concurrency_;
  // Per-key locks, admission claims and the execution and heavy-I/O slots.
  AdmissionState admission_;
  // Running background supervisors.
  WaitGroup worker_wg_;
  Mailbox<Error> background_failures_;
  Broadcaster completions_queued_;
};

}  // namespace zarn::operation
