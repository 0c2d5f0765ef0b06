// Dispatch through the gateway: a panel client posts signed internal
// requests, the registry forwards each to a stand-in agent over its control
// channel and returns the agent's answer. The baseline is the same client
// posting the same signed bodies to an echo route of the same HTTP server,
// so the ratio is the cost of the dispatch itself (authentication, nonce,
// envelope checks, control channel round trip).
//
// Prints, for 1 and 32 requests in flight: requests per second, p50 and p99
// latency, for the gateway and the baseline, and the ratio.
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "gateway/agent/registry.h"
#include "gateway/internal/protocol/hmac.h"
#include "gateway/internal/server/http_server.h"
#include "testing/agent/stand_in_agent.h"
#include "wire/signing.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using zarn::Result;

const std::string kPanelSecret(40, 'p');
const std::string kAgentSecret(40, 'a');
constexpr int kRequestsPerRun = 4000;

class AcceptAll : public zarn::gateway::agent::ConnectionAuthenticator {
 public:
  Result<void> Authenticate(const zarn::Context&, std::string_view, std::string_view) override { return {}; }
};

struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// One keep-alive connection posting signed requests one after another.
std::vector<double> RunClient(uint16_t port, const std::string& path, int requests, int client_index,
                              std::atomic<int>& failures) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::beast::flat_buffer buffer;
  std::vector<double> latencies;
  latencies.reserve(requests);
  for (int i = 0; i < requests; ++i) {
    const std::string id = "request-" + std::to_string(client_index) + "-" + std::to_string(i);
    const std::string body = R"({"agent_id":"7","type":"request","id":")" + id +
                             R"(","method":"GET","request_target":"/v1/vms","body":"","headers":{"Accept":"application/json"}})";
    zarn::wire::RequestHead signing{"POST", *zarn::wire::ParseRequestUri(path), {}};
    const auto started = std::chrono::steady_clock::now();
    (void)zarn::gateway::protocol::Sign(signing, body, kPanelSecret, *zarn::wire::RandomNonce(),
                                        {.service = "php-panel"}, zarn::SystemClock().Now());
    http::request<http::string_body> request(http::verb::post, path, 11);
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : signing.headers) request.set(name, value);
    request.body() = body;
    request.prepare_payload();
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    if (response.result_int() != 200 && failures++ == 0) {
      std::fprintf(stderr, "first failure: %u %s\n", response.result_int(), response.body().c_str());
    }
  }
  return latencies;
}

Figures Measure(uint16_t port, const std::string& path, int in_flight) {
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> per_client(in_flight);
  const int each = kRequestsPerRun / in_flight;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < in_flight; ++c) {
    clients.emplace_back([&, c] { per_client[c] = RunClient(port, path, each, c, failures); });
  }
  for (std::thread& client : clients) client.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::vector<double> all;
  for (const auto& latencies : per_client) all.insert(all.end(), latencies.begin(), latencies.end());
  std::sort(all.begin(), all.end());
  if (failures > 0) std::fprintf(stderr, "%d requests failed on %s\n", failures.load(), path.c_str());
  return Figures{all.size() / seconds, all[all.size() / 2], all[all.size() * 99 / 100]};
}

}  // namespace

int main() {
  auto registry = *zarn::gateway::agent::NewRegistry(std::make_shared<AcceptAll>(), kPanelSecret, 870s, 5s, {});
  zarn::gateway::server::Router router;
  router.Handle("/agent/connect", [&](auto& request, auto& writer) { registry->ServeControl(request, writer); });
  router.Handle("/internal/agent/request",
                [&](auto& request, auto& writer) { registry->ServeInternalRequest(request, writer); });
  router.Handle("/echo", [](zarn::gateway::server::HttpRequest& request, zarn::gateway::server::ResponseWriter& writer) {
    writer.Respond(200, {{"Content-Type", "application/json"}}, request.body);
  });
  auto server = *zarn::gateway::server::HttpServer::Listen({}, router);
  auto agent = *zarn::testing::StandInAgent::Connect({.port = server->port(), .agent_id = "7", .secret = kAgentSecret});
  agent->SetResponder([](const zarn::testing::AgentRequest&) { return zarn::testing::AgentReply{200, "{}"}; });
  std::this_thread::sleep_for(200ms);

  std::printf("dispatch benchmark: %d signed requests per run\n", kRequestsPerRun);
  for (int in_flight : {1, 32}) {
    const Figures baseline = Measure(server->port(), "/echo", in_flight);
    const Figures gateway = Measure(server->port(), "/internal/agent/request", in_flight);
    std::printf(
        "in flight %2d: gateway %8.0f req/s p50 %7.1f us p99 %7.1f us | baseline %8.0f req/s p50 %7.1f us p99 %7.1f us "
        "| throughput ratio %.2f\n",
        in_flight, gateway.per_second, gateway.p50_us, gateway.p99_us, baseline.per_second, baseline.p50_us,
        baseline.p99_us, gateway.per_second / baseline.per_second);
  }
  agent.reset();
  registry->Close();
  server.reset();
  return 0;
}
