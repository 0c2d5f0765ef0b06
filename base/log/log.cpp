#include "base/log/log.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <mutex>

namespace zarn {
namespace {

struct LogState {
  std::mutex mutex;
  int fd = STDERR_FILENO;
  std::function<std::time_t()> now;  // empty: the real clock
};

LogState& State() {
  static LogState* state = new LogState;  // never destroyed: logging works during exit
  return *state;
}

// Writes all of `data`, retrying after EINTR and short writes. Other
// failures are dropped: there is nowhere left to report them.
void WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

std::string FormatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  ::localtime_r(&when, &local);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line.reserve(line.size() + message.size() + 1);
  line.append(message);
  line.push_back('\n');
  return line;
}

void IgnoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void LogLine(std::string_view message) {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  const std::time_t now = state.now ? state.now() : std::time(nullptr);
  WriteFully(state.fd, FormatLogLine(now, message));
}

void LogCurrentException(std::string_view where) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      Logf("{}: {}", where, e.what());
    } catch (...) {
      Logf("{}: unknown exception", where);
    }
  } catch (...) {
    // Nothing more can be done: the log must never stop the program.
  }
}

void SetLogDescriptorForTesting(int fd) {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  state.fd = fd < 0 ? STDERR_FILENO : fd;
}

void SetLogClockForTesting(std::function<std::time_t()> now) {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  state.now = std::move(now);
}

}  // namespace zarn
