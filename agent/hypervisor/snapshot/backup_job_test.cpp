// Tests of the backup job evidence: the judgements as tables over a job
// model that answers like libvirt (current and retained statistics), and
// the wait and cancellation with short timings.
#include "agent/hypervisor/snapshot/backup_job.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/operation/failure.h"
#include "base/context/context.h"
#include "base/sync/thread.h"
#include "base/sync/wait_group.h"

namespace zarn::hypervisor {
namespace {

using namespace std::chrono_literals;

// Type NONE serves both as "no current job" and as "nothing retained", depending on which
// constructor argument it fills.
constexpr DomainJobStats kNoJob{};
// Operation 9 is the value of VIR_DOMAIN_JOB_OPERATION_BACKUP, which is what makes the code under
// test accept this job as its own.
constexpr DomainJobStats kRunningBackup{.type = VIR_DOMAIN_JOB_UNBOUNDED, .has_operation = true, .operation = 9};
// It names an operation, but not 9, so it passes the has_operation check and fails the comparison
// after it.
constexpr DomainJobStats kRunningMigration{.type = VIR_DOMAIN_JOB_UNBOUNDED, .has_operation = true, .operation = 2};
// The type is that of a running job, yet without an operation the judgement must stop before it
// looks at the type.
constexpr DomainJobStats kRunningUnnamed{.type = VIR_DOMAIN_JOB_BOUNDED, .has_operation = false, .operation = 0};
// The type is not restricted to terminal values, so a case can also build a backup with a type the
// code does not know, such as Backup(9).
constexpr DomainJobStats Backup(int type) { return {.type = type, .has_operation = true, .operation = 9}; }

// A domain's job state as libvirt keeps it: the current job and the
// retained statistics of the last completed one (nullopt: the read fails).
// A read with flags 1 alone discards the retained statistics.
class ModelJob : public SnapshotBackupJob {
 public:
  ModelJob(std::optional<DomainJobStats> current, std::optional<DomainJobStats> retained)
      : current_(current), retained_(retained) {}

  // The call is counted before it can fail, so Aborts() reports attempts, not successes. A
  // configured failure takes precedence over CancelOnAbort and leaves the job state unchanged.
  Result<void> AbortJob() override {
    std::lock_guard lock(mu_);
    ++aborts_;
    if (abort_error_) return Fail(*abort_error_);
    if (cancel_on_abort_) {
      current_ = kNoJob;
      retained_ = Backup(VIR_DOMAIN_JOB_CANCELLED);
    }
    return {};
  }

  Result<DomainJobStats> GetJobStats(unsigned int flags) override {
    std::lock_guard lock(mu_);
    flags_.push_back(flags);
    // Flags 0 selects the current job; 1 and 3 both select the retained statistics. The answer is
    // copied before the line below clears them, so a discarding read still returns what it
    // discards and the next one finds NONE.
    std::optional<DomainJobStats> answer = flags == 0 ? current_ : retained_;
    if (!answer) return Fail(MakeLibvirtError("virDomainGetJobStats", VIR_ERR_INTERNAL_ERROR, VIR_FROM_QEMU, "no"));
    if (flags == VIR_DOMAIN_JOB_STATS_COMPLETED) retained_ = kNoJob;
    return *answer;
  }

  // The backup ends with `type` (as libvirt reports an ended job).
  void End(int type) {
    // Both fields change under one lock, so a reader on another thread cannot find the current job
    // gone while the retained statistics are still missing.
    std::lock_guard lock(mu_);
    current_ = kNoJob;
    retained_ = Backup(type);
  }
  // This and FailAbort write without the lock, so they have to be called before the job is shared
  // with another thread.
  void CancelOnAbort() { cancel_on_abort_ = true; }
  void FailAbort() { abort_error_ = MakeLibvirtError("virDomainAbortJob", VIR_ERR_OPERATION_INVALID, 0, "busy"); }

  std::vector<unsigned int> Flags() {
    std::lock_guard lock(mu_);
    return flags_;
  }
  int Aborts() {
    std::lock_guard lock(mu_);
    return aborts_;
  }

