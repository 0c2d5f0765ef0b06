// Resident memory per connected idle agent session. A child process runs the
// gateway's server and registry (agent authentication always succeeds); the
// parent opens 1,000 control channels one after another, keeps them idle,
// and reads the child's VmRSS from /proc before and after. The baseline is
// the same number of plain idle TCP connections to the same server (which
// it holds as keep-alive connections waiting for a request).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/agent/registry.h"
#include "gateway/internal/server/http_server.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

constexpr int kSessions = 1000;
const std::string kPanelSecret(40, 'p');
const std::string kAgentSecret(40, 'a');

class AcceptAll : public zarn::gateway::agent::ConnectionAuthenticator {
 public:
  zarn::Result<void> Authenticate(const zarn::Context&, std::string_view, std::string_view) override { return {}; }
};

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The child: serve until killed. Writes the port to `port_pipe`.
[[noreturn]] void ServeGateway(int port_pipe) {
  auto registry = *zarn::gateway::agent::NewRegistry(std::make_shared<AcceptAll>(), kPanelSecret, 870s, 5s, {});
  zarn::gateway::server::Router router;
  router.Handle("/agent/connect", [&](auto& request, auto& writer) { registry->ServeControl(request, writer); });
  auto server = *zarn::gateway::server::HttpServer::Listen({}, router);
  const uint16_t port = server->port();
  (void)!::write(port_pipe, &port, sizeof port);
  while (true) std::this_thread::sleep_for(1h);
}

}  // namespace

int main() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) ServeGateway(pipe_fds[1]);
  uint16_t port = 0;
  if (::read(pipe_fds[0], &port, sizeof port) != sizeof port) return 1;
  std::this_thread::sleep_for(300ms);

  asio::io_context io;
  const asio::ip::tcp::endpoint gateway(asio::ip::make_address("127.0.0.1"), port);
  const long before = ResidentKiB(child);

  // Baseline: idle keep-alive connections.
  std::vector<asio::ip::tcp::socket> plain;
  for (int i = 0; i < kSessions; ++i) {
    plain.emplace_back(io);
    plain.back().connect(gateway);
  }
  std::this_thread::sleep_for(500ms);
  const long with_plain = ResidentKiB(child);
  plain.clear();
  std::this_thread::sleep_for(500ms);

  const long before_sessions = ResidentKiB(child);
  std::vector<std::unique_ptr<websocket::stream<asio::ip::tcp::socket>>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    auto session = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(io);
    session->next_layer().connect(gateway);
    session->set_option(websocket::stream_base::decorator([i](websocket::request_type& request) {
      request.set("Sec-WebSocket-Protocol", "zarn-agent-control.v3");
      request.set("X-Zarn-Agent-ID", std::to_string(i + 1));
      request.set("Authorization", "Bearer " + kAgentSecret);
    }));
    session->handshake("127.0.0.1", "/agent/connect");
    sessions.push_back(std::move(session));
  }
  std::this_thread::sleep_for(1s);
  const long with_sessions = ResidentKiB(child);

  const double plain_per = static_cast<double>(with_plain - before) / kSessions;
  const double session_per = static_cast<double>(with_sessions - before_sessions) / kSessions;
  std::printf("memory benchmark: %d connections\n", kSessions);
  std::printf("idle agent session: %.1f KiB resident each | idle plain connection: %.1f KiB each | ratio %.1f\n",
              session_per, plain_per, plain_per > 0 ? session_per / plain_per : 0.0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
