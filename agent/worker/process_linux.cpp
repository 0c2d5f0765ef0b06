#include "agent/worker/process_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "base/files/fd.h"
#include "base/files/system_error.h"
#include "base/sync/thread.h"

extern char** environ;

namespace zarn::worker {

// ---- LimitedBuffer ----

size_t LimitedBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  size_t room = buffer_.size() >= limit_ ? 0 : limit_ - buffer_.size();
  if (room == 0) {
    if (!data.empty()) overflow_ = true;
  } else if (room < data.size()) {
    buffer_.append(data.substr(0, room));
    overflow_ = true;
  } else {
    buffer_.append(data);
  }
  return data.size();
}

std::string LimitedBuffer::Contents() const {
  std::lock_guard lock(mu_);
  return buffer_;
}

bool LimitedBuffer::overflow() const {
  std::lock_guard lock(mu_);
  return overflow_;
}

std::string ExitStatus::Describe() const {
  if (exited) return fmt::format("exit status {}", code);
  return fmt::format("signal: {}", signal);
}

// ---- ChildProcess ----

struct ChildProcess::State {
  std::mutex mu;
  std::condition_variable changed;
  bool start_reported = false;
  std::optional<Error> start_error;
  pid_t pid = -1;
  bool reaped = false;
  std::optional<ExitStatus> exit_status;
};

namespace {

// Everything the supervisor needs, made before fork so that the child
// allocates nothing.
struct Launch {
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  std::string standard_input;
  std::shared_ptr<LimitedBuffer> standard_output;
  std::shared_ptr<LimitedBuffer> standard_error;
  // Pipe ends: [0] read, [1] write.
  UniqueFd stdin_pipe[2];
  UniqueFd stdout_pipe[2];
  UniqueFd stderr_pipe[2];
  UniqueFd exec_status_pipe[2];
};

Result<void> MakePipe(UniqueFd (&ends)[2]) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SystemCallFailure("pipe2", errno));
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
  return {};
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecChild(const Launch& launch, pid_t parent) {
  int status_fd = launch.exec_status_pipe[1].get();
  auto fail = [status_fd](int error_number) {
    (void)!::write(status_fd, &error_number, sizeof error_number);
    ::_exit(127);
  };
  if (::setpgid(0, 0) != 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent may have died before the death signal was armed.
  if (::getppid() != parent) ::_exit(1);
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    ::sigaction(signal_number, &default_action, nullptr);  // reserved numbers fail harmlessly
  }
  sigset_t empty;
  sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) fail(errno);
  if (::dup2(launch.stdin_pipe[0].get(), 0) < 0) fail(errno);
  if (::dup2(launch.stdout_pipe[1].get(), 1) < 0) fail(errno);
  if (::dup2(launch.stderr_pipe[1].get(), 2) < 0) fail(errno);
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
  ::execve(launch.argv[0], launch.argv.data(), environ);
  fail(errno);
  ::_exit(127);
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Feeds standard input and drains the two output streams until both reach
// end of file, or until `stop_fd` is signalled (the child is reaped), after
// which it drains what is already there and returns.
void PumpStreams(UniqueFd in, UniqueFd out, UniqueFd err, int stop_fd, const std::string& input,
                 LimitedBuffer* out_sink, LimitedBuffer* err_sink) {
  // A child that exits without reading its input must not kill the agent
  // with SIGPIPE: block it on this thread, where a write then fails with
  // EPIPE instead.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  SetNonBlocking(in.get());
  SetNonBlocking(out.get());
  SetNonBlocking(err.get());
  size_t written = 0;
  if (input.empty()) in.reset();
  char chunk[65536];
  bool stopping = false;

  auto drain = [&](UniqueFd& fd, LimitedBuffer* sink) {
    while (fd.valid()) {
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        if (sink != nullptr) sink->Write(std::string_view(chunk, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.reset();  // end of file or an error
    }
  };

  while ((out.valid() || err.valid()) && !stopping) {
    pollfd polled[4];
    int count = 0;
    auto add = [&](int fd, short events) {
      polled[count++] = pollfd{.fd = fd, .events = events, .revents = 0};
    };
    add(stop_fd, POLLIN);
    add(out.valid() ? out.get() : -1, POLLIN);
    add(err.valid() ? err.get() : -1, POLLIN);
    add(in.valid() ? in.get() : -1, POLLOUT);
    if (::poll(polled, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (polled[0].revents != 0) stopping = true;
    if (polled[1].revents != 0) drain(out, out_sink);
    if (polled[2].revents != 0) drain(err, err_sink);
    if (in.valid() && polled[3].revents != 0) {
      if ((polled[3].revents & (POLLERR | POLLHUP)) != 0) {
        in.reset();
        continue;
      }
      ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
        if (written == input.size()) in.reset();
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        in.reset();
      }
    }
  }
  drain(out, out_sink);
  drain(err, err_sink);
}

ExitStatus StatusFromSiginfo(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.exited = true;
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

void ReportStart(ChildProcess::State& state, std::optional<Error> error, pid_t pid) {
  std::lock_guard lock(state.mu);
  state.start_reported = true;
  state.start_error = std::move(error);
  state.pid = pid;
  state.changed.notify_all();
}

// The supervisor thread: forks, execs, feeds and drains, waits, reaps.
void Supervise(std::shared_ptr<ChildProcess::State> state, std::unique_ptr<Launch> launch) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ReportStart(*state, SystemCallFailure("fork", errno), -1);
    return;
  }
  if (pid == 0) ExecChild(*launch, parent);

  launch->stdin_pipe[0].reset();
  launch->stdout_pipe[1].reset();
  launch->stderr_pipe[1].reset();
  launch->exec_status_pipe[1].reset();
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(launch->exec_status_pipe[0].get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  launch->exec_status_pipe[0].reset();
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ReportStart(*state, SystemCallFailure("exec " + launch->argv_storage[0], exec_errno), -1);
    return;
  }
  ReportStart(*state, std::nullopt, pid);

  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  std::thread pump;
  if (stop.valid()) {
    Result<std::thread> started = StartOwnedThread(
        [stdin_end = std::move(launch->stdin_pipe[1]), stdout_end = std::move(launch->stdout_pipe[0]),
         stderr_end = std::move(launch->stderr_pipe[0]), stop_fd = stop.get(), &input = launch->standard_input,
         output = launch->standard_output.get(), errors = launch->standard_error.get()]() mutable {
          PumpStreams(std::move(stdin_end), std::move(stdout_end), std::move(stderr_end), stop_fd, input, output,
                      errors);
        });
    // A pump that did not start took the pipe ends with it: the child sees
    // closed streams, as it does without an eventfd below.
    if (started) pump = std::move(*started);
  } else {
    // Without the pump the child would block on a full pipe: give it
    // closed streams instead.
    launch->stdin_pipe[1].reset();
    launch->stdout_pipe[0].reset();
    launch->stderr_pipe[0].reset();
  }

  // Wait without reaping, so the process id stays reserved while signals
  // may still be sent; then reap under the lock that the senders take.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(state->mu);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    state->reaped = true;
    state->exit_status = StatusFromSiginfo(info);
    state->changed.notify_all();
  }
  if (pump.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
    pump.join();
  }
}

}  // namespace

