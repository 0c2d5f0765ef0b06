/*
 * Raises the process's descriptor limit and derives the listener's connection cap from it; a
 * failed getrlimit yields 0, which ConnectionCap turns into the floor of 32.
 */
#include "gateway/internal/server/connection_cap.h"

#include <sys/resource.h>

#include <algorithm>

namespace zarn::gateway::server {

size_t ConnectionCap(uint64_t descriptor_limit) {
  // Unsigned arithmetic: without the test, a limit of 100 would wrap around and give the ceiling.
  const uint64_t shared = descriptor_limit > kFixedDescriptorReserve ? descriptor_limit - kFixedDescriptorReserve : 0;
  return static_cast<size_t>(std::clamp<uint64_t>(shared / 2, kMinListenerConnections, kMaxListenerConnections));
}

uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace zarn::gateway::server
