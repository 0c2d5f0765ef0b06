/*
 * Runs each operation in a child process of its own and turns what the child leaves on disk into
 * an outcome. Execute creates a directory per operation, stores the request identity in it, starts
 * the child and reads the receipt; creating the directory is the claim that prevents a second
 * child. PendingReceipts and PendingJournalTerminals scan the directories that still exist, the
 * latter using a journal only where there is no receipt to use. Cleanup and CleanupCompleted
 * delete a directory, and the claim with it.
 */
#include "agent/worker/executor.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "agent/operation/recovery.h"
#include "base/files/files.h"
#include "base/files/path.h"
#include "base/text/ascii.h"

namespace zarn::worker {

const Error& NoValidReceipt() {
  static const Error error = NewError("isolated mutation worker returned no valid receipt");
  return error;
}

const Error& EncodeBoundedRequest() {
  static const Error error = NewError("encode bounded worker request");
  return error;
}

const Error& InvalidOperationIDForCleanup() {
  static const Error error = NewError("invalid operation ID");
  return error;
}

const Error& InvalidCompletedWorkerIdentity() {
  static const Error error = NewError("invalid completed worker identity");
  return error;
}

namespace {

constexpr size_t kStdoutLimit = 2'097'152;
constexpr size_t kStderrLimit = 32'768;

// Goes by the errno of a system call failure found in the error. An error that holds none is not
// taken for a missing file.
bool MissingPath(const Error& error) {
  const SystemCallError* failure = FindNode<SystemCallError>(error);
  return failure != nullptr && failure->error_number() == ENOENT;
}

bool CleanAbsolute(const std::string& path) {
  // all_of is true for an empty string, so an empty path counts as blank too.
  bool blank = std::all_of(path.begin(), path.end(), IsAsciiSpace);
  return !blank && path.starts_with("/") && CleanPath(path) == path;
}

// Names of the entries of `directory` that are real directories (not
// symbolic links) named like operations, in byte order.
Result<std::vector<std::string>> OperationDirectoryNames(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return Fail(SystemCallFailure("open " + directory, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells the two apart. It is
  // cleared before the loop and saved before closedir can change it.
  errno = 0;
  while (dirent* entry = ::readdir(listing)) {
    names.emplace_back(entry->d_name);
  }
  int read_errno = errno;
  ::closedir(listing);
  if (read_errno != 0) return Fail(SystemCallFailure("readdir " + directory, read_errno));
  std::sort(names.begin(), names.end());
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (!ValidWorkerOperationID(name)) continue;
    struct stat status{};
    std::string path = directory + "/" + name;
    if (::lstat(path.c_str(), &status) != 0) {
      // The entry was removed after the listing was read, which is no failure of the scan.
      if (errno == ENOENT) continue;
      return Fail(SystemCallFailure("lstat " + path, errno));
    }
    if (S_ISDIR(status.st_mode)) kept.push_back(name);
  }
  return kept;
}

}  // namespace

// remove_all does not treat an absent path as an error, so removing a tree twice succeeds.
Result<void> RemoveTree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return Fail(SystemCallFailure("remove " + path, error.value()));
  return {};
}

Result<std::unique_ptr<SubprocessExecutor>> SubprocessExecutor::New(const std::string& executable,
                                                                    const std::string& config_path,
                                                                    const std::string& state_dir) {
  const std::pair<const char*, const std::string*> paths[] = {
      {"executable", &executable}, {"config path", &config_path}, {"state directory", &state_dir}};
  for (const auto& [name, path] : paths) {
    if (!CleanAbsolute(*path)) return Fail(NewError(fmt::format("worker {} must be a clean absolute path", name)));
  }
  if (Result<void> made = MakeDirectories(state_dir, 0700); !made) {
    return Fail(Wrap("create worker state directory", made.error()));
  }
  // The directory may have existed before with a wider mode, so the mode is set explicitly.
  if (::chmod(state_dir.c_str(), 0700) != 0) {
    return Fail(Wrap("secure worker state directory", SystemCallFailure("chmod " + state_dir, errno)));
  }
  return std::unique_ptr<SubprocessExecutor>(new SubprocessExecutor(executable, config_path, state_dir));
}

// Joins the id without checking it; that is up to the callers.
std::string SubprocessExecutor::OperationDir(std::string_view operation_id) const {
  return state_dir_ + "/" + std::string(operation_id);
}

// The child learns from these where to put its journal and receipt, both inside the operation's
// directory. The request itself is not among them, as it goes over standard input.
std::vector<std::string> SubprocessExecutor::WorkerArguments(const std::string& operation_dir) const {
  return {"--config",
          config_path_,
          "--operation-worker",
          "--worker-journal",
          operation_dir + "/" + std::string(kWorkerJournalFileName),
          "--worker-receipt",
          operation_dir + "/" + std::string(kReceiptFileName)};
}

// Until the child has started, a failure removes the directory again, so the operation can be
// tried once more. After that the directory stays, whatever the outcome, until a cleanup deletes
// it.
MutationOutcome SubprocessExecutor::Execute(const Context& ctx, const Request& request) {
  if (Result<void> valid = request.Validate(); !valid) return MutationOutcome{"", valid.error()};
  const std::string dir = OperationDir(request.operation_id);
  const std::string receipt_path = dir + "/" + std::string(kReceiptFileName);

  // mkdir creates the directory or fails in a single step, so of two calls racing for one
  // operation only one gets past this point.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) {
      return MutationOutcome{"", Wrap("create operation worker directory", SystemCallFailure("mkdir " + dir, errno))};
    }
    // Another run of this operation got here first: never a second child.
    Result<Response> receipt = ReadReceipt(receipt_path);
    // A receipt for another request under the same id is not this request's result. It is answered
    // like an absent receipt, for instance while the first child is still running: with an
    // unconfirmed response.
    if (receipt && receipt->fingerprint == request.fingerprint) return ResultOf(*receipt);
    return ResultOf(UnconfirmedResponse(request.operation_id, request.fingerprint));
  }
  // To be used only while no child has started, because it gives up the claim. An error in the
  // removal is dropped in favour of the failure that led here.
  auto fail_before_child = [&](Error failure) {
    (void)RemoveTree(dir);
    return MutationOutcome{"", std::move(failure)};
  };

  Result<std::string> encoded = EncodeRequest(request);
  // A failed encoding and an oversized one give the same error; a request of exactly
  // kMaxRequestBytes still passes.
  if (!encoded || encoded->size() > kMaxRequestBytes) return fail_before_child(EncodeBoundedRequest());
  Result<RequestIdentity> identity = RequestIdentityFromRequest(request);
  if (!identity) return fail_before_child(identity.error());
  // Written before the child starts, so that PendingJournalTerminals can tie a journal to its
  // request when the child leaves no receipt.
  if (Result<void> written = WriteRequestIdentity(dir + "/" + std::string(kIdentityFileName), *identity); !written) {
    return fail_before_child(Wrap("persist worker recovery identity", written.error()));
  }

  ProcessOptions options;
  options.executable = executable_;
  options.arguments = WorkerArguments(dir);
  options.standard_input = std::move(*encoded);
  options.standard_output = std::make_shared<LimitedBuffer>(kStdoutLimit);
  options.standard_error = std::make_shared<LimitedBuffer>(kStderrLimit);
  Result<std::shared_ptr<ChildProcess>> child = ChildProcess::Start(std::move(options));
  if (!child) return fail_before_child(WorkerStartFailedError());

  // An empty result means that the wait ended before the child did. The child is then stopped in
  // two steps, first by a request to terminate and then by a kill.
  if (std::optional<ExitStatus> ended = (*child)->Wait(ctx)) {
    return OutcomeFromReceipt(request, receipt_path, ended, /*cancelled=*/false);
  }
  (*child)->TerminateProcessGroup();
  // A receipt that the child completes within this grace time still decides the outcome.
  std::optional<ExitStatus> ended = (*child)->WaitFor(kTerminateGrace);
  if (!ended) {
    (*child)->KillProcessGroup();
    // If this wait comes back empty as well, the receipt is not read, because the child might
    // still be at work.
    ended = (*child)->WaitFor(kKillGrace);
  }
  // A child that survives SIGKILL is left to its supervisor thread.
  if (!ended) return MutationOutcome{"", WorkerReapUnconfirmedError()};
  return OutcomeFromReceipt(request, receipt_path, ended, /*cancelled=*/true);
}

