// Validation of a SeedRequest and the hostname a seed uses. Every failure is
// one of the fixed errors declared in seed.h; checks run in a fixed order and
// the first failure is returned.
#pragma once

#include <string>
#include <string_view>

#include "agent/cloudinit/seed.h"
#include "base/error.h"

namespace zarn::cloudinit {

// UUID, name, hostname, SSH key, credential presence, password, startup
// script, then the network.
Result<void> ValidateSeedRequest(const SeedRequest& request);

// The hostname derived from a valid VM name: a-z, 0-9 and "-" kept, A-Z
// lowered, anything else "-"; leading and trailing "-" trimmed; at most 63
// bytes.
std::string DefaultHostname(std::string_view name);

}  // namespace zarn::cloudinit
