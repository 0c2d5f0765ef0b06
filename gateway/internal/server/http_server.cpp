#include "gateway/internal/server/http_server.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "base/sync/thread.h"
#include "base/sync/thread_pool.h"
#include "base/text/ascii.h"
#include "gateway/internal/server/websocket_impl.h"

namespace zarn::gateway::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---- requests, writers, router ----

Result<wire::RequestUrl> HttpRequest::Url() const { return wire::ParseRequestUri(target); }

Result<wire::RequestHead> HttpRequest::SigningView() const {
  Result<wire::RequestUrl> url = Url();
  if (!url) return Fail(url.error());
  return wire::RequestHead{method, std::move(*url), headers};
}

std::vector<std::string_view> HttpRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [line_name, value] : headers) {
    if (EqualsAsciiIgnoreCase(line_name, name)) values.push_back(value);
  }
  return values;
}

ResponseWriter::~ResponseWriter() = default;

const Error& UpgradeRefused() {
  static const Error error = NewError("WebSocket upgrade refused");
  return error;
}

void RespondText(ResponseWriter& writer, int status, std::string_view message) {
  std::string body(message);
  body.push_back('\n');
  writer.Respond(status, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                 body);
}

void Router::Handle(std::string path, Handler handler) { handlers_[std::move(path)] = std::move(handler); }

void Router::Serve(HttpRequest& request, ResponseWriter& writer) const {
  std::string_view path = request.target;
  path = path.substr(0, path.find('?'));
  auto found = handlers_.find(path);
  if (found == handlers_.end()) {
    RespondText(writer, 404, "404 page not found");
    return;
  }
  found->second(request, writer);
}

