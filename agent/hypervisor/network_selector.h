// ParseNetworkSelector: the grammar of a network selector.
//
// A selector names the host network a machine attaches to: "bridge:<name>"
// for a host bridge or "network:<name>" for a libvirt network. The kind is
// case sensitive; the name is 1 to 64 characters, the first a letter or
// digit, the rest letters, digits, "_", "." or "-"; a bridge name is at
// most 15 bytes (the kernel's interface name limit).
//
// Only the form is checked; whether the network exists and is active is a
// question for the host (ResolveNetworkSelector).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::hypervisor {

struct NetworkSelector {
  std::string kind;  // "bridge" or "network"
  std::string name;
};

// Every malformed selector gives the same refusal: kind ErrInvalidRequest,
// code "invalid_network", message "network selector is invalid", no cause.
Result<NetworkSelector> ParseNetworkSelector(std::string_view selector);

}  // namespace zarn::hypervisor
