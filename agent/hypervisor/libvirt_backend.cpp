/*
 * Sets up a backend on an existing libvirt connection and answers its liveness check, reporting a
 * dead connection separately from a failed check.
 */
#include "agent/hypervisor/libvirt_backend.h"

#include <utility>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt_error.h"
#include "agent/hypervisor/libvirt_error_translation.h"

namespace zarn::hypervisor {

// The feature flag needs both the local library and the daemon to reach the threshold: a new
// client on an older daemon leaves it false.
LibvirtBackend::LibvirtBackend(const LibvirtApi& api, virConnectPtr conn, LocalConfig local,
                               std::shared_ptr<TrafficStore> traffic, unsigned long local_version,
                               unsigned long daemon_version)
    : api_(api),
      conn_(conn),
      local_(std::move(local)),
      traffic_(std::move(traffic)),
      daemon_version_(daemon_version),
      guest_agent_response_timeout_supported_(local_version >= kGuestAgentResponseTimeoutVersion &&
                                              daemon_version >= kGuestAgentResponseTimeoutVersion) {}

Result<void> LibvirtBackend::Ping(const Context& ctx) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  // The result has three cases: negative is a failed call with a libvirt error to capture, while
  // zero is a successful answer with none, so that error is built here.
  const int alive = api_.virConnectIsAlive(conn_);
  if (alive < 0) return Fail(TranslateLibvirtError("ping", CaptureLibvirtError(api_, "virConnectIsAlive")));
  if (alive == 0) return Fail(NewError(ErrUnavailable(), "libvirt_unavailable", "libvirt connection is not alive"));
  return {};
}

}  // namespace zarn::hypervisor
