// HttpsGet: the URL, the resolution and the address choice, then one TLS
// connection that sends the request and reads the answer as a stream.
#include "agent/control/net_https_get.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <mutex>

#include "agent/control/net_io.h"
#include "agent/control/net_tls.h"
#include "base/sync/thread.h"
#include "base/text/ascii.h"

namespace zarn::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUserAgent = "zarn-agent";
constexpr uint32_t kHeaderLimitBytes = 1 << 20;  // the answer's status line and headers

// An "https://" URL split for the request.
struct Target {
  std::string host;       // for the resolver and the certificate check (IPv6 without brackets)
  uint16_t port = 443;
  std::string authority;  // the Host header
  std::string path;       // path and query, "/" when empty
};

Result<Target> ParseHttpsUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || AsciiLower(parsed->scheme()) != "https" || parsed->encoded_host().empty()) {
    return Fail(NewError("malformed HTTPS URL"));
  }
  const boost::urls::url_view& url = *parsed;
  Target target;
  target.host = url.host_type() == boost::urls::host_type::ipv6 ? std::string(url.host_address())
                                                                  : std::string(url.host());
  if (url.has_port() && !url.port().empty()) {
    if (url.port_number() == 0) return Fail(NewError("malformed HTTPS URL port"));
    target.port = url.port_number();
  }
  target.authority = std::string(url.encoded_host_and_port());
  target.path = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target.path += "?" + std::string(url.encoded_query());
  return target;
}

// The host's addresses: an IP literal stands for itself, a name goes to the
// resolver with its own time limit.
Result<std::vector<std::string>> Addresses(const Context& ctx, const HttpsGetOptions& options, const Target& target,
                                           Clock::time_point deadline) {
  ErrorCode not_ip;
  asio::ip::address literal = asio::ip::make_address(target.host, not_ip);
  if (!not_ip) return std::vector<std::string>{literal.to_string()};
  auto [resolve_ctx, cancel] = WithDeadline(ctx, std::min(deadline, Clock::now() + options.limits.resolve));
  const HostResolver& resolver = options.resolver ? options.resolver : HostResolver(ResolveHost);
  Result<std::vector<std::string>> addresses = resolver(resolve_ctx, target.host);
  cancel();
  // The lookup's own limit is a time-out of the request, not the end of the
  // caller's context: only the caller's end carries the context's error.
  if (!addresses && !ctx.Err() && Is(addresses.error(), DeadlineExceeded())) {
    return Fail(NewError("lookup " + target.host + ": i/o timeout"));
  }
  return addresses;
}

// The first address the filter accepts, with the URL's port.
std::optional<tcp::endpoint> ChooseEndpoint(const std::vector<std::string>& addresses, const AddressFilter& allowed,
                                            uint16_t port) {
  for (const std::string& text : addresses) {
    ErrorCode malformed;
    asio::ip::address address = asio::ip::make_address(text, malformed);
    if (malformed) continue;
    if (allowed(address.to_string())) return tcp::endpoint(address, port);
  }
  return std::nullopt;
}

class HttpsConnection : public std::enable_shared_from_this<HttpsConnection> {
 public:
  explicit HttpsConnection(Clock::time_point deadline) : tls_(ssl::context::tls_client), stream_(Io(), tls_), deadline_(deadline) {
    parser_.body_limit(boost::none);            // images are large; the caller counts
    parser_.header_limit(kHeaderLimitBytes);
  }

  Result<void> Configure(const std::string& host) {
    if (Result<void> configured = ConfigureClientTls(tls_); !configured) return configured;
    // The stream took the context's settings when it was made; set them on it too.
    SSL_set_verify(stream_.native_handle(), SSL_VERIFY_PEER, nullptr);
    SSL_set_min_proto_version(stream_.native_handle(), TLS1_2_VERSION);
    return ExpectPeer(stream_.native_handle(), host);
  }

  // Connects, runs the TLS handshake, sends the request and reads the
  // answer's headers. On the I/O thread.
  asio::awaitable<ErrorCode> Exchange(tcp::endpoint endpoint, http::request<http::empty_body> request,
                                      HttpsGetLimits limits) {
    beast::tcp_stream& tcp = beast::get_lowest_layer(stream_);
    tcp.expires_at(Within(limits.connect));
    auto [connect_ec] = co_await tcp.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return connect_ec;
    EnableKeepAlive(tcp.socket());

    tcp.expires_at(Within(limits.tls_handshake));
    auto [tls_ec] = co_await stream_.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tls_ec) co_return tls_ec;

    tcp.expires_at(deadline_);
    auto [write_ec, written] = co_await http::async_write(stream_, request, asio::as_tuple(asio::use_awaitable));
    if (write_ec) co_return write_ec;

