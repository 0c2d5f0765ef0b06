// The plain TCP side of the network layer: DialTcp and the console dialer.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "agent/control/net.h"
#include "agent/control/net_io.h"
#include "agent/control/net_tcp.h"

namespace zarn::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Splits "host:port" for the resolver; brackets around an IPv6 host go.
bool SplitAddress(std::string_view address, std::string& host, std::string& port) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80" gives
  // "[::1]" and "80". An address ending in the colon passes with an empty port; one without a
  // colon is refused.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  // For "[::1]", five characters long, this keeps the three in the middle, "::1". The size check
  // keeps a lone bracket from being cut.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

}  // namespace

// Both objects are bound to the shared I/O context, so their completion handlers run on its
// thread.
TcpConnection::TcpConnection() : socket_(Io()), resolver_(Io()) {}

Result<void> TcpConnection::Connect(const Context& ctx, std::string_view address) {
  std::string host;
  std::string port;
  if (!SplitAddress(address, host, port)) return Fail(NewError("missing port in address"));
  // Captured by the handlers below, this reference keeps the socket and resolver alive until the
  // last of them has run. It requires that a shared_ptr already owns the object.
  auto self = shared_from_this();
  Outcome outcome = Await(
      ctx,
      [self, host, port](Done done) {
        self->resolver_.async_resolve(
            host, port, [self, done](ErrorCode ec, tcp::resolver::results_type endpoints) {
              // A failed lookup ends the operation here; otherwise async_connect's handler calls
              // done. Await would keep waiting if a path left it out.
              if (ec) return done(ec, 0);
              // Tries the resolved endpoints in turn until one accepts, and reports an error when
              // none does.
              asio::async_connect(self->socket_, endpoints,
                                  [done](ErrorCode connect_ec, const tcp::endpoint&) { done(connect_ec, 0); });
            });
      },
      [self] { self->CloseOnIo(); });
  if (outcome.error) {
    return Fail(NewError("dial tcp " + std::string(address) + ": " + ToError(ctx, outcome.error).message()));
  }
  return {};
}

Result<size_t> TcpConnection::Read(const Context& ctx, std::span<char> buffer) {
  auto self = shared_from_this();
  // The span is captured, not its contents. The caller's memory must last until the read ends, and
  // it does, because Await comes back only after done was called.
  Outcome outcome = Await(
      ctx,
      [self, buffer](Done done) { self->socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), done); },
      [self] { self->CloseOnIo(); });
  // Data goes before an error: bytes that arrived are handed over even when the context has ended
  // meanwhile, and the next read reports the failure.
  if (outcome.bytes > 0) return outcome.bytes;
  if (outcome.error) return Fail(ToError(ctx, outcome.error));
  // Reached with zero bytes and no error, as when the caller's buffer is empty; end of stream
  // comes as an error above.
  return outcome.bytes;
}

Result<void> TcpConnection::Write(const Context& ctx, std::string_view bytes) {
  auto self = shared_from_this();
  // async_write repeats partial sends until the whole view is out or an error occurs. After an
  // error the count sent so far is dropped, so the caller can't resume the stream from it.
  Outcome outcome = Await(
      ctx, [self, bytes](Done done) { asio::async_write(self->socket_, asio::buffer(bytes.data(), bytes.size()), done); },
      [self] { self->CloseOnIo(); });
  if (outcome.error) return Fail(ToError(ctx, outcome.error));
  return {};
}

void TcpConnection::Close() {
  auto self = shared_from_this();
  // Only queues the close and returns at once, so a pending read or write may still be finishing.
  // The captured reference lets a caller release its own right away.
  asio::post(Io(), [self] { self->CloseOnIo(); });
}

void TcpConnection::CloseOnIo() {
  ErrorCode ignored;
  // A dial may still be waiting for the name lookup, which closing the socket would not end.
  resolver_.cancel();
  // Fails on a socket that was never connected or is closed already; ignoring that lets Close run
  // more than once.
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

namespace {

// A LocalConnection handle that owns its shared TcpConnection.
class TcpHandle : public console::LocalConnection {
 public:
  explicit TcpHandle(std::shared_ptr<TcpConnection> connection) : connection_(std::move(connection)) {}
  // Closes the socket even while someone who called TcpConnectionOf still shares the connection.
  // Operations in progress hold references of their own, so the object itself outlives the handle
  // until they end.
  ~TcpHandle() override { connection_->Close(); }
  Result<size_t> Read(const Context& ctx, std::span<char> buffer) override { return connection_->Read(ctx, buffer); }
  Result<void> Write(const Context& ctx, std::string_view bytes) override { return connection_->Write(ctx, bytes); }
  void Close() override { connection_->Close(); }
  const std::shared_ptr<TcpConnection>& connection() const { return connection_; }

 private:
  std::shared_ptr<TcpConnection> connection_;
};

}  // namespace

// Accepts the handle from DialTcp as well as a bare TcpConnection; the result shares ownership, so
// the relay can keep it on the I/O thread.
std::shared_ptr<TcpConnection> TcpConnectionOf(console::LocalConnection& local) {
  if (auto* handle = dynamic_cast<TcpHandle*>(&local)) return handle->connection();
  if (auto* connection = dynamic_cast<TcpConnection*>(&local)) return connection->shared_from_this();
  return nullptr;
}

Result<std::unique_ptr<console::LocalConnection>> DialTcp(const Context& ctx, std::string_view address,
                                                          std::chrono::milliseconds connect_timeout) {
  if (Result<void> running = StartIo(); !running) return Fail(running.error());
  // One time limit covers lookup and connect together, and the caller's own context can end both
  // sooner.
  auto [dial_ctx, cancel] = WithTimeout(ctx, connect_timeout);
  auto connection = std::make_shared<TcpConnection>();
  Result<void> connected = connection->Connect(dial_ctx, address);
  // The limit applies to the dial alone; later reads and writes are bound by the context each is
  // given.
  cancel();
  if (!connected) {
    connection->Close();
    return Fail(connected.error());
  }
  return std::unique_ptr<console::LocalConnection>(std::make_unique<TcpHandle>(std::move(connection)));
}

console::TcpDialer ConsoleDialer(std::chrono::milliseconds connect_timeout) {
  return [connect_timeout](const Context& ctx, std::string_view address) {
    return DialTcp(ctx, address, connect_timeout);
  };
}

}  // namespace zarn::net
