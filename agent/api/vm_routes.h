// The VM routes under /v1/vms: what they refuse and how a creation request
// is checked against the NoCloud seed before anything reaches the journal.
//
// The routes themselves are Server methods (vm_routes.cpp); this header
// holds the pieces that stand on their own:
//
//   if (Result<void> seed = ValidateCreationSeed(request); !seed) {
//     WritePreDispatchMappedError(writer, seed.error());   // 422 "invalid_cloud_init"
//   }
//
// A creation builds its seed from the completed request (resolved UUID,
// owner's domain name, normalised startup script). The seed builder's
// checks are stricter than ValidateCreateVM in places (public IPv4 only,
// the gateway not the subnet's network or broadcast address, public IPv4
// DNS servers), so the route runs them too: a request the builder would
// refuse is answered 422 before the journal reserves anything, and never
// fences the template or network identity it names.
#pragma once

#include <string_view>

#include "agent/hypervisor/records.h"
#include "base/error.h"

namespace zarn::api {

// The power actions POST /v1/vms/{uuid}/actions accepts, exactly.
bool ValidPowerAction(std::string_view action);

// The seed builder's validation of the seed a creation of `request` builds
// (hypervisor::CreationSeedRequest). A refusal is a hypervisor
// invalid-request error "invalid_cloud_init" "cloud-init request is
// invalid" with the builder's error as its cause (the same error a creation
// reports when the build fails).
Result<void> ValidateCreationSeed(const hypervisor::CreateVMRequest& request);

}  // namespace zarn::api
