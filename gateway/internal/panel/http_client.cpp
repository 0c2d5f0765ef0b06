/*
 * Sends one HTTP/1.1 request at a time per connection on a private io thread, while the calling
 * thread sleeps until the outcome is in. Send builds a Call and spawns Run, which takes an idle
 * connection or opens one with Connect, passes it to Exchange, then pools or closes it and wakes
 * the caller through Finish. Time-outs and cancellation reach the io thread as a posted Abort. The
 * idle list and connections need no lock because one thread runs all the handlers, so new code
 * must touch them there too. Start must succeed before the first Send.
 */
#include "gateway/internal/panel/http_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "wire/signing.h"
#include "base/sync/thread.h"

namespace zarn::gateway::panel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr int kKeepAliveSeconds = 30;
constexpr size_t kMaxIdleConnections = 2;

// One TCP connection to the panel, with TLS on top for https.
struct Connection {
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  // Belongs to the connection, not the call, because a read may take in more bytes than the part
  // being parsed. Bytes left after an answer make the connection stale.
  beast::flat_buffer buffer;

  // Needs `tls` or `plain` to be filled, which Connect does. With TLS the result is the TCP socket
  // beneath it, so Close, Stale and keep-alive work alike for both kinds.
  tcp::socket& Socket() { return tls ? tls->next_layer() : *plain; }

  // Closing cancels the operations pending on the socket, which then complete with an error; Abort
  // relies on this to wake a suspended Run.
  void Close() {
    error_code ignored;
    Socket().close(ignored);
  }

