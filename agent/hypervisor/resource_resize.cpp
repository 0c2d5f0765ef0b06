/*
 * Decides whether a resize request is acceptable and turns a request into the state descriptor
 * kept for the operation. Neither function calls the other or touches shared state, and building
 * the descriptor does no checking, so a caller that needs a valid one has to validate first.
 */
#include "agent/hypervisor/resource_resize.h"

#include <cstdint>

#include "agent/hypervisor/hypervisor_error.h"

namespace zarn::hypervisor {
namespace {

// Bounds are inclusive. Taking 64-bit values lets one helper serve every resource without
// narrowing.
bool BothWithin(uint64_t from, uint64_t target, uint64_t low, uint64_t high) {
  return from >= low && from <= high && target >= low && target <= high;
}

// The result converts to Result<void>, so each rule can return it directly.
std::unexpected<Error> Refuse(const char* code, const char* message) {
  return Fail(NewError(ErrInvalidRequest(), code, message));
}

}  // namespace

Result<void> ValidateResizeResources(const ResizeResourcesRequest& r) {
  if (!r.confirm_shutdown) return Refuse("shutdown_confirmation_required", "confirm_shutdown must be true");
  if (!BothWithin(r.from_vcpu, r.target_vcpu, 1, 512)) {
    return Refuse("invalid_vcpus", "from_vcpu and target_vcpu must be between 1 and 512");
  }
  if (!BothWithin(r.from_memory_mib, r.target_memory_mib, 128, 16777216)) {
    return Refuse("invalid_memory", "from_memory_mib and target_memory_mib must be between 128 and 16777216");
  }
  if (!BothWithin(r.from_disk_gib, r.target_disk_gib, 1, 4096)) {
    return Refuse("invalid_disk", "from_disk_gib and target_disk_gib must be between 1 and 4096");
  }
  if (!BothWithin(r.from_bandwidth_mbps, r.target_bandwidth_mbps, 1, 100000)) {
    return Refuse("invalid_bandwidth", "from_bandwidth_mbps and target_bandwidth_mbps must be between 1 and 100000");
  }
  // One smaller target is enough, whatever the others do: disk 20 to 40 with bandwidth 300 to 200
  // is refused.
  const bool shrinks = r.target_vcpu < r.from_vcpu || r.target_memory_mib < r.from_memory_mib ||
                       r.target_disk_gib < r.from_disk_gib || r.target_bandwidth_mbps < r.from_bandwidth_mbps;
  if (shrinks) {
    return Refuse("resource_shrink_forbidden", "resource resize may only increase CPU, memory, disk, and bandwidth");
  }
  // Must stay after the shrink check: with smaller targets ruled out, "different" can only mean
  // "larger".
  const bool grows = r.target_vcpu != r.from_vcpu || r.target_memory_mib != r.from_memory_mib ||
                     r.target_disk_gib != r.from_disk_gib || r.target_bandwidth_mbps != r.from_bandwidth_mbps;
  if (!grows) return Refuse("resources_unchanged", "at least one resource must increase");
  return {};
}

// Copies values as given; equal or out-of-range pairs pass through unchanged.
operation::ExpectedState ResizeExpectedState(const ResizeResourcesRequest& request) {
  operation::ExpectedState state;
  state.kind = "resize-resources";
  state.from_vcpus = request.from_vcpu;
  state.target_vcpus = request.target_vcpu;
  state.from_memory_mib = request.from_memory_mib;
  state.target_memory_mib = request.target_memory_mib;
  state.from_disk_gib = request.from_disk_gib;
  state.target_disk_gib = request.target_disk_gib;
  state.from_bandwidth_mbps = request.from_bandwidth_mbps;
  state.target_bandwidth_mbps = request.target_bandwidth_mbps;
  return state;
}

}  // namespace zarn::hypervisor
