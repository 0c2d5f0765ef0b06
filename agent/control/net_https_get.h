// One HTTPS GET whose answer is read as a stream, for downloads from hosts
// the caller does not trust: the caller's filter decides which addresses may
// be dialled.
//
//   HttpsGetOptions options{.address_allowed = [](std::string_view ip) { return Allowed(ip); }};
//   Result<std::unique_ptr<HttpsResponse>> answer =
//       HttpsGet(ctx, options, {.url = "https://images.example/a.qcow2",
//                               .headers = {{"Authorization", "Bearer ..."}}});
//   if (!answer) ...                                   // no answer: nothing to read
//   (*answer)->status(); (*answer)->header("Location"); (*answer)->content_length();
//   Result<size_t> n = (*answer)->Read(ctx, buffer);   // 0 at the end of the body
//
// Contract:
//   - The host is resolved here (IPv4 and IPv6, at most `limits.resolve`);
//     an IP literal is its own only address. The addresses are walked in the
//     resolver's order and only the first one `address_allowed` accepts is
//     dialled, on the URL's port (443 when it has none); when that connect
//     fails the request fails. No address accepted: "source URL resolved
//     only to blocked addresses".
//   - HTTP/1.1 over TLS 1.2 or later with the host's trusted roots, SNI and
//     the certificate checked against the URL's host name or IP address. No
//     proxy, no Accept-Encoding; the body is handed over as sent (a chunked
//     transfer is unframed, a Content-Encoding never undone).
//   - No redirect is followed: a 3xx answer is returned like any other.
//   - Time limits: connect, TLS handshake, the response headers after the
//     request was sent, and the whole request from the call to the last body
//     byte (limits below); TCP keep-alive every 30 s. Every call also ends
//     with its own context (its error is then the context's).
//   - The response is read by one thread; destroying it closes the
//     connection. The body is never held whole: each Read fills the caller's
//     buffer from the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error.h"

namespace zarn::net {

struct HttpsGetLimits {
  std::chrono::milliseconds resolve{15'000};
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds tls_handshake{15'000};
  std::chrono::milliseconds response_headers{30'000};
  std::chrono::milliseconds whole_request{7'200'000};
};

// Whether an address (textual IPv4 or IPv6, as "127.0.0.1" or "::1") may be
// dialled.
using AddressFilter = std::function<bool(std::string_view address)>;

// The addresses of a host name, textual, in the order to try them.
using HostResolver = std::function<Result<std::vector<std::string>>(const Context& ctx, std::string_view host)>;

// The system's resolver (getaddrinfo, IPv4 and IPv6, in its order). Gives up
// waiting when `ctx` ends.
Result<std::vector<std::string>> ResolveHost(const Context& ctx, std::string_view host);

struct HttpsGetOptions {
  AddressFilter address_allowed;          // required
  HostResolver resolver = ResolveHost;
  HttpsGetLimits limits{};
};

struct HttpsGetRequest {
  std::string url;  // "https://host[:port][/path][?query]"
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpsResponse {
 public:
  virtual ~HttpsResponse() = default;

  virtual int status() const = 0;
  // The first value of the header `name` (matched ignoring case); "" when
  // there is none.
  virtual std::string header(std::string_view name) const = 0;
  // Content-Length, -1 when the answer has none.
  virtual int64_t content_length() const = 0;
  // Up to buffer.size() bytes of the body; 0 at its end.
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buffer) = 0;
};

// Text of the failure when no resolved address passes the filter.
const Error& OnlyBlockedAddresses();

Result<std::unique_ptr<HttpsResponse>> HttpsGet(const Context& ctx, const HttpsGetOptions& options,
                                                const HttpsGetRequest& request);

}  // namespace zarn::net
