// The process log: one line per event on standard error.
//
//   2024/02/29 13:04:05 agent started
//
// Each line starts with the local time ("YYYY/MM/DD HH:MM:SS ") and ends with
// one "\n". The whole line is built first and written with a single write(2)
// (the rest retried after a short write or EINTR) under a lock, so lines from
// concurrent threads never interleave. Write failures are ignored: logging
// must never stop the program, not even when the reader of standard error
// has gone (see IgnoreBrokenPipes).
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zarn {

// Makes a write into a pipe or socket whose reader has gone fail with EPIPE
// instead of ending the process with SIGPIPE. Both programs call it first
// thing, so that `zarn-agent ... 2>&1 | head -1` leaves the program running
// (its later lines are lost). An ignored signal stays ignored across exec:
// the programs' one launcher of child processes (agent/worker) restores
// every default in the child.
void IgnoreBrokenPipes();

// Writes `message` as one line. A trailing "\n" in `message` is not doubled.
void LogLine(std::string_view message);

// Formats with fmt and writes the result as one line:
//   Logf("listening on {}", address);
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes "<where>: <what>" for the exception being handled ("unknown
// exception" when it is not a std::exception) and swallows any failure to do
// so. Call it only inside a catch block, e.g. where a C library calls back
// into code that must not let an exception reach it.
void LogCurrentException(std::string_view where) noexcept;

// The text LogLine writes for `message` at `when` (prefix, message, "\n").
std::string FormatLogLine(std::time_t when, std::string_view message);

// Tests: send lines to `fd` instead of standard error (-1 restores stderr).
// The log does not own `fd`.
void SetLogDescriptorForTesting(int fd);

// Tests: take the time of each line from `now` (an empty function restores
// the real clock).
void SetLogClockForTesting(std::function<std::time_t()> now);

}  // namespace zarn
