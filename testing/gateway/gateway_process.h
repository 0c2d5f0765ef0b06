// Test helper around the stand-in agent gateway (gateway.py): runs it as a
// child process on a free loopback port with a test certificate, sends it
// commands and waits for the events it reports (one JSON object per line).
//
//   Result<std::unique_ptr<StandInGateway>> gateway = StandInGateway::Start(cert, key);
//   std::string origin = (*gateway)->Origin();          // "https://127.0.0.1:PORT"
//   Result<json::Value> hello = (*gateway)->Take("handshake", 5s);
//   (*gateway)->Command(R"({"cmd":"send","conn":1,"text":"{}"})");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json/tree.h"

namespace zarn::testing {

class StandInGateway {
 public:
  static Result<std::unique_ptr<StandInGateway>> Start(const std::string& certificate_file,
                                                       const std::string& key_file);
  ~StandInGateway();

  StandInGateway(const StandInGateway&) = delete;
  StandInGateway& operator=(const StandInGateway&) = delete;

  int port() const { return port_; }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Sends one command line (a JSON object).
  void Command(const std::string& json_line);

  // Takes the earliest event not taken yet for which `match` holds, waiting
  // up to `timeout` for one to arrive.
  Result<json::Value> TakeIf(const std::function<bool(const json::Value&)>& match,
                             std::chrono::milliseconds timeout);
  // The earliest untaken event named `event` (and of connection `conn` when
  // it is not 0).
  Result<json::Value> Take(const std::string& event, std::chrono::milliseconds timeout, int conn = 0);
  // How many events named `event` arrived so far (taken or not).
  size_t Count(const std::string& event);

 private:
  StandInGateway() = default;
  void ReadEvents();

  pid_t pid_ = -1;
  int command_fd_ = -1;
  int event_fd_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<json::Value> events_;  // guarded by mu_
  std::vector<bool> taken_;          // guarded by mu_
  bool ended_ = false;               // guarded by mu_
};

// Helpers for reading events.
std::string EventText(const json::Value& event, std::string_view member);
int EventInt(const json::Value& event, std::string_view member);

}  // namespace zarn::testing
