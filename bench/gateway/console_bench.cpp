// Console relay throughput: binary messages from a browser client through
// the gateway's relay to an agent's reverse console, which echoes them back.
// The stand-in agent answers console_open; the browser and the reverse
// console are this program's own asynchronous clients (the echo reads the
// next message while it writes the last), so the figure is the relay's.
// The baseline is the same echo over one direct loopback TCP connection;
// websockify (a WebSocket to TCP relay in Python), when installed, relays
// the same browser's messages to a TCP echo as a second one.
// One warm-up of each, then three rounds with the sides taking turns to go
// first; prints bytes/s (payload sent and received back) of each and the
// ratios of the medians. The agent's own relay has its benchmark: bench_agent_console.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "bench/gateway/console_bench_support.h"
#include "gateway/agent/registry.h"
#include "gateway/console/relay.h"
#include "gateway/internal/server/http_server.h"
#include "testing/agent/stand_in_agent.h"
#include "base/json/tree.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WebSocketStream = websocket::stream<tcp::socket>;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kMessageBytes = 32768;  // the agent reads VNC bytes 32 KiB at a time
constexpr int kMessages = 12000;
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

// A client WebSocket on its own io thread.
class Client {
 public:
  Client() : stream_(io_), guard_(asio::make_work_guard(io_)) {
    running_ = std::thread([this] { io_.run(); });
  }
  ~Client() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      stream_.next_layer().close(ignored);
    });
    guard_.reset();
    running_.join();
  }

  // Connects and shakes hands; false when either fails.
  bool Connect(uint16_t port, const std::string& path, const std::string& subprotocol, const Headers& headers) {
    std::promise<bool> done;
    asio::post(io_, [&] {
      boost::system::error_code failed;
      stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, failed);
      stream_.next_layer().set_option(tcp::no_delay(true), failed);
      // As a browser sends: each message one frame (Beast would cut it into
      // 4 KiB frames), masked 64 KiB at a time.
      stream_.auto_fragment(false);
      stream_.write_buffer_bytes(65536);
      stream_.set_option(websocket::stream_base::decorator([subprotocol, headers](websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol, subprotocol);
        for (const auto& [name, value] : headers) request.set(name, value);
      }));
      stream_.async_handshake("127.0.0.1:" + std::to_string(port), path,
                              [&](boost::system::error_code handshake) { done.set_value(!failed && !handshake); });
    });
    return done.get_future().get();
  }

  // Bytes per second of `messages` binary messages written and read back,
  // the reads running alongside the writes.
  double EchoedBytesPerSecond(int messages) {
    std::promise<double> done;
    asio::post(io_, [&] {
      const auto started = std::chrono::steady_clock::now();
      auto writes = [this, messages]() -> asio::awaitable<void> {
        const std::string message(kMessageBytes, 'v');
        boost::system::error_code failed;
        stream_.binary(true);
        for (int i = 0; i < messages && !failed; ++i) {
          co_await stream_.async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, failed));
        }
      };
      auto reads = [this, messages, started, &done]() -> asio::awaitable<void> {
        size_t received = 0;
        beast::flat_buffer buffer;
        boost::system::error_code failed;
        while (!failed && received < size_t(messages) * kMessageBytes) {
          received += co_await stream_.async_read_some(buffer, 65536, asio::redirect_error(asio::use_awaitable, failed));
          buffer.clear();
        }
        if (failed) std::fprintf(stderr, "echo cut short after %zu bytes: %s\n", received, failed.message().c_str());
        done.set_value(2.0 * messages * kMessageBytes / zarn::bench::SecondsSince(started));
      };
      asio::co_spawn(io_, std::move(writes), asio::detached);
      asio::co_spawn(io_, std::move(reads), asio::detached);
    });
    return done.get_future().get();
  }

  // Echoes every binary message until the connection ends, reading the
  // next message while the last one is written.
  void StartEcho() {
    asio::post(io_, [this] { zarn::bench::StartEcho(stream_); });
  }

 private:
  asio::io_context io_;
  WebSocketStream stream_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread running_;
};

std::string Member(const std::string& text, std::string_view name) {
  zarn::Result<zarn::json::Value> value = zarn::json::ParseValue(text);
  if (!value) return {};
  const zarn::json::Value* found = value->Find(name);
  return found && found->AsString() ? *found->AsString() : std::string();
}