namespace {

// Trims blanks and tabs at both ends.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The host part ("host[:port]") of an origin such as "https://example.com:8443";
// empty when the origin has no "scheme://".
std::string_view OriginHost(std::string_view origin) {
  const size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  std::string_view rest = origin.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The same-origin rule: no Origin header, or one whose host equals the
// request's Host (any letter case). Several Origin or Host lines fail.
bool SameOrigin(const HttpRequest& request) {
  std::vector<std::string_view> origins = request.HeaderValues("Origin");
  if (origins.empty()) return true;
  std::vector<std::string_view> hosts = request.HeaderValues("Host");
  if (origins.size() != 1 || hosts.size() != 1) return false;
  std::string_view origin_host = OriginHost(origins.front());
  return !origin_host.empty() && EqualsAsciiIgnoreCase(origin_host, hosts.front());
}

// The first of the server's subprotocols that the client offers, or "".
std::string ChooseSubprotocol(const HttpRequest& request, const std::vector<std::string>& supported) {
  std::vector<std::string_view> offered;
  for (std::string_view line : request.HeaderValues("Sec-WebSocket-Protocol")) {
    while (!line.empty()) {
      const size_t comma = line.find(',');
      offered.push_back(TrimBlanks(line.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  for (const std::string& candidate : supported) {
    for (std::string_view offer : offered) {
      if (offer == candidate) return candidate;
    }
  }
  return {};
}

}  // namespace

// ---- the server ----

class Connection;

// A handler thread that finds no request for this long ends.
constexpr std::chrono::seconds kIdleHandlerLimit{60};

class HttpServer::Impl {
 public:
  Impl(ServerOptions options, const Router& router)
      : options_(std::move(options)),
        router_(router),
        handlers_(options_.max_handlers, kIdleHandlerLimit),
        ios_(MakeIoContexts(options_.threads)),
        acceptor_(asio::make_strand(*ios_.front())),
        accept_pause_(acceptor_.get_executor()) {
    for (const std::unique_ptr<asio::io_context>& io : ios_) work_.push_back(asio::make_work_guard(*io));
  }

  ~Impl();

  Result<void> Bind();
  Result<void> Start();
  uint16_t port() const { return port_; }
  Result<void> Shutdown(const Context& ctx);
  void CloseAll();

  const ServerOptions& options() const { return options_; }
  const Router& router() const { return router_; }

  // Connection bookkeeping, all under mutex_.
  bool Track(const std::shared_ptr<Connection>& connection);
  void Untrack(const std::shared_ptr<Connection>& connection);
  // False when the server is shutting down (the connection must then close
  // instead of waiting for another request).
  bool MarkIdle(const std::shared_ptr<Connection>& connection);
  void MarkActive(const std::shared_ptr<Connection>& connection);
  void TrackWebSocket(const std::shared_ptr<internal::WebSocketState>& state);
  bool shutting_down() const;

  // Runs the handler of `request` on a thread of the pool; false when every
  // handler is busy (the request is then left to the caller).
  bool RunHandler(const std::shared_ptr<Connection>& connection, const std::shared_ptr<HttpRequest>& request);

 private:
  static std::vector<std::unique_ptr<asio::io_context>> MakeIoContexts(size_t threads);
  // The io_context of the next accepted connection, in turn.
  asio::io_context& NextIoContext();
  asio::awaitable<void> AcceptLoop();
  // Answers a connection over the cap and closes it.
  void RefuseConnection(tcp::socket socket);
  void CloseIdleLocked();

  const ServerOptions options_;
  const Router& router_;
  ThreadPool handlers_;
  // One io_context per io thread: a connection's work stays on the thread
  // it was accepted on, and a hand-over between two connections of one
  // thread wakes no other thread.
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  size_t next_io_ = 0;  // on the acceptor's strand
  tcp::acceptor acceptor_;
  // Built with the server: when accepting fails for want of descriptors,
  // none may be left to set a timer up then.
  asio::steady_timer accept_pause_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  // Open connections (their ConnectionSlot lives as long as the socket's
  // owner) and refusals in progress; shared with the slots and refusals,
  // which may outlive the server by a moment.
  std::shared_ptr<std::atomic<size_t>> open_connections_ = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<std::atomic<size_t>> refusing_ = std::make_shared<std::atomic<size_t>>(0);

  mutable std::mutex mutex_;
  std::condition_variable active_changed_;
  bool shutting_down_ = false;                            // under mutex_
  std::set<std::shared_ptr<Connection>> idle_;            // under mutex_
  std::set<std::shared_ptr<Connection>> active_;          // under mutex_
  std::vector<std::weak_ptr<internal::WebSocketState>> websockets_;  // under mutex_
};

// One place among the listener's open connections: counted from the accept
// until the owner of the socket (the connection, then its WebSocket) goes.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::atomic<size_t>> open) : open_(std::move(open)) { ++*open_; }
  ~ConnectionSlot() { --*open_; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<std::atomic<size_t>> open_;
};

// One accepted TCP connection while it carries plain HTTP. Its network work
// runs on the strand of `stream`.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& server, tcp::socket socket, std::shared_ptr<ConnectionSlot> slot)
      : server_(server), stream_(std::move(socket)), slot_(std::move(slot)) {}

  // Reads the next request and hands it to a handler thread; on the strand.
  // `self` keeps the connection alive while the coroutine runs.
  static asio::awaitable<void> ReadRequest(std::shared_ptr<Connection> self);

  // From the handler thread: writes the answer and either starts reading the
  // next request or closes the connection.
  void Respond(http::response<http::string_body> response);

  // From the handler thread: performs the WebSocket handshake.
  Result<std::unique_ptr<WebSocket>> Upgrade(const HttpRequest& request, const UpgradeOptions& options);

  // Closes the socket and ends the running request's context; from any
  // thread.
  void PostClose() {
    {
      std::lock_guard lock(cancel_mutex_);
      cancel_request_();
    }
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseOnStrand(); });
  }

  // The context of the request about to be handled.
  Context NewRequestContext() {
    CancelableContext request = WithCancel(Background());
    std::lock_guard lock(cancel_mutex_);
    cancel_request_ = request.cancel;
    return request.context;
  }

  bool keep_alive() const { return keep_alive_; }

 private:
  void CloseOnStrand() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }
  void Finish() {
    CloseOnStrand();
    server_.Untrack(shared_from_this());
  }
  asio::awaitable<void> ReadRequestOnce();
  // While a handler runs, a one-byte read watches for the peer going away
  // (which ends the request's context). StopWatching, from the handler
  // thread, ends the watch before the connection is written or upgraded.
  void StartWatching();
  void StopWatching();
  asio::awaitable<bool> WaitForFirstByte();
  // Reads the rest of the body, each read within the progress limit.
  asio::awaitable<error_code> ReadBody(http::request_parser<http::string_body>& parser);
  asio::awaitable<void> AnswerAndClose(http::status status, std::string_view text);
  asio::awaitable<void> AnswerAndClose(http::response<http::string_body> response);
  // Answers a request that found every handler busy, and closes.
  asio::awaitable<void> AnswerBusy(HttpRequest& request);

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  std::shared_ptr<ConnectionSlot> slot_;  // handed to the WebSocket on upgrade
  beast::flat_buffer buffer_;
  bool first_request_ = true;  // strand
  bool keep_alive_ = false;    // set before the handler runs
  http::request<http::string_body> current_;  // the request being handled
  std::mutex cancel_mutex_;
  CancelFunc cancel_request_;  // under cancel_mutex_
  bool watching_ = false;                        // strand
  std::optional<std::promise<void>> watch_ended_;  // strand; set by StopWatching
};

namespace {

bool StatusAllowsBody(int status) { return status >= 200 && status != 204 && status != 304; }

// A body read failure of the parser itself (a chunk size that is not hex or
// overflows, a bad chunk extension or line end), as against the peer
// closing the connection or stalling.
bool BrokenBodyFraming(const error_code& failure) {
  if (!failure || failure.category() != http::make_error_code(http::error::bad_chunk).category()) return false;
  return failure != http::error::end_of_stream && failure != http::error::partial_message &&
         failure != http::error::short_read && failure != http::error::need_more &&
         failure != http::error::body_limit;
}

http::response<http::string_body> BuildResponse(int status, const wire::HeaderList& headers, std::string_view body) {
  http::response<http::string_body> response;
  response.version(11);
  response.result(static_cast<unsigned>(status));
  for (const auto& [name, value] : headers) response.insert(name, value);
  // HTTP allows no body with 1xx, 204 and 304; such an answer goes out
  // without one (an agent may well answer 204 with a JSON body).
  if (StatusAllowsBody(status)) response.body() = std::string(body);
  response.prepare_payload();
  return response;
}

class ConnectionWriter : public ResponseWriter {
 public:
  explicit ConnectionWriter(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  void Respond(int status, const wire::HeaderList& headers, std::string_view body) override {
    if (answered_) return;
    answered_ = true;
    connection_->Respond(BuildResponse(status, headers, body));
  }

  Result<std::unique_ptr<WebSocket>> Upgrade(const UpgradeOptions& options) override {
    if (answered_) return Fail(UpgradeRefused());
    answered_ = true;
    return connection_->Upgrade(*request_, options);
  }

  void set_request(const HttpRequest* request) { request_ = request; }
  bool answered() const { return answered_; }

 private:
  std::shared_ptr<Connection> connection_;
  const HttpRequest* request_ = nullptr;
  bool answered_ = false;
};

// Keeps the answer of a handler that must not block (the busy answer), for
// the connection to write it.
class KeptAnswerWriter : public ResponseWriter {
 public:
  void Respond(int status, const wire::HeaderList& headers, std::string_view body) override {
    if (!answer_) answer_ = BuildResponse(status, headers, body);
  }
  Result<std::unique_ptr<WebSocket>> Upgrade(const UpgradeOptions&) override { return Fail(UpgradeRefused()); }
  std::optional<http::response<http::string_body>>& answer() { return answer_; }

