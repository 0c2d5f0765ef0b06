// Child processes for isolated mutation workers (Linux only).
//
// ChildProcess::Start runs an executable with an argument list, feeds it
// standard input from memory and drains its standard output and error into
// bounded in-memory sinks, all concurrently, so a child that writes a lot
// never blocks on a full pipe.
//
// How a child is started, and why:
//   - fork followed at once by exec, from a thread of its own (the
//     supervisor) that then waits for the child and lives until it is
//     reaped. The kernel sends the parent-death signal when the thread that
//     forked ends, so the forking thread must be the waiting one; and
//     posix_spawn cannot set a parent-death signal at all.
//   - Between fork and exec the child makes only async-signal-safe calls:
//     a new process group (its own id), SIGKILL as parent-death signal (and
//     an exit when the parent is already gone), every signal disposition
//     back to the default, an empty signal mask, the three pipes as
//     descriptors 0, 1 and 2, and close-on-exec on every other descriptor,
//     so the child holds 0, 1 and 2 only even if some library opened a
//     descriptor without O_CLOEXEC.
//   - A failed exec is reported to Start through a close-on-exec pipe.
//
// Signals go to the child's process group only while the child is not yet
// reaped (its id cannot be reused before), so a late signal never reaches a
// stranger.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error.h"

namespace zarn::worker {

// A bounded sink for one output stream: keeps the first `limit` bytes and
// drops the rest, remembering that it did. Safe from any thread.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(size_t limit) : limit_(limit) {}

  // Keeps what fits; always reports the whole length as written.
  size_t Write(std::string_view data);

  std::string Contents() const;
  bool overflow() const;

 private:
  mutable std::mutex mu_;
  std::string buffer_;
  size_t limit_;
  bool overflow_ = false;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // true: ended by exit with `code`; false: by `signal`
  int code = 0;
  int signal = 0;

  bool Success() const { return exited && code == 0; }
  // "exit status 1", "signal: killed"-style text.
  std::string Describe() const;
};

struct ProcessOptions {
  std::string executable;             // absolute path
  std::vector<std::string> arguments;  // after argv[0], which is `executable`
  std::string standard_input;         // delivered, then end of input
  std::shared_ptr<LimitedBuffer> standard_output;
  std::shared_ptr<LimitedBuffer> standard_error;
};

class ChildProcess {
 public:
  // Starts the child (see the file comment). Fails when a pipe, the
  // supervisor thread, fork or exec fails; the child is then gone.
  static Result<std::shared_ptr<ChildProcess>> Start(ProcessOptions options);

  pid_t pid() const;

  // Waits until the child has ended or `ctx` ends; std::nullopt for the
  // latter.
  std::optional<ExitStatus> Wait(const Context& ctx);
  // Waits at most `timeout`; std::nullopt when the child still runs.
  std::optional<ExitStatus> WaitFor(std::chrono::steady_clock::duration timeout);

  // SIGTERM to the child's process group.
  void TerminateProcessGroup();
  // SIGKILL to the child's process group and then to the child itself.
  void KillProcessGroup();

  struct State;
  explicit ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zarn::worker