  // True when the idle connection has been closed by the panel or holds
  // bytes nobody asked for; either way it must not carry another request.
  bool Stale() {
    if (!Socket().is_open() || buffer.size() != 0) return true;
    char byte = 0;
    // MSG_PEEK leaves the byte in place and MSG_DONTWAIT keeps the io thread from blocking. A
    // result of 0 means the peer closed and 1 means unrequested data, which for TLS includes an
    // encrypted close notice. Only "would block" describes a quiet, open connection.
    const ssize_t peeked = ::recv(Socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
};

// One call in flight. The io thread owns every member but the completion
// (under `mutex`).
struct Call {
  http::request<http::string_body> request;
  size_t body_limit = 0;

  bool finished = false;  // io thread
  bool aborted = false;   // io thread
  std::shared_ptr<Connection> connection;  // io thread; while the call uses one

  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::optional<HttpAnswer> answer;  // nullopt: no answer
};

// With 30 s, the first probe goes out after 30 s of silence and unanswered ones repeat at 30 s
// intervals. Failures are ignored because the connection works without probes.
void SetKeepAlive(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int seconds = kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

const Error& NoAnswer() {
  static const Error error = NewError("no answer from panel");
  return error;
}

class HttpClient::Impl {
 public:
  Impl(PanelUrl endpoint, std::chrono::nanoseconds timeout)
      : endpoint_(std::move(endpoint)),
        timeout_(timeout),
        work_(asio::make_work_guard(io_)),
        tls_context_(ssl::context::tls_client) {}

  ~Impl() {
    // The idle list belongs to the io thread, so it is emptied there. Releasing the work guard
    // then lets run() return once the remaining handlers are finished, and the join keeps the
    // members alive until that point. The thread is not joinable when Start failed early.
    asio::post(io_, [this] {
      for (const std::shared_ptr<Connection>& connection : idle_) connection->Close();
      idle_.clear();
    });
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  Result<void> Start() {
    if (endpoint_.tls) {
      if (SSL_CTX_set_min_proto_version(tls_context_.native_handle(), TLS1_2_VERSION) != 1) {
        return Fail(NewError("configure TLS: cannot require TLS 1.2"));
      }
      error_code failure;
      tls_context_.set_default_verify_paths(failure);
      if (failure) return Fail(NewError("configure TLS: cannot load the default trust store"));
      // Without verify_peer a TLS client completes the handshake whatever certificate it is shown.
      // Connect adds the identity check to this.
      tls_context_.set_verify_mode(ssl::verify_peer);
    }
    error_code bad_address;
    address_ = asio::ip::make_address(endpoint_.address, bad_address);
    if (bad_address) return Fail(NewError("panel address is not a literal IP address"));
    // Started last: the io thread reads the TLS settings and `address_` without a lock, so both
    // must be final by now.
    Result<std::thread> io_thread = StartOwnedThread([this] { io_.run(); });
    if (!io_thread) return Fail(Wrap("start panel client", io_thread.error()));
    thread_ = std::move(*io_thread);
    return {};
  }

  Result<HttpAnswer> Send(const Context& ctx, const wire::RequestHead& request, std::string_view body,
                          size_t body_limit) {
    auto call = std::make_shared<Call>();
    call->body_limit = body_limit;
    // A request that cannot be built is reported as NoAnswer too, before any connection is used.
    if (!BuildRequest(request, body, call->request)) return Fail(NoAnswer());

    auto [call_ctx, cancel] = WithTimeout(ctx, timeout_);
    if (call_ctx.Done()) return Fail(NoAnswer());
    // If Run ends by an exception it has not called Finish, and the caller would wait for ever;
    // this handler finishes the call instead. After a normal end it does nothing.
    asio::co_spawn(io_, Run(call), [this, call](std::exception_ptr failure) {
      if (failure) Finish(*call, std::nullopt);
    });
    // The callback may run on another thread, so it only posts. The posted work holds the call and
    // not `this`, and may therefore run after Send has returned.
    CancelRegistration on_cancel = call_ctx.OnCancel([this, call] { asio::post(io_, [call] { Abort(*call); }); });

    std::unique_lock lock(call->mutex);
    // The wait has no time limit of its own. When the limit passes, Abort closes the connection,
    // the pending operation fails, and Run then finishes the call.
    call->done_changed.wait(lock, [&] { return call->done; });
    lock.unlock();
    on_cancel.Unregister();
    cancel();
    if (!call->answer) return Fail(NoAnswer());
    return std::move(*call->answer);
  }

 private:
  bool BuildRequest(const wire::RequestHead& request, std::string_view body,
                    http::request<http::string_body>& out) const {
    error_code bad;
    out.version(11);
    out.method_string(request.method);
    out.target(wire::RequestTarget(request));
    out.set(http::field::host, endpoint_.authority);
    for (const auto& [name, value] : request.headers) {
      // A CR or LF inside a value would end the header line early and let the rest pass as further
      // lines.
      if (name.empty() || value.find_first_of("\r\n") != std::string::npos) return false;
      // insert adds a line even when the name is already present, so repeated headers are all
      // sent; set would replace the earlier one.
      out.insert(name, value);
    }
    out.body() = std::string(body);
    out.prepare_payload();
    return true;
  }

  // The end of a call, on the io thread (or from the spawn's handler).
  void Finish(Call& call, std::optional<HttpAnswer> answer) {
    // The first outcome wins. Setting `finished` and dropping the connection here keeps a late
    // Abort from closing a connection that is already back in the pool and perhaps serving another
    // call.
    if (call.finished) return;
    call.finished = true;
    call.connection.reset();
    std::lock_guard lock(call.mutex);
    call.answer = std::move(answer);
    call.done = true;
    call.done_changed.notify_all();
  }

  // The call's limit passed or its context ended: close its connection so
  // that the operation in progress fails at once.
  static void Abort(Call& call) {
    if (call.finished) return;
    call.aborted = true;
    if (call.connection) call.connection->Close();
  }

  std::shared_ptr<Connection> TakeIdle() {
    // Takes the most recently used connection first and closes stale ones on the way. A null
    // result tells Run to connect.
    while (!idle_.empty()) {
      std::shared_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (!connection->Stale()) return connection;
      connection->Close();
    }
    return nullptr;
  }

  void KeepIdle(std::shared_ptr<Connection> connection) {
    // The limit applies to idle connections, not open ones: if three concurrent calls end
    // together, two connections are kept and the third is closed.
    if (idle_.size() >= kMaxIdleConnections) {
      connection->Close();
      return;
    }
    idle_.push_back(std::move(connection));
  }

  asio::awaitable<bool> Connect(Connection& connection) {
    if (endpoint_.tls) {
      connection.tls.emplace(io_, tls_context_);
    } else {
      connection.plain.emplace(io_);
    }
    error_code failure;
    // The socket is opened in the address's own family, so IPv4 and IPv6 need no separate code.
    co_await connection.Socket().async_connect(tcp::endpoint(address_, endpoint_.port),
                                               asio::redirect_error(asio::use_awaitable, failure));
    if (failure) co_return false;
    SetKeepAlive(connection.Socket());
    if (!endpoint_.tls) co_return true;

    X509_VERIFY_PARAM* verify = SSL_get0_param(connection.tls->native_handle());
    // Must come before the handshake, during which the certificate is checked: it has to name this
    // IP address, and a valid certificate for something else is refused.
    if (X509_VERIFY_PARAM_set1_ip_asc(verify, endpoint_.address.c_str()) != 1) co_return false;
    co_await connection.tls->async_handshake(ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, failure));
    co_return !failure;
  }

  // Writes the request and reads the answer on `stream`. Returns the answer
  // (nullopt: none) and whether the connection may carry another request.
  template <class Stream>
  asio::awaitable<std::pair<std::optional<HttpAnswer>, bool>> Exchange(Stream& stream, Connection& connection,
                                                                       Call& call) {
    error_code failure;
    co_await http::async_write(stream, call.request, asio::redirect_error(asio::use_awaitable, failure));
    if (failure) co_return std::pair{std::nullopt, false};

    http::response_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxAnswerHeadBytes));
    // With a limit set now, Beast would fail the header read on a large Content-Length and the
    // status would be lost. With a body_limit of 100 and Content-Length 150, the answer instead
    // returns with its status and headers and body_too_large set. Its body stays unread, so the
    // connection cannot be reused.
    parser.body_limit(boost::none);  // applied below, once the head is in
    co_await http::async_read_header(stream, connection.buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, failure));
    if (failure) co_return std::pair{std::nullopt, false};

    HttpAnswer answer;
    answer.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
      answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const boost::optional<std::uint64_t> length = parser.content_length();
    if (length && *length > call.body_limit) {
      answer.body_too_large = true;
      co_return std::pair{std::move(answer), false};
    }
    // An answer without a body is complete after its head. Otherwise the limit now also covers
    // bodies of undeclared length, such as chunked ones, which fail once they grow past it.
    if (!parser.is_done()) {
      parser.body_limit(call.body_limit);
      co_await http::async_read(stream, connection.buffer, parser,
                                asio::redirect_error(asio::use_awaitable, failure));
      if (failure == http::error::body_limit) {
        answer.body_too_large = true;
      } else if (failure) {
        // A time-out at this stage also ends here: the caller gets the status and headers with
        // this flag, not NoAnswer.
        answer.body_read_failed = true;
      }
    }
    const bool complete = !answer.body_too_large && !answer.body_read_failed;
    // need_eof() is true when only the end of the stream marks the end of the body; such a
    // connection is used up even if the answer is complete.
    const bool reusable = complete && parser.get().keep_alive() && !parser.need_eof();
    answer.body = std::move(parser.get().body());
    if (!complete) answer.body.clear();
    co_return std::pair{std::move(answer), reusable};
  }