// A receipt with this id and this fingerprint decides the outcome whatever the exit status, so a
// child killed after writing it still counts. Without one, a child that was cancelled or failed
// may have acted, which makes the response unconfirmed. A child that reports success but leaves no
// such receipt gives an error.
MutationOutcome SubprocessExecutor::OutcomeFromReceipt(const Request& request, const std::string& receipt_path,
                                                       std::optional<ExitStatus> exit_status, bool cancelled) const {
  Result<Response> receipt = ReadReceipt(receipt_path);
  if (receipt && receipt->operation_id == request.operation_id && receipt->fingerprint == request.fingerprint) {
    return ResultOf(*receipt);
  }
  // The exit status is dereferenced only when cancelled is false, so a caller passing false must
  // also pass a status.
  if (cancelled || !exit_status->Success()) {
    return ResultOf(UnconfirmedResponse(request.operation_id, request.fingerprint));
  }
  return MutationOutcome{"", NoValidReceipt()};
}

// The first error fails the whole call, so a partial list is never returned. A directory that
// yields no receipt is passed over.
Result<std::vector<Response>> SubprocessExecutor::PendingReceipts() const {
  Result<std::vector<std::string>> names = OperationDirectoryNames(state_dir_);
  if (!names) return Fail(names.error());
  std::vector<Response> receipts;
  for (const std::string& name : *names) {
    Result<std::optional<Response>> receipt =
        ReadTrustedReceipt(OperationDir(name) + "/" + std::string(kReceiptFileName), name);
    if (!receipt) return Fail(receipt.error());
    if (*receipt) receipts.push_back(std::move(**receipt));
  }
  return receipts;
}

