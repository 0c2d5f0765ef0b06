// HttpServer: the gateway's plain HTTP/1.1 server with WebSocket upgrades.
//
//   Router router;
//   router.Handle("/agent/connect", [&](HttpRequest& request, ResponseWriter& writer) { ... });
//   Result<std::unique_ptr<HttpServer>> server = HttpServer::Listen({.address = "127.0.0.1", .port = 8001}, router);
//   ...
//   (*server)->Shutdown(ctx);  // closes the listener, waits for plain requests until ctx ends
//
// Behaviour:
//   - One io_context per io thread; connections are spread over them in
//     turn, and every connection's network work runs on a strand of its
//     own, or on another WebSocket's when its upgrade asks for it.
//   - At most `max_connections` connections are open at once, WebSockets
//     included. A connection accepted over the cap is answered 503 "too many
//     open connections" at once, without its request being read, and closed.
//   - The request head (request line and header lines) must arrive within
//     `header_timeout` of the first byte of the request; a head over
//     `max_header_bytes` gets 431 and the connection is closed. A
//     keep-alive connection waits at most `idle_timeout` for the next
//     request's first byte.
//   - The body is read before the handler runs, up to `max_body_bytes`; a
//     longer body is not read (HttpRequest::body_too_large), nor is a body
//     whose chunked framing is broken (HttpRequest::body_unreadable); the
//     handler runs all the same and the connection is closed after the
//     answer. A body that makes no progress for `body_progress_timeout`
//     (no byte arrives) is cut without an answer, as a stalled head is.
//     With "Expect: 100-continue" the interim "100 Continue" is sent only
//     when the body will be read. There is no time limit on writing an
//     answer.
//   - Each request runs its handler on a thread of a pool of at most
//     `max_handlers` (base/sync/thread_pool.h), so a handler may block (on
//     the panel, on a WebSocket) without holding up other connections. A
//     request that finds every handler busy is answered by `busy` instead,
//     and its connection closed. The handler must answer with Respond or
//     Upgrade; a handler that does neither gets 500.
//   - A WebSocket connection leaves the server's care once upgraded: its
//     owner closes it. Shutdown only closes the listener, closes idle
//     connections and waits for the running plain requests; when `ctx` ends
//     first, every connection (WebSockets included) is closed at once and
//     Shutdown gives the context's error.
//   - Destroying the server closes every connection and waits for every
//     handler to return.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error.h"
#include "gateway/internal/server/websocket.h"
#include "wire/request.h"

namespace zarn::gateway::server {

struct HttpRequest {
  std::string method;
  std::string target;            // as received
  wire::HeaderList headers;  // in the order received
  std::string body;              // empty when body_too_large or body_unreadable
  bool body_too_large = false;   // the body exceeded max_body_bytes and was not read
  bool body_unreadable = false;  // the body's framing is broken (a bad chunk): not read
  std::string remote_address;    // the peer's IP address, as text
  // Ends when the handler has returned, when the peer closes or resets the
  // connection before the answer, or when the server closes the connection
  // (forced shutdown, Close, destruction).
  Context context;

  // The request split for signing (wire::ParseRequestUri of `target`).
  Result<wire::RequestUrl> Url() const;
  // A wire::RequestHead view of method, URL and headers.
  Result<wire::RequestHead> SigningView() const;
  // Every value of the lines named `name` (any letter case), in order.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
};

struct UpgradeOptions {
  // The subprotocols the server speaks, most preferred first. The first of
  // them that the client offers is chosen and echoed; none: no subprotocol.
  std::vector<std::string> subprotocols;
  // Refuse (403) a request whose Origin header, when present, does not name
  // the request's Host (compared without regard to letter case).
  bool same_origin = true;
  // Runs the new WebSocket on the io thread and strand of this WebSocket of
  // the same server (none: its own): a relay between the two then hands its
  // parts over without crossing threads.
  const WebSocket* share_strand_with = nullptr;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter();

  // Writes a complete answer. Content-Length is added. With a status that
  // allows no body (1xx, 204, 304) `body` is not sent.
  virtual void Respond(int status, const wire::HeaderList& headers, std::string_view body) = 0;

  // Validates the upgrade request (method, Upgrade, Connection,
  // Sec-WebSocket-Version 13, Sec-WebSocket-Key, the origin rule) and
  // completes the handshake. A refused upgrade is answered here with a
  // plain-text error and gives UpgradeRefused().
  virtual Result<std::unique_ptr<WebSocket>> Upgrade(const UpgradeOptions& options) = 0;
};

// "WebSocket upgrade refused"
const Error& UpgradeRefused();

// Writes a plain-text answer: `message` and a line feed, with Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff".
void RespondText(ResponseWriter& writer, int status, std::string_view message);

using Handler = std::function<void(HttpRequest& request, ResponseWriter& writer)>;

// Routes by exact path (the target before any "?"). Every other path gets
// 404 "404 page not found". Fill it before the server starts.
class Router {
 public:
  void Handle(std::string path, Handler handler);
  void Serve(HttpRequest& request, ResponseWriter& writer) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port (see HttpServer::port)
  size_t threads = 4;  // io threads
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds body_progress_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  size_t max_header_bytes = 32768;
  size_t max_body_bytes = 4194304;
  // Open connections of the listener at most, plain and upgraded alike; 0:
  // no cap.
  size_t max_connections = 0;
  // Handlers running at once at most, each on a thread of the server's pool.
  size_t max_handlers = 2048;
  // Answers a request that finds every handler busy. It runs on an io
  // thread: it must answer with Respond and must not block. Unset: 503
  // "503 Service Unavailable".
  Handler busy = nullptr;
  // Called once, on an io thread, when the listener stops because accepting
  // failed (never after Shutdown or Close). A shortage of descriptors or
  // memory is not a failure: accepting pauses (5 ms, doubling up to 1 s) and
  // goes on.
  std::function<void(const Error&)> on_listener_failure = nullptr;
};

class HttpServer {
 public:
  // Binds and starts serving. `router` must outlive the server.
  static Result<std::unique_ptr<HttpServer>> Listen(const ServerOptions& options, const Router& router);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port.
  uint16_t port() const;

  // See the header comment. Safe to call more than once.
  Result<void> Shutdown(const Context& ctx);

  // Closes the listener and every connection at once.
  void Close();

  class Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::gateway::server
