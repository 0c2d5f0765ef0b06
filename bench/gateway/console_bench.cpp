// Console relay throughput: binary messages from a browser client through
// the gateway's relay to an agent's reverse console (the stand-in agent),
// which echoes them back. The baseline is the same echo over one direct
// loopback TCP connection; websockify (a WebSocket to TCP relay in Python),
// when installed, relays the same messages to a TCP echo as a second one.
// One warm-up of each, then three rounds with the sides alternating; prints
// bytes/s (payload sent and received back) of each and the ratios of the
// medians. The agent's own relay has its benchmark: bench_agent_console.
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "bench/gateway/console_bench_support.h"
#include "gateway/agent/registry.h"
#include "gateway/console/relay.h"
#include "gateway/internal/server/http_server.h"
#include "testing/agent/stand_in_agent.h"
#include "testing/agent/websocket_client.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kMessageBytes = 32768;  // the agent reads VNC bytes 32 KiB at a time
constexpr int kMessages = 4000;
constexpr int kWarmUpMessages = 500;
constexpr int kRounds = 3;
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

// Bytes per second of `messages` binary messages sent on `socket` and read
// back from it.
double EchoedBytesPerSecond(zarn::testing::TestWebSocket& socket, int messages) {
  const std::string message(kMessageBytes, 'v');
  const auto started = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (int i = 0; i < messages; ++i) (void)socket.SendBinary(message);
  });
  size_t received = 0;
  while (received < size_t(messages) * kMessageBytes) {
    zarn::Result<zarn::testing::TestMessage> echoed = socket.Read();
    if (!echoed) break;
    received += echoed->data.size();
  }
  const double seconds = zarn::bench::SecondsSince(started);
  sender.join();
  if (received < size_t(messages) * kMessageBytes) std::fprintf(stderr, "echo cut short after %zu bytes\n", received);
  return 2.0 * messages * kMessageBytes / seconds;
}

double ThroughGateway(int messages) {
  auto registry = *zarn::gateway::agent::NewRegistry(std::make_shared<AcceptAll>(), kPanelSecret, 870s, 5s, {});
  zarn::gateway::console::Relay relay(std::make_unique<OneSession>(), registry.get(), {});
  zarn::gateway::server::Router router;
  router.Handle("/agent/connect", [&](auto& request, auto& writer) { registry->ServeControl(request, writer); });
  router.Handle("/agent/console", [&](auto& request, auto& writer) { registry->ServeAgentConsole(request, writer); });
  router.Handle("/engine-console", [&](auto& request, auto& writer) { relay.ServeHTTP(request, writer); });
  auto server = *zarn::gateway::server::HttpServer::Listen({}, router);
  auto agent = *zarn::testing::StandInAgent::Connect({.port = server->port(), .agent_id = "7", .secret = kAgentSecret});
  agent->SetConsoleBehaviour({.enabled = true});
  for (int i = 0; i < 500 && !registry->Get("7"); ++i) std::this_thread::sleep_for(10ms);
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  auto browser = *zarn::testing::TestWebSocket::Connect({.port = server->port(),
                                                          .path = "/engine-console",
                                                          .host = host,
                                                          .subprotocols = {"cloud-ticket." + kTicket},
                                                          .headers = {{"Origin", "http://" + host},
                                                                      {"X-Forwarded-Proto", "http"}}});
  const double rate = EchoedBytesPerSecond(*browser, messages);
  browser->Drop();
  relay.Close();
  registry->Close();
  agent.reset();
  return rate;
}

std::optional<double> ThroughWebsockify(const zarn::bench::TcpEcho& echo, int messages) {
  std::unique_ptr<zarn::bench::Websockify> websockify = zarn::bench::Websockify::Start(echo.port());
  if (!websockify) return std::nullopt;
  zarn::Result<std::unique_ptr<zarn::testing::TestWebSocket>> client =
      zarn::testing::TestWebSocket::Connect({.port = websockify->port(), .path = "/", .subprotocols = {"binary"}});
  if (!client) return std::nullopt;
  const double rate = EchoedBytesPerSecond(**client, messages);
  (*client)->Drop();
  return rate;
}

double MegabytesPerSecond(double bytes_per_second) { return bytes_per_second / 1e6; }

}  // namespace

int main() {
  zarn::bench::TcpEcho echo;
  std::printf("console relay benchmark: %d binary messages of %zu bytes, echoed; one warm-up, %d alternated rounds\n",
              kMessages, kMessageBytes, kRounds);
  (void)zarn::bench::DirectTcpBytesPerSecond(echo, kWarmUpMessages, kMessageBytes);
  (void)ThroughGateway(kWarmUpMessages);
  const bool with_websockify = ThroughWebsockify(echo, kWarmUpMessages).has_value();
  std::vector<double> direct;
  std::vector<double> gateway;
  std::vector<double> websockify;
  for (int round = 1; round <= kRounds; ++round) {
    direct.push_back(zarn::bench::DirectTcpBytesPerSecond(echo, kMessages, kMessageBytes));
    gateway.push_back(ThroughGateway(kMessages));
    if (with_websockify) websockify.push_back(ThroughWebsockify(echo, kMessages).value_or(0));
    std::printf("round %d: gateway relay %.1f MB/s | direct loopback TCP %.1f MB/s", round,
                MegabytesPerSecond(gateway.back()), MegabytesPerSecond(direct.back()));
    if (with_websockify) std::printf(" | websockify %.1f MB/s", MegabytesPerSecond(websockify.back()));
    std::printf("\n");
  }
  const double gateway_median = zarn::bench::Median(gateway);
  const double direct_median = zarn::bench::Median(direct);
  std::printf("median: gateway relay %.1f MB/s | direct loopback TCP %.1f MB/s | relay/TCP %.3f\n",
              MegabytesPerSecond(gateway_median), MegabytesPerSecond(direct_median), gateway_median / direct_median);
  if (with_websockify) {
    const double websockify_median = zarn::bench::Median(websockify);
    std::printf("median: websockify %.1f MB/s | gateway relay/websockify %.2f\n", MegabytesPerSecond(websockify_median),
                gateway_median / websockify_median);
  } else {
    std::printf("websockify is not installed: no second baseline\n");
  }
  return 0;
}