 private:
  // Guards the job state, the recorded flags and the abort count, because some tests end the
  // backup from a second thread while the wait reads it.
  std::mutex mu_;
  std::optional<DomainJobStats> current_;
  std::optional<DomainJobStats> retained_;
  std::optional<Error> abort_error_;
  bool cancel_on_abort_ = false;
  // Flags of each read in call order, which lets a test check both which reads happened and that
  // none discarded evidence.
  std::vector<unsigned int> flags_;
  int aborts_ = 0;
};

// "code: message" of a hypervisor error, "" for success.
template <class T>
std::string Outcome(const Result<T>& result) {
  if (result) return "";
  const HypervisorError* found = FindHypervisorError(result.error());
  return found ? found->code() + ": " + found->public_message() : result.error().message();
}

// A 200 ms abort wait with 10 ms polls leaves room for roughly twenty judgements, so a change made
// after 30 ms is found by polling alone.
constexpr BackupWaitTiming kShortTiming{.poll_interval = 10ms, .abort_wait = 200ms};

TEST(BackupJobTest, ActiveJobCheck) {
  struct Case {
    const char* what;
    std::optional<DomainJobStats> current;
    const char* want;
  } cases[] = {
      {"no job", kNoJob, ""},
      {"a migration", kRunningMigration, "domain_job_active: domain already has an active libvirt job"},
      {"a backup", kRunningBackup, "domain_job_active: domain already has an active libvirt job"},
      {"unreadable", std::nullopt, "live_snapshot_unsupported: libvirt cannot report domain job state"},
  };
  for (const Case& c : cases) {
    // The retained side is irrelevant here: the check reads only with flags 0.
    ModelJob job(c.current, kNoJob);
    EXPECT_EQ(Outcome(EnsureNoActiveDomainJob(job)), c.want) << c.what;
  }
}

// `reads` pins the order of the flags: 3 keeps the statistics, 1 discards them. Only the completed
// backup gets {3, 1}; the other cases stop after the keeping read, so foreign evidence survives.
TEST(BackupJobTest, EvidenceConsumption) {
  struct Case {
    const char* what;
    std::optional<DomainJobStats> retained;
    const char* want;
    bool uncertain;
    std::vector<unsigned int> reads;
  } cases[] = {
      {"nothing retained", kNoJob, "", false, {3}},
      {"a completed backup", Backup(VIR_DOMAIN_JOB_COMPLETED), "", false, {3, 1}},
      {"a foreign job", DomainJobStats{.type = 3, .has_operation = true, .operation = 2},
       "foreign_job_evidence: retained libvirt job evidence is not a VM backup", true, {3}},
      {"no operation", DomainJobStats{.type = 3, .has_operation = false, .operation = 0},
       "foreign_job_evidence: retained libvirt job evidence is not a VM backup", true, {3}},
      {"unreadable", std::nullopt, "live_snapshot_unsupported: libvirt cannot retain completed backup evidence",
       false, {3}},
  };
  for (const Case& c : cases) {
    ModelJob job(kNoJob, c.retained);
    Result<void> consumed = ConsumePreviousBackupEvidence(job);
    EXPECT_EQ(Outcome(consumed), c.want) << c.what;
    if (!consumed) {
      // The unreadable case expects a plain error, since nothing was touched; foreign evidence
      // expects an uncertain one.
      EXPECT_EQ(operation::IsUncertain(consumed.error()), c.uncertain) << c.what;
    }
    EXPECT_EQ(job.Flags(), c.reads) << c.what;
  }
}

// The discarding read answers something else than the keeping one.
TEST(BackupJobTest, EvidenceThatChangesUnderTheReadIsNotConsumed) {
  // The keeping read (3) passes through and reports COMPLETED, while the discarding read (1) is
  // altered to FAILED. Both still name the backup operation, so only the comparison of the two
  // types can reject the evidence.
  class Changing : public ModelJob {
   public:
    Changing() : ModelJob(kNoJob, Backup(VIR_DOMAIN_JOB_COMPLETED)) {}
    Result<DomainJobStats> GetJobStats(unsigned int flags) override {
      Result<DomainJobStats> stats = ModelJob::GetJobStats(flags);
      if (flags == VIR_DOMAIN_JOB_STATS_COMPLETED && stats) stats->type = VIR_DOMAIN_JOB_FAILED;
      return stats;
    }
  } job;
  Result<void> consumed = ConsumePreviousBackupEvidence(job);
  EXPECT_EQ(Outcome(consumed),
            "backup_evidence_not_consumed: previous backup evidence could not be consumed safely");
  EXPECT_TRUE(operation::IsUncertain(consumed.error()));
}

// Covers the paths through both inspection functions. With an unreadable current job and a
// retained cancelled backup, for example, the failed read falls back to the retained statistics
// and yields {5, true}. Backup(9) passes the operation check and fails only because type 9 is
// neither running nor terminal.
TEST(BackupJobTest, JudgesTheCurrentJob) {
  struct Case {
    const char* what;
    std::optional<DomainJobStats> current;
    std::optional<DomainJobStats> retained;
    const char* want;
    BackupTerminal terminal;
  } cases[] = {
      {"a running backup", kRunningBackup, kNoJob, "", {0, false}},
      {"an ended backup", kNoJob, Backup(VIR_DOMAIN_JOB_COMPLETED), "", {3, true}},
      {"a failed backup", kNoJob, Backup(VIR_DOMAIN_JOB_FAILED), "", {4, true}},
      {"unreadable, but retained evidence", std::nullopt, Backup(VIR_DOMAIN_JOB_CANCELLED), "", {5, true}},
      {"unreadable, nothing retained", std::nullopt, kNoJob,
       "snapshot_terminal_unknown: live snapshot job state is unavailable", {}},
      {"ended, nothing retained", kNoJob, kNoJob,
       "snapshot_terminal_unknown: live snapshot terminal evidence is unavailable", {}},
      {"ended, retained without operation", kNoJob, DomainJobStats{.type = 3, .has_operation = false, .operation = 0},
       "snapshot_terminal_unknown: live snapshot terminal evidence does not identify its operation", {}},
      {"ended, retained foreign", kNoJob, DomainJobStats{.type = 3, .has_operation = true, .operation = 2},
       "foreign_domain_job: active libvirt job is not the expected backup", {}},
      {"a job without operation", kRunningUnnamed, kNoJob,
       "snapshot_terminal_unknown: active libvirt job does not identify its operation", {}},
      {"a migration", kRunningMigration, kNoJob, "foreign_domain_job: active libvirt job is not the expected backup",
       {}},
      {"an unknown type", Backup(9), kNoJob, "snapshot_terminal_unknown: live snapshot job state is invalid", {}},
  };
  for (const Case& c : cases) {
    ModelJob job(c.current, c.retained);
    Result<BackupTerminal> judged = InspectBackupTerminal(job);
    EXPECT_EQ(Outcome(judged), c.want) << c.what;
    if (judged) {
      EXPECT_EQ(judged->job_type, c.terminal.job_type) << c.what;
      EXPECT_EQ(judged->terminal, c.terminal.terminal) << c.what;
    }
    // A read with flags 1 would remove the evidence a later judgement depends on, so it is ruled
    // out for failing cases too.
    for (unsigned int flags : job.Flags()) EXPECT_NE(flags, 1u) << c.what << ": retained evidence is kept";
  }
}

// The first judgement finds no current job, then a retained type 3, and returns before the abort
// call. The Canceled cause is dropped because the outcome is known.
TEST(BackupJobTest, CancellationOfABackupThatAlreadyCompletedReturnsIt) {
  ModelJob job(kNoJob, Backup(VIR_DOMAIN_JOB_COMPLETED));
  LibvirtEventBroadcaster events;
  Result<int> ended = AbortBackupAndWaitForTerminal(job, events, Canceled(), kShortTiming);
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, VIR_DOMAIN_JOB_COMPLETED);
  EXPECT_EQ(job.Aborts(), 0);
}

TEST(BackupJobTest, AJobThatCannotBeIdentifiedIsNeverCancelled) {
  ModelJob job(kRunningUnnamed, kNoJob);
  LibvirtEventBroadcaster events;
  Result<int> ended = AbortBackupAndWaitForTerminal(job, events, Canceled(), kShortTiming);
  EXPECT_EQ(Outcome(ended),
            "snapshot_abort_unconfirmed: live snapshot backup could not be safely identified for cancellation");
  EXPECT_TRUE(operation::IsUncertain(ended.error()));
  // The cause must remain findable inside the joined error, so that a caller can still tell that a
  // cancelled context led here.
  EXPECT_TRUE(Is(ended.error(), Canceled())) << "the cause is kept";
  EXPECT_EQ(job.Aborts(), 0);
}

// The abort is refused and the backup ends by itself 30 ms later. No event is sent, so the poll
// timer has to find the end, and the abort error must not show up in the result.
TEST(BackupJobTest, AFailedAbortStillReturnsTheTerminalStateReachedWithinTheWait) {
  ModelJob job(kRunningBackup, kNoJob);
  job.FailAbort();
  LibvirtEventBroadcaster events;
  WaitGroup tasks;
  ASSERT_TRUE(StartThread(tasks, [&] {
    std::this_thread::sleep_for(30ms);
    job.End(VIR_DOMAIN_JOB_FAILED);
  }));
  Result<int> ended = AbortBackupAndWaitForTerminal(job, events, std::nullopt, kShortTiming);
  // The thread uses `job` by reference, so it is waited for before the assertion on `ended`, which
  // could leave the test early and destroy the job.
  ASSERT_TRUE(tasks.Wait(Background()));
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, VIR_DOMAIN_JOB_FAILED);
  EXPECT_EQ(job.Aborts(), 1);
}

