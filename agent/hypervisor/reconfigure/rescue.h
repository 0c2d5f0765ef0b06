// Rescue mode of a managed machine: its derived state, the lookup of a
// rescue ISO on this host, the read GetRescue and the mutation EnterRescue
// (action "enter-rescue"). The boot layouts are in rescue_layout.h; the
// force start and the exit in rescue_exit.h.
//
//   Result<RescueState> state = GetRescue(ctx, api, conn, uuid);
//   Result<RescueState> entered = EnterRescue(ctx, api, conn, uuid, {.template_id = id});
//
// The rescue state is never stored apart; it follows from the definitions:
//   normal   no rescue marker in the persistent definition
//   staged   marker and valid rescue layout in the persistent definition;
//            the domain is stopped, or runs a live definition without the
//            marker (pending_manual_restart)
//   active   the live definition carries the same marker and a valid layout
// A live marker naming another template is no state ("rescue_state_mismatch").
//
// Contract of EnterRescue:
//   - Every failure before the rescue definition is defined is not applied
//     (operation::MarkNotApplied, unless already uncertain); afterwards
//     failures are uncertain, except a define failure after which the
//     definition is seen unchanged (the converted libvirt error).
//   - A running guest is asked to power off through ACPI and waited for up
//     to kRescueShutdownWait (never past the context's deadline); it is
//     never forced off. A guest that keeps running leaves the rescue boot
//     staged: success with pending_manual_restart and a warning.
//   - Autostart stays as it was; the interfaces' link states are untouched.
//   - Libvirt handles are released on every way out.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// How long EnterRescue waits for a running guest to power off.
inline constexpr std::chrono::seconds kRescueShutdownWait{30};

inline constexpr std::string_view kRescueShutdownWarning =
    "guest shutdown did not complete; rescue boot is staged and requires explicit force-start";
inline constexpr std::string_view kRescueStartErrorWarning =
    "rescue guest is running although libvirt reported a start error";

// The rescue ISO volume of `template_id` on this host: its catalog entry
// must load (CatalogEntryStore::LoadRescueTemplate, errors unchanged) and
// the volume "rescue-<id>.iso" must be in the rescue pool (lookup errors
// unchanged; absent: ErrNotFound "rescue_template_not_found"). The handle
// is the caller's.
Result<StorageVolume> RescueVolume(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                   std::string_view template_id);

// The rescue state of the managed domain `domain` (handle stays the
// caller's); never sets a warning. Errors: RequireManagedDomain's,
// RescueVolume's, ValidateRescueDefinition's (persistent and live), the
// translations of "read staged rescue image path", "check rescue activity"
// and "read live rescue definition", and ErrConflict "rescue_state_mismatch"
// ("live and persistent rescue markers do not match").
Result<RescueState> ReadRescueState(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                    virDomainPtr domain);

// Starts the domain on its rescue definition (virDomainCreate): nothing when
// it started; the state with kRescueStartErrorWarning when libvirt reported
// a failure but the state shows the rescue guest active; otherwise the
// uncertain start failure (MutationLibvirtError with `step`) joined with
// the state read's.
Result<std::optional<RescueState>> StartRescueGuest(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                                    virDomainPtr domain, std::string_view step);

// The rescue state of the managed machine `uuid` (DomainByUUID's errors
// unchanged).
Result<RescueState> GetRescue(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid);

// Stages the rescue boot of `request.template_id` and boots it; see the
// contract. Refusals before any change: ErrInvalidRequest
// "invalid_template_id", ErrConflict "rescue_already_active",
// "invalid_domain", and the lookups' and checks' own errors. Uncertain:
// "rescue_definition_invalid" of the defined document and ErrConflict
// "rescue_start_unconfirmed". `shutdown_wait` bounds the power-off wait.
Result<RescueState> EnterRescue(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                                const RescueRequest& request,
                                std::chrono::steady_clock::duration shutdown_wait = kRescueShutdownWait);

}  // namespace zarn::hypervisor
