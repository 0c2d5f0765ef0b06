// Dispatch through the gateway: a panel client posts signed internal
// requests, the registry forwards each to a stand-in agent over its control
// channel and returns the agent's answer. The baseline is the same client
// posting the same signed bodies to an echo route of the same HTTP server,
// so the ratio is the cost of the dispatch itself (authentication, nonce,
// envelope checks, control channel round trip).
//
// The gateway remembers every nonce for 120 s, so its cost is only known
// once the store holds 120 s of requests. The run therefore lasts long
// enough (180 s by default, at least 150 s) and alternates 10 s intervals of
// the echo route and of the gateway at 32 in flight, printing each one's
// throughput so a decline shows; the headline compares the intervals after
// the first 120 s of gateway load. Before that, three alternated rounds at 1
// in flight.
//
// The agent is a stand-in that must not bound the figure: one coroutine on a
// thread of its own reads each `request` message, decodes it strictly and
// writes the `response` 200 {} for its id, with no thread hand-off per
// message (the tests' StandInAgent blocks on futures for every read and
// write, which at 32 in flight costs more than the gateway itself).
//
//   bench_gateway_dispatch [total seconds]
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json/binding.h"
#include "gateway/agent/registry.h"
#include "gateway/internal/protocol/hmac.h"
#include "gateway/internal/server/http_server.h"
#include "testing/agent/stand_in_agent.h"
#include "wire/signing.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using zarn::Result;

const std::string kPanelSecret(40, 'p');
const std::string kAgentSecret(40, 'a');
const std::string kEcho = "/echo";
const std::string kGateway = "/internal/agent/request";
constexpr auto kInterval = 10s;
constexpr auto kNonceLifetime = 120s;
constexpr int kRoundsAtOne = 3;
constexpr auto kRoundAtOne = 3s;

class AcceptAll : public zarn::gateway::agent::ConnectionAuthenticator {
 public:
  Result<void> Authenticate(const zarn::Context&, std::string_view, std::string_view) override { return {}; }
};

// The stand-in agent described above. It serves until the gateway ends the
// connection or the agent is destroyed.
class CoroutineAgent {
 public:
  static std::unique_ptr<CoroutineAgent> Connect(uint16_t port, const std::string& agent_id,
                                                 const std::string& secret) {
    auto agent = std::unique_ptr<CoroutineAgent>(new CoroutineAgent());
    beast::tcp_stream& tcp = agent->stream_.next_layer();
    tcp.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    tcp.socket().set_option(asio::ip::tcp::no_delay(true));
    agent->stream_.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
      request.set(http::field::sec_websocket_protocol, zarn::gateway::agent::kControlSubprotocol);
      request.set("X-Zarn-Agent-ID", agent_id);
      request.set(http::field::authorization, "Bearer " + secret);
    }));
    agent->stream_.handshake("127.0.0.1:" + std::to_string(port), "/agent/connect");
    agent->stream_.read_message_max(zarn::gateway::agent::kMaxControlMessageBytes);
    asio::co_spawn(agent->io_, agent->Serve(), asio::detached);
    agent->thread_ = std::thread([raw = agent.get()] { raw->io_.run(); });
    return agent;
  }

  ~CoroutineAgent() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      stream_.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      stream_.next_layer().socket().close(ignored);
    });
    thread_.join();
  }

 private:
  CoroutineAgent() : stream_(io_) {}

  asio::awaitable<void> Serve() {
    beast::flat_buffer buffer;
    boost::system::error_code failure;
    while (true) {
      buffer.clear();
      co_await stream_.async_read(buffer, asio::redirect_error(asio::use_awaitable, failure));
      if (failure) co_return;
      zarn::gateway::agent::WireRequest request;
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (!zarn::json::DecodeStrict(text, request) || request.type != "request") continue;
      const std::string answer = zarn::testing::StandInAgent::ResponseMessage(request.id, 200, "{}");
      stream_.text(true);
      co_await stream_.async_write(asio::buffer(answer), asio::redirect_error(asio::use_awaitable, failure));
      if (failure) co_return;
    }
  }

  asio::io_context io_{1};
  websocket::stream<beast::tcp_stream> stream_;
  std::thread thread_;
};

struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// One keep-alive connection posting signed requests one after another
// until `until`; returns each request's latency.
std::vector<double> RunClient(uint16_t port, const std::string& path, Clock::time_point until, int client_index,
                              std::atomic<int>& failures) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  std::vector<double> latencies;
  for (int i = 0; Clock::now() < until; ++i) {
    const std::string id = "request-" + std::to_string(client_index) + "-" + std::to_string(i);
    const std::string body = R"({"agent_id":"7","type":"request","id":")" + id +
                             R"(","method":"GET","request_target":"/v1/vms","body":"","headers":{"Accept":"application/json"}})";
    zarn::wire::RequestHead signing{"POST", *zarn::wire::ParseRequestUri(path), {}};
    const auto started = Clock::now();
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
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    if (response.result_int() != 200 && failures++ == 0) {
      std::fprintf(stderr, "first failure: %u %s\n", response.result_int(), response.body().c_str());
    }
  }
  return latencies;
}