double ThroughGateway(int messages) {
  auto registry = *zarn::gateway::agent::NewRegistry(std::make_shared<AcceptAll>(), kPanelSecret, 870s, 5s, {});
  zarn::gateway::console::Relay relay(std::make_unique<OneSession>(), registry.get(), {});
  zarn::gateway::server::Router router;
  router.Handle("/agent/connect", [&](auto& request, auto& writer) { registry->ServeControl(request, writer); });
  router.Handle("/agent/console", [&](auto& request, auto& writer) { registry->ServeAgentConsole(request, writer); });
  router.Handle("/engine-console", [&](auto& request, auto& writer) { relay.ServeHTTP(request, writer); });
  auto server = *zarn::gateway::server::HttpServer::Listen({}, router);
  // The stand-in agent records console_open; the reverse console below
  // answers it.
  auto agent = *zarn::testing::StandInAgent::Connect({.port = server->port(), .agent_id = "7", .secret = kAgentSecret});
  for (int i = 0; i < 500 && !registry->Get("7"); ++i) std::this_thread::sleep_for(10ms);
  const std::string host = "127.0.0.1:" + std::to_string(server->port());

  Client browser;
  std::future<bool> browser_connected = std::async(std::launch::async, [&] {
    return browser.Connect(server->port(), "/engine-console", "cloud-ticket." + kTicket,
                           {{"Origin", "http://" + host}, {"X-Forwarded-Proto", "http"}});
  });
  for (int i = 0; i < 1000 && agent->ConsoleOpens().empty(); ++i) std::this_thread::sleep_for(5ms);
  if (agent->ConsoleOpens().empty()) {
    std::fprintf(stderr, "no console_open reached the agent\n");
    std::exit(1);
  }
  const std::string open = agent->ConsoleOpens().front();
  Client reverse;
  if (!reverse.Connect(server->port(), "/agent/console", "zarn-agent-console." + Member(open, "session_token"),
                       {{"X-Zarn-Agent-ID", "7"}}) ||
      !agent->Respond(Member(open, "id"), 200, R"({"status":"connected"})") || !browser_connected.get()) {
    std::fprintf(stderr, "the console did not open\n");
    std::exit(1);
  }
  reverse.StartEcho();
  const double rate = browser.EchoedBytesPerSecond(messages);
  relay.Close();
  registry->Close();
  agent.reset();
  return rate;
}

std::optional<double> ThroughWebsockify(const zarn::bench::TcpEcho& echo, int messages) {
  std::unique_ptr<zarn::bench::Websockify> websockify = zarn::bench::Websockify::Start(echo.port());
  if (!websockify) return std::nullopt;
  Client client;
  if (!client.Connect(websockify->port(), "/", "binary", {})) return std::nullopt;
  return client.EchoedBytesPerSecond(messages);
}

double MegabytesPerSecond(double bytes_per_second) { return bytes_per_second / 1e6; }

}  // namespace

int main() {
  zarn::bench::TcpEcho echo;
  std::printf("console relay benchmark: %d binary messages of %zu bytes from a browser client, echoed back; compares\n"
              "  gateway relay: browser -> gateway (its relay) -> reverse console echo -> gateway -> browser, 4 loopback hops\n"
              "  direct loopback TCP: one connection to a TCP echo, 2 hops, no WebSocket\n"
              "  websockify: browser -> websockify -> TCP echo -> websockify -> browser, 4 hops\n"
              "bytes/s count payload sent plus payload received back; one warm-up of each side, then %d rounds with\n"
              "the sides in turn\n",
              kMessages, kMessageBytes, kRounds);
  (void)zarn::bench::DirectTcpBytesPerSecond(echo, kWarmUpMessages, kMessageBytes);
  (void)ThroughGateway(kWarmUpMessages);
  const bool with_websockify = ThroughWebsockify(echo, kWarmUpMessages).has_value();
  std::vector<double> direct;
  std::vector<double> gateway;
  std::vector<double> websockify;
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<std::function<void()>> sides = {
        [&] { direct.push_back(zarn::bench::DirectTcpBytesPerSecond(echo, kMessages, kMessageBytes)); },
        [&] { gateway.push_back(ThroughGateway(kMessages)); },
    };
    if (with_websockify) sides.push_back([&] { websockify.push_back(ThroughWebsockify(echo, kMessages).value_or(0)); });
    zarn::bench::RunInTurn(round, sides);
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
