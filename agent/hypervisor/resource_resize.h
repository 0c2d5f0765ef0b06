// ValidateResizeResources: the rules of a resource resize request.
//
// Checked in this order, the first failing rule refusing the request with
// kind ErrInvalidRequest and no cause (bounds inclusive):
//   1. confirm_shutdown is true             shutdown_confirmation_required
//   2. both vCPU counts in 1..512           invalid_vcpus
//   3. both memory sizes in 128..16777216   invalid_memory
//   4. both disk sizes in 1..4096           invalid_disk
//   5. both bandwidths in 1..100000         invalid_bandwidth
//   6. no target below its from value       resource_shrink_forbidden
//   7. at least one target above it         resources_unchanged
//
// Pure: the from values are not compared with the machine here; the resize
// operation does that itself. `operation_id` is not looked at.
//
// ResizeExpectedState: the durable descriptor of a resize, kind
// "resize-resources" with the request's eight from and target values; the
// transition id is left to the journal (the operation id).
#pragma once

#include "agent/hypervisor/records.h"
#include "agent/operation/expected_state.h"
#include "base/error.h"

namespace zarn::hypervisor {

Result<void> ValidateResizeResources(const ResizeResourcesRequest& request);

operation::ExpectedState ResizeExpectedState(const ResizeResourcesRequest& request);

}  // namespace zarn::hypervisor