    tcp.expires_at(Within(limits.response_headers));
    auto [header_ec, read] =
        co_await http::async_read_header(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
    co_return header_ec;
  }

  int status() const { return static_cast<int>(parser_.get().result_int()); }

  std::string header(std::string_view name) const {
    const auto& fields = parser_.get();
    auto found = fields.find(beast::string_view(name.data(), name.size()));
    return found == fields.end() ? std::string() : std::string(found->value());
  }

  int64_t content_length() const {
    boost::optional<uint64_t> length = parser_.content_length();
    if (!length) return -1;
    return *length > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(*length);
  }

  Result<size_t> Read(const Context& ctx, std::span<char> buffer) {
    if (failed_) return Fail(*failed_);
    if (buffer.empty()) return 0;
    if (KnownLength()) return ReadKnownLength(ctx, buffer);
    if (parser_.is_done()) return 0;
    auto self = shared_from_this();
    Outcome outcome = Await(
        ctx,
        [self, buffer](Done done) {
          http::buffer_body::value_type& body = self->parser_.get().body();
          body.data = buffer.data();
          body.size = buffer.size();
          body.more = true;
          beast::get_lowest_layer(self->stream_).expires_at(self->deadline_);
          http::async_read(self->stream_, self->buffer_, self->parser_,
                           [done](ErrorCode ec, size_t count) { done(ec == http::error::need_buffer ? ErrorCode{} : ec, count); });
        },
        [self] { self->CloseOnIo(); });
    const size_t got = buffer.size() - parser_.get().body().size;
    if (outcome.error == ssl::error::stream_truncated && EndsWithConnection()) {
      // Servers often close without TLS close_notify; a body that ends with
      // the connection ends here as it would at a plain end of stream.
      ErrorCode ended;
      parser_.put_eof(ended);
      if (!ended) return got;
    }
    // A failed stream stays failed: the bytes that came before the failure
    // are handed out first, the failure on the next call.
    if (outcome.error) failed_ = ReadFailure(ctx, outcome.error);
    if (got > 0) return got;
    if (failed_) return Fail(*failed_);
    return 0;
  }

  // A body of known length (no chunked coding) is read straight from the TLS
  // stream into the caller's buffer, past the HTTP parser: one read fills
  // the buffer across many TLS records, under one timer for the whole
  // request's limit instead of one per record.
  Result<size_t> ReadKnownLength(const Context& ctx, std::span<char> buffer) {
    if (!remaining_) remaining_ = *parser_.content_length();
    size_t got = 0;
    // Bytes that arrived with the headers come first.
    const size_t buffered = std::min<uint64_t>({buffer_.size(), *remaining_, buffer.size()});
    if (buffered > 0) {
      asio::buffer_copy(asio::buffer(buffer.data(), buffered), buffer_.data());
      buffer_.consume(buffered);
      got = buffered;
    }
    const size_t wanted = std::min<uint64_t>(buffer.size() - got, *remaining_ - got);
    if (wanted > 0) {
      auto self = shared_from_this();
      char* into = buffer.data() + got;
      Outcome outcome = Await(
          ctx,
          [self, into, wanted](Done done) {
            beast::get_lowest_layer(self->stream_).expires_never();
            self->timer_.expires_at(self->deadline_);
            self->timer_.async_wait([self](ErrorCode ec) {
              if (!ec) self->CloseOnIo();
            });
            asio::async_read(self->stream_, asio::buffer(into, wanted), [self, done](ErrorCode ec, size_t count) {
              self->timer_.cancel();
              done(ec, count);
            });
          },
          [self] { self->CloseOnIo(); });
      got += outcome.bytes;
      if (outcome.error) {
        const bool past_limit = Clock::now() >= deadline_;
        failed_ = past_limit && !ctx.Err() ? NewError("i/o timeout") : ReadFailure(ctx, outcome.error);
      }
    }
    *remaining_ -= got;
    if (got > 0) return got;
    if (failed_) return Fail(*failed_);
    return 0;
  }

  void Close() {
    auto self = shared_from_this();
    asio::post(Io(), [self] { self->CloseOnIo(); });
  }

  void CloseOnIo() {
    ErrorCode ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

 private:
  // The end of the connection before the end of the body is no plain end.
  Error ReadFailure(const Context& ctx, const ErrorCode& ec) const {
    const bool ended = ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::partial_message;
    if (ended && !ctx.Err()) return NewError("unexpected EOF in response body");
    return ToError(ctx, ec);
  }

  bool EndsWithConnection() const { return !parser_.content_length() && !parser_.chunked(); }
  bool KnownLength() const { return parser_.content_length().has_value() && !parser_.chunked(); }

  Clock::time_point Within(std::chrono::milliseconds limit) const { return std::min(deadline_, Clock::now() + limit); }

  ssl::context tls_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  Clock::time_point deadline_;  // the end of the whole request
  asio::steady_timer timer_{Io()};  // the whole request's limit during a body read
  std::optional<uint64_t> remaining_;  // body bytes still to read, once a known-length read began
  std::optional<Error> failed_;  // the body's read failure, once one failed
};

// The answer handed out: it owns its connection and closes it when dropped.
class Response : public HttpsResponse {
 public:
  explicit Response(std::shared_ptr<HttpsConnection> connection) : connection_(std::move(connection)) {}
  ~Response() override { connection_->Close(); }

