// HttpClient: the HTTP/1.1 client of one panel endpoint (a PanelUrl). It is
// built once and called from any thread; each call blocks its caller.
//
//   Result<std::unique_ptr<HttpClient>> client = HttpClient::New(*url, std::chrono::seconds(5));
//   Result<HttpAnswer> answer = (*client)->Send(ctx, request, body, 65536);
//   if (!answer) ...                 // NoAnswer(): no answer head obtained
//   if (answer->status != 200) ...
//
// Behaviour:
//   - Connects to the URL's literal address (never through a proxy, never a
//     name lookup), with TCP keep-alive probes every 30 s.
//   - https: TLS 1.2 or later, the server certificate verified against the
//     platform's trust store (OpenSSL's default paths, so SSL_CERT_FILE and
//     SSL_CERT_DIR apply) with the literal address as the expected identity.
//   - One limit covers the whole call (connecting, TLS handshake, sending,
//     answer head and body): the client's time-out or the end of `ctx`,
//     whichever comes first. When it passes, the connection is closed.
//   - Redirects are never followed: a 3xx answer is returned like any other.
//   - Idle connections are kept (at most two) and reused; one that the panel
//     closed or that holds unexpected bytes is dropped before reuse.
//   - Answer heads are limited to 65536 bytes.
//
// Asio and Beast stay inside the implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error.h"
#include "gateway/internal/panel/panel_url.h"
#include "wire/request.h"

namespace zarn::gateway::panel {

// The largest answer head accepted (status line and header lines).
inline constexpr size_t kMaxAnswerHeadBytes = 65536;

struct HttpAnswer {
  int status = 0;
  wire::HeaderList headers;  // in the order received
  std::string body;              // complete only when neither flag is set
  bool body_too_large = false;   // the body exceeded the caller's limit
  bool body_read_failed = false; // the body could not be read to its end
};

// The call obtained no answer head: refused or failed connection, TLS
// failure, time-out or cancellation. "no answer from panel".
const Error& NoAnswer();

class HttpClient {
 public:
  // Fails when the TLS settings cannot be prepared. `timeout` limits every
  // call.
  static Result<std::unique_ptr<HttpClient>> New(const PanelUrl& endpoint, std::chrono::nanoseconds timeout);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` (its method, RequestTarget and header lines, plus Host
  // and Content-Length) with `body`, and reads the answer, keeping at most
  // `body_limit` bytes of its body (more sets body_too_large and drops the
  // connection). Safe to call from many threads at once.
  Result<HttpAnswer> Send(const Context& ctx, const wire::RequestHead& request, std::string_view body,
                          size_t body_limit);

  class Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::gateway::panel
