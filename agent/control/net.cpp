/*
 * Gives callers blocking TCP and TLS WebSocket connections on top of Boost.Asio and Beast. One
 * background thread runs the socket operations; a caller's thread hands it an operation through
 * Await and sleeps until that has ended. Socket work is confined to the one thread and needs no
 * lock, while results and pong state cross threads under a mutex. When a context ends during an
 * operation, Await has the connection closed so that the operation finishes, and the connection is
 * of no use afterwards. Callbacks hold shared pointers, which keep a connection alive until its
 * last operation is over.
 */
#include "agent/control/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/text/ascii.h"

namespace zarn::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr auto kCloseHandshakeWait = std::chrono::seconds(5);
constexpr int kKeepAliveSeconds = 30;
constexpr std::string_view kUserAgent = "zarn-agent";

// The process's I/O thread. It lives until the process exits, like the
// sockets it serves may.
class Runtime {
 public:
  static Runtime& Get() {
    // Never deleted: destroying a joinable std::thread would end the process, and sockets may
    // still refer to io_ at exit.
    static Runtime* runtime = new Runtime();
    return *runtime;
  }
  asio::io_context& io() { return io_; }

 private:
  // The work guard keeps run() from returning while no operation is pending, as is the case right
  // after the start.
  Runtime() : guard_(asio::make_work_guard(io_)), thread_([this] { Loop(); }) {}

  void Loop() {
    while (true) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler must never bring the process down; keep serving.
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  // Must stay the last member: members are built in order of declaration, and the thread uses io_
  // at once.
  std::thread thread_;
};

asio::io_context& Io() { return Runtime::Get().io(); }

// The end of one operation run on the I/O thread, awaited by a caller thread.
struct Completion {
  std::mutex mu;
  std::condition_variable finished;
  // `error` and `bytes` mean something only once this is true. It is also what the wait tests, so
  // a Finish that comes before the wait is not lost.
  bool done = false;
  ErrorCode error;
  size_t bytes = 0;

  void Finish(ErrorCode ec, size_t count) {
    {
      std::lock_guard lock(mu);
      done = true;
      error = ec;
      bytes = count;
    }
    finished.notify_all();
  }
};

using Done = std::function<void(ErrorCode, size_t)>;

// Runs `start` on the I/O thread and waits until it calls its Done. When
// `ctx` ends first, `abort` runs on the I/O thread (it must make the
// operation finish soon, e.g. by closing the socket) and the wait goes on.
struct Outcome {
  ErrorCode error;
  size_t bytes = 0;
};
// Must not be called on the I/O thread, which would then wait for work that only it can run.
Outcome Await(const Context& ctx, std::function<void(Done)> start, std::function<void()> abort) {
  auto completion = std::make_shared<Completion>();
  // Posted before the cancel hook is registered, so on the single I/O thread `start` runs before
  // `abort` even when ctx has already ended.
  asio::post(Io(), [start = std::move(start), completion] {
    start([completion](ErrorCode ec, size_t count) { completion->Finish(ec, count); });
  });
  CancelRegistration on_cancel = ctx.OnCancel([abort = std::move(abort)] { asio::post(Io(), abort); });
  std::unique_lock lock(completion->mu);
  // The wait ignores ctx because callers lend their buffers to the operation: returning before it
  // ends would leave the library using memory that may be gone.
  completion->finished.wait(lock, [&] { return completion->done; });
  return Outcome{completion->error, completion->bytes};
}

// The error of a failed operation: the context's when it ended, else the
// library's text.
Error ToError(const Context& ctx, const ErrorCode& ec) {
  // Checked first, as `abort` closes the socket and the library then reports a plain cancellation,
  // which would hide the context's own reason.
  if (std::optional<Error> ended = ctx.Err()) return *ended;
  // stream_truncated means that the peer closed TCP without the TLS closing alert; it is reported
  // like an ordinary end.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return console::EndOfStream();
  if (ec == beast::error::timeout) return NewError("i/o timeout");
  return NewError(ec.message());
}

void EnableKeepAlive(tcp::socket& socket) {
  ErrorCode ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = kKeepAliveSeconds;
  int fd = socket.native_handle();
  // The first probe goes out after 30 idle seconds and the next ones 30 seconds apart; the number
  // of lost probes that ends the connection stays the system's.
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof(seconds));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof(seconds));
}