// Finds operations whose child recorded an end in its journal but left no receipt to use. A
// directory that does not qualify is skipped so that it cannot hold up the rest, while an
// unexpected error ends the scan.
Result<std::vector<TerminalEvidence>> SubprocessExecutor::PendingJournalTerminals() const {
  Result<std::vector<std::string>> names = OperationDirectoryNames(state_dir_);
  if (!names) return Fail(names.error());
  std::vector<TerminalEvidence> found;
  for (const std::string& name : *names) {
    const std::string dir = OperationDir(name);
    Result<bool> trusted_dir = TrustedWorkerPath(dir, /*want_directory=*/true);
    if (!trusted_dir) return Fail(trusted_dir.error());
    if (!*trusted_dir) continue;

    Result<std::optional<Response>> receipt = ReadTrustedReceipt(dir + "/" + std::string(kReceiptFileName), name);
    if (!receipt) return Fail(receipt.error());
    if (*receipt) continue;  // PendingReceipts covers this directory

    const std::string journal_path = dir + "/" + std::string(kWorkerJournalFileName);
    Result<bool> trusted_journal = TrustedWorkerPath(journal_path, /*want_directory=*/false);
    if (!trusted_journal) {
      // A child can end before it has made its journal, so a missing one is nothing unusual.
      if (MissingPath(trusted_journal.error())) continue;
      return Fail(trusted_journal.error());
    }
    if (!*trusted_journal) continue;

    TerminalEvidence evidence;
    const std::string identity_path = dir + "/" + std::string(kIdentityFileName);
    Result<bool> trusted_identity = TrustedWorkerPath(identity_path, /*want_directory=*/false);
    if (!trusted_identity) {
      if (!MissingPath(trusted_identity.error())) return Fail(trusted_identity.error());
      // Without an identity file the record is still returned, but marked, since there is no
      // stored request to compare it with.
      evidence.legacy = true;
    } else {
      if (!*trusted_identity) continue;
      Result<RequestIdentity> identity = ReadRequestIdentity(identity_path);
      if (!identity) {
        // An unusable identity rules out this directory only; other read errors end the scan.
        if (Is(identity.error(), InvalidRecoveryIdentity())) continue;
        return Fail(identity.error());
      }
      // The identity has to name the directory it lies in.
      if (identity->operation_id != name) continue;
      evidence.identity = std::move(*identity);
    }

    Result<operation::Record> record = operation::ReadTerminalRecord(journal_path, name);
    if (!record) {
      const Error& failure = record.error();
      // The journal is malformed, holds no finished record for this id, or has gone since the
      // check above. In each case this directory offers no evidence.
      if (Is(failure, operation::InvalidTerminalEvidence()) || Is(failure, operation::NoTerminalEvidence()) ||
          MissingPath(failure)) {
        continue;
      }
      return Fail(failure);
    }
    evidence.record = std::move(*record);
    // Reached only after the directory, the journal and, if present, the identity file have passed
    // TrustedWorkerPath.
    evidence.trusted_filesystem = true;
    found.push_back(std::move(evidence));
  }
  return found;
}

Result<void> SubprocessExecutor::Cleanup(std::string_view operation_id) const {
  // The id becomes part of a path that is deleted with everything below it. An empty id would name
  // the state directory itself.
  if (!ValidWorkerOperationID(operation_id)) return Fail(InvalidOperationIDForCleanup());
  return RemoveTree(OperationDir(operation_id));
}

Result<void> SubprocessExecutor::CleanupCompleted(std::string_view operation_id, std::string_view fingerprint) const {
  if (!ValidWorkerOperationID(operation_id) || !ValidDigest(fingerprint)) {
    return Fail(InvalidCompletedWorkerIdentity());
  }
  Result<Response> receipt = ReadReceipt(OperationDir(operation_id) + "/" + std::string(kReceiptFileName));
  // Without a receipt for exactly this id and fingerprint nothing is deleted and the call still
  // succeeds. The directory of another request under the same id therefore stays.
  if (!receipt || receipt->operation_id != operation_id || receipt->fingerprint != fingerprint) return {};
  return Cleanup(operation_id);
}

}  // namespace zarn::worker
