// The agent's console relay: bytes from a console through the agent's relay
// (console::Broker::Relay over the agent's own network layer: its TLS
// WebSocket client and its TCP dialer) to a WebSocket server standing in for
// the gateway, which echoes each binary message back, so they return
// through the relay to the console. The baseline is the same echo over one
// direct loopback TCP connection. The relay's WebSocket runs over TLS, as in
// production; the baseline does not. One warm-up of each, then three rounds
// with the sides taking turns to go first; prints bytes/s (payload sent and
// received back) and the ratio of the medians.
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "agent/console/broker.h"
#include "agent/control/net.h"
#include "bench/gateway/console_bench_support.h"
#include "testing/panel/panel_process.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr size_t kMessageBytes = 32768;  // the relay reads console bytes 32 KiB at a time
constexpr int kMessages = 12000;
constexpr int kWarmUpMessages = 500;
constexpr int kRounds = 3;
const std::string kSubprotocol = "zarn-agent-console.bench-session-token-0000000000000001";

// The gateway's side: accepts one TLS WebSocket and echoes its binary
// messages until it ends, reading the next while it writes the last.
class EchoingGateway {
 public:
  explicit EchoingGateway(const zarn::testing::TestCertificates& certificates)
      : tls_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain_file(certificates.server_certificate);
    tls_.use_private_key_file(certificates.server_key, asio::ssl::context::pem);
    asio::co_spawn(io_, Serve(), asio::detached);
    running_ = std::thread([this] { io_.run(); });
  }
  ~EchoingGateway() {
    io_.stop();
    running_.join();
  }
  std::string Url() const { return "wss://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  asio::awaitable<void> Serve() {
    boost::system::error_code failed;
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, failed));
    if (failed) co_return;
    ws_.emplace(std::move(socket), tls_);
    co_await ws_->next_layer().async_handshake(asio::ssl::stream_base::server,
                                               asio::redirect_error(asio::use_awaitable, failed));
    if (failed) co_return;
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(beast::http::field::sec_websocket_protocol, kSubprotocol); }));
    co_await ws_->async_accept(asio::redirect_error(asio::use_awaitable, failed));
    if (!failed) zarn::bench::StartEcho(*ws_);
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws_;  // io thread
  std::thread running_;
};

// The console's side: listens for the agent's dial and reports the time
// `messages` writes of kMessageBytes take to come back through the relay.
double ThroughAgentRelay(const zarn::testing::TestCertificates& certificates, int messages) {
  EchoingGateway gateway(certificates);
  asio::io_context io;
  tcp::acceptor console(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string console_address = "127.0.0.1:" + std::to_string(console.local_endpoint().port());

  zarn::net::WebSocketDialer dialer;
  zarn::Result<std::shared_ptr<zarn::net::WebSocket>> reverse = dialer.Dial(
      zarn::Background(), {.url = gateway.Url(), .headers = {}, .subprotocol = kSubprotocol,
                           .read_limit = zarn::console::kMaxConsoleMessageBytes});
  if (!reverse) {
    std::fprintf(stderr, "dial: %s\n", reverse.error().message().c_str());
    std::exit(1);
  }
  zarn::Result<std::unique_ptr<zarn::console::LocalConnection>> local =
      zarn::net::DialTcp(zarn::Background(), console_address, 5s);
  tcp::socket vnc = console.accept();
  zarn::console::Broker broker(zarn::SystemClock(), zarn::net::ConsoleDialer());
  auto [relay_ctx, end_relay] = zarn::WithCancel(zarn::Background());
  std::thread relay([&, ctx = relay_ctx, websocket = *reverse,
                     connection = std::shared_ptr<zarn::console::LocalConnection>(std::move(*local))] {
    broker.Relay(ctx, websocket, connection);
  });

  const std::string message(kMessageBytes, 'v');
  const auto started = std::chrono::steady_clock::now();
  std::thread sender([&] {
    boost::system::error_code failed;
    for (int i = 0; i < messages && !failed; ++i) asio::write(vnc, asio::buffer(message), failed);
  });
  std::vector<char> buffer(65536);
  size_t received = 0;
  boost::system::error_code failed;
  while (!failed && received < size_t(messages) * kMessageBytes) {
    received += vnc.read_some(asio::buffer(buffer), failed);
  }
  const double seconds = zarn::bench::SecondsSince(started);
  sender.join();
  if (received < size_t(messages) * kMessageBytes) std::fprintf(stderr, "echo cut short after %zu bytes\n", received);
  end_relay();
  relay.join();
  return 2.0 * messages * kMessageBytes / seconds;
}

double MegabytesPerSecond(double bytes_per_second) { return bytes_per_second / 1e6; }

}  // namespace

int main() {
  zarn::Result<zarn::testing::TestCertificates> certificates = zarn::testing::MakeTestCertificates();
  if (!certificates) {
    std::fprintf(stderr, "certificates: %s\n", certificates.error().message().c_str());
    return 1;
  }
  ::setenv("SSL_CERT_FILE", certificates->ca_file.c_str(), 1);
  zarn::bench::TcpEcho echo;
  std::printf("agent console relay benchmark: %d writes of %zu bytes from the console, echoed back; compares\n"
              "  agent relay: console -> agent relay -> TLS WebSocket -> echoing gateway stand-in -> agent relay -> "
              "console,\n    4 loopback hops, TLS both ways, the agent's relay on its one I/O thread\n"
              "  direct loopback TCP: one connection to a TCP echo, 2 hops, no WebSocket, no TLS\n"
              "bytes/s count payload sent plus payload received back; one warm-up of each side, then %d rounds with\n"
              "the sides in turn\n",
              kMessages, kMessageBytes, kRounds);
  (void)zarn::bench::DirectTcpBytesPerSecond(echo, kWarmUpMessages, kMessageBytes);
  (void)ThroughAgentRelay(*certificates, kWarmUpMessages);
  std::vector<double> direct;
  std::vector<double> relay;
  for (int round = 1; round <= kRounds; ++round) {
    zarn::bench::RunInTurn(round, {
                                      [&] { direct.push_back(zarn::bench::DirectTcpBytesPerSecond(echo, kMessages, kMessageBytes)); },
                                      [&] { relay.push_back(ThroughAgentRelay(*certificates, kMessages)); },
                                  });
    std::printf("round %d: agent relay (WebSocket over TLS) %.1f MB/s | direct loopback TCP %.1f MB/s\n", round,
                MegabytesPerSecond(relay.back()), MegabytesPerSecond(direct.back()));
  }
  const double relay_median = zarn::bench::Median(relay);
  const double direct_median = zarn::bench::Median(direct);
  std::printf("median: agent relay %.1f MB/s | direct loopback TCP %.1f MB/s | relay/TCP %.3f\n",
              MegabytesPerSecond(relay_median), MegabytesPerSecond(direct_median), relay_median / direct_median);
  return 0;
}
