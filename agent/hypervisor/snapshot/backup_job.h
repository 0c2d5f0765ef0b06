// Backup job evidence: judging the libvirt job state of a domain around a
// push backup, waiting for the backup to end and cancelling it.
//
//   LibvirtSnapshotBackupJob job(api, domain.get());
//   if (Result<void> idle = EnsureNoActiveDomainJob(job); !idle) return Fail(idle.error());
//   if (Result<void> clean = ConsumePreviousBackupEvidence(job); !clean) return Fail(clean.error());
//   ... virDomainBackupBegin ...
//   Result<int> ended = WaitForBackupTerminalWithTiming(ctx, job, DomainJobEvents(), kBackupWaitTiming);
//   if (!ended) return Fail(ended.error());        // always uncertain
//   if (*ended != VIR_DOMAIN_JOB_COMPLETED) ...     // failed or cancelled
//
// Contract:
//   - Every judgement rests on libvirt's job statistics, never on timing:
//     a job is this system's backup only when its statistics name the
//     backup operation (VIR_DOMAIN_JOB_OPERATION_BACKUP), and a job that
//     cannot be identified is never cancelled.
//   - Only ConsumePreviousBackupEvidence discards retained statistics (and
//     only a backup's); every other read keeps them for later readers.
//   - Waits never busy-poll: they sleep on the poll interval, the job event
//     broadcaster (woken by every job-completed event of the connection)
//     and the context. A cancellation ends at most the abort wait (plus one
//     judgement) after its abort call.
//   - Errors are hypervisor errors; the wait and cancellation errors are
//     always uncertain (operation::IsUncertain).
#pragma once

#include <chrono>
#include <optional>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// What the job routines read from virDomainGetJobStats.
struct DomainJobStats {
  int type = VIR_DOMAIN_JOB_NONE;
  bool has_operation = false;  // the statistics carry VIR_DOMAIN_JOB_OPERATION
  int operation = 0;
};

// The view of a libvirt domain the job routines use. Each call returns
// libvirt's own (untranslated) failure.
class SnapshotBackupJob {
 public:
  virtual ~SnapshotBackupJob() = default;
  virtual Result<void> AbortJob() = 0;                             // virDomainAbortJob
  virtual Result<DomainJobStats> GetJobStats(unsigned int flags) = 0;  // virDomainGetJobStats
};

// SnapshotBackupJob over a libvirt domain handle, which stays the caller's.
class LibvirtSnapshotBackupJob : public SnapshotBackupJob {
 public:
  LibvirtSnapshotBackupJob(const LibvirtApi& api, virDomainPtr domain) : api_(api), domain_(domain) {}
  Result<void> AbortJob() override;
  Result<DomainJobStats> GetJobStats(unsigned int flags) override;

 private:
  const LibvirtApi& api_;
  virDomainPtr domain_;
};

// A judgement of the backup: `terminal` only with job type 3, 4 or 5
// (completed, failed, cancelled); a running backup is {0, false}.
struct BackupTerminal {
  int job_type = 0;
  bool terminal = false;
};

// How often a wait judges the job again, and how long a cancellation waits
// for libvirt to confirm it.
struct BackupWaitTiming {
  std::chrono::milliseconds poll_interval;
  std::chrono::milliseconds abort_wait;
};
inline constexpr BackupWaitTiming kBackupWaitTiming{.poll_interval = std::chrono::milliseconds(500),
                                                    .abort_wait = std::chrono::seconds(30)};

// Fails unless libvirt reports no current job: ErrUnsupported
// "live_snapshot_unsupported" when the state cannot be read, ErrConflict
// "domain_job_active" for any job.
Result<void> EnsureNoActiveDomainJob(SnapshotBackupJob& job);

// EnsureNoActiveDomainJob for an active domain; an inactive one passes
// without reading job statistics. A failed activity check is translated
// with "check domain activity".
Result<void> EnsureNoActiveDomainJobIfRunning(const LibvirtApi& api, virDomainPtr domain);

// Discards the retained statistics of an earlier backup before a new one
// starts. Passes when nothing is retained or a backup's statistics were
// consumed; ErrUnsupported "live_snapshot_unsupported" when they cannot be
// read; uncertain ErrConflict "backup_evidence_not_consumed" when the
// discarding read fails or disagrees, "foreign_job_evidence" when the
// retained job is not a backup.
Result<void> ConsumePreviousBackupEvidence(SnapshotBackupJob& job);

// Judges the retained statistics of the last completed job, keeping them:
// terminal with their type, or an error ("snapshot_terminal_unknown",
// "foreign_domain_job", or the read failure translated with "inspect
// completed live snapshot backup").
Result<BackupTerminal> InspectCompletedBackupTerminal(SnapshotBackupJob& job);

// Judges the current job: {0, false} while the backup runs, terminal once
// it has ended (read from the retained statistics when libvirt already
// reports no job), or an error; a job that is not the backup is
// "foreign_domain_job".
Result<BackupTerminal> InspectBackupTerminal(SnapshotBackupJob& job);

// Waits until the backup reaches a terminal state and returns its job
// type. A judgement error ends the wait (uncertain, nothing cancelled);
// when `ctx` ends first, the backup is cancelled
// (AbortBackupAndWaitForTerminal with the context's error as cause).
Result<int> WaitForBackupTerminalWithTiming(const Context& ctx, SnapshotBackupJob& job,
                                            const LibvirtEventBroadcaster& events, const BackupWaitTiming& timing);

// Cancels the running backup and waits up to timing.abort_wait for a
// terminal state, whose type is returned without error (also when the
// backup completed meanwhile or the abort call failed). A job that cannot
// be identified is not cancelled. Otherwise uncertain ErrUnavailable
// "snapshot_abort_unconfirmed", its cause joining `cause` and what failed.
Result<int> AbortBackupAndWaitForTerminal(SnapshotBackupJob& job, const LibvirtEventBroadcaster& events,
                                          const std::optional<Error>& cause, const BackupWaitTiming& timing);

// The outcome of a cancellation after a failed thaw: the terminal type it
// reached (0 when none) and always an uncertain error.
struct AbortAfterThawFailure {
  int job_type = 0;
  Error error;
};

// Cancels the backup (no cause) after the guest could not be thawed; the
// error joins the thaw failure (step "thaw guest filesystems after snapshot
// start") and the cancellation's error, if any.
AbortAfterThawFailure AbortBackupAfterThawFailure(SnapshotBackupJob& job, const LibvirtEventBroadcaster& events,
                                                  const Error& thaw_error, const BackupWaitTiming& timing);

}  // namespace zarn::hypervisor
