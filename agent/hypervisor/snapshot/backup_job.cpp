/*
 * Decides from libvirt job statistics what became of a domain's backup, and waits for or cancels
 * it. The Ensure and Consume routines run before a backup begins, so that whatever is retained
 * afterwards belongs to the new backup. Both waiting loops call InspectBackupTerminal on every
 * pass; it reads the current job first and turns to the retained statistics when that read fails
 * or reports no job. Losing the context moves control from the plain wait to the cancelling one.
 * No state is kept between calls: each judgement reads libvirt afresh through the
 * SnapshotBackupJob it is given.
 */
#include "agent/hypervisor/snapshot/backup_job.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/snapshot/outcome.h"
#include "base/sync/wait.h"

namespace zarn::hypervisor {
namespace {

// virDomainGetJobStats flags: the retained statistics of the last completed
// job, left in place (kKeepCompleted) or discarded by the read (kCompleted).
constexpr unsigned int kCurrentJob = 0;
constexpr unsigned int kCompleted = VIR_DOMAIN_JOB_STATS_COMPLETED;
constexpr unsigned int kKeepCompleted = VIR_DOMAIN_JOB_STATS_COMPLETED | VIR_DOMAIN_JOB_STATS_KEEP_COMPLETED;

constexpr int kBackupOperation = VIR_DOMAIN_JOB_OPERATION_BACKUP;

bool IsTerminalType(int type) {
  return type == VIR_DOMAIN_JOB_COMPLETED || type == VIR_DOMAIN_JOB_FAILED || type == VIR_DOMAIN_JOB_CANCELLED;
}

// Statistics without an operation field do not count as a backup, so unnamed evidence is treated
// as foreign by ConsumePreviousBackupEvidence.
bool IsBackup(const DomainJobStats& stats) { return stats.has_operation && stats.operation == kBackupOperation; }

// The code string is the same for each inconclusive judgement; `kind` separates a failed read
// (ErrUnavailable) from an answer that proves nothing (ErrConflict).
Error TerminalUnknown(const Error& kind, std::string message, std::optional<Error> cause = std::nullopt) {
  return NewError(kind, "snapshot_terminal_unknown", std::move(message), std::move(cause));
}

Error ForeignJob() {
  return NewError(ErrConflict(), "foreign_domain_job", "active libvirt job is not the expected backup");
}

Error AbortUnconfirmed(std::string message, const std::optional<Error>& cause) {
  return AsUncertain(NewError(ErrUnavailable(), "snapshot_abort_unconfirmed", std::move(message), cause));
}

}  // namespace

Result<void> LibvirtSnapshotBackupJob::AbortJob() {
  if (api_.virDomainAbortJob(domain_) < 0) return Fail(CaptureLibvirtError(api_, "virDomainAbortJob"));
  return {};
}

// A successful read without an integer operation field leaves has_operation false. Callers must
// check that flag before they trust `operation`, whose default 0 is only a placeholder.
Result<DomainJobStats> LibvirtSnapshotBackupJob::GetJobStats(unsigned int flags) {
  DomainJobStats stats;
  virTypedParameterPtr params = nullptr;
  int count = 0;
  if (api_.virDomainGetJobStats(domain_, &stats.type, &params, &count, flags) < 0) {
    return Fail(CaptureLibvirtError(api_, "virDomainGetJobStats"));
  }
  for (int i = 0; i < count && params != nullptr; ++i) {
    const virTypedParameter& param = params[i];
    // The type is checked along with the name because value is a union: reading `i` is meaningful
    // only for an INT parameter.
    if (std::strcmp(param.field, VIR_DOMAIN_JOB_OPERATION) == 0 && param.type == VIR_TYPED_PARAM_INT) {
      stats.has_operation = true;
      stats.operation = param.value.i;
    }
  }
  // What virTypedParamsFree does: string values and the array are the
  // caller's.
  for (int i = 0; i < count && params != nullptr; ++i) {
    if (params[i].type == VIR_TYPED_PARAM_STRING) std::free(params[i].value.s);
  }
  std::free(params);
  return stats;
}

Result<void> EnsureNoActiveDomainJob(SnapshotBackupJob& job) {
  Result<DomainJobStats> stats = job.GetJobStats(kCurrentJob);
  if (!stats) {
    return Fail(NewError(ErrUnsupported(), "live_snapshot_unsupported", "libvirt cannot report domain job state",
                         stats.error()));
  }
  // The operation is not looked at here: even a running backup blocks the start of another one.
  if (stats->type != VIR_DOMAIN_JOB_NONE) {
    return Fail(NewError(ErrConflict(), "domain_job_active", "domain already has an active libvirt job"));
  }
  return {};
}

Result<void> EnsureNoActiveDomainJobIfRunning(const LibvirtApi& api, virDomainPtr domain) {
  const int active = api.virDomainIsActive(domain);
  if (active < 0) {
    return Fail(TranslateLibvirtError("check domain activity", CaptureLibvirtError(api, "virDomainIsActive")));
  }
  // Without this early return, an inactive domain would be asked for job statistics, and a failure
  // of that read would be reported as unsupported.
  if (active == 0) return {};
  LibvirtSnapshotBackupJob job(api, domain);
  return EnsureNoActiveDomainJob(job);
}

Result<void> ConsumePreviousBackupEvidence(SnapshotBackupJob& job) {
  // The keeping read comes first so that a foreign job's statistics can be recognised and left in
  // place; starting with the discarding read would destroy them before they were identified.
  Result<DomainJobStats> retained = job.GetJobStats(kKeepCompleted);
  if (!retained) {
    return Fail(NewError(ErrUnsupported(), "live_snapshot_unsupported",
                         "libvirt cannot retain completed backup evidence", retained.error()));
  }
  if (retained->type == VIR_DOMAIN_JOB_NONE) return {};
  if (!IsBackup(*retained)) {
    return Fail(AsUncertain(
        NewError(ErrConflict(), "foreign_job_evidence", "retained libvirt job evidence is not a VM backup")));
  }
  Result<DomainJobStats> consumed = job.GetJobStats(kCompleted);
  // The discarding read must return the same type as the keeping one and still name a backup. If
  // the first read said completed (3) and this one says failed (4), the evidence changed in
  // between, and the result is an uncertain error although the read itself succeeded.
  if (consumed && consumed->type == retained->type && IsBackup(*consumed)) return {};
  std::optional<Error> cause;
  if (!consumed) cause = consumed.error();
  return Fail(AsUncertain(NewError(ErrConflict(), "backup_evidence_not_consumed",
                                 "previous backup evidence could not be consumed safely", cause)));
}

Result<BackupTerminal> InspectCompletedBackupTerminal(SnapshotBackupJob& job) {
  Result<DomainJobStats> stats = job.GetJobStats(kKeepCompleted);
  if (!stats) return Fail(TranslateLibvirtError("inspect completed live snapshot backup", stats.error()));
  if (stats->type == VIR_DOMAIN_JOB_NONE) {
    return Fail(TerminalUnknown(ErrConflict(), "live snapshot terminal evidence is unavailable"));
  }
  if (!stats->has_operation) {
    return Fail(TerminalUnknown(ErrConflict(), "live snapshot terminal evidence does not identify its operation"));
  }
  // The operation is judged before the type, so a foreign job that completed is not mistaken for a
  // finished backup.
  if (stats->operation != kBackupOperation) return Fail(ForeignJob());
  if (IsTerminalType(stats->type)) return BackupTerminal{.job_type = stats->type, .terminal = true};
  return Fail(TerminalUnknown(ErrConflict(), "live snapshot terminal evidence is invalid"));
}

Result<BackupTerminal> InspectBackupTerminal(SnapshotBackupJob& job) {
  Result<DomainJobStats> stats = job.GetJobStats(kCurrentJob);
  // A failed read of the current job does not settle the matter: the backup may have ended
  // already. Retained statistics of a backup still decide the result, and only if they fail too
  // are both errors joined.
  if (!stats) {
    Result<BackupTerminal> completed = InspectCompletedBackupTerminal(job);
    if (completed && completed->terminal) return completed;
    std::optional<Error> completed_error;
    if (!completed) completed_error = completed.error();
    return Fail(TerminalUnknown(
        ErrUnavailable(), "live snapshot job state is unavailable",
        Join({TranslateLibvirtError("inspect live snapshot backup", stats.error()), completed_error})));
  }
  // An ended backup shows up as no current job, so NONE here means "look at the retained
  // statistics", not "nothing happened".
  if (stats->type == VIR_DOMAIN_JOB_NONE) return InspectCompletedBackupTerminal(job);
  if (!stats->has_operation) {
    return Fail(TerminalUnknown(ErrConflict(), "active libvirt job does not identify its operation"));
  }
  if (stats->operation != kBackupOperation) return Fail(ForeignJob());
  if (stats->type == VIR_DOMAIN_JOB_BOUNDED || stats->type == VIR_DOMAIN_JOB_UNBOUNDED) return BackupTerminal{};
  if (IsTerminalType(stats->type)) return BackupTerminal{.job_type = stats->type, .terminal = true};
  return Fail(TerminalUnknown(ErrConflict(), "live snapshot job state is invalid"));
}

Result<int> WaitForBackupTerminalWithTiming(const Context& ctx, SnapshotBackupJob& job,
                                            const LibvirtEventBroadcaster& events, const BackupWaitTiming& timing) {
  SteadyTime next_tick = std::chrono::steady_clock::now() + timing.poll_interval;
  while (true) {
    // The event counter is read before the job is judged. An event arriving between the judgement
    // and the sleep then differs from `seen` and wakes WaitFirst at once; taken afterwards, it
    // would be missed until the next poll.
    const uint64_t seen = events.Snapshot();
    Result<BackupTerminal> judged = InspectBackupTerminal(job);
    if (!judged) return Fail(AsUncertain(judged.error()));
    // The terminal check precedes the context check, so a backup that has already ended returns
    // its type even when the context is over as well.
    if (judged->terminal) return judged->job_type;
    if (std::optional<Error> ended = ctx.Err()) return AbortBackupAndWaitForTerminal(job, events, ended, timing);
    const size_t woke = WaitFirst({TimerAt(next_tick), events.ChangedFrom(seen), ContextDone(ctx)});
    if (woke == 2) return AbortBackupAndWaitForTerminal(job, events, ctx.Err(), timing);
    // Only the timer moves the next tick. Events leave it alone, so a steady stream of events from
    // other domains cannot keep pushing the poll back.
    if (woke == 0) next_tick = std::chrono::steady_clock::now() + timing.poll_interval;
  }
}

Result<int> AbortBackupAndWaitForTerminal(SnapshotBackupJob& job, const LibvirtEventBroadcaster& events,
                                          const std::optional<Error>& cause, const BackupWaitTiming& timing) {
  // virDomainAbortJob takes a domain, not a job, and would hit whatever job is running. This
  // judgement therefore has to identify the backup before the abort is sent, and it also catches a
  // backup that ended by itself.
  Result<BackupTerminal> first = InspectBackupTerminal(job);
  if (first && first->terminal) return first->job_type;
  if (!first) {
    return Fail(AbortUnconfirmed("live snapshot backup could not be safely identified for cancellation",
                                 Join({cause, first.error()})));
  }

  std::optional<Error> abort_error;
  // A failed abort does not end the function: the job may have finished just before the call or
  // may still finish. The error is kept and reported only if no terminal state is seen.
  if (Result<void> aborted = job.AbortJob(); !aborted) abort_error = aborted.error();
  const SteadyTime start = std::chrono::steady_clock::now();
  // The deadline is fixed once, after the abort call returns, and neither polls nor events extend
  // it. With kBackupWaitTiming that gives 30 s of waiting, with a judgement at least about every
  // 500 ms.
  const SteadyTime give_up = start + timing.abort_wait;
  SteadyTime next_tick = start + timing.poll_interval;
  std::optional<Error> last_error;
  while (true) {
    const uint64_t seen = events.Snapshot();
    Result<BackupTerminal> judged = InspectBackupTerminal(job);
    if (judged && judged->terminal) return judged->job_type;
    // A failed judgement is remembered but does not stop the loop, unlike in
    // WaitForBackupTerminalWithTiming: the abort is already sent, and a later read may still show
    // the end.
    if (!judged) last_error = judged.error();
    const size_t woke = WaitFirst({TimerAt(give_up), TimerAt(next_tick), events.ChangedFrom(seen)});
    if (woke == 0) break;
    if (woke == 1) next_tick = std::chrono::steady_clock::now() + timing.poll_interval;
  }

  // One more judgement after the deadline catches a backup that ended since the last pass.
  Result<BackupTerminal> final_judgement = InspectBackupTerminal(job);
  if (final_judgement && final_judgement->terminal) return final_judgement->job_type;
  if (!final_judgement) last_error = final_judgement.error();
  return Fail(AbortUnconfirmed("live snapshot backup did not reach a terminal state after cancellation",
                               Join({cause, OptionalMutationLibvirtError("abort live snapshot backup", abort_error),
                                     last_error})));
}

AbortAfterThawFailure AbortBackupAfterThawFailure(SnapshotBackupJob& job, const LibvirtEventBroadcaster& events,
                                                  const Error& thaw_error, const BackupWaitTiming& timing) {
  Result<int> cancelled = AbortBackupAndWaitForTerminal(job, events, std::nullopt, timing);
  std::optional<Error> cancel_error;
  if (!cancelled) cancel_error = cancelled.error();
  const std::optional<Error> joined =
      Join({MutationLibvirtError("thaw guest filesystems after snapshot start", thaw_error), cancel_error});
  // `joined` can be dereferenced because the thaw error is always among its parts. A confirmed
  // cancellation still carries an error, so callers must read job_type and error together; 0
  // stands for an unconfirmed end.
  return AbortAfterThawFailure{.job_type = cancelled ? *cancelled : 0, .error = AsUncertain(*joined)};
}

}  // namespace zarn::hypervisor
