/*
 * Fetches an image over HTTPS, following redirects itself so that each target passes the same URL
 * check as the first address. Get validates the URL, sends one request per hop, and hands the
 * first answer it does not follow, wrapped in RemoteResponse, to the caller, who then reads the
 * body from it. The options set at construction are copied for each hop and stay unchanged.
 */
#include "agent/hypervisor/catalog/source_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <string>

#include "agent/hypervisor/checks/source_rules.h"
#include "agent/hypervisor/download_address.h"

namespace zarn::hypervisor {
namespace {

constexpr int kMaxRedirects = 4;

// Text that does not parse as an IP address is refused as well, not only an address the rule
// rejects.
bool AddressAllowed(std::string_view text) {
  std::optional<IpAddress> address = IpAddress::Parse(text);
  return address && RemoteAddressAllowed(*address);
}

// Other 3xx codes, such as 304, go back to the caller as an ordinary answer.
bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class RemoteResponse : public ImageResponse {
 public:
  explicit RemoteResponse(std::unique_ptr<net::HttpsResponse> answer) : answer_(std::move(answer)) {}

  int status() const override { return answer_->status(); }
  std::string header(std::string_view name) const override { return answer_->header(name); }
  int64_t content_length() const override { return answer_->content_length(); }
  Result<size_t> Read(const Context& ctx, std::span<char> buffer) override { return answer_->Read(ctx, buffer); }

 private:
  std::unique_ptr<net::HttpsResponse> answer_;
};

// The target of a redirect from `current`, once the policy allows it.
Result<boost::urls::url> RedirectTarget(const boost::urls::url& current, std::string_view location) {
  auto reference = boost::urls::parse_uri_reference(location);
  if (!reference) return Fail(NewError("failed to parse Location header: " + reference.error().message()));
  boost::urls::url target;
  // Resolved before the check, because a relative reference has no scheme or host of its own:
  // "b.raw" from the path /a/x becomes /a/b.raw on the same host.
  if (auto resolved = boost::urls::resolve(current, *reference, target); !resolved) {
    return Fail(NewError("failed to resolve Location header: " + resolved.error().message()));
  }
  return ValidateRemoteSource(target.buffer());
}

}  // namespace

const Error& RedirectWithToken() {
  static const Error error = NewError("redirects are disabled for authenticated source downloads");
  return error;
}

const Error& TooManyRedirects() {
  static const Error error = NewError("too many source URL redirects");
  return error;
}

RemoteImageSource::RemoteImageSource() : RemoteImageSource(net::HttpsGetOptions{.address_allowed = AddressAllowed}) {}

RemoteImageSource::RemoteImageSource(net::HttpsGetOptions options) : options_(std::move(options)) {}

std::unique_ptr<RemoteImageSource> RemoteImageSource::ForTesting(TestSettings settings) {
  return std::unique_ptr<RemoteImageSource>(new RemoteImageSource(net::HttpsGetOptions{
      .address_allowed = std::move(settings.address_allowed),
      .resolver = std::move(settings.resolver),
      .limits = settings.limits,
  }));
}

Result<std::unique_ptr<ImageResponse>> RemoteImageSource::Get(const Context& ctx, std::string_view url,
                                                              std::string_view token) {
  Result<boost::urls::url> current = ValidateRemoteSource(url);
  if (!current) return Fail(WithDetail(ImageRequestInvalid(), current.error()));
  // Kept across hops with only the URL replaced. The Authorization header still reaches no second
  // host, since a token ends the Get at the first redirect.
  net::HttpsGetRequest request;
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(token));

  // The whole-request limit spans the redirects too.
  const auto started = std::chrono::steady_clock::now();
  // Counts the redirects already followed, so 0 to 4 allows five requests; a redirect in the fifth
  // answer is refused.
  for (int redirects = 0;; ++redirects) {
    request.url = std::string(current->buffer());
    // A fresh copy for each hop, because the time subtracted is already the total since the first
    // request: a limit of 30 s with 12 s gone leaves 18 s.
    net::HttpsGetOptions hop = options_;
    hop.limits.whole_request -=
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    Result<std::unique_ptr<net::HttpsResponse>> answer = net::HttpsGet(ctx, hop, request);
    if (!answer) return Fail(answer.error());
    const int status = (*answer)->status();
    const std::string location = (*answer)->header("Location");
    if (!IsFollowedRedirect(status) || location.empty()) {
      return std::unique_ptr<ImageResponse>(std::make_unique<RemoteResponse>(std::move(*answer)));
    }
    answer->reset();  // closes the redirect's connection
    // Names the host and port only, so the path and query stay out of this text.
    const std::string step = "follow redirect from " + std::string(current->encoded_host_and_port());
    if (!token.empty()) return Fail(Wrap(step, RedirectWithToken()));
    if (redirects == kMaxRedirects) return Fail(Wrap(step, TooManyRedirects()));
    Result<boost::urls::url> next = RedirectTarget(*current, location);
    if (!next) return Fail(Wrap(step, next.error()));
    current = std::move(next);
  }
}

}  // namespace zarn::hypervisor