  asio::awaitable<void> Run(std::shared_ptr<Call> call) {
    std::shared_ptr<Connection> connection = TakeIdle();
    if (!connection) {
      connection = std::make_shared<Connection>();
      call->connection = connection;
      bool connected = false;
      if (!call->aborted) connected = co_await Connect(*connection);
      // Abort can run after the connect has succeeded but before this coroutine resumes, so
      // success alone does not show that the socket is still open.
      if (!connected || call->aborted) {
        connection->Close();
        Finish(*call, std::nullopt);
        co_return;
      }
    }
    call->connection = connection;

    // (No co_await inside a conditional expression: g++ 12 mishandles the
    // temporaries there.)
    std::pair<std::optional<HttpAnswer>, bool> result;
    if (connection->tls) {
      result = co_await Exchange(*connection->tls, *connection, *call);
    } else {
      result = co_await Exchange(*connection->plain, *connection, *call);
    }
    // Pooling comes before Finish, so a caller that sends again as soon as it wakes can find this
    // connection idle. An aborted call's connection is already closed and must not be pooled,
    // though a complete answer is still delivered.
    if (result.second && !call->aborted) {
      KeepIdle(connection);
    } else {
      connection->Close();
    }
    Finish(*call, std::move(result.first));
  }

  const PanelUrl endpoint_;
  const std::chrono::nanoseconds timeout_;
  // Declared before everything that uses it, so the guard and the idle sockets are destroyed
  // first. The 1 tells Asio that a single thread runs it, which the unlocked state here depends
  // on.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ssl::context tls_context_;
  asio::ip::address address_;
  std::vector<std::shared_ptr<Connection>> idle_;  // io thread only
  std::thread thread_;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::New(const PanelUrl& endpoint, std::chrono::nanoseconds timeout) {
  auto impl = std::make_unique<Impl>(endpoint, timeout);
  if (Result<void> started = impl->Start(); !started) return Fail(started.error());
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpAnswer> HttpClient::Send(const Context& ctx, const wire::RequestHead& request, std::string_view body,
                                    size_t body_limit) {
  return impl_->Send(ctx, request, body, body_limit);
}

}  // namespace zarn::gateway::panel