// The job runs on forever, so the wait uses up its whole 200 ms. The resulting error must hold
// both the context's cause and the failure of the abort call.
TEST(BackupJobTest, ACancellationLibvirtNeverConfirmsIsUncertainAfterTheAbortWait) {
  ModelJob job(kRunningBackup, kNoJob);
  job.FailAbort();
  LibvirtEventBroadcaster events;
  const auto start = std::chrono::steady_clock::now();
  Result<int> ended = AbortBackupAndWaitForTerminal(job, events, DeadlineExceeded(), kShortTiming);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Outcome(ended),
            "snapshot_abort_unconfirmed: live snapshot backup did not reach a terminal state after cancellation");
  EXPECT_TRUE(operation::IsUncertain(ended.error()));
  EXPECT_TRUE(Is(ended.error(), DeadlineExceeded()));
  EXPECT_EQ(LibvirtErrorCode(ended.error()), VIR_ERR_OPERATION_INVALID) << "the abort failure is kept";
  EXPECT_GE(took, kShortTiming.abort_wait);
  // The upper bound is deliberately far above 200 ms: it shows that the wait ends without
  // depending on how busy the machine is.
  EXPECT_LT(took, 5s);
  // The loop only judges again; it does not repeat the abort.
  EXPECT_EQ(job.Aborts(), 1);
}

