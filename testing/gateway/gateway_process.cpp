/*
 * Runs a Python gateway script as a child process and exchanges lines with it over two pipes:
 * commands go to its standard input, JSON events come back on its standard output. A reader thread
 * appends each event to events_ and a matching flag to taken_, both under mu_, and wakes waiting
 * callers, which claim events by setting the flag. Start returns only after the child has
 * announced its port.
 */
#include "testing/gateway/gateway_process.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::testing {

std::string EventText(const json::Value& event, std::string_view member) {
  const json::Value* value = event.Find(member);
  if (value == nullptr || value->AsString() == nullptr) return "";
  return *value->AsString();
}

// Gives -1 for an absent or non-numeric member, so an event without "conn" never matches a
// positive connection number in Take.
int EventInt(const json::Value& event, std::string_view member) {
  const json::Value* value = event.Find(member);
  if (value == nullptr || !value->AsNumber()) return -1;
  return static_cast<int>(*value->AsNumber());
}

Result<std::unique_ptr<StandInGateway>> StandInGateway::Start(const std::string& certificate_file,
                                                              const std::string& key_file) {
  int to_child[2];
  int from_child[2];
  // dup2 clears close-on-exec on its copies, so the script keeps just descriptors 0 and 1 of these
  // pipes. Were it to inherit the write end of its own input, it would never see end of file
  // there.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return Fail(NewError("pipe"));
  pid_t pid = fork();
  if (pid < 0) return Fail(NewError("fork"));
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    execl("/usr/bin/python3", "python3", ZARN_GATEWAY_SCRIPT, certificate_file.c_str(), key_file.c_str(),
          static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers copied from the parent. The parent notices a
    // failed exec as an ended event stream.
    _exit(127);
  }
  close(to_child[0]);
  // The parent must drop its write end, or the reader would never see end of file when the child
  // exits.
  close(from_child[1]);
  std::unique_ptr<StandInGateway> gateway(new StandInGateway());
  gateway->pid_ = pid;
  gateway->command_fd_ = to_child[1];
  gateway->event_fd_ = from_child[0];
  gateway->reader_ = std::thread([raw = gateway.get()] { raw->ReadEvents(); });
  Result<json::Value> listening = gateway->Take("listening", std::chrono::seconds(20));
  if (!listening) return Fail(Wrap("start stand-in gateway", listening.error()));
  gateway->port_ = EventInt(*listening, "port");
  return gateway;
}

// The child is ended before the join, because its exit closes the pipe and lets the reader leave
// its loop. event_fd_ is closed last, once no thread reads from it.
StandInGateway::~StandInGateway() {
  if (command_fd_ >= 0) close(command_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (event_fd_ >= 0) close(event_fd_);
}

void StandInGateway::Command(const std::string& json_line) {
  std::string line = json_line + "\n";
  size_t written = 0;
  while (written < line.size()) {
    ssize_t count = write(command_fd_, line.data() + written, line.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    written += static_cast<size_t>(count);
  }
}

void StandInGateway::ReadEvents() {
  std::string pending;
  char buffer[65536];
  while (true) {
    ssize_t count = read(event_fd_, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    // A read can stop mid-line, so the rest waits in pending: after {"a":1}, a newline and {"b",
    // one event is stored and {"b" stays for the next read.
    pending.append(buffer, static_cast<size_t>(count));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      Result<json::Value> event = json::ParseValue(std::string_view(pending).substr(0, newline));
      pending.erase(0, newline + 1);
      if (!event) continue;
      std::lock_guard lock(mu_);
      events_.push_back(std::move(*event));
      taken_.push_back(false);
      arrived_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  arrived_.notify_all();
}

// match runs with mu_ held, so it must not call Count or TakeIf on the same gateway.
Result<json::Value> StandInGateway::TakeIf(const std::function<bool(const json::Value&)>& match,
                                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  size_t scanned = 0;
  while (true) {
    for (size_t i = 0; i < events_.size(); ++i) {
      if (!taken_[i] && match(events_[i])) {
        taken_[i] = true;
        return events_[i];
      }
    }
    scanned = events_.size();
    // Checked after the scan, so events that arrived before the child ended can still be taken.
    if (ended_) return Fail(NewError("stand-in gateway ended"));
    if (!arrived_.wait_until(lock, deadline, [&] { return events_.size() > scanned || ended_; })) {
      return Fail(NewError("no matching gateway event in time"));
    }
  }
}

Result<json::Value> StandInGateway::Take(const std::string& event, std::chrono::milliseconds timeout, int conn) {
  return TakeIf(
      [&](const json::Value& candidate) {
        return EventText(candidate, "event") == event && (conn == 0 || EventInt(candidate, "conn") == conn);
      },
      timeout);
}

// Includes events already taken, since taking one only sets its flag.
size_t StandInGateway::Count(const std::string& event) {
  std::lock_guard lock(mu_);
  size_t count = 0;
  for (const json::Value& candidate : events_) count += EventText(candidate, "event") == event;
  return count;
}

}  // namespace zarn::testing
