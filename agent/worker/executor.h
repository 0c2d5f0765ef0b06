// The subprocess executor: runs every mutation of the agent in an isolated
// worker process and turns the receipt the worker leaves behind into the
// mutation's result or failure.
//
//   Result<std::unique_ptr<SubprocessExecutor>> executor =
//       SubprocessExecutor::New("/usr/sbin/zarn-agent", "/etc/zarn/agent.json",
//                               journal_path + ".workers");
//   MutationOutcome outcome = (*executor)->Execute(run_ctx, request);
//
// The executor owns the worker state directory (mode 0700) with one
// operation worker directory per operation (protocol.h). `Execute` creates
// that directory, publishes the request identity in it, starts
//
//   <executable> --config <config> --operation-worker
//                --worker-journal <dir>/journal.db --worker-receipt <dir>/completion.json
//
// with the request on standard input, and reads the receipt once the child
// has ended. The end of the run's context cancels the child: SIGTERM to its
// process group, SIGKILL 500 ms later, and after 2 s more the operation is
// given up as "worker_reap_unconfirmed" (execution fenced). The directory is
// removed by Execute only when it fails before the child runs; afterwards by
// restart recovery or the completion outbox (recovery.h).
//
// The executor holds no mutable state: Execute runs concurrently for
// different operations, and a second Execute for the same operation id
// finds the directory present and starts no child.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/operation/record.h"
#include "agent/worker/process_linux.h"
#include "agent/worker/protocol.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::worker {

// "isolated mutation worker returned no valid receipt"
const Error& NoValidReceipt();
// "encode bounded worker request"
const Error& EncodeBoundedRequest();
// "invalid operation ID"
const Error& InvalidOperationIDForCleanup();
// "invalid completed worker identity"
const Error& InvalidCompletedWorkerIdentity();

// What the request API depends on: one mutation in, its outcome out.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual MutationOutcome Execute(const Context& ctx, const Request& request) = 0;
};

// What one operation worker directory proves after a crash of the agent.
struct TerminalEvidence {
  operation::Record record;                 // from the worker journal; terminal
  std::optional<RequestIdentity> identity;  // the directory's identity, if any
  bool legacy = false;                      // the directory holds no identity file
  bool trusted_filesystem = false;          // collected under the trusted-file rule
};

// After the run's context ends: how long a child has after SIGTERM, and
// then after SIGKILL, before it is given up.
inline constexpr std::chrono::milliseconds kTerminateGrace{500};
inline constexpr std::chrono::milliseconds kKillGrace{2000};

// The worker state as restart recovery and the completion outbox use it
// (recovery.h); SubprocessExecutor implements all three.
class WorkerStateCleaner {
 public:
  virtual ~WorkerStateCleaner() = default;
  virtual Result<void> Cleanup(std::string_view operation_id) const = 0;
};

class RecoveredWorkerState : public WorkerStateCleaner {
 public:
  virtual Result<std::vector<TerminalEvidence>> PendingJournalTerminals() const = 0;
  virtual Result<std::vector<Response>> PendingReceipts() const = 0;
};

class CompletedWorkerStateCleaner {
 public:
  virtual ~CompletedWorkerStateCleaner() = default;
  virtual Result<void> CleanupCompleted(std::string_view operation_id, std::string_view fingerprint) const = 0;
};

class SubprocessExecutor : public Executor, public RecoveredWorkerState, public CompletedWorkerStateCleaner {
 public:
  // Each path must be a clean absolute path, else "worker <executable |
  // config path | state directory> must be a clean absolute path". Creates
  // the state directory ("create worker state directory: %w") and sets its
  // mode to 0700 ("secure worker state directory: %w").
  static Result<std::unique_ptr<SubprocessExecutor>> New(const std::string& executable,
                                                         const std::string& config_path,
                                                         const std::string& state_dir);

  // Runs one mutation in a worker. On success the result is the receipt's
  // result; on a failed receipt both its result and a WorkerError.
  MutationOutcome Execute(const Context& ctx, const Request& request) override;

  // Every trusted, valid receipt left in an operation worker directory, in
  // directory-name order. One unreadable receipt fails the whole call.
  Result<std::vector<Response>> PendingReceipts() const override;

  // Terminal records of worker journals in directories without a valid
  // receipt, each with the directory's identity (or none).
  Result<std::vector<TerminalEvidence>> PendingJournalTerminals() const override;

  // Removes the operation worker directory with its content; a missing one
  // is fine. An id outside the operation id pattern removes nothing.
  Result<void> Cleanup(std::string_view operation_id) const override;

  // Removes the directory only when its receipt (read without the
  // trusted-file rule) belongs to exactly this operation and request.
  Result<void> CleanupCompleted(std::string_view operation_id, std::string_view fingerprint) const override;

  const std::string& state_dir() const { return state_dir_; }

  // The argument list of a worker (after the executable).
  std::vector<std::string> WorkerArguments(const std::string& operation_dir) const;

 private:
  SubprocessExecutor(std::string executable, std::string config_path, std::string state_dir)
      : executable_(std::move(executable)), config_path_(std::move(config_path)), state_dir_(std::move(state_dir)) {}

  std::string OperationDir(std::string_view operation_id) const;
  // The outcome of a child that ended (or was stopped), from its receipt.
  MutationOutcome OutcomeFromReceipt(const Request& request, const std::string& receipt_path,
                                     std::optional<ExitStatus> exit_status, bool cancelled) const;

  std::string executable_;
  std::string config_path_;
  std::string state_dir_;
};

// Removes `path` and everything under it, not following symbolic links; a
// missing path is fine.
Result<void> RemoveTree(const std::string& path);

}  // namespace zarn::worker