 private:
  std::optional<http::response<http::string_body>> answer_;
};

}  // namespace

asio::awaitable<bool> Connection::WaitForFirstByte() {
  if (buffer_.size() > 0) co_return true;
  stream_.expires_after(server_.options().idle_timeout);
  error_code failure;
  const size_t read = co_await stream_.async_read_some(buffer_.prepare(4096),
                                                       asio::redirect_error(asio::use_awaitable, failure));
  buffer_.commit(read);
  co_return !failure;
}

asio::awaitable<void> Connection::AnswerAndClose(http::status status, std::string_view text) {
  http::response<http::string_body> response(status, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(text);
  response.prepare_payload();
  co_await AnswerAndClose(std::move(response));
}

asio::awaitable<void> Connection::AnswerAndClose(http::response<http::string_body> response) {
  response.set(http::field::connection, "close");
  stream_.expires_after(std::chrono::seconds(5));
  error_code ignored;
  co_await http::async_write(stream_, response, asio::redirect_error(asio::use_awaitable, ignored));
  Finish();
}

asio::awaitable<void> Connection::AnswerBusy(HttpRequest& request) {
  KeptAnswerWriter writer;
  if (server_.options().busy) server_.options().busy(request, writer);
  if (!writer.answer()) RespondText(writer, 503, "503 Service Unavailable");
  co_await AnswerAndClose(std::move(*writer.answer()));
}

asio::awaitable<error_code> Connection::ReadBody(http::request_parser<http::string_body>& parser) {
  error_code failure;
  while (!failure && !parser.is_done()) {
    stream_.expires_after(server_.options().body_progress_timeout);
    co_await http::async_read_some(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, failure));
  }
  stream_.expires_never();
  co_return failure;
}

asio::awaitable<void> Connection::ReadRequest(std::shared_ptr<Connection> self) {
  co_await self->ReadRequestOnce();
}

asio::awaitable<void> Connection::ReadRequestOnce() {
  const ServerOptions& options = server_.options();
  if (!server_.MarkIdle(shared_from_this())) {
    Finish();
    co_return;
  }
  // The first request's head is timed from the accept; later ones from
  // their first byte, after an idle wait.
  if (!first_request_ && !co_await WaitForFirstByte()) {
    Finish();
    co_return;
  }
  first_request_ = false;
  stream_.expires_after(options.header_timeout);

  auto parser = std::make_unique<http::request_parser<http::string_body>>();
  parser->header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
  parser->body_limit(boost::none);  // applied below, once the head is in
  error_code failure;
  co_await http::async_read_header(stream_, buffer_, *parser, asio::redirect_error(asio::use_awaitable, failure));
  if (failure == http::error::header_limit) {
    co_await AnswerAndClose(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    co_return;
  }
  if (failure == beast::error::timeout || failure == http::error::end_of_stream || failure == asio::error::eof ||
      failure == asio::error::operation_aborted || failure == asio::error::connection_reset) {
    Finish();
    co_return;
  }
  if (failure) {
    co_await AnswerAndClose(http::status::bad_request, "400 Bad Request");
    co_return;
  }
  server_.MarkActive(shared_from_this());
  stream_.expires_never();

  HttpRequest request;
  const boost::optional<std::uint64_t> length = parser->content_length();
  if (length && *length > options.max_body_bytes) {
    request.body_too_large = true;
  } else if (!parser->is_done()) {
    parser->body_limit(options.max_body_bytes);
    if (beast::iequals(parser->get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(options.body_progress_timeout);
      co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, failure));
    }
    if (!failure) failure = co_await ReadBody(*parser);
    if (failure == http::error::body_limit) {
      request.body_too_large = true;
    } else if (BrokenBodyFraming(failure)) {
      request.body_unreadable = true;
    } else if (failure) {
      // A stalled body, or the peer went away.
      Finish();
      co_return;
    }
  }

  current_ = parser->release();
  keep_alive_ = current_.keep_alive() && !request.body_too_large && !request.body_unreadable;
  request.method = std::string(current_.method_string());
  request.target = std::string(current_.target());
  for (const auto& field : current_) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (!request.body_too_large && !request.body_unreadable) request.body = current_.body();
  current_.body().clear();
  error_code no_peer;
  const tcp::endpoint peer = stream_.socket().remote_endpoint(no_peer);
  if (!no_peer) request.remote_address = peer.address().to_string();
  request.context = NewRequestContext();
  auto held = std::make_shared<HttpRequest>(std::move(request));
  if (server_.RunHandler(shared_from_this(), held)) {
    // The handler reaches the socket only through posts to this strand, so
    // the watch is in place before the handler can end it.
    StartWatching();
    co_return;
  }
  co_await AnswerBusy(*held);
}

void Connection::StartWatching() {
  watching_ = true;
  stream_.async_read_some(buffer_.prepare(1), [self = shared_from_this()](error_code failure, size_t read) {
    self->buffer_.commit(read);
    self->watching_ = false;
    if (failure && failure != asio::error::operation_aborted) {
      // The peer closed or reset the connection: nobody waits for the answer.
      std::lock_guard lock(self->cancel_mutex_);
      self->cancel_request_();
    }
    if (self->watch_ended_) {
      self->watch_ended_->set_value();
      self->watch_ended_.reset();
    }
  });
}

void Connection::StopWatching() {
  std::promise<void> ended;
  std::future<void> waited = ended.get_future();
  asio::post(stream_.get_executor(), [self = shared_from_this(), ended = std::move(ended)]() mutable {
    if (!self->watching_) {
      ended.set_value();
      return;
    }
    self->watch_ended_.emplace(std::move(ended));
    error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
  waited.wait();
}

void Connection::Respond(http::response<http::string_body> response) {
  StopWatching();
  const bool keep_alive = keep_alive_ && !server_.shutting_down();
  response.keep_alive(keep_alive);
  std::future<void> done = asio::co_spawn(
      stream_.get_executor(),
      [self = shared_from_this(), response = std::move(response), keep_alive]() mutable -> asio::awaitable<void> {
        error_code failure;
        co_await http::async_write(self->stream_, response, asio::redirect_error(asio::use_awaitable, failure));
        if (failure || !keep_alive) {
          self->Finish();
          co_return;
        }
        asio::co_spawn(self->stream_.get_executor(), ReadRequest(self), asio::detached);
      },
      asio::use_future);
  done.wait();
}

namespace {

// `stream` on `strand`: the same stream when it is on it already, else its
// socket taken over by a stream of that strand. A socket that cannot be
// released stays where it is; one released that the new strand's reactor
// cannot take is closed, so the handshake then fails.
beast::tcp_stream MoveToStrand(beast::tcp_stream stream, const asio::any_io_executor& strand) {
  if (stream.get_executor() == strand) return stream;
  error_code failure;
  const tcp::endpoint local = stream.socket().local_endpoint(failure);
  if (failure) return stream;
  const tcp::socket::native_handle_type descriptor = stream.socket().release(failure);
  if (failure) return stream;
  tcp::socket moved(strand);
  moved.assign(local.protocol(), descriptor, failure);
  if (failure) {
    ::close(descriptor);
    return stream;
  }
  return beast::tcp_stream(std::move(moved));
}

}  // namespace

Result<std::unique_ptr<WebSocket>> Connection::Upgrade(const HttpRequest& request, const UpgradeOptions& options) {
  if (options.same_origin && !SameOrigin(request)) {
    http::response<http::string_body> refusal(http::status::forbidden, 11);
    refusal.set(http::field::content_type, "text/plain; charset=utf-8");
    refusal.set("X-Content-Type-Options", "nosniff");
    refusal.body() = "WebSocket origin not allowed\n";
    refusal.prepare_payload();
    keep_alive_ = false;
    Respond(std::move(refusal));
    return Fail(UpgradeRefused());
  }
  const std::string subprotocol = ChooseSubprotocol(request, options.subprotocols);
  StopWatching();

  asio::any_io_executor strand = stream_.get_executor();
  if (const auto* other = dynamic_cast<const internal::BeastWebSocket*>(options.share_strand_with)) {
    strand = other->state()->stream.get_executor();
  }
  // The stream leaves the connection: from here on the WebSocket owns it.
  std::shared_ptr<internal::WebSocketState> taken =
      asio::co_spawn(
          stream_.get_executor(),
          [self = shared_from_this(), strand]() -> asio::awaitable<std::shared_ptr<internal::WebSocketState>> {
            self->server_.Untrack(self);
            auto state = std::make_shared<internal::WebSocketState>(MoveToStrand(std::move(self->stream_), strand));
            state->connection_slot = std::move(self->slot_);
            co_return state;
          },
          asio::use_future)
          .get();

  using Outcome = std::pair<error_code, std::shared_ptr<internal::WebSocketState>>;
  std::future<Outcome> accepted = asio::co_spawn(
      taken->stream.get_executor(),
      [self = shared_from_this(), state = taken, subprotocol]() -> asio::awaitable<Outcome> {
        internal::PrepareWebSocket(state);
        state->stream.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& answer) {
          if (!subprotocol.empty()) answer.set(http::field::sec_websocket_protocol, subprotocol);
        }));
        Outcome outcome;
        outcome.second = state;
        self->server_.TrackWebSocket(state);
        co_await state->stream.async_accept(self->current_, asio::redirect_error(asio::use_awaitable, outcome.first));
        if (outcome.first) state->DropOnStrand();
        co_return outcome;
      },
      asio::use_future);
  Outcome outcome = accepted.get();
  if (outcome.first) return Fail(WithDetail(UpgradeRefused(), outcome.first.message()));
  return std::unique_ptr<WebSocket>(new internal::BeastWebSocket(std::move(outcome.second), subprotocol));
}

// ---- HttpServer::Impl ----

HttpServer::Impl::~Impl() {
  CloseAll();
  handlers_.Close();
  for (auto& guard : work_) guard.reset();
  for (std::thread& thread : threads_) thread.join();
}

Result<void> HttpServer::Impl::Bind() {
  error_code failure;
  const asio::ip::address address = asio::ip::make_address(options_.address, failure);
  if (failure) return Fail(NewError("listen address is not a literal IP address"));
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), failure);
  if (!failure) acceptor_.set_option(asio::socket_base::reuse_address(true), failure);
  if (!failure) acceptor_.bind(endpoint, failure);
  if (!failure) acceptor_.listen(asio::socket_base::max_listen_connections, failure);
  if (failure) {
    return Fail(NewError(fmt::format("listen tcp {}:{}: {}", options_.address, options_.port, failure.message())));
  }
  port_ = acceptor_.local_endpoint(failure).port();
  return {};
}

