// Test helpers that run the real agent gateway (zarn-cloud-agent-gateway) as
// a child process on its fixed address 127.0.0.1:8001, behind nginx as the
// TLS front end of the panel's origin, as in production:
//
//   Result<TestCertificates> certs = MakeTestCertificates();   // testing/panel
//   Result<std::unique_ptr<ChildProcess>> gateway = StartGatewayBinary({
//       .binary = ZARN_GATEWAY_BINARY, .directory = dir,
//       .panel_base_url = panel->Url(""), .panel_secret = kPanelSecret});
//   Result<std::unique_ptr<TlsFrontEnd>> front = TlsFrontEnd::Start(dir, *certs);
//   std::string origin = (*front)->Origin();   // "https://127.0.0.1:PORT"
//   std::string answer = HttpExchange(kGatewayPort, raw_request);
//
// The front end forwards only the three WebSocket paths (/agent/connect,
// /agent/console, /engine-console) with Host unchanged and X-Forwarded-Proto
// set; the internal endpoint is reached on 127.0.0.1:8001 directly. A test
// that opens the console in a browser has it serve static files as well
// (its page and the VNC client), from the same origin as /engine-console.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testing/panel/panel_process.h"

namespace zarn::testing {

inline constexpr uint16_t kGatewayPort = 8001;

// A child process whose standard output and standard error are collected
// through one pipe by a reader thread. The destructor kills it (SIGKILL)
// unless it has exited, and reaps it.
class ChildProcess {
 public:
  // argv[0] is the executable's path.
  static Result<std::unique_ptr<ChildProcess>> Start(std::vector<std::string> argv);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until the output holds `text` (true) or `timeout` passes.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);
  // Waits for the exit: the exit status (128 + signal when killed), or -1
  // when `timeout` passes first.
  int WaitExit(std::chrono::milliseconds timeout);
  void Signal(int signal_number);
  pid_t pid() const { return pid_; }
  // Everything written so far.
  std::string Output();

 private:
  ChildProcess(pid_t pid, int output_fd);
  void ReadOutput();

  pid_t pid_;
  int output_fd_;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string output_;  // guarded by mu_
};

struct GatewayBinaryOptions {
  std::string binary;          // path of zarn-cloud-agent-gateway
  std::string directory;       // where the configuration file is written
  std::string panel_base_url;  // "http://127.0.0.1:PORT" of the stand-in panel
  std::string panel_secret;
  int connect_timeout_seconds = 5;
};

// Writes the gateway's configuration into the directory, starts the binary
// and waits until it accepts connections on 127.0.0.1:8001. Other tests use
// the same fixed port: this waits up to 3 minutes for it to be free.
Result<std::unique_ptr<ChildProcess>> StartGatewayBinary(const GatewayBinaryOptions& options);

// Files that the front end serves as they are: GET <url_prefix><name> answers
// <directory>/<name>. The prefix starts and ends with "/"; the directory
// ends with "/". HTML, JavaScript, CSS, SVG and PNG files carry their media
// type (a browser loads a JavaScript module only with its own).
struct StaticFiles {
  std::string url_prefix;  // "/novnc/"
  std::string directory;   // "/usr/share/novnc/"
};

// nginx on a free loopback port, terminating TLS with the test CA's server
// certificate and forwarding the gateway's WebSocket paths to 8001.
class TlsFrontEnd {
 public:
  // Fails when nginx is not installed or does not come up within 10 s.
  static Result<std::unique_ptr<TlsFrontEnd>> Start(const std::string& directory,
                                                    const TestCertificates& certificates,
                                                    const std::vector<StaticFiles>& static_files = {});

  uint16_t port() const { return port_; }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  ChildProcess& process() { return *nginx_; }

 private:
  TlsFrontEnd(std::unique_ptr<ChildProcess> nginx, uint16_t port) : nginx_(std::move(nginx)), port_(port) {}

  std::unique_ptr<ChildProcess> nginx_;
  uint16_t port_;
};

inline constexpr const char* kNginxBinary = "/usr/sbin/nginx";

// Sends `request` as written to 127.0.0.1:`port` and returns every byte of
// the answer until the peer closes or `timeout` passes ("" when the
// connection fails). Send "Connection: close" to get a prompt end.
std::string HttpExchange(uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The status code of a raw HTTP answer (0 when there is none).
int HttpStatus(std::string_view answer);
// The body of a raw HTTP answer: everything after the blank line.
std::string HttpBody(std::string_view answer);
// The value of the first header line named `name` (any letter case), or "".
std::string HttpHeader(std::string_view answer, std::string_view name);

}  // namespace zarn::testing
