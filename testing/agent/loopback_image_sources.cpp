// Linked only into the test build zarn-agent-loopback-images: before main
// runs, image imports get a source whose address filter also accepts
// loopback addresses, so that end-to-end tests can import from the local
// test HTTPS server. Every other rule of the real source stays.
#include <memory>
#include <optional>
#include <string_view>

#include "agent/hypervisor/catalog/source_client.h"
#include "agent/hypervisor/download_address.h"

namespace zarn::hypervisor {
namespace {

bool PublicOrLoopback(std::string_view text) {
  std::optional<IpAddress> address = IpAddress::Parse(text);
  if (!address) return false;
  return RemoteAddressAllowed(*address) || *address == *IpAddress::Parse("127.0.0.1") ||
         *address == *IpAddress::Parse("::1");
}

std::unique_ptr<ImageSource> LoopbackImageSource() {
  return RemoteImageSource::ForTesting({.address_allowed = PublicOrLoopback});
}

[[maybe_unused]] const bool kInstalled = [] {
  SetImageSourceFactoryForTesting(LoopbackImageSource);
  return true;
}();

}  // namespace
}  // namespace zarn::hypervisor