// Splits "host:port" for the resolver; brackets around an IPv6 host go.
bool SplitAddress(std::string_view address, std::string& host, std::string& port) {
  // The last colon is the separator, since an IPv6 host has colons of its own. "host:80" gives
  // "host" and "80", ":80" gives an empty host, and text without a colon is refused.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

// ---- TCP ----

class TcpConnection : public console::LocalConnection, public std::enable_shared_from_this<TcpConnection> {
 public:
  TcpConnection() : socket_(Io()), resolver_(Io()) {}

  Result<void> Connect(const Context& ctx, std::string_view address) {
    std::string host;
    std::string port;
    if (!SplitAddress(address, host, port)) return Fail(NewError("missing port in address"));
    auto self = shared_from_this();
    Outcome outcome = Await(
        ctx,
        [self, host, port](Done done) {
          // Lookup and connect count as one operation: `done` is called once, by the lookup when
          // it fails, else by the connect, which tries the endpoints in turn.
          self->resolver_.async_resolve(
              host, port, [self, done](ErrorCode ec, tcp::resolver::results_type endpoints) {
                if (ec) return done(ec, 0);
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

  Result<size_t> Read(const Context& ctx, std::span<char> buffer) override {
    auto self = shared_from_this();
    Outcome outcome = Await(
        ctx,
        [self, buffer](Done done) { self->socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), done); },
        [self] { self->CloseOnIo(); });
    // Bytes take precedence over an error, so data that did arrive is not lost. The last return
    // gives 0 for an empty buffer, which Asio completes without error; a peer that closed shows up
    // as EndOfStream instead.
    if (outcome.bytes > 0) return outcome.bytes;
    if (outcome.error) return Fail(ToError(ctx, outcome.error));
    return outcome.bytes;
  }

  Result<void> Write(const Context& ctx, std::string_view bytes) override {
    auto self = shared_from_this();
    Outcome outcome = Await(
        ctx, [self, bytes](Done done) { asio::async_write(self->socket_, asio::buffer(bytes.data(), bytes.size()), done); },
        [self] { self->CloseOnIo(); });
    if (outcome.error) return Fail(ToError(ctx, outcome.error));
    return {};
  }

  void Close() override {
    auto self = shared_from_this();
    asio::post(Io(), [self] { self->CloseOnIo(); });
  }

 private:
  void CloseOnIo() {
    ErrorCode ignored;
    // Errors from shutting down a socket that is not connected or is already closed are ignored,
    // so this can run at any stage and more than once. Cancelling the resolver ends a lookup that
    // is still waiting.
    resolver_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  tcp::resolver resolver_;
};

// A LocalConnection handle that owns its shared TcpConnection.
class TcpHandle : public console::LocalConnection {
 public:
  explicit TcpHandle(std::shared_ptr<TcpConnection> connection) : connection_(std::move(connection)) {}
  // Dropping the pointer would not be enough, since a pending operation holds references of its
  // own; closing makes it finish and let go.
  ~TcpHandle() override { connection_->Close(); }
  Result<size_t> Read(const Context& ctx, std::span<char> buffer) override { return connection_->Read(ctx, buffer); }
  Result<void> Write(const Context& ctx, std::string_view bytes) override { return connection_->Write(ctx, bytes); }
  void Close() override { connection_->Close(); }

 private:
  std::shared_ptr<TcpConnection> connection_;
};

// ---- WebSocket ----

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct ParsedUrl {
  std::string host;       // for the resolver and the certificate check
  std::string port;       // "443" when the URL has none
  std::string authority;  // the Host header
  std::string target;     // path
};

Result<ParsedUrl> ParseWssUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->scheme() != "wss" || !parsed->has_authority()) {
    return Fail(NewError("malformed WebSocket URL"));
  }
  ParsedUrl url;
  // An IPv6 host loses its brackets here, as the resolver and the address check expect, but keeps
  // them in `authority`.
  url.host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                   : std::string(parsed->host());
  url.port = parsed->has_port() ? std::string(parsed->port()) : "443";
  url.authority = std::string(parsed->encoded_host_and_port());
  url.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  return url;
}

class WebSocketConnection : public WebSocket, public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(ssl::context& tls) : resolver_(Io()), ws_(Io(), tls) {}

  // Runs on the I/O thread: resolve, connect, TLS, WebSocket handshake.
  asio::awaitable<ErrorCode> Handshake(ParsedUrl url, WebSocketDialOptions options, DialTimeouts timeouts) {
    auto self = shared_from_this();
    // The lookup has no time limit of its own and is bounded by the caller's ctx; the steps after
    // it each get a separate limit.
    auto [resolve_ec, endpoints] =
        co_await resolver_.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) co_return resolve_ec;

    beast::tcp_stream& tcp = beast::get_lowest_layer(ws_);
    tcp.expires_after(timeouts.connect);
    auto [connect_ec, endpoint] = co_await tcp.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return connect_ec;
    EnableKeepAlive(tcp.socket());

    if (Result<void> configured = ConfigureTls(url.host); !configured) co_return asio::error::invalid_argument;
    tcp.expires_after(timeouts.tls_handshake);
    auto [tls_ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client,
                                                                asio::as_tuple(asio::use_awaitable));
    if (tls_ec) co_return tls_ec;

    // Beast's WebSocket stream runs its own timers, and the TCP stream's timer must be off while
    // it does.
    tcp.expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = timeouts.response_headers;
    // A quiet connection stays open, and Beast sends no pings of its own; finding a dead peer is
    // left to Ping() and TCP keep-alive.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    if (options.read_limit > 0) ws_.read_message_max(options.read_limit);
    ws_.auto_fragment(false);
    // A later set() replaces an earlier one, so options.headers can override the user agent but
    // not the subprotocol.
    ws_.set_option(websocket::stream_base::decorator([options](websocket::request_type& request) {
      request.set(http::field::user_agent, kUserAgent);
      for (const auto& [name, value] : options.headers) request.set(name, value);
      request.set(http::field::sec_websocket_protocol, options.subprotocol);
    }));
    auto [handshake_ec] =
        co_await ws_.async_handshake(response_, url.authority, url.target, asio::as_tuple(asio::use_awaitable));
    if (handshake_ec) co_return handshake_ec;

    // ws_ owns the callback, so a shared pointer in it would form a cycle and keep the connection
    // alive. Beast calls it from within a read, so Ping() needs a ReadMessage in progress on
    // another thread to see its pong.
    std::weak_ptr<WebSocketConnection> weak = self;
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      if (auto connection = weak.lock()) connection->NotePong(std::string(payload));
    });
    subprotocol_ = std::string(response_[http::field::sec_websocket_protocol]);
    co_return ErrorCode{};
  }

  const http::response<http::string_body>& response() const { return response_; }
  const std::string& subprotocol() const override { return subprotocol_; }

  Result<console::Message> ReadMessage(const Context& ctx) override {
    auto self = shared_from_this();
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto is_text = std::make_shared<bool>(false);
    Outcome outcome = Await(
        ctx,
        [self, buffer, is_text](Done done) {
          // The kind is stored before `done` is called, and the mutex in Completion then makes it
          // visible to the waiting thread. Beast allows one pending read per stream, so two
          // ReadMessage calls must not overlap.
          self->ws_.async_read(*buffer, [self, is_text, done](ErrorCode ec, size_t count) {
            *is_text = self->ws_.got_text();
            done(ec, count);
          });
        },
        [self] { self->DropOnIo(); });
    if (outcome.error) return Fail(ToError(ctx, outcome.error));
    console::Message message;
    message.kind = *is_text ? console::MessageKind::kText : console::MessageKind::kBinary;
    message.payload = beast::buffers_to_string(buffer->data());
    return message;
  }

  Result<void> WriteMessage(const Context& ctx, console::MessageKind kind, std::string_view payload) override {
    auto self = shared_from_this();
    Outcome outcome = Await(
        ctx,
        [self, kind, payload](Done done) {
          self->ws_.text(kind == console::MessageKind::kText);
          self->ws_.async_write(asio::buffer(payload.data(), payload.size()), done);
        },
        [self] { self->DropOnIo(); });
    if (outcome.error) return Fail(ToError(ctx, outcome.error));
    return {};
  }

  void CloseWith(uint16_t code, std::string_view reason) override {
    auto self = shared_from_this();
    // The peer gets 5 seconds to answer the close frame; after that the abort cuts the connection.
    auto [ctx, cancel] = WithTimeout(Background(), kCloseHandshakeWait);
    // A close frame carries at most 125 bytes, 2 of them for the code, so `reason` may have up to
    // 123.
    websocket::close_reason close{static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size())};
    Await(
        ctx, [self, close](Done done) { self->ws_.async_close(close, [done](ErrorCode ec) { done(ec, 0); }); },
        [self] { self->DropOnIo(); });
    cancel();
    Drop();
  }

  void Drop() override {
    auto self = shared_from_this();
    asio::post(Io(), [self] { self->DropOnIo(); });
  }

  Result<void> Ping(const Context& ctx) override {
    auto self = shared_from_this();
    std::string payload;
    {
      std::lock_guard lock(pong_mu_);
      // Numbered payloads tie a pong to its ping: while waiting for "8", a late answer "7" does
      // not count.
      payload = std::to_string(++ping_counter_);
    }
    Outcome sent = Await(
        ctx,
        [self, payload](Done done) {
          self->ws_.async_ping(websocket::ping_data(payload.c_str()), [done](ErrorCode ec) { done(ec, 0); });
        },
        [self] { self->DropOnIo(); });
    if (sent.error) return Fail(ToError(ctx, sent.error));

    // From here on an ended ctx just stops the wait; unlike during the send above, it leaves the
    // connection up.
    CancelRegistration wake = ctx.OnCancel([self] { self->WakePingers(); });
    std::unique_lock lock(pong_mu_);
    pong_arrived_.wait(lock, [&] { return last_pong_ == payload || dropped_ || ctx.Done(); });
    // A pong that came in wins over a drop or an ended ctx. Past these two checks ctx must have
    // ended, so Err() has a value to dereference.
    if (last_pong_ == payload) return {};
    if (dropped_) return Fail(NewError("connection closed"));
    return Fail(*ctx.Err());
  }

  // Must run on the I/O thread. Cuts the TCP connection without a close frame or TLS alert, which
  // makes pending operations fail, and wakes the threads waiting for a pong.
  void DropOnIo() {
    ErrorCode ignored;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    {
      std::lock_guard lock(pong_mu_);
      dropped_ = true;
    }
    pong_arrived_.notify_all();
  }

 private:
  Result<void> ConfigureTls(const std::string& host) {
    SSL* handle = ws_.next_layer().native_handle();
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    // make_address fails for a host name. An address is checked against the certificate's address
    // entries and is not sent as SNI, which takes DNS names only; a name is both sent and checked.
    // Verifying the chain alone would accept a valid certificate for another host.
    ErrorCode not_ip;
    asio::ip::make_address(host, not_ip);
    if (!not_ip) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) != 1) {
        return Fail(NewError("set certificate address"));
      }
      return {};
    }
    if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1 || SSL_set1_host(handle, host.c_str()) != 1) {
      return Fail(NewError("set certificate host name"));
    }
    return {};
  }

  void NotePong(std::string payload) {
    {
      std::lock_guard lock(pong_mu_);
      last_pong_ = std::move(payload);
    }
    pong_arrived_.notify_all();
  }

  void WakePingers() {
    // The lock matters although nothing is written: ctx.Done() is not guarded by it, so without it
    // the notice could fall between a pinger's test and its sleep and be lost.
    std::lock_guard lock(pong_mu_);
    pong_arrived_.notify_all();
  }

  tcp::resolver resolver_;
  WsStream ws_;
  http::response<http::string_body> response_;
  std::string subprotocol_;

  std::mutex pong_mu_;
  std::condition_variable pong_arrived_;
  uint64_t ping_counter_ = 0;  // guarded by pong_mu_
  std::string last_pong_;      // guarded by pong_mu_
  bool dropped_ = false;       // guarded by pong_mu_
};

}  // namespace

