// Dialing a WebSocket: the URL, TCP and TLS, and the dialer with its checks
// of the server's answer. The WebSocket handshake is in net_websocket_upgrade.cpp.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "agent/control/net.h"
#include "agent/control/net_tls.h"
#include "agent/control/net_websocket.h"
#include "base/text/ascii.h"

namespace zarn::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

Result<ParsedUrl> ParseWssUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->scheme() != "wss" || !parsed->has_authority()) {
    return Fail(NewError("malformed WebSocket URL"));
  }
  ParsedUrl url;
  // host() would keep an IPv6 address in brackets, which neither the resolver nor ExpectPeer
  // takes. The authority below keeps them: "[::1]:8443" gives host "::1", port "8443" and
  // authority "[::1]:8443".
  url.host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                   : std::string(parsed->host());
  url.port = parsed->has_port() ? std::string(parsed->port()) : "443";
  url.authority = std::string(parsed->encoded_host_and_port());
  // An HTTP request line needs a target, so an empty path becomes "/".
  url.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  return url;
}

// The whole handshake; `connection` lives as long as it runs.
asio::awaitable<ErrorCode> Handshake(std::shared_ptr<WebSocketConnection> connection, ParsedUrl url,
                                     WebSocketDialOptions options, DialTimeouts timeouts) {
  // Connect gets a copy because Upgrade still needs the URL. The parameters are held by value in
  // the coroutine, so they survive its suspensions.
  ErrorCode connected = co_await connection->Connect(url, timeouts);
  if (connected) co_return connected;
  ErrorCode upgraded = co_await connection->Upgrade(std::move(url), std::move(options), timeouts);
  co_return upgraded;
}

}  // namespace

asio::awaitable<ErrorCode> WebSocketConnection::Connect(ParsedUrl url, DialTimeouts timeouts) {
  // as_tuple hands the error back as a value instead of throwing, so each step can return its
  // code. The lookup is not covered by the stream's timer below; DropOnIo cancels the resolver
  // when the context ends.
  auto [resolve_ec, endpoints] =
      co_await resolver_.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return resolve_ec;

  beast::tcp_stream& tcp = beast::get_lowest_layer(ws_);
  // Limits the connect across all endpoints. When the timer fires, the operation ends with Beast's
  // timeout error, which ToError words as "i/o timeout".
  tcp.expires_after(timeouts.connect);
  auto [connect_ec, endpoint] = co_await tcp.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return connect_ec;
  // Socket options need an open socket, hence after the connect.
  EnableKeepAlive(tcp.socket());

  // Must come before the handshake, or the certificate would not be matched against this host. The
  // coroutine returns plain error codes, so the message is reduced to invalid_argument.
  if (Result<void> configured = ConfigureTls(url.host); !configured) co_return asio::error::invalid_argument;
  // Starts a new limit for the handshake; without it the rest of the connect time would apply.
  tcp.expires_after(timeouts.tls_handshake);
  auto [tls_ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client,
                                                              asio::as_tuple(asio::use_awaitable));
  if (tls_ec) co_return tls_ec;

  co_return ErrorCode{};
}

Result<void> WebSocketConnection::ConfigureTls(const std::string& host) {
  return ExpectPeer(ws_.next_layer().native_handle(), host);
}

// The TLS context is shared by the connections this dialer makes, while the expected peer is set
// on each one.
struct WebSocketDialer::Impl {
  ssl::context tls{ssl::context::tls_client};
  DialTimeouts timeouts;
  std::optional<Error> tls_failure;  // a TLS setting the constructor could not apply; every Dial returns it
};

WebSocketDialer::WebSocketDialer() : WebSocketDialer(DialTimeouts{}) {}

WebSocketDialer::WebSocketDialer(DialTimeouts timeouts) : impl_(std::make_unique<Impl>()) {
  impl_->timeouts = timeouts;
  if (Result<void> configured = ConfigureClientTls(impl_->tls); !configured) impl_->tls_failure = configured.error();
}

// Defined here, where Impl is complete, because the unique_ptr needs its size to delete it.
WebSocketDialer::~WebSocketDialer() = default;

Result<std::shared_ptr<WebSocket>> WebSocketDialer::Dial(const Context& ctx, const WebSocketDialOptions& options) {
  if (impl_->tls_failure) return Fail(*impl_->tls_failure);
  Result<ParsedUrl> url = ParseWssUrl(options.url);
  if (!url) return Fail(url.error());
  // Needed before Await, and placed after the checks that need no thread, so a malformed URL
  // starts nothing.
  if (Result<void> running = StartIo(); !running) return Fail(running.error());
  auto connection = std::make_shared<WebSocketConnection>(impl_->tls);
  DialTimeouts timeouts = impl_->timeouts;
  Outcome outcome = Await(
      ctx,
      [connection, url = *url, options, timeouts](Done done) {
        asio::co_spawn(Io(), Handshake(connection, url, options, timeouts),
                       [done, connection](std::exception_ptr failure, ErrorCode ec) {
                         // An exception that escaped the coroutine becomes an error code, so done
                         // is called in this case too and Await can return.
                         if (failure) ec = asio::error::fault;
                         done(ec, 0);
                       });
      },
      [connection] { connection->DropOnIo(); });
  if (outcome.error) {
    // The server answered, but not with 101, so its status tells more than the library's text: a
    // 403 ends in "101 but got 403". This is tested before ToError, so the status is reported even
    // if the context has ended too.
    if (outcome.error == websocket::error::upgrade_declined && connection->response().result_int() != 0) {
      connection->Drop();
      return Fail(NewError("expected handshake response status code 101 but got " +
                           std::to_string(connection->response().result_int())));
    }
    // Posts the close, because this is the caller's thread and the stream belongs to the I/O
    // thread.
    connection->Drop();
    return Fail(ToError(ctx, outcome.error));
  }
  const std::string& selected = connection->subprotocol();
  // A server that names no subprotocol is accepted. One that names another than requested is not:
  // after asking for "v1", "V1" passes and "v2" drops the connection.
  if (!selected.empty() && !EqualsAsciiIgnoreCase(selected, options.subprotocol)) {
    connection->Drop();
    return Fail(NewError("unexpected Sec-WebSocket-Protocol from server"));
  }
  // The stream was not set up for any extension, such as compression, so frames using one could
  // not be read.
  if (!connection->response()[http::field::sec_websocket_extensions].empty()) {
    connection->Drop();
    return Fail(NewError("unexpected Sec-WebSocket-Extensions from server"));
  }
  return std::shared_ptr<WebSocket>(connection);
}

}  // namespace zarn::net
