/*
 * Blocking test clients over loopback TCP, in two forms. The raw calls work on the caller's thread
 * and use poll to tell a quiet peer from a finished one. The WebSocket client gives each
 * connection its own io thread: a call hands a coroutine to Impl::Run and blocks on a future, so
 * stream operations run on that one thread and need no lock. When a call outlasts its limit, Run
 * closes the socket to make the pending operation finish, so a time-out also ends the connection.
 * Close details are left in Impl by a failed read and picked up afterwards through the accessors.
 */
#include "testing/agent/websocket_client.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <array>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

namespace zarn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// An io_context on one thread of its own.
class IoThread {
 public:
  // The work guard keeps run() from returning while no operation is pending. The thread must stay
  // the last member, since it uses io_ as soon as it starts.
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    // Dropping the guard alone would let run() go on until pending operations finish; stop() makes
    // it return without waiting for them, so the join cannot hang on an idle read.
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

std::string RawExchange(uint16_t port, std::string_view request, std::chrono::milliseconds quiet) {
  asio::io_context io;
  tcp::socket socket(io);
  error_code failure;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), failure);
  if (failure) return {};
  asio::write(socket, asio::buffer(request.data(), request.size()), failure);
  std::string received;
  std::array<char, 4096> chunk{};
  while (true) {
    // The wait starts afresh for each chunk, so `quiet` limits the gap between bytes and not the
    // whole exchange: with 1500 ms, a server sending one byte a second is read until it closes.
    pollfd poll_fd{socket.native_handle(), POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(quiet.count())) <= 0) break;
    const size_t read = socket.read_some(asio::buffer(chunk), failure);
    if (failure) break;
    received.append(chunk.data(), read);
  }
  return received;
}

