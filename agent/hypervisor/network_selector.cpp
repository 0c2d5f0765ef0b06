/*
 * Splits a "kind:name" selector and checks both halves before building the result; every rejection
 * returns the same error, so callers cannot tell which rule failed.
 */
#include "agent/hypervisor/network_selector.h"

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/patterns.h"

namespace zarn::hypervisor {
namespace {

// Linux interface names hold at most 15 bytes plus a terminator.
constexpr size_t kMaxBridgeNameBytes = 15;

Error InvalidNetworkSelector() {
  return NewError(ErrInvalidRequest(), "invalid_network", "network selector is invalid");
}

}  // namespace

Result<NetworkSelector> ParseNetworkSelector(std::string_view selector) {
  // Only the first colon splits; a later one stays in the name for the pattern to judge.
  const size_t colon = selector.find(':');
  if (colon == std::string_view::npos) return Fail(InvalidNetworkSelector());
  const std::string_view kind = selector.substr(0, colon);
  const std::string_view name = selector.substr(colon + 1);
  if (!RE2::FullMatch(name, Patterns().network_selector_name)) return Fail(InvalidNetworkSelector());
  if (kind != "bridge" && kind != "network") return Fail(InvalidNetworkSelector());
  if (kind == "bridge" && name.size() > kMaxBridgeNameBytes) return Fail(InvalidNetworkSelector());
  return NetworkSelector{std::string(kind), std::string(name)};
}

}  // namespace zarn::hypervisor
