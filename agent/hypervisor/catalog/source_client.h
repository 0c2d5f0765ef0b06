// RemoteImageSource: the HTTPS ImageSource of catalog imports.
//
//   RemoteImageSource source;                          // production
//   Result<std::unique_ptr<ImageResponse>> answer = source.Get(ctx, url, token);
//
// Each Get is one request of its own (nothing is shared between downloads):
//   - Addresses: the host is resolved here and only the first address that
//     RemoteAddressAllowed accepts is dialled (download_address.h); none
//     accepted fails with "source URL resolved only to blocked addresses".
//     TLS, time limits, no proxy, no content decoding: net_https_get.h;
//     the whole-request limit runs from the first request over all hops.
//   - Redirects (301, 302, 303, 307, 308 with a Location): with a token
//     none is followed (RedirectWithToken()); without, at most four, the
//     fifth is refused (TooManyRedirects()); each target must pass
//     ValidateRemoteSource, whose refusal is then the failure. A refused
//     redirect fails the Get.
//   - A URL that cannot be made into a request fails with
//     ImageRequestInvalid() in its chain.
//
// Only tests widen the address filter or replace the resolver and the time
// limits, through ForTesting; nothing read at run time reaches them.
#pragma once

#include <memory>
#include <string_view>

#include "agent/control/net_https_get.h"
#include "agent/hypervisor/catalog/image_source.h"

namespace zarn::hypervisor {

// Redirect refusals.
const Error& RedirectWithToken();  // "redirects are disabled for authenticated source downloads"
const Error& TooManyRedirects();   // "too many source URL redirects"

class RemoteImageSource : public ImageSource {
 public:
  RemoteImageSource();

  struct TestSettings {
    net::AddressFilter address_allowed;
    net::HostResolver resolver = net::ResolveHost;
    net::HttpsGetLimits limits{};
  };
  static std::unique_ptr<RemoteImageSource> ForTesting(TestSettings settings);

  Result<std::unique_ptr<ImageResponse>> Get(const Context& ctx, std::string_view url,
                                             std::string_view token) override;

 private:
  explicit RemoteImageSource(net::HttpsGetOptions options);

  net::HttpsGetOptions options_;
};

}  // namespace zarn::hypervisor