  int status() const override { return connection_->status(); }
  std::string header(std::string_view name) const override { return connection_->header(name); }
  int64_t content_length() const override { return connection_->content_length(); }
  Result<size_t> Read(const Context& ctx, std::span<char> buffer) override { return connection_->Read(ctx, buffer); }

 private:
  std::shared_ptr<HttpsConnection> connection_;
};

http::request<http::empty_body> MakeRequest(const Target& target, const HttpsGetRequest& request) {
  http::request<http::empty_body> message{http::verb::get, target.path, 11};
  message.set(http::field::host, target.authority);
  message.set(http::field::user_agent, kUserAgent);
  for (const auto& [name, value] : request.headers) message.set(name, value);
  return message;
}

// One lookup on a thread of its own, so a caller whose context ends stops
// waiting even while getaddrinfo blocks.
struct Lookup {
  std::mutex mu;
  std::condition_variable finished;
  bool done = false;  // guarded by mu
  int status = 0;
  std::vector<std::string> addresses;
};

void RunLookup(Lookup& lookup, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  std::vector<std::string> addresses;
  for (addrinfo* entry = list; status == 0 && entry != nullptr; entry = entry->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  if (list != nullptr) freeaddrinfo(list);
  {
    std::lock_guard lock(lookup.mu);
    lookup.done = true;
    lookup.status = status;
    lookup.addresses = std::move(addresses);
  }
  lookup.finished.notify_all();
}

}  // namespace

const Error& OnlyBlockedAddresses() {
  static const Error error = NewError("source URL resolved only to blocked addresses");
  return error;
}

Result<std::vector<std::string>> ResolveHost(const Context& ctx, std::string_view host) {
  auto lookup = std::make_shared<Lookup>();
  const std::string name(host);
  if (Result<void> started = StartThread(BackgroundThreads(), [lookup, name] { RunLookup(*lookup, name); });
      !started) {
    return Fail(Wrap("lookup " + name, started.error()));
  }
  CancelRegistration on_cancel = ctx.OnCancel([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->finished.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->finished.wait(lock, [&] { return lookup->done || ctx.Done(); });
  if (!lookup->done) return Fail(Wrap("lookup " + name, *ctx.Err()));
  if (lookup->status != 0) return Fail(NewError("lookup " + name + ": " + gai_strerror(lookup->status)));
  if (lookup->addresses.empty()) return Fail(NewError("lookup " + name + ": no such host"));
  return lookup->addresses;
}

Result<std::unique_ptr<HttpsResponse>> HttpsGet(const Context& ctx, const HttpsGetOptions& options,
                                                const HttpsGetRequest& request) {
  const Clock::time_point deadline = Clock::now() + options.limits.whole_request;
  if (!options.address_allowed) return Fail(NewError("https get: no address filter"));
  Result<Target> target = ParseHttpsUrl(request.url);
  if (!target) return Fail(target.error());
  const std::string step = "get https://" + target->authority;

  Result<std::vector<std::string>> addresses = Addresses(ctx, options, *target, deadline);
  if (!addresses) return Fail(Wrap(step, addresses.error()));
  std::optional<tcp::endpoint> endpoint = ChooseEndpoint(*addresses, options.address_allowed, target->port);
  if (!endpoint) return Fail(Wrap(step, OnlyBlockedAddresses()));

  if (Result<void> running = StartIo(); !running) return Fail(running.error());
  auto connection = std::make_shared<HttpsConnection>(deadline);
  if (Result<void> configured = connection->Configure(target->host); !configured) {
    return Fail(Wrap(step, configured.error()));
  }
  Outcome outcome = Await(
      ctx,
      [connection, endpoint = *endpoint, message = MakeRequest(*target, request), limits = options.limits](Done done) {
        asio::co_spawn(Io(), connection->Exchange(endpoint, message, limits),
                       [done, connection](std::exception_ptr failure, ErrorCode ec) {
                         if (failure) ec = asio::error::fault;
                         done(ec, 0);
                       });
      },
      [connection] { connection->CloseOnIo(); });
  if (outcome.error) {
    connection->Close();
    return Fail(Wrap(step, ToError(ctx, outcome.error)));
  }
  return std::unique_ptr<HttpsResponse>(std::make_unique<Response>(std::move(connection)));
}

}  // namespace zarn::net
