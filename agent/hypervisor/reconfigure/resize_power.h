// The power steps of the resource resize: the stop before the definition
// changes and the power restore after it (or after a refusal once the
// domain was stopped).
//
//   Result<bool> was_running = StopForResourceResize(ctx, api, domain, kResizeShutdownWait,
//                                                    [&] { started = true; });
//   ...
//   Result<std::string> state = RestoreAfterResourceResize(api, domain, *was_running);
//
// Contract:
//   - The stop sends one ACPI power-button request to a running (or
//     blocked) domain and waits for it to go inactive; it never forces the
//     domain off and never starts it again. A shut-off or crashed domain is
//     left alone. Any other state is refused ("vm_state_not_upgradeable"),
//     as is a state read that the activity check contradicts
//     ("vm_state_changed").
//   - The graceful wait lasts up to `limit`, but never past the deadline of
//     `ctx`: a wait cut short by the deadline, the guest still running, is
//     the uncertain "upgrade_shutdown_ambiguous" whose cause is the
//     deadline. Cancellation without a deadline does not shorten it.
//   - `mark_started` runs just before the shutdown request; every failure
//     after it is uncertain (operation::IsUncertain).
//   - The power restore's failures are all uncertain.
//   - The domain handle stays the caller's.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agent/hypervisor/libvirt/api.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// How long the resize waits for a guest to power off after the request.
inline constexpr std::chrono::seconds kResizeShutdownWait{600};

// Whether the domain was running; see the contract. Failures before the
// request: the translations of "read domain state before resource resize",
// "confirm active domain before resource resize" and "confirm inactive
// domain before resource resize", ErrConflict "vm_state_changed" and
// "vm_state_not_upgradeable". A failed stop, mapped by the code of the
// shutdown failure: "force_required" gives ErrConflict
// "upgrade_shutdown_timeout", "graceful_shutdown_request_failed"
// ErrUnavailable "upgrade_shutdown_request_failed", anything else
// ErrUnavailable "upgrade_shutdown_ambiguous".
Result<bool> StopForResourceResize(const Context& ctx, const LibvirtApi& api, virDomainPtr domain,
                                   std::chrono::steady_clock::duration limit, const std::function<void()>& mark_started);

// Brings the domain to the power state it had before the resize and names
// the state it reaches. A domain that was running is started
// (virDomainCreate) and must then be running or blocked, whatever the
// start answered: "upgrade_restart_ambiguous" when its activity or state
// cannot be read, "upgrade_restart_unconfirmed" when it is inactive or in
// another state. A domain that was shut off must still be inactive
// ("shutoff"); an active one is ErrConflict "vm_state_changed".
Result<std::string> RestoreAfterResourceResize(const LibvirtApi& api, virDomainPtr domain, bool was_running);

// A failed run once the domain was stopped: a domain that was running is
// started again as long as the resize itself has not begun (`resized`
// false). The failure comes back unchanged, or uncertain and joined with
// the restart's failure when the restart fails.
Error RestoreOriginalPowerAfterPreResizeFailure(const LibvirtApi& api, virDomainPtr domain, bool was_running,
                                                bool resized, const Error& failure);

}  // namespace zarn::hypervisor
