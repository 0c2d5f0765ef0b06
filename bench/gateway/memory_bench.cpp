// Resident memory per connected idle agent session. A child process runs the
// gateway's server and registry (agent authentication always succeeds); the
// parent opens 1,000 control channels one after another, keeps them idle,
// and reads the child's VmRSS from /proc before and after. The baseline is
// the same number of plain idle TCP connections to the same server (which
// it holds as keep-alive connections waiting for a request). Each
// measurement has a fresh child, so neither kind finds an allocator warmed
// by the other; three rounds, the kinds alternating, medians compared.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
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

struct Child {
  pid_t pid = -1;
  uint16_t port = 0;
};

Child StartGateway() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  std::fflush(nullptr);  // the child must not write out the parent's buffered output
  const pid_t pid = ::fork();
  if (pid == 0) ServeGateway(pipe_fds[1]);
  Child child{pid, 0};
  if (::read(pipe_fds[0], &child.port, sizeof child.port) != sizeof child.port) child.port = 0;
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  std::this_thread::sleep_for(300ms);
  return child;
}

void StopGateway(const Child& child) {
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
}

// KiB resident per idle plain keep-alive connection, in a fresh gateway.
double PlainConnectionKiB() {
  const Child child = StartGateway();
  asio::io_context io;
  const asio::ip::tcp::endpoint gateway(asio::ip::make_address("127.0.0.1"), child.port);
  const long before = ResidentKiB(child.pid);
  std::vector<asio::ip::tcp::socket> plain;
  for (int i = 0; i < kSessions; ++i) {
    plain.emplace_back(io);
    plain.back().connect(gateway);
  }
  std::this_thread::sleep_for(1s);
  const long after = ResidentKiB(child.pid);
  StopGateway(child);
  return static_cast<double>(after - before) / kSessions;
}

// KiB resident per idle agent session, in a fresh gateway.
double AgentSessionKiB() {
  const Child child = StartGateway();
  asio::io_context io;
  const asio::ip::tcp::endpoint gateway(asio::ip::make_address("127.0.0.1"), child.port);
  const long before = ResidentKiB(child.pid);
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
  const long after = ResidentKiB(child.pid);
  StopGateway(child);
  return static_cast<double>(after - before) / kSessions;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  std::printf("memory benchmark: resident KiB per connection in a fresh gateway process, %d connections each\n",
              kSessions);
  std::vector<double> plain;
  std::vector<double> sessions;
  for (int round = 1; round <= 3; ++round) {
    plain.push_back(PlainConnectionKiB());
    sessions.push_back(AgentSessionKiB());
    std::printf("round %d: idle agent session %.1f KiB | idle plain connection %.1f KiB\n", round, sessions.back(),
                plain.back());
  }
  const double plain_per = Median(plain);
  const double session_per = Median(sessions);
  std::printf("median: idle agent session %.1f KiB resident each | idle plain connection %.1f KiB each | ratio %.1f\n",
              session_per, plain_per, plain_per > 0 ? session_per / plain_per : 0.0);
  return 0;
}
