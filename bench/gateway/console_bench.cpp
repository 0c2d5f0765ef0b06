// Console relay throughput: binary messages from a browser client through
// the gateway's relay to an agent's reverse console, which echoes them back.
// The baseline is the same echo over one direct loopback TCP connection.
// Prints MB/s (payload bytes sent and received back) and the ratio.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "gateway/agent/registry.h"
#include "gateway/console/relay.h"
#include "gateway/internal/server/http_server.h"
#include "testing/agent/stand_in_agent.h"
#include "testing/agent/websocket_client.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr size_t kMessageBytes = 32768;  // the agent reads VNC bytes 32 KiB at a time
constexpr int kMessages = 4000;
const std::string kPanelSecret(40, 'p');
const std::string kAgentSecret(40, 'a');
const std::string kTicket(43, 't');

class AcceptAll : public zarn::gateway::agent::ConnectionAuthenticator {
 public:
  zarn::Result<void> Authenticate(const zarn::Context&, std::string_view, std::string_view) override { return {}; }
};

class OneSession : public zarn::gateway::console::SessionIntrospector {
 public:
  zarn::Result<zarn::gateway::console::IntrospectionResult> Inspect(
      const zarn::Context&, const zarn::gateway::console::IntrospectionRequest&) override {
    return zarn::gateway::console::IntrospectionResult{true, std::string(40, 'c'), "7", std::string(43, 'a'),
                                                       zarn::FormatRfc3339(zarn::SystemClock().Now() + 60s)};
  }
};

double Seconds(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double MegabytesPerSecond(double seconds) { return 2.0 * kMessages * kMessageBytes / seconds / 1e6; }

double ThroughGateway() {
  auto registry = *zarn::gateway::agent::NewRegistry(std::make_shared<AcceptAll>(), kPanelSecret, 870s, 5s, {});
  zarn::gateway::console::Relay relay(std::make_unique<OneSession>(), registry.get(), {});
  zarn::gateway::server::Router router;
  router.Handle("/agent/connect", [&](auto& request, auto& writer) { registry->ServeControl(request, writer); });
  router.Handle("/agent/console", [&](auto& request, auto& writer) { registry->ServeAgentConsole(request, writer); });
  router.Handle("/engine-console", [&](auto& request, auto& writer) { relay.ServeHTTP(request, writer); });
  auto server = *zarn::gateway::server::HttpServer::Listen({}, router);
  auto agent = *zarn::testing::StandInAgent::Connect({.port = server->port(), .agent_id = "7", .secret = kAgentSecret});
  agent->SetConsoleBehaviour({.enabled = true});
  std::this_thread::sleep_for(200ms);
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  auto browser = *zarn::testing::TestWebSocket::Connect({.port = server->port(),
                                                          .path = "/engine-console",
                                                          .host = host,
                                                          .subprotocols = {"cloud-ticket." + kTicket},
                                                          .headers = {{"Origin", "http://" + host},
                                                                      {"X-Forwarded-Proto", "http"}}});
  const std::string message(kMessageBytes, 'v');
  const auto started = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) (void)browser->SendBinary(message);
  });
  size_t received = 0;
  while (received < size_t{kMessages} * kMessageBytes) {
    zarn::Result<zarn::testing::TestMessage> echoed = browser->Read();
    if (!echoed) break;
    received += echoed->data.size();
  }
  const double seconds = Seconds(started);
  sender.join();
  browser->Drop();
  relay.Close();
  registry->Close();
  agent.reset();
  return MegabytesPerSecond(seconds);
}

double DirectTcp() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread echo([&] {
    asio::ip::tcp::socket peer = acceptor.accept();
    std::vector<char> buffer(kMessageBytes);
    boost::system::error_code failure;
    while (true) {
      const size_t read = peer.read_some(asio::buffer(buffer), failure);
      if (failure) break;
      asio::write(peer, asio::buffer(buffer.data(), read), failure);
      if (failure) break;
    }
  });
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  const std::string message(kMessageBytes, 'v');
  const auto started = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) asio::write(client, asio::buffer(message));
  });
  std::vector<char> buffer(kMessageBytes);
  size_t received = 0;
  while (received < size_t{kMessages} * kMessageBytes) received += client.read_some(asio::buffer(buffer));
  const double seconds = Seconds(started);
  sender.join();
  client.shutdown(asio::ip::tcp::socket::shutdown_both);
  client.close();
  echo.join();
  return MegabytesPerSecond(seconds);
}

}  // namespace

int main() {
  const double direct = DirectTcp();
  const double gateway = ThroughGateway();
  std::printf("console relay benchmark: %d binary messages of %zu bytes, echoed\n", kMessages, kMessageBytes);
  std::printf("through the gateway: %.1f MB/s | direct loopback TCP: %.1f MB/s | ratio %.3f\n", gateway, direct,
              gateway / direct);
  return 0;
}
