// Leaving the two halves of rescue mode that need force: ForceStartRescue
// (action "force-start-rescue") turns a staged rescue boot into an active
// one by forcing the guest off and cold-starting it; ExitRescue (actions
// "exit-rescue:suspended" / "exit-rescue:connected") restores the normal
// boot with every interface's link down or up and leaves the normal guest
// running.
//
//   Result<RescueState> s = ForceStartRescue(ctx, api, conn, uuid, {.ack_data_loss = true});
//   Result<RescueState> n = ExitRescue(ctx, api, conn, uuid, {.network_suspended = false, .ack_data_loss = true});
//
// Contract:
//   - Both need ack_data_loss: they may destroy the running guest without
//     a shutdown request, and never wait for one.
//   - Every failure before the first change is not applied
//     (operation::MarkNotApplied, unless already uncertain); every later
//     one is uncertain, several failures of a step joined.
//   - Autostart ends as it was recorded when rescue was entered.
//   - The exit always leaves the normal guest running: an active rescue
//     guest is destroyed and the normal one started, a stopped domain is
//     started, and a normal guest that runs while the rescue boot is only
//     staged keeps running and gets its link states applied live.
//   - Libvirt handles are released on every way out.
#pragma once

#include <functional>
#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

inline constexpr std::string_view kNormalStartErrorWarning =
    "normal guest is running although libvirt reported a start error";

// The two domain calls the forced stop needs; failures are libvirt's
// captured errors (untranslated).
struct RescueExitDomainControl {
  std::function<Result<void>(unsigned int flags)> destroy_flags;
  std::function<Result<bool>()> is_active;
};

// The control of a libvirt domain (the handle stays the caller's).
RescueExitDomainControl DomainRescueExitControl(const LibvirtApi& api, virDomainPtr domain);

// Destroys the domain and checks it is inactive, whatever the destroy
// answered; inactive is success (also after a failed destroy). Otherwise an
// uncertain failure: the destroy's (converted as "force off rescue domain
// before exit") or ErrConflict "rescue_exit_domain_still_active", joined
// with the check's own failure ("recheck rescue domain activity after
// force stop").
Result<void> ForceStopRescueForExit(const RescueExitDomainControl& domain);

// Refusals: ErrInvalidRequest "data_loss_ack_required" (before any lookup),
// ErrConflict "rescue_not_staged", the lookups' and ReadRescueState's own.
// Uncertain: "rescue_force_start_unconfirmed", "rescue_autostart_changed"
// and the libvirt failures of the destroy and the start.
Result<RescueState> ForceStartRescue(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     std::string_view uuid, const ForceRescueStartRequest& request);

// Refusals: ErrInvalidRequest "network_state_required" (checked first) and
// "data_loss_ack_required", ErrConflict "rescue_not_active",
// "invalid_domain", "network_layout_changed", the lookups' and
// ReadRescueState's own. Uncertain: "rescue_exit_unconfirmed",
// "rescue_exit_network_unconfirmed", ForceStopRescueForExit's and the
// libvirt failures of the define, autostart, link updates and start.
Result<RescueState> ExitRescue(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                               const ExitRescueRequest& request);

}  // namespace zarn::hypervisor
