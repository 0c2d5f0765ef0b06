// What the console benchmarks share: a loopback TCP echo server (the
// console, or the far end of the direct baseline), the direct baseline
// itself, websockify as a second baseline when it is installed, a WebSocket
// echo that overlaps its reads and writes, the order of the sides in a
// round, medians. Header-only, so each benchmark builds it with its own
// Asio.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn::bench {

inline double SecondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs each of `sides` once, starting one further along every round, so no
// side always runs first or always after the same one.
inline void RunInTurn(int round, const std::vector<std::function<void()>>& sides) {
  for (size_t i = 0; i < sides.size(); ++i) sides[(i + size_t(round)) % sides.size()]();
}

// Echoes every binary message of `ws` (a Beast WebSocket stream that stays
// alive until the connection ends) on its executor, reading the next
// message while the last one is written; a message read is written from
// the buffer it was read into.
template <class WebSocketStream>
void StartEcho(WebSocketStream& ws) {
  using Buffer = boost::beast::flat_buffer;
  using Parts = boost::asio::experimental::channel<void(boost::system::error_code, Buffer)>;
  auto parts = std::make_shared<Parts>(ws.get_executor(), 1);
  auto reads = [&ws, parts]() -> boost::asio::awaitable<void> {
    boost::system::error_code failed;
    while (!failed) {
      Buffer buffer;
      buffer.reserve(65536);
      co_await ws.async_read(buffer, boost::asio::redirect_error(boost::asio::use_awaitable, failed));
      if (failed) break;
      co_await parts->async_send(boost::system::error_code{}, std::move(buffer),
                                 boost::asio::redirect_error(boost::asio::use_awaitable, failed));
    }
    parts->close();
  };
  auto writes = [&ws, parts]() -> boost::asio::awaitable<void> {
    boost::system::error_code failed;
    ws.binary(true);
    while (!failed) {
      Buffer message = co_await parts->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, failed));
      if (failed) break;
      co_await ws.async_write(message.data(), boost::asio::redirect_error(boost::asio::use_awaitable, failed));
    }
    parts->close();
  };
  boost::asio::co_spawn(ws.get_executor(), std::move(reads), boost::asio::detached);
  boost::asio::co_spawn(ws.get_executor(), std::move(writes), boost::asio::detached);
}

// Echoes every byte back on each accepted connection until the peer ends it.
class TcpEcho {
 public:
  TcpEcho() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accepting_ = std::thread([this] { Accept(); });
  }
  ~TcpEcho() {
    boost::system::error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ignored);
    accepting_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& connection : connections_) connection.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    while (true) {
      boost::system::error_code failed;
      boost::asio::ip::tcp::socket peer(io_);
      acceptor_.accept(peer, failed);
      if (failed) return;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([peer = std::move(peer)]() mutable { Echo(peer); });
    }
  }
  static void Echo(boost::asio::ip::tcp::socket& peer) {
    std::vector<char> buffer(65536);
    boost::system::error_code failed;
    while (true) {
      const size_t read = peer.read_some(boost::asio::buffer(buffer), failed);
      if (failed) return;
      boost::asio::write(peer, boost::asio::buffer(buffer.data(), read), failed);
      if (failed) return;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

// Bytes per second of `messages` writes of `message_bytes` through one
// direct loopback TCP connection to `echo` and back (sent and received
// bytes both counted).
inline double DirectTcpBytesPerSecond(const TcpEcho& echo, int messages, size_t message_bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client(io);
  client.connect({boost::asio::ip::make_address("127.0.0.1"), echo.port()});
  const std::string message(message_bytes, 'v');
  const auto started = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (int i = 0; i < messages; ++i) boost::asio::write(client, boost::asio::buffer(message));
  });
  std::vector<char> buffer(message_bytes);
  size_t received = 0;
  while (received < size_t(messages) * message_bytes) received += client.read_some(boost::asio::buffer(buffer));
  const double seconds = SecondsSince(started);
  sender.join();
  client.shutdown(boost::asio::ip::tcp::socket::shutdown_both);
  client.close();
  return 2.0 * messages * message_bytes / seconds;
}

// A websockify process relaying WebSocket connections on a free loopback
// port to `target_port`; none when /usr/bin/websockify is not installed.
class Websockify {
 public:
  static std::unique_ptr<Websockify> Start(uint16_t target_port) {
    if (::access("/usr/bin/websockify", X_OK) != 0) return nullptr;
    const uint16_t port = FreePort();
    std::fflush(nullptr);  // the child must not write out the parent's buffered output
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string listen = "127.0.0.1:" + std::to_string(port);
      const std::string target = "127.0.0.1:" + std::to_string(target_port);
      ::freopen("/dev/null", "w", stdout);
      ::freopen("/dev/null", "w", stderr);
      ::execl("/usr/bin/websockify", "websockify", listen.c_str(), target.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto started = std::unique_ptr<Websockify>(new Websockify(pid, port));
    for (int i = 0; i < 100; ++i) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket probe(io);
      boost::system::error_code failed;
      probe.connect({boost::asio::ip::make_address("127.0.0.1"), port}, failed);
      if (!failed) return started;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
  }
  ~Websockify() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }

 private:
  Websockify(pid_t pid, uint16_t port) : pid_(pid), port_(port) {}
  static uint16_t FreePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
  }
  pid_t pid_;
  uint16_t port_;
};

}  // namespace zarn::bench