Result<std::shared_ptr<ChildProcess>> ChildProcess::Start(ProcessOptions options) {
  auto launch = std::make_unique<Launch>();
  launch->argv_storage.push_back(options.executable);
  for (std::string& argument : options.arguments) launch->argv_storage.push_back(std::move(argument));
  for (std::string& word : launch->argv_storage) launch->argv.push_back(word.data());
  launch->argv.push_back(nullptr);
  launch->standard_input = std::move(options.standard_input);
  launch->standard_output = std::move(options.standard_output);
  launch->standard_error = std::move(options.standard_error);
  for (UniqueFd (*ends)[2] :
       {&launch->stdin_pipe, &launch->stdout_pipe, &launch->stderr_pipe, &launch->exec_status_pipe}) {
    if (Result<void> made = MakePipe(*ends); !made) return Fail(made.error());
  }

  auto state = std::make_shared<State>();
  // The supervisor lives until the child is reaped; the ChildProcess handle
  // waits on its state, not on the thread.
  Result<void> supervising =
      StartThread(BackgroundThreads(), [state, launch = std::move(launch)]() mutable { Supervise(state, std::move(launch)); });
  if (!supervising) return Fail(Wrap("start supervisor thread", supervising.error()));
  std::unique_lock lock(state->mu);
  state->changed.wait(lock, [&] { return state->start_reported; });
  if (state->start_error) return Fail(*state->start_error);
  return std::make_shared<ChildProcess>(state);
}

pid_t ChildProcess::pid() const {
  std::lock_guard lock(state_->mu);
  return state_->pid;
}

std::optional<ExitStatus> ChildProcess::Wait(const Context& ctx) {
  CancelRegistration registration = ctx.OnCancel([state = state_] {
    std::lock_guard lock(state->mu);
    state->changed.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->exit_status.has_value() || ctx.Done(); });
  return state_->exit_status;
}

std::optional<ExitStatus> ChildProcess::WaitFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, timeout, [&] { return state_->exit_status.has_value(); });
  return state_->exit_status;
}

void ChildProcess::TerminateProcessGroup() {
  std::lock_guard lock(state_->mu);
  if (state_->pid > 0 && !state_->reaped) ::kill(-state_->pid, SIGTERM);
}

void ChildProcess::KillProcessGroup() {
  std::lock_guard lock(state_->mu);
  if (state_->pid <= 0 || state_->reaped) return;
  ::kill(-state_->pid, SIGKILL);
  ::kill(state_->pid, SIGKILL);
}

}  // namespace zarn::worker
