// The lifecycle of one operation: reservation, admission, dispatch, the run
// and its recorded outcome. Part of Journal (journal.h).

#include <utility>

#include "agent/operation/blockers.h"
#include "agent/operation/buckets.h"
#include "agent/operation/completion.h"
#include "agent/operation/failure.h"
#include "agent/operation/journal.h"
#include "agent/operation/lock_keys.h"
#include "agent/operation/record_change.h"
#include "agent/operation/retention.h"
#include "base/sync/thread.h"

namespace zarn::operation {

// Built once on first use and shared from then on, so the reference stays valid after the call.
// Execute returns it beside the fenced record when a run outlasts the grace period.
const Error& ExecutionNotReaped() {
  static const Error error = NewError("isolated mutation process did not exit after forced termination");
  return error;
}

// ExecuteBackground answers with this before it reserves anything, so no record exists for the
// refused call.
const Error& InvalidBackgroundDeadline() {
  static const Error error = NewError("background worker deadline is invalid");
  return error;
}

namespace {

// Guards the transitions that may arrive late: a record that already has an outcome must not be
// replaced by an unconfirmed or fenced one.
bool Unfinished(const Record& record) {
  return record.state == kStateReserved || record.state == kStateDispatching;
}

}  // namespace

// ---- DoneSignal ----

DoneSignal::DoneSignal() { pending_.Add(1); }

// The constructor put the count at one, so it may be taken down only once. The exchange lets the
// first caller through and turns repeated or concurrent calls into no-ops.
void DoneSignal::Fire() {
  if (!fired_.exchange(true)) pending_.Done();
}

// The flag is set just before the count drops, so this can be true a moment before a waiter wakes.
bool DoneSignal::Fired() const { return fired_.load(); }

Result<void> DoneSignal::Wait(const Context& ctx) const { return pending_.Wait(ctx); }

Waitable DoneSignal::Ready() const { return pending_.AllDone(); }

// A failed state alone does not tell whether the run began; the error code does. A tombstone gives
// false. The presence of the error is tested before its code is read.
bool WasNotDispatched(const Record& record) {
  return !record.tombstone && record.state == kStateFailed && record.error &&
         record.error->code == "operation_not_dispatched";
}

// ---- record transitions ----

Result<Record> Journal::UpdateRecord(std::string_view operation_id, const Transition& transition) {
  Record stored;
  bool changed_to_terminal = false;
  // Reading, deciding and writing share one write transaction, so two transitions of the same
  // operation cannot both start from the same old record.
  Result<void> done = db_->Update([&](store::Transaction& txn) -> Result<void> {
    Result<RecordBuckets> buckets = FindRecordBuckets(txn);
    if (!buckets) return Fail(buckets.error());
    Result<std::optional<std::string>> bytes = buckets->operations->Get(operation_id);
    if (!bytes) return Fail(bytes.error());
    if (!*bytes) return Fail(OperationNotFound());
    Result<Record> before = DecodeRecord(**bytes);
    if (!before) return Fail(before.error());
    Record after = *before;
    // A false return means the transition does not apply: nothing is written, and the current
    // record is returned as a success. Callers must therefore look at the returned state. A
    // transition has to decide before it modifies the record, because the same copy is handed
    // back.
    if (!transition(after)) {
      stored = std::move(after);
      return {};
    }
    // Set here for each applied change, so transitions leave the time alone.
    after.updated_at = CurrentTime();
    if (Result<void> changed = StoreRecordChange(*buckets, *before, after, Predecessor::kClose); !changed) {
      return changed;
    }
    // True only for the step from unfinished to terminal. Rewriting a record that was already
    // terminal does not raise another notification.
    changed_to_terminal = TerminalState(after.state) && !TerminalState(before->state);
    stored = std::move(after);
    return {};
  });
  if (!done) return Fail(done.error());
  // Comes after the commit, so whoever is woken can already read what the transaction wrote.
  if (changed_to_terminal) completions_queued_.Notify();
  return stored;
}

// Only a reserved record moves on. Another state comes back unchanged without an error, which
// ReserveAndDispatch detects by comparing the state.
Result<Record> Journal::MarkDispatching(std::string_view operation_id) {
  return UpdateRecord(operation_id, [](Record& record) {
    if (record.state != kStateReserved) return false;
    record.state = std::string(kStateDispatching);
    return true;
  });
}

// Chooses between three endings: success, an uncertain result and a classified failure. The
// success and failure paths do not look at the current state, so a dispatched run must be closed
// either here or by MarkExecutionFenced, not by both. Execute and Supervise each take one of the
// two.
Result<Record> Journal::Finish(std::string_view operation_id, const RunOutcome& outcome) {
  if (!outcome.error) {
    return UpdateRecord(operation_id, [&](Record& record) {
      record.state = std::string(kStateSucceeded);
      record.result = outcome.result;
      // Error details and flags are reset so that a succeeded record carries nothing from an
      // earlier state.
      record.error.reset();
      record.cause_code.clear();
      record.effect_may_have_applied = false;
      record.safe_to_resubmit = false;
      record.execution_fenced = false;
      return true;
    });
  }
  // Uncertain errors branch off before the general classification, because their path discards the
  // result and refuses to touch a finished record.
  if (IsUncertain(outcome.error)) return MarkResultUnconfirmed(operation_id, *outcome.error);
  const FailureOutcome failure = ClassifyFailure(*outcome.error);
  return UpdateRecord(operation_id, [&](Record& record) {
    record.state = std::string(kStateFailed);
    // A classified failure keeps the result the run returned, unlike the unconfirmed and fenced
    // endings, which clear it.
    record.result = outcome.result;
    record.error = failure.error;
    PreserveCauseCode(record, failure.cause_code);
    record.effect_may_have_applied = failure.effect_may_have_applied;
    record.safe_to_resubmit = failure.safe_to_resubmit;
    record.execution_fenced = failure.execution_fenced;
    return true;
  });
}

Result<Record> Journal::MarkResultUnconfirmed(std::string_view operation_id, const Error& error) {
  // Wrapping forces the uncertain classification for whatever error is passed in. The public error
  // comes from the wrapped form, while the cause code below is taken from the original, so the
  // underlying reason is not lost.
  const FailureOutcome unconfirmed = ClassifyFailure(MakeError<UncertainError>(error));
  return UpdateRecord(operation_id, [&](Record& record) {
    if (!Unfinished(record)) return false;
    record.state = std::string(kStateFailed);
    record.result.clear();
    record.error = unconfirmed.error;
    PreserveCauseCode(record, PublicCodeFromError(error));
    // Nobody can tell whether the change took place, so the record assumes it may have and does
    // not offer a resubmission.
    record.effect_may_have_applied = true;
    record.safe_to_resubmit = false;
    record.execution_fenced = false;
    return true;
  });
}

// Used when the run has not returned even after the grace period. It may still be working, so the
// effect counts as possible. The execution_fenced flag is what separates this ending from an
// unconfirmed result, which sets the same two other flags.
Result<Record> Journal::MarkExecutionFenced(std::string_view operation_id) {
  return UpdateRecord(operation_id, [](Record& record) {
    if (!Unfinished(record)) return false;
    record.state = std::string(kStateFailed);
    record.result.clear();
    record.error = PublicError{"worker_reap_unconfirmed",
                               "isolated mutation process did not exit after forced termination; this resource is "
                               "fenced"};
    record.effect_may_have_applied = true;
    record.safe_to_resubmit = false;
    record.execution_fenced = true;
    return true;
  });
}

Result<Record> Journal::FailNotDispatched(std::string_view operation_id) {
  return UpdateRecord(operation_id, [](Record& record) {
    // Once dispatching, an operation may have had effects, so it must never be recorded as not
    // dispatched.
    if (record.state != kStateReserved) return false;
    record.state = std::string(kStateFailed);
    record.result = NotDispatchedEvidence(record.action);
    record.error = PublicError{"operation_not_dispatched", "operation did not cross the dispatch boundary"};
    record.effect_may_have_applied = false;
    // Nothing ran, which is why this ending, with no effect recorded, can allow the caller to
    // submit again.
    record.safe_to_resubmit = true;
    record.execution_fenced = false;
    return true;
  });
}

// ---- reservation ----

OperationAnswer Journal::Reserve(const Spec& spec) {
  OperationAnswer answer;
  // An invalid spec is answered before a transaction is opened, leaving the store untouched.
  if (Result<void> valid = ValidateSpec(spec); !valid) {
    answer.error = valid.error();
    return answer;
  }
  const std::vector<std::string> keys =
      EffectiveLockKeys(spec.operation_id, spec.resource_id, spec.action, spec.lock_keys);
  Result<void> done = db_->Update([&](store::Transaction& txn) -> Result<void> {
    Result<store::Bucket*> operations = txn.FindBucket(bucket::kOperations);
    if (!operations) return Fail(operations.error());
    Result<store::Bucket*> inflight = txn.FindBucket(bucket::kInflight);
    if (!inflight) return Fail(inflight.error());
    Result<store::Bucket*> blockers = txn.FindBucket(bucket::kResourceBlockers);
    if (!blockers) return Fail(blockers.error());
    if (*operations == nullptr || *inflight == nullptr || *blockers == nullptr) {
      return Fail(OperationBucketsUnavailable());
    }
    // One reading of the clock serves both the pruning and the times of the new record.
    const Time now = CurrentTime();
    // Runs ahead of the lookup, so a record whose details have expired is seen in its pruned form.
    // If a later step fails, the pruning is rolled back with the rest.
    if (Result<void> pruned = PruneExpiredOperationDetails(txn, now); !pruned) return pruned;

    Result<std::optional<std::string>> stored = (*operations)->Get(spec.operation_id);
    if (!stored) return Fail(stored.error());
    if (*stored) {
      Result<Record> existing = DecodeRecord(**stored);
      if (!existing) return Fail(existing.error());
      // Set before the comparison, so a conflict is also answered as a replay; the cleanup after
      // the transaction resets the record but not this flag.
      answer.replayed = true;
      // An id stands for one request. If "op-1" was stored for "start-vm" and arrives again for
      // "stop-vm", it is a conflict. Differences in lock keys, expected state or the heavy I/O
      // flag are not compared; the stored values stay in force.
      if (existing->fingerprint != spec.fingerprint || existing->action != spec.action ||
          existing->resource_id != spec.resource_id ||
          existing->supersedes_operation_id != spec.supersedes_operation_id) {
        return Fail(OperationPayloadConflict());
      }
      answer.record = std::move(*existing);
      return {};
    }

    Record record;
    record.operation_id = spec.operation_id;
    record.resource_id = spec.resource_id;
    record.action = spec.action;
    record.fingerprint = spec.fingerprint;
    record.destructive = spec.destructive;
    record.state = std::string(kStateReserved);
    record.created_at = record.updated_at = now;
    record.expected_state = spec.expected_state;
    // Holds the effective keys worked out above, not the list as given in the spec.
    record.lock_keys = keys;
    record.heavy_io = spec.heavy_io;
    record.supersedes_operation_id = spec.supersedes_operation_id;
    if (Result<void> put = PutRecord(**operations, record); !put) return put;
    // Written together with the record: restart recovery starts from this list, so a reserved
    // record missing from it would stay reserved after a crash.
    if (Result<void> put = (*inflight)->Put(record.operation_id, ""); !put) return put;
    answer.record = std::move(record);
    return {};
  });
  // The record may have been filled in before the commit failed, so it is cleared; an answer must
  // not show a reservation that was not stored.
  if (!done) {
    answer.record = Record{};
    answer.error = done.error();
  }
  return answer;
}

// ---- admission and dispatch ----

OperationAnswer Journal::NotDispatched(const std::string& operation_id, bool replayed, const Error& failure) {
  // Closes the reservation and passes on the reason. If that write fails, its error replaces the
  // original reason and the record stays empty. If the record had already left the reserved state,
  // it is returned as it stands, still with the reason.
  OperationAnswer answer;
  answer.replayed = replayed;
  Result<Record> failed = FailNotDispatched(operation_id);
  if (!failed) {
    answer.error = failed.error();
    return answer;
  }
  answer.record = std::move(*failed);
  answer.error = failure;
  return answer;
}

// Takes an operation from reservation across the dispatch boundary. An OperationAnswer means the
// caller must return it and run nothing. A Dispatched means the record is stored as dispatching
// and the caller now owns the admission, which it must release after recording an outcome.
std::variant<OperationAnswer, Journal::Dispatched> Journal::ReserveAndDispatch(const Context& admission_ctx,
                                                                               const Spec& spec) {
  OperationAnswer reserved = Reserve(spec);
  // A replay of a record that is still reserved goes on, since an earlier call may have stopped
  // before dispatch. Replays in another state are answered from the record, so a succeeded
  // operation does not run twice.
  if (reserved.error || (reserved.replayed && reserved.record.state != kStateReserved)) return reserved;
  const bool replayed = reserved.replayed;
  const std::string& id = spec.operation_id;

  // One admission per operation id at a time; others answer from the record.
  std::optional<ReleaseFunc> claim = admission_.ClaimAdmission(id);
  if (!claim) {
    OperationAnswer replay;
    replay.replayed = true;
    Result<Record> current = Get(id);
    if (!current) {
      replay.error = current.error();
      return replay;
    }
    replay.record = std::move(*current);
    // Still reserved means the other call has not dispatched yet, and there is no outcome to
    // report; the error tells the caller so. Otherwise the record is an ordinary replay.
    if (replay.record.state == kStateReserved) replay.error = OperationDispatchAlreadyStarting();
    return replay;
  }
  ScopedRelease claim_release(std::move(*claim));

  Record prepared;
  Result<void> done = db_->Update([&](store::Transaction& txn) -> Result<void> {
    Result<Record> record = PrepareAdmission(txn, spec);
    if (!record) return Fail(record.error());
    prepared = std::move(*record);
    return {};
  });
  if (!done) return OperationAnswer{.record = {}, .replayed = replayed, .error = done.error(), .done = nullptr};
  // The first look at the state was made without the claim. Calls A and B may both have seen
  // "reserved"; if A dispatches and gives up its claim, B obtains it next and finds "dispatching"
  // here, and must not run the operation again.
  if (prepared.state != kStateReserved) {
    return OperationAnswer{.record = std::move(prepared), .replayed = true, .error = std::nullopt, .done = nullptr};
  }

  Result<ReleaseFunc> admission = admission_.AcquireAdmission(admission_ctx, prepared);
  if (!admission) return NotDispatched(id, replayed, admission.error());
  ScopedRelease admission_release(std::move(*admission));
  // The context can end just as admission is granted. This is checked while the operation can
  // still be closed as not dispatched.
  if (std::optional<Error> ended = admission_ctx.Err()) {
    // Given back before the record is written, so others do not wait for that transaction.
    admission_release.ReleaseNow();
    return NotDispatched(id, replayed, *ended);
  }
  // Checked only once admission is held, so a block recorded while this call was waiting is
  // noticed.
  Result<void> unblocked = db_->View([&](store::Transaction& txn) { return VerifyAdmissionUnblocked(txn, spec); });
  if (!unblocked) {
    admission_release.ReleaseNow();
    return NotDispatched(id, replayed, unblocked.error());
  }

  // Must be committed before the run starts. A crash after this point leaves a dispatching record,
  // which recovery keeps; a crash before it leaves a reserved one, which recovery fails as never
  // dispatched.
  Result<Record> dispatched = MarkDispatching(id);
  // No longer needed: a later call that claims the id reads the new state from the record.
  claim_release.ReleaseNow();
  if (!dispatched) return OperationAnswer{.record = {}, .replayed = replayed, .error = dispatched.error(), .done = nullptr};
  if (dispatched->state != kStateDispatching) {
    return OperationAnswer{.record = std::move(*dispatched), .replayed = true, .error = std::nullopt, .done = nullptr};
  }
  // Dismissing hands the release to the caller, so leaving this scope no longer gives the
  // admission back.
  return Dispatched{std::move(*dispatched), replayed, admission_release.Dismiss()};
}

// ---- running ----

namespace {

// Starts `run` on a thread of its own; its outcome goes to `outcome`, which
// the thread keeps alive for as long as the run takes. No object waits for a
// run (the journal may give up on it and fence the operation), so the thread
// counts among the background threads. When no thread starts, the run has
// not begun and the failure to start is its outcome.
void StartRun(RunFunction run, Context run_ctx, const std::shared_ptr<Mailbox<RunOutcome>>& outcome) {
  Result<void> started =
      StartThread(BackgroundThreads(), [run = std::move(run), run_ctx = std::move(run_ctx), outcome] {
        // If the waiter has given up, this may be the last owner of the mailbox; the late outcome
        // then goes unread.
        outcome->TrySend(run(run_ctx));
      });
  if (!started) outcome->TrySend(RunOutcome{.result = {}, .error = Wrap("start operation run", started.error())});
}

}  // namespace

std::optional<RunOutcome> Journal::AwaitOutcome(Mailbox<RunOutcome>& outcome, const Context& ctx) {
  // The first wait lasts until the run ends or the context does. After the context ends, the run
  // gets kReapGrace to stop, and an outcome that arrives within it is recorded like any other. An
  // empty return means the run is still going, and the caller must fence the operation.
  if (WaitFirst({outcome.ValueReady(), ContextDone(ctx)}) == 0) return outcome.TryReceive();
  if (WaitFirst({outcome.ValueReady(), TimerAfter(kReapGrace)}) == 0) return outcome.TryReceive();
  return std::nullopt;
}

OperationAnswer Journal::Execute(const Context& ctx, const RunFunction& run, const Spec& spec) {
  std::variant<OperationAnswer, Dispatched> dispatch = ReserveAndDispatch(ctx, spec);
  if (OperationAnswer* early = std::get_if<OperationAnswer>(&dispatch)) return std::move(*early);
  Dispatched& dispatched = std::get<Dispatched>(dispatch);
  ScopedRelease admission(std::move(dispatched.admission));

  // Shared with the run's thread, because that thread can outlive this call when the operation is
  // fenced.
  auto outcome = std::make_shared<Mailbox<RunOutcome>>();
  StartRun(run, WithExpectedState(ctx, dispatched.record.expected_state), outcome);
  std::optional<RunOutcome> ended = AwaitOutcome(*outcome, ctx);

  OperationAnswer answer;
  answer.replayed = dispatched.replayed;
  // The outcome is stored before the admission is released; otherwise the next operation admitted
  // could start without seeing a failure that blocks the resource.
  Result<Record> recorded = ended ? Finish(spec.operation_id, *ended) : MarkExecutionFenced(spec.operation_id);
  admission.ReleaseNow();
  if (!recorded) {
    answer.error = recorded.error();
    return answer;
  }
  answer.record = std::move(*recorded);
  // Passes on the run's own error, not the public form kept in the record. A successful run leaves
  // it empty.
  answer.error = ended ? ended->error : std::optional<Error>(ExecutionNotReaped());
  return answer;
}

OperationAnswer Journal::ExecuteBackground(const Context& admission_ctx, const std::optional<Context>& run_parent,
                                           std::chrono::nanoseconds limit, RunFunction run, const Spec& spec) {
  // A zero or negative limit is refused as well, before anything is reserved.
  if (!run_parent || limit <= std::chrono::nanoseconds::zero()) {
    return OperationAnswer{.record = {}, .replayed = false, .error = InvalidBackgroundDeadline(), .done = nullptr};
  }
  std::variant<OperationAnswer, Dispatched> dispatch = ReserveAndDispatch(admission_ctx, spec);
  if (OperationAnswer* early = std::get_if<OperationAnswer>(&dispatch)) return std::move(*early);
  Dispatched& dispatched = std::get<Dispatched>(dispatch);

  // The limit starts here, so time spent waiting for admission does not count. The run hangs on
  // run_parent and not on the admission context, so the end of the requesting call does not stop
  // it.
  auto [limited, cancel_run] = WithTimeout(*run_parent, limit);
  Context run_ctx = WithExpectedState(limited, dispatched.record.expected_state);
  auto outcome = std::make_shared<Mailbox<RunOutcome>>();
  auto done = std::make_shared<DoneSignal>();

  // The supervisor starts first: when it cannot, the run never starts and
  // the failure is finished here as the run's outcome.
  auto admission = std::make_shared<ReleaseFunc>(std::move(dispatched.admission));
  // The admission is held through a shared pointer so that it is still at hand here if the thread
  // fails to start. Just one side takes it: the new thread, or the fallback below. The thread also
  // uses this journal, which must outlive it.
  Result<void> supervising =
      StartThread(worker_wg_, [this, id = spec.operation_id, outcome, run_ctx, cancel_run, admission, done] {
        Supervise(id, outcome, run_ctx, cancel_run, std::move(*admission), done);
      });
  if (!supervising) {
    // The outcome is put in first, so the supervision below finds it waiting and finishes on the
    // calling thread. The done signal has then fired before this function returns.
    outcome->TrySend(RunOutcome{.result = {}, .error = Wrap("start operation supervisor", supervising.error())});
    Supervise(spec.operation_id, outcome, run_ctx, cancel_run, std::move(*admission), done);
  } else {
    StartRun(std::move(run), run_ctx, outcome);
  }

  // The record shows the operation as dispatched, not its outcome; the caller waits on the signal
  // and reads the record again.
  return OperationAnswer{
      .record = std::move(dispatched.record), .replayed = dispatched.replayed, .error = std::nullopt, .done = done};
}

// Records the outcome, then cancels the context, releases the admission and fires the signal, in
// that order. Whoever wakes on the signal finds the admission free. A failed write does not stop
// the later steps, so waiters are not left hanging; the error is reported separately.
void Journal::Supervise(std::string operation_id, std::shared_ptr<Mailbox<RunOutcome>> outcome, Context run_ctx,
                        CancelFunc cancel_run, ReleaseFunc admission, std::shared_ptr<DoneSignal> done) {
  if (std::optional<RunOutcome> ended = AwaitOutcome(*outcome, run_ctx)) {
    Result<Record> finished = Finish(operation_id, *ended);
    ReportBackgroundFailure(operation_id, "finalize", finished ? std::nullopt : std::optional(finished.error()));
  } else {
    Result<Record> fenced = MarkExecutionFenced(operation_id);
    ReportBackgroundFailure(operation_id, "fence", fenced ? std::nullopt : std::optional(fenced.error()));
  }
  cancel_run();
  admission();
  done->Fire();
}

void Journal::ReportBackgroundFailure(const std::string& operation_id, std::string_view phase,
                                      const std::optional<Error>& error) {
  // Lets the supervisor report both good and bad results through the same call.
  if (!error) return;
  background_failures_.TrySend(Wrap(std::string(phase) + " background operation " + operation_id, *error));
}

// Covers the supervisors only. A fenced run counts among the background threads and may still be
// going when this returns.
Result<void> Journal::Wait(const Context& ctx) { return worker_wg_.Wait(ctx); }

}  // namespace zarn::operation