// The cancel after 30 ms takes the plain wait into the cancelling one. The abort makes the model
// report no current job and a retained type 5, so the next judgement returns the cancelled type as
// a value, not as an error.
TEST(BackupJobTest, ACancelledContextAbortsTheBackupOnce) {
  ModelJob job(kRunningBackup, kNoJob);
  job.CancelOnAbort();
  LibvirtEventBroadcaster events;
  auto [ctx, cancel] = WithCancel(Background());
  WaitGroup tasks;
  ASSERT_TRUE(StartThread(tasks, [&cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  }));
  Result<int> ended = WaitForBackupTerminalWithTiming(ctx, job, events, kShortTiming);
  ASSERT_TRUE(tasks.Wait(Background()));
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, VIR_DOMAIN_JOB_CANCELLED);
  EXPECT_EQ(job.Aborts(), 1);
}

// With a poll interval far beyond the test's time, only the job event can
// wake the wait: an event (of any domain) makes it judge its own job again.
TEST(BackupJobTest, AJobEventWakesTheWait) {
  ModelJob job(kRunningBackup, kNoJob);
  LibvirtEventBroadcaster events;
  WaitGroup tasks;
  ASSERT_TRUE(StartThread(tasks, [&] {
    std::this_thread::sleep_for(30ms);
    events.Notify();  // another domain's job: nothing changed here
    std::this_thread::sleep_for(30ms);
    // The state changes before the second Notify. In the reverse order the wait could judge a
    // backup that still runs and then sleep on with nothing left to wake it but the one-hour
    // timer.
    job.End(VIR_DOMAIN_JOB_COMPLETED);
    events.Notify();
  }));
  Result<int> ended =
      WaitForBackupTerminalWithTiming(Background(), job, events, {.poll_interval = 1h, .abort_wait = 1h});
  ASSERT_TRUE(tasks.Wait(Background()));
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, VIR_DOMAIN_JOB_COMPLETED);
  EXPECT_EQ(job.Aborts(), 0);
}

// The context never ends and the job never does either, so the wait can return only because its
// first judgement fails. The error keeps its own code and is merely marked uncertain; an abort
// here would have hit a foreign job.
TEST(BackupJobTest, AJudgementErrorEndsTheWaitUncertainWithoutCancelling) {
  ModelJob job(kRunningMigration, kNoJob);
  LibvirtEventBroadcaster events;
  Result<int> ended = WaitForBackupTerminalWithTiming(Background(), job, events, kShortTiming);
  EXPECT_EQ(Outcome(ended), "foreign_domain_job: active libvirt job is not the expected backup");
  EXPECT_TRUE(operation::IsUncertain(ended.error()));
  EXPECT_EQ(job.Aborts(), 0);
}

// The cancellation itself succeeds, which is why job_type is 5. The error must be present and
// uncertain all the same, because it reports the failed thaw.
TEST(BackupJobTest, CancellationAfterAFailedThawIsAlwaysUncertain) {
  ModelJob job(kRunningBackup, kNoJob);
  job.CancelOnAbort();
  LibvirtEventBroadcaster events;
  const Error thaw = MakeLibvirtError("virDomainFSThaw", VIR_ERR_INTERNAL_ERROR, VIR_FROM_QEMU, "agent gone");
  AbortAfterThawFailure outcome = AbortBackupAfterThawFailure(job, events, thaw, kShortTiming);
  EXPECT_EQ(outcome.job_type, VIR_DOMAIN_JOB_CANCELLED);
  EXPECT_TRUE(operation::IsUncertain(outcome.error));
  // The step text shows that the thaw failure made it into the joined error.
  EXPECT_NE(outcome.error.message().find("thaw guest filesystems after snapshot start"), std::string::npos)
      << outcome.error.message();
  EXPECT_EQ(job.Aborts(), 1);
}

}  // namespace
}  // namespace zarn::hypervisor
