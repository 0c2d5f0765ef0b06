// Test support (tests only): a built agent run as a child process against
// the stand-in gateway, and its control channel as a test drives it.
//
//   pid_t agent = SpawnAgent(ZARN_AGENT_BINARY, config_path, log_path);
//   Result<int> conn = TakeControlConnection(*gateway, 30s);
//   SendOnConnection(*gateway, *conn, SignedRequestMessage(...));
//   Result<json::Value> response = TakeAgentMessage(*gateway, "response", "id", "req-1", 30s);
//
// The agent's log goes to a file of the test's choosing; ReadTextFile reads
// it back for failure messages.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/tree.h"
#include "testing/agent/signed_requests.h"
#include "testing/gateway/gateway_process.h"

namespace zarn::testing {

// Starts `binary --config <config_path>` with standard input and output on
// /dev/null and standard error on `log_fd` (a pipe's writing end, say); the
// caller still owns and closes `log_fd`. The child's pid, or -1 when fork
// failed.
inline pid_t SpawnAgentLoggingTo(const std::string& binary, const std::string& config_path, int log_fd) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    execl(binary.c_str(), binary.c_str(), "--config", config_path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// As SpawnAgentLoggingTo, with standard error into the file `log_path`
// (truncated).
inline pid_t SpawnAgent(const std::string& binary, const std::string& config_path, const std::string& log_path) {
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = SpawnAgentLoggingTo(binary, config_path, log_fd);
  if (log_fd >= 0) close(log_fd);
  return pid;
}

// The connection id of the next control channel ("/agent/connect") opened
// on `gateway`.
inline Result<int> TakeControlConnection(StandInGateway& gateway, std::chrono::milliseconds timeout) {
  Result<json::Value> handshake = gateway.TakeIf(
      [](const json::Value& e) {
        return EventText(e, "event") == "handshake" && EventText(e, "path") == "/agent/connect";
      },
      timeout);
  if (!handshake) return Fail(handshake.error());
  return EventInt(*handshake, "conn");
}

// Sends `text` as one message on connection `conn`.
inline void SendOnConnection(StandInGateway& gateway, int conn, const std::string& text) {
  gateway.Command(R"({"cmd":"send","conn":)" + std::to_string(conn) + R"(,"text":)" + JsonQuoted(text) + "}");
}

// The earliest untaken message the agent sent whose "type" is `type` and
// whose `member` is `value`, parsed.
inline Result<json::Value> TakeAgentMessage(StandInGateway& gateway, std::string_view type, std::string_view member,
                                            const std::string& value, std::chrono::milliseconds timeout) {
  Result<json::Value> event = gateway.TakeIf(
      [&](const json::Value& e) {
        if (EventText(e, "event") != "message") return false;
        Result<json::Value> message = json::ParseValue(EventText(e, "data"));
        return message && EventText(*message, "type") == type && EventText(*message, member) == value;
      },
      timeout);
  if (!event) return Fail(event.error());
  return json::ParseValue(EventText(*event, "data"));
}

// The whole content of the file at `path`; "" when it cannot be read.
inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zarn::testing