Figures Measure(uint16_t port, const std::string& path, int in_flight, std::chrono::nanoseconds duration) {
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> per_client(in_flight);
  const auto started = Clock::now();
  const auto until = started + duration;
  std::vector<std::thread> clients;
  for (int c = 0; c < in_flight; ++c) {
    clients.emplace_back([&, c] { per_client[c] = RunClient(port, path, until, c, failures); });
  }
  for (std::thread& client : clients) client.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (const auto& latencies : per_client) all.insert(all.end(), latencies.begin(), latencies.end());
  std::sort(all.begin(), all.end());
  if (failures > 0) std::fprintf(stderr, "%d requests failed on %s\n", failures.load(), path.c_str());
  if (all.empty()) return Figures{};
  return Figures{all.size() / seconds, all[all.size() / 2], all[all.size() * 99 / 100]};
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int total_seconds = std::max(150, argc > 1 ? std::atoi(argv[1]) : 180);
  auto registry = *zarn::gateway::agent::NewRegistry(std::make_shared<AcceptAll>(), kPanelSecret, 870s, 5s, {});
  zarn::gateway::server::Router router;
  router.Handle("/agent/connect", [&](auto& request, auto& writer) { registry->ServeControl(request, writer); });
  router.Handle(kGateway, [&](auto& request, auto& writer) { registry->ServeInternalRequest(request, writer); });
  router.Handle(kEcho, [](zarn::gateway::server::HttpRequest& request, zarn::gateway::server::ResponseWriter& writer) {
    writer.Respond(200, {{"Content-Type", "application/json"}}, request.body);
  });
  auto server = *zarn::gateway::server::HttpServer::Listen({}, router);
  auto agent = CoroutineAgent::Connect(server->port(), "7", kAgentSecret);
  std::this_thread::sleep_for(200ms);
  const uint16_t port = server->port();

  std::printf("dispatch benchmark: signed POST of the same bodies to %s vs to %s (echo route of the same server)\n"
              "agent: stand-in, one coroutine on its own thread decoding each request strictly and answering 200 {}\n",
              kGateway.c_str(), kEcho.c_str());
  // Warm-up of both routes (connections, allocator, code).
  (void)Measure(port, kEcho, 32, 2s);
  (void)Measure(port, kGateway, 32, 2s);

  std::vector<double> gateway_at_one;
  std::vector<double> echo_at_one;
  for (int round = 0; round < kRoundsAtOne; ++round) {
    const Figures echo = Measure(port, kEcho, 1, kRoundAtOne);
    const Figures gateway = Measure(port, kGateway, 1, kRoundAtOne);
    std::printf("in flight  1, round %d: gateway %7.0f req/s p50 %7.1f us p99 %7.1f us | echo %7.0f req/s p50 %7.1f us "
                "p99 %7.1f us | echo/gateway cost %.2f\n",
                round + 1, gateway.per_second, gateway.p50_us, gateway.p99_us, echo.per_second, echo.p50_us,
                echo.p99_us, echo.per_second / gateway.per_second);
    gateway_at_one.push_back(gateway.per_second);
    echo_at_one.push_back(echo.per_second);
  }

  // The nonce store starts filling with the first gateway interval here
  // (the warm-up's and the rounds' nonces expire during the first 120 s).
  std::printf("in flight 32, %d s, alternating %lld s intervals (steady state: after %lld s of gateway load)\n",
              total_seconds, static_cast<long long>(kInterval.count()), static_cast<long long>(kNonceLifetime.count()));
  const auto load_started = Clock::now();
  std::vector<double> gateway_steady;
  std::vector<double> echo_steady;
  std::vector<double> gateway_all;
  while (Clock::now() - load_started < std::chrono::seconds(total_seconds)) {
    const bool steady = Clock::now() - load_started >= kNonceLifetime;
    const double at = std::chrono::duration<double>(Clock::now() - load_started).count();
    const Figures echo = Measure(port, kEcho, 32, kInterval);
    const Figures gateway = Measure(port, kGateway, 32, kInterval);
    std::printf("  t=%5.0f s%s gateway %7.0f req/s p50 %8.1f us p99 %8.1f us | echo %7.0f req/s p50 %7.1f us | "
                "echo/gateway cost %.2f\n",
                at, steady ? " (steady)" : "         ", gateway.per_second, gateway.p50_us, gateway.p99_us,
                echo.per_second, echo.p50_us, echo.per_second / gateway.per_second);
    std::fflush(stdout);
    gateway_all.push_back(gateway.per_second);
    if (steady) {
      gateway_steady.push_back(gateway.per_second);
      echo_steady.push_back(echo.per_second);
    }
  }

  std::printf("in flight  1: median gateway %.0f req/s vs echo %.0f req/s: cost ratio (echo/gateway) %.2f\n",
              Median(gateway_at_one), Median(echo_at_one), Median(echo_at_one) / Median(gateway_at_one));
  std::printf("in flight 32, steady state: median gateway %.0f req/s vs echo %.0f req/s: cost ratio (echo/gateway) "
              "%.2f\n",
              Median(gateway_steady), Median(echo_steady), Median(echo_steady) / Median(gateway_steady));
  std::printf("in flight 32: first gateway interval %.0f req/s, last %.0f req/s (last/first %.2f)\n",
              gateway_all.front(), gateway_all.back(), gateway_all.back() / gateway_all.front());
  agent.reset();
  registry->Close();
  server.reset();
  return 0;
}
