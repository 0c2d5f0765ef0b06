// Test support (tests only): the worker processes of a built agent seen
// from outside, and a configuration FIFO that holds them.
//
//   pid_t worker = WaitForWorkerOf(agent_pid, 30s);
//   WaitUntilWaitingForFifoWriter(worker, 30s);     // held in front of the FIFO
//   kill(agent_pid, SIGKILL);
//   WaitUntilEnded(worker, 5s);                      // it dies with its agent
//
// An agent whose configuration file is a FIFO reads it once at start-up;
// each worker opens it again and blocks there until somebody writes the
// next copy (WriteToFifoReader), before it has opened its journal or
// touched libvirt. No hook in the agent is needed to hold a worker there.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "testing/agent/agent_channel.h"

namespace zarn::testing {

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when the
// process is gone.
inline char ProcessState(pid_t pid) {
  const std::string stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return 0;
  return stat[name_end + 2];
}

// A process counts as ended once it is gone or a zombie: its reaper is not
// necessarily the test.
inline bool WaitUntilEnded(pid_t pid, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < give_up) {
    const char state = ProcessState(pid);
    if (state == 0 || state == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The parent pid in /proc/<pid>/stat, or -1.
inline pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 2));
  char state = 0;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

// The live worker child of `agent` (a child whose command line holds
// "--operation-worker"), waiting up to `timeout` for one; -1 when none came.
inline pid_t WaitForWorkerOf(pid_t agent, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < give_up) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (ParentOf(pid) != agent) continue;
      const std::string command_line = ReadTextFile(entry.path().string() + "/cmdline");
      if (command_line.find(std::string_view("--operation-worker\0", 19)) != std::string::npos &&
          ProcessState(pid) != 'Z') {
        return pid;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Waits until `pid` sits in open() of a FIFO that no one writes to yet (the
// kernel's wait point for that is "wait_for_partner"); false when it does
// not get there within `timeout`.
inline bool WaitUntilWaitingForFifoWriter(pid_t pid, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < give_up) {
    if (ReadTextFile("/proc/" + std::to_string(pid) + "/wchan") == "wait_for_partner") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Writes `text` into the FIFO at `path` as soon as a reader has opened it;
// false when none does within `timeout` or the write falls short.
inline bool WriteToFifoReader(const std::string& path, std::string_view text, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  int fd = -1;
  // Opening the write end without waiting fails with ENXIO while no one
  // reads.
  while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (errno != ENXIO || std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

}  // namespace zarn::testing