Result<RawConnection> RawConnection::Open(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(NewError(std::string("socket: ") + std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first because close() may overwrite errno before the message is built.
    const int failure = errno;
    ::close(fd);
    return Fail(NewError(std::string("connect: ") + std::strerror(failure)));
  }
  return RawConnection(fd);
}

// The source is left with -1, which the destructor skips, so each descriptor has one owner and is
// closed once.
RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, so the loop drops what was sent and goes on with the
    // rest. MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
    // SIGPIPE could kill the test process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

RawReply RawConnection::Read(std::chrono::milliseconds quiet) {
  RawReply reply;
  std::array<char, 4096> chunk{};
  while (true) {
    pollfd poll_fd{fd_, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(quiet.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return reply;
    const ssize_t read = ::recv(fd_, chunk.data(), chunk.size(), 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed, and the bytes read before are kept.
    if (read <= 0) {
      reply.closed = true;
      return reply;
    }
    reply.bytes.append(chunk.data(), static_cast<size_t>(read));
  }
}

int StatusOf(std::string_view raw) {
  // The prefix takes offsets 0 to 8 and the code offsets 9 to 11, hence the minimum of 12:
  // "HTTP/1.1 401 Unauthorized" gives 401. Another version, such as "HTTP/1.0 200", gives 0.
  if (raw.size() < 12 || raw.substr(0, 9) != "HTTP/1.1 ") return 0;
  return std::atoi(std::string(raw.substr(9, 3)).c_str());
}

class TestWebSocket::Impl {
 public:
  // Declared before the stream so that it is destroyed after it: the stream's socket belongs to
  // this io_context.
  IoThread thread;
  websocket::stream<tcp::socket> stream{thread.io()};
  std::string subprotocol;
  uint16_t close_code = 0;
  std::string close_reason;
  // Atomic because the io thread counts while another thread may be asking for the number.
  std::atomic<uint64_t> pongs{0};
  std::chrono::milliseconds timeout{10000};

  // Runs `operation` on the io thread; closes the socket when it takes
  // longer than `limit`.
  template <class T, class Operation>
  T Run(Operation operation, std::chrono::milliseconds limit) {
    std::future<T> result = asio::co_spawn(thread.io(), std::move(operation), asio::use_future);
    if (result.wait_for(limit) != std::future_status::ready) {
      // Posted instead of closed here, because the socket may not be used from two threads at
      // once. Closing makes the pending operation complete with an error.
      asio::post(thread.io(), [this] {
        error_code ignored;
        stream.next_layer().close(ignored);
      });
    }
    // Waits even after a time-out: operations refer to the caller's buffers and options, which
    // must outlive the coroutine. Calling Run from the io thread would therefore deadlock.
    return result.get();
  }
};

TestWebSocket::TestWebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestWebSocket::~TestWebSocket() { Drop(); }

Result<std::unique_ptr<TestWebSocket>> TestWebSocket::Connect(const TestConnectOptions& options, int* refused_status,
                                                              std::string* refused_body) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = options.timeout;
  Impl* raw = impl.get();
  const std::string host = options.host.empty() ? "127.0.0.1:" + std::to_string(options.port) : options.host;
  std::string protocols;
  // {"a", "b"} becomes "a, b"; an empty list leaves the header out altogether.
  for (const std::string& protocol : options.subprotocols) {
    if (!protocols.empty()) protocols += ", ";
    protocols += protocol;
  }
  using Outcome = std::pair<error_code, websocket::response_type>;
  Outcome outcome = raw->Run<Outcome>(
      [raw, &options, host, protocols]() -> asio::awaitable<Outcome> {
        Outcome result;
        co_await raw->stream.next_layer().async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.port),
            asio::redirect_error(asio::use_awaitable, result.first));
        if (result.first) co_return result;
        // Must be set before the handshake, which builds the request. insert() adds a line even
        // when the name is already present, so a test can send repeated headers.
        raw->stream.set_option(websocket::stream_base::decorator([&options, protocols](websocket::request_type& request) {
          if (!protocols.empty()) request.set(http::field::sec_websocket_protocol, protocols);
          for (const auto& [name, value] : options.headers) request.insert(name, value);
        }));
        // Raises Beast's default limit of 16 MiB to 64 MiB; a larger message makes the read fail.
        raw->stream.read_message_max(64 * 1024 * 1024);
        raw->stream.control_callback([raw](websocket::frame_type kind, beast::string_view) {
          if (kind == websocket::frame_type::pong) ++raw->pongs;
        });
        co_await raw->stream.async_handshake(result.second, host, options.path,
                                             asio::redirect_error(asio::use_awaitable, result.first));
        co_return result;
      },
      options.timeout);
  if (outcome.first) {
    if (refused_status) *refused_status = static_cast<int>(outcome.second.result_int());
    if (refused_body) *refused_body = outcome.second.body();
    return Fail(NewError("upgrade refused: " + std::to_string(outcome.second.result_int()) + " " +
                         outcome.first.message()));
  }
  impl->subprotocol = std::string(outcome.second[http::field::sec_websocket_protocol]);
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<TestWebSocket>(new TestWebSocket(std::move(impl)));
}

const std::string& TestWebSocket::subprotocol() const { return impl_->subprotocol; }

Result<void> TestWebSocket::SendText(std::string_view text) {
  Impl* raw = impl_.get();
  error_code failure = raw->Run<error_code>(
      [raw, text]() -> asio::awaitable<error_code> {
        error_code result;
        // Sets the type of the messages written from here on, so each send states its own. Beast
        // allows one write in progress per stream: threads that share a client must take turns
        // sending, though a Read may be pending meanwhile.
        raw->stream.text(true);
        co_await raw->stream.async_write(asio::buffer(text.data(), text.size()),
                                         asio::redirect_error(asio::use_awaitable, result));
        co_return result;
      },
      raw->timeout);
  if (failure) return Fail(NewError("send text: " + failure.message()));
  return {};
}

Result<void> TestWebSocket::SendBinary(std::string_view bytes) {
  Impl* raw = impl_.get();
  error_code failure = raw->Run<error_code>(
      [raw, bytes]() -> asio::awaitable<error_code> {
        error_code result;
        raw->stream.binary(true);
        co_await raw->stream.async_write(asio::buffer(bytes.data(), bytes.size()),
                                         asio::redirect_error(asio::use_awaitable, result));
        co_return result;
      },
      raw->timeout);
  if (failure) return Fail(NewError("send binary: " + failure.message()));
  return {};
}

Result<void> TestWebSocket::Ping() {
  Impl* raw = impl_.get();
  error_code failure = raw->Run<error_code>(
      [raw]() -> asio::awaitable<error_code> {
        error_code result;
        // Completes once the ping is written, not when the pong comes; a Read has to be running
        // for the pong to be counted.
        co_await raw->stream.async_ping({}, asio::redirect_error(asio::use_awaitable, result));
        co_return result;
      },
      raw->timeout);
  if (failure) return Fail(NewError("ping: " + failure.message()));
  return {};
}

Result<TestMessage> TestWebSocket::Read(std::chrono::milliseconds timeout) {
  Impl* raw = impl_.get();
  using Outcome = std::pair<error_code, TestMessage>;
  Outcome outcome = raw->Run<Outcome>(
      [raw]() -> asio::awaitable<Outcome> {
        Outcome result;
        beast::flat_buffer buffer;
        co_await raw->stream.async_read(buffer, asio::redirect_error(asio::use_awaitable, result.first));
        if (!result.first) {
          result.second.binary = raw->stream.got_binary();
          result.second.data = beast::buffers_to_string(buffer.data());
        } else if (result.first == websocket::error::closed) {
          raw->close_code = static_cast<uint16_t>(raw->stream.reason().code);
          raw->close_reason = std::string(raw->stream.reason().reason.data(), raw->stream.reason().reason.size());
        }
        co_return result;
      },
      timeout);
  if (outcome.first) return Fail(NewError("read: " + outcome.first.message()));
  return std::move(outcome.second);
}

uint16_t TestWebSocket::close_code() const { return impl_->close_code; }
const std::string& TestWebSocket::close_reason() const { return impl_->close_reason; }
uint64_t TestWebSocket::pongs() const { return impl_->pongs; }

void TestWebSocket::Close(uint16_t code) {
  Impl* raw = impl_.get();
  raw->Run<error_code>(
      [raw, code]() -> asio::awaitable<error_code> {
        error_code result;
        // Sends the close frame, then discards incoming messages until the peer's own close frame
        // arrives. The outcome is ignored, as the connection is over either way.
        co_await raw->stream.async_close(websocket::close_reason(code),
                                         asio::redirect_error(asio::use_awaitable, result));
        co_return result;
      },
      std::chrono::seconds(2));
}

void TestWebSocket::Drop() {
  Impl* raw = impl_.get();
  std::promise<void> done;
  // The peer sees TCP end with no close frame, and a Read pending in another thread fails. Errors
  // are ignored so that the destructor can call this again after an explicit Drop.
  asio::post(raw->thread.io(), [raw, &done] {
    error_code ignored;
    raw->stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    raw->stream.next_layer().close(ignored);
    done.set_value();
  });
  // `done` lives on this stack frame, so the wait must last until the handler has used it.
  done.get_future().wait();
}

}  // namespace zarn::testing