struct WebSocketDialer::Impl {
  ssl::context tls{ssl::context::tls_client};
  DialTimeouts timeouts;
  std::optional<Error> tls_failure;  // a TLS setting the constructor could not apply; every Dial returns it
};

WebSocketDialer::WebSocketDialer() : WebSocketDialer(DialTimeouts{}) {}

WebSocketDialer::WebSocketDialer(DialTimeouts timeouts) : impl_(std::make_unique<Impl>()) {
  impl_->timeouts = timeouts;
  if (SSL_CTX_set_min_proto_version(impl_->tls.native_handle(), TLS1_2_VERSION) != 1) {
    impl_->tls_failure = NewError("configure TLS: cannot require TLS 1.2");
  }
  ErrorCode ignored;
  impl_->tls.set_default_verify_paths(ignored);
  impl_->tls.set_verify_mode(ssl::verify_peer);
}

WebSocketDialer::~WebSocketDialer() = default;

Result<std::shared_ptr<WebSocket>> WebSocketDialer::Dial(const Context& ctx, const WebSocketDialOptions& options) {
  if (impl_->tls_failure) return Fail(*impl_->tls_failure);
  Result<ParsedUrl> url = ParseWssUrl(options.url);
  if (!url) return Fail(url.error());
  auto connection = std::make_shared<WebSocketConnection>(impl_->tls);
  DialTimeouts timeouts = impl_->timeouts;
  Outcome outcome = Await(
      ctx,
      [connection, url = *url, options, timeouts](Done done) {
        asio::co_spawn(Io(), connection->Handshake(url, options, timeouts),
                       [done, connection](std::exception_ptr failure, ErrorCode ec) {
                         // `ec` is a default value, meaning success, when the coroutine threw, so
                         // without this line a failed dial would look complete.
                         if (failure) ec = asio::error::fault;
                         done(ec, 0);
                       });
      },
      [connection] { connection->DropOnIo(); });
  if (outcome.error) {
    // A refusal with status 401 ends in "but got 401". This comes before ToError, so the status is
    // reported even when ctx has ended by then.
    if (outcome.error == websocket::error::upgrade_declined && connection->response().result_int() != 0) {
      connection->Drop();
      return Fail(NewError("expected handshake response status code 101 but got " +
                           std::to_string(connection->response().result_int())));
    }
    connection->Drop();
    return Fail(ToError(ctx, outcome.error));
  }
  const std::string& selected = connection->subprotocol();
  // An empty value means that the server picked none; that passes here, and subprotocol() lets the
  // caller see it.
  if (!selected.empty() && !EqualsAsciiIgnoreCase(selected, options.subprotocol)) {
    connection->Drop();
    return Fail(NewError("unexpected Sec-WebSocket-Protocol from server"));
  }
  if (!connection->response()[http::field::sec_websocket_extensions].empty()) {
    connection->Drop();
    return Fail(NewError("unexpected Sec-WebSocket-Extensions from server"));
  }
  return std::shared_ptr<WebSocket>(connection);
}

Result<std::unique_ptr<console::LocalConnection>> DialTcp(const Context& ctx, std::string_view address,
                                                          std::chrono::milliseconds connect_timeout) {
  // One limit covers lookup and connect together; later reads and writes use the contexts given to
  // them.
  auto [dial_ctx, cancel] = WithTimeout(ctx, connect_timeout);
  auto connection = std::make_shared<TcpConnection>();
  Result<void> connected = connection->Connect(dial_ctx, address);
  cancel();
  if (!connected) {
    connection->Close();
    return Fail(connected.error());
  }
  // TcpConnection has to live in a shared_ptr for shared_from_this, while the caller receives a
  // single owner; TcpHandle joins the two.
  return std::unique_ptr<console::LocalConnection>(std::make_unique<TcpHandle>(std::move(connection)));
}

console::TcpDialer ConsoleDialer(std::chrono::milliseconds connect_timeout) {
  return [connect_timeout](const Context& ctx, std::string_view address) {
    return DialTcp(ctx, address, connect_timeout);
  };
}

}  // namespace zarn::net
