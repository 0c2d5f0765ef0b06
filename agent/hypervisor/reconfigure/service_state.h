// Service suspension and resumption of a managed machine (actions
// "service-suspend" and "service-resume"). Suspending turns the domain's
// autostart off and shuts the guest down gracefully (ACPI power button,
// waited for up to 30 s); resuming turns autostart on and, when asked,
// starts the domain. The end state is read back from libvirt before the
// call succeeds.
//
//   Result<VMState> state = SetServiceState(ctx, api, conn, uuid, /*enabled=*/true, request);
//
// Contract:
//   - The run's expected state (kind "service-state") must carry the same
//     direction and start_if_suspended ("reconciliation_descriptor_mismatch"
//     otherwise); the reconciliation compares it with the host later.
//   - Failures before the first change (the autostart write) are not
//     applied; after it they pass unchanged: uncertain where marked,
//     definite otherwise ("force_required" when the guest ignores the power
//     button, which leaves autostart off and the guest running).
//   - Suspended is (autostart off, shut off); resumed is autostart on, and
//     running when start_if_suspended was asked. The link states of the
//     network are never touched.
#pragma once

#include <chrono>
#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/lifecycle/delete.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// How long a suspension waits for the guest to power off.
inline constexpr std::chrono::seconds kServiceSuspendShutdownWait{30};

// Suspends (`enabled` false) or resumes the managed domain `uuid` and
// returns its state afterwards: `uuid` as given, its name (empty when it
// cannot be read), the state name and reason. `shutdown_wait` bounds the
// graceful power-off of a suspension (tests shorten it). Errors: the
// expected state's, DomainByUUID's, "persistent_vm_required", the
// translated "check domain persistence" (not applied); "enable domain
// autostart" / "disable domain autostart", "check domain activity after
// enabling service", "start service-resumed domain" (joined with "confirm
// service-resumed domain"), ConfirmServiceTargetState's and "confirm
// service state" (uncertain); RequestGracefulDomainShutoff's unchanged.
Result<VMState> SetServiceState(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                                bool enabled, const ServiceStateRequest& request,
                                std::chrono::steady_clock::duration shutdown_wait = kServiceSuspendShutdownWait);

// Sets the domain's autostart flag. A failure is the uncertain
// MutationLibvirtError of "enable domain autostart" or "disable domain
// autostart".
Result<void> SetServiceAutostart(const LibvirtApi& api, virDomainPtr domain, bool on);

// Reads the autostart flag and the activity and checks the target: resume
// wants autostart on (and the domain active when `start_if_suspended`),
// suspend wants autostart off and the domain inactive. Gives the activity.
// Every failure is uncertain: the reads translated as "confirm service
// autostart" / "confirm service activity", a missed target ErrConflict
// "service_state_unconfirmed".
Result<bool> ConfirmServiceTargetState(const LibvirtApi& api, virDomainPtr domain, bool enabled,
                                       bool start_if_suspended);

}  // namespace zarn::hypervisor