Result<void> HttpServer::Impl::Start() {
  asio::co_spawn(acceptor_.get_executor(), AcceptLoop(), asio::detached);
  for (const std::unique_ptr<asio::io_context>& io : ios_) {
    // The threads that did start are joined by the destructor.
    Result<std::thread> thread = StartOwnedThread([io = io.get()] { io->run(); });
    if (!thread) return Fail(Wrap("start HTTP server", thread.error()));
    threads_.push_back(std::move(*thread));
  }
  return {};
}

namespace {

// Accept errors that pass: a connection that failed before it was taken, or
// a shortage of descriptors or memory. Any other error ends the listener.
bool TemporaryAcceptError(const error_code& failure) {
  if (failure.category() != boost::system::system_category()) return false;
  switch (failure.value()) {
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

}  // namespace

std::vector<std::unique_ptr<asio::io_context>> HttpServer::Impl::MakeIoContexts(size_t threads) {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  return ios;
}

asio::io_context& HttpServer::Impl::NextIoContext() {
  asio::io_context& io = *ios_[next_io_];
  next_io_ = (next_io_ + 1) % ios_.size();
  return io;
}

asio::awaitable<void> HttpServer::Impl::AcceptLoop() {
  std::chrono::milliseconds pause{0};
  while (true) {
    error_code failure;
    tcp::socket socket = co_await acceptor_.async_accept(asio::make_strand(NextIoContext()),
                                                         asio::redirect_error(asio::use_awaitable, failure));
    if (failure == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (failure && !TemporaryAcceptError(failure)) {
      if (options_.on_listener_failure) {
        options_.on_listener_failure(NewError(fmt::format("accept tcp {}:{}: {}", options_.address, port_,
                                                          failure.message())));
      }
      co_return;
    }
    if (failure) {
      // The waiting connection stays queued while descriptors run short, so
      // retrying at once would spin: pause, longer each time, up to 1 s.
      pause = pause.count() == 0 ? kFirstAcceptPause : std::min(pause * 2, kLongestAcceptPause);
      accept_pause_.expires_after(pause);
      co_await accept_pause_.async_wait(asio::redirect_error(asio::use_awaitable, failure));
      continue;
    }
    pause = std::chrono::milliseconds{0};
    if (options_.max_connections > 0 && open_connections_->load() >= options_.max_connections) {
      RefuseConnection(std::move(socket));
      continue;
    }
    const auto executor = socket.get_executor();
    auto connection =
        std::make_shared<Connection>(*this, std::move(socket), std::make_shared<ConnectionSlot>(open_connections_));
    if (!Track(connection)) {
      connection->PostClose();
      continue;
    }
    asio::co_spawn(executor, Connection::ReadRequest(connection), asio::detached);
  }
}

namespace {

constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "Content-Length: 26\r\n"
    "\r\n"
    "too many open connections\n";

// Refusals over the cap that may be in progress at once, and how long the
// write of each may take (it fits the fresh socket's buffer, so it hardly
// ever waits). Beyond them a connection is closed without an answer: the
// descriptors they hold come out of the process's reserve.
constexpr size_t kMostRefusalsAtOnce = 64;
constexpr std::chrono::seconds kRefusalLimit{1};

// Writes the refusal and closes. What the client has sent so far is read
// and dropped first: closing a socket with unread input resets the
// connection, which could cost the client the refusal it has not read yet.
asio::awaitable<void> WriteRefusal(tcp::socket socket, std::shared_ptr<std::atomic<size_t>> refusing) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(kRefusalLimit);
  error_code failure;
  co_await asio::async_write(stream, asio::buffer(kTooManyConnections.data(), kTooManyConnections.size()),
                             asio::redirect_error(asio::use_awaitable, failure));
  tcp::socket& raw = stream.socket();
  if (!failure) raw.shutdown(tcp::socket::shutdown_send, failure);
  if (!failure) raw.non_blocking(true, failure);
  char dropped[4096];
  while (!failure) raw.read_some(asio::buffer(dropped), failure);
  raw.close(failure);
  --*refusing;
}

}  // namespace

void HttpServer::Impl::RefuseConnection(tcp::socket socket) {
  if (refusing_->load() >= kMostRefusalsAtOnce) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  ++*refusing_;
  const auto executor = socket.get_executor();
  asio::co_spawn(executor, WriteRefusal(std::move(socket), refusing_), asio::detached);
}

bool HttpServer::Impl::Track(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  if (shutting_down_) return false;
  idle_.insert(connection);
  return true;
}

void HttpServer::Impl::Untrack(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  idle_.erase(connection);
  active_.erase(connection);
  active_changed_.notify_all();
}

bool HttpServer::Impl::MarkIdle(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  active_.erase(connection);
  active_changed_.notify_all();
  if (shutting_down_) return false;
  idle_.insert(connection);
  return true;
}

void HttpServer::Impl::MarkActive(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  idle_.erase(connection);
  active_.insert(connection);
}

void HttpServer::Impl::TrackWebSocket(const std::shared_ptr<internal::WebSocketState>& state) {
  std::lock_guard lock(mutex_);
  std::erase_if(websockets_, [](const std::weak_ptr<internal::WebSocketState>& weak) { return weak.expired(); });
  websockets_.push_back(state);
}

bool HttpServer::Impl::shutting_down() const {
  std::lock_guard lock(mutex_);
  return shutting_down_;
}

bool HttpServer::Impl::RunHandler(const std::shared_ptr<Connection>& connection,
                                  const std::shared_ptr<HttpRequest>& held) {
  // Every reference to the connection is gone before the handler counts as
  // done (the pool drops the task first): the last one closes a stream that
  // lives on the server's io_context.
  return handlers_.TryRun([this, connection, held] {
    HttpRequest& request = *held;
    CancelableContext handler = WithCancel(request.context);
    request.context = handler.context;
    ConnectionWriter writer(connection);
    writer.set_request(&request);
    router_.Serve(request, writer);
    if (!writer.answered()) RespondText(writer, 500, "500 Internal Server Error");
    handler.cancel();
  });
}

void HttpServer::Impl::CloseIdleLocked() {
  for (const std::shared_ptr<Connection>& connection : idle_) connection->PostClose();
}

Result<void> HttpServer::Impl::Shutdown(const Context& ctx) {
  asio::post(acceptor_.get_executor(), [this] {
    error_code ignored;
    acceptor_.close(ignored);
    accept_pause_.cancel();
  });
  std::unique_lock lock(mutex_);
  shutting_down_ = true;
  CloseIdleLocked();
  CancelRegistration on_cancel = ctx.OnCancel([this] {
    std::lock_guard inner(mutex_);
    active_changed_.notify_all();
  });
  active_changed_.wait(lock, [&] { return active_.empty() || ctx.Done(); });
  const bool finished = active_.empty();
  lock.unlock();
  on_cancel.Unregister();
  if (finished) return {};
  CloseAll();
  return Fail(*ctx.Err());
}

void HttpServer::Impl::CloseAll() {
  asio::post(acceptor_.get_executor(), [this] {
    error_code ignored;
    acceptor_.close(ignored);
    accept_pause_.cancel();
  });
  std::lock_guard lock(mutex_);
  shutting_down_ = true;
  CloseIdleLocked();
  for (const std::shared_ptr<Connection>& connection : active_) connection->PostClose();
  for (const std::weak_ptr<internal::WebSocketState>& weak : websockets_) {
    if (std::shared_ptr<internal::WebSocketState> state = weak.lock()) internal::WebSocketState::PostDrop(state);
  }
}

// ---- HttpServer ----

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const ServerOptions& options, const Router& router) {
  auto impl = std::make_unique<Impl>(options, router);
  if (Result<void> bound = impl->Bind(); !bound) return Fail(bound.error());
  if (Result<void> started = impl->Start(); !started) return Fail(started.error());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::port() const { return impl_->port(); }

Result<void> HttpServer::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }

void HttpServer::Close() { impl_->CloseAll(); }

}  // namespace zarn::gateway::server
