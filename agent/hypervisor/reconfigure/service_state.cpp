/*
 * Switches a persistent domain's service on or off through libvirt and reads the outcome back.
 * SetServiceState runs the checks, then the resume or the suspend path, then the comparison with
 * the target, and last the read of the state it returns; a failing step ends the run. Both paths
 * write autostart before they touch the guest, so that write divides failures marked not applied
 * from later ones. Failed libvirt calls after that point are marked uncertain, while the graceful
 * power-off's own failures pass through as they come.
 */
#include "agent/hypervisor/reconfigure/service_state.h"

#include <optional>
#include <string>
#include <utility>

#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/lifecycle/adapter.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

// `failure` as an uncertain outcome, without wrapping one twice.
Error Uncertain(const Error& failure) {
  if (operation::IsUncertain(failure)) return failure;
  return operation::MarkUncertain(failure);
}

// Has to run right after the failed call: libvirt keeps one last error per thread, and the next
// API call resets it.
Error TranslatedRead(const LibvirtApi& api, std::string_view step, std::string_view call) {
  return TranslateLibvirtError(step, CaptureLibvirtError(api, call));
}

// The checks before the first change; their failures change nothing.
Result<Domain> CheckServiceStateRequest(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                        std::string_view uuid, bool enabled, bool start_if_suspended) {
  Result<operation::ExpectedState> expected = ExpectedMutationState(ctx, "service-state");
  if (!expected) return Fail(expected.error());
  // Both fields have to agree before the domain is even looked up. A resume with
  // start_if_suspended false is refused when the descriptor says true, although the direction is
  // the same.
  if (expected->enabled != enabled || expected->start_if_suspended != start_if_suspended) {
    return Fail(NewError(ErrConflict(), "reconciliation_descriptor_mismatch",
                         "service state does not match its durable reconciliation descriptor"));
  }
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  // Gives 1 for persistent, 0 for transient and -1 for a failed read. libvirt refuses autostart on
  // a transient domain, so the case is turned away here, while the failure still counts as not
  // applied.
  const int persistent = api.virDomainIsPersistent(domain->get());
  if (persistent < 0) return Fail(TranslatedRead(api, "check domain persistence", "virDomainIsPersistent"));
  if (persistent == 0) {
    return Fail(NewError(ErrConflict(), "persistent_vm_required",
                         "service state can only be changed for a persistent VM"));
  }
  return std::move(*domain);
}

// Autostart on and, when asked, the domain started. A start that libvirt
// reports failed while the domain is active after all counts as started.
Result<void> ResumeService(const LibvirtApi& api, virDomainPtr domain, bool start_if_suspended) {
  if (Result<void> autostart = SetServiceAutostart(api, domain, true); !autostart) return autostart;
  // Read even when no start was asked for, so a failed read fails a plain resume too, with
  // autostart already on.
  const int active = api.virDomainIsActive(domain);
  if (active < 0) {
    return Fail(Uncertain(TranslatedRead(api, "check domain activity after enabling service", "virDomainIsActive")));
  }
  // An active domain must not reach virDomainCreate, which fails for a domain that is already
  // running.
  if (!start_if_suspended || active == 1) return {};
  if (api.virDomainCreate(domain) == 0) return {};
  // Captured before the activity is asked again, because that call would replace the error of the
  // start.
  const Error start = MutationLibvirtError("start service-resumed domain", CaptureLibvirtError(api, "virDomainCreate"));
  const int started = api.virDomainIsActive(domain);
  if (started == 1) return {};
  // Stays empty when the domain is plainly inactive (0), so the start failure is reported alone;
  // only a failed read (-1) adds a second error. The start error is present either way, which is
  // what the dereference of the joined result relies on.
  std::optional<Error> confirm;
  if (started < 0) confirm = TranslatedRead(api, "confirm service-resumed domain", "virDomainIsActive");
  return Fail(Uncertain(*Join({start, confirm})));
}

// Autostart off, then the graceful power-off.
Result<void> SuspendService(const Context& ctx, const LibvirtApi& api, virDomainPtr domain,
                            std::chrono::steady_clock::duration shutdown_wait) {
  // A guest that outlasts the wait keeps running with autostart off; nothing here turns it on
  // again.
  if (Result<void> autostart = SetServiceAutostart(api, domain, false); !autostart) return autostart;
  LibvirtDomainControl control(api, domain);
  return RequestGracefulDomainShutoff(ctx, control, shutdown_wait);
}

// Runs after the change, so a failed state read is uncertain. A missing name is tolerated and
// leaves the field empty; the string is copied because libvirt's pointer lives no longer than the
// domain handle.
Result<VMState> ReadServiceState(const LibvirtApi& api, virDomainPtr domain, std::string_view uuid) {
  int state = 0;
  int reason = 0;
  if (api.virDomainGetState(domain, &state, &reason, 0) < 0) {
    return Fail(Uncertain(TranslatedRead(api, "confirm service state", "virDomainGetState")));
  }
  VMState result;
  result.uuid = std::string(uuid);
  if (const char* name = api.virDomainGetName(domain)) result.name = name;
  result.state = MapDomainState(state);
  result.reason = reason;
  return result;
}

}  // namespace

Result<VMState> SetServiceState(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                                bool enabled, const ServiceStateRequest& request,
                                std::chrono::steady_clock::duration shutdown_wait) {
  Result<Domain> domain = CheckServiceStateRequest(ctx, api, conn, uuid, enabled, request.start_if_suspended);
  if (!domain) return Fail(*operation::MarkNotApplied(domain.error()));
  // Started: the autostart write comes first.
  Result<void> changed = enabled ? ResumeService(api, domain->get(), request.start_if_suspended)
                                 : SuspendService(ctx, api, domain->get(), shutdown_wait);
  if (!changed) return Fail(changed.error());
  Result<bool> confirmed = ConfirmServiceTargetState(api, domain->get(), enabled, request.start_if_suspended);
  if (!confirmed) return Fail(confirmed.error());
  // The state is read afresh instead of being derived from the confirmed activity, so it can be
  // newer than the one just checked.
  return ReadServiceState(api, domain->get(), uuid);
}

Result<void> SetServiceAutostart(const LibvirtApi& api, virDomainPtr domain, bool on) {
  if (api.virDomainSetAutostart(domain, on ? 1 : 0) == 0) return {};
  return Fail(Uncertain(MutationLibvirtError(on ? "enable domain autostart" : "disable domain autostart",
                                             CaptureLibvirtError(api, "virDomainSetAutostart"))));
}

Result<bool> ConfirmServiceTargetState(const LibvirtApi& api, virDomainPtr domain, bool enabled,
                                       bool start_if_suspended) {
  int autostart = 0;
  if (api.virDomainGetAutostart(domain, &autostart) < 0) {
    return Fail(Uncertain(TranslatedRead(api, "confirm service autostart", "virDomainGetAutostart")));
  }
  const int active = api.virDomainIsActive(domain);
  if (active < 0) return Fail(Uncertain(TranslatedRead(api, "confirm service activity", "virDomainIsActive")));
  // With autostart 1 and active 0, a resume passes when no start was asked for and misses the
  // target when one was. A suspension needs both values to be 0. libvirt counts a paused domain as
  // active, so a paused guest is not suspended in this sense.
  const bool reached = enabled ? autostart == 1 && (!start_if_suspended || active == 1)
                               : autostart == 0 && active == 0;
  if (!reached) {
    return Fail(Uncertain(NewError(ErrConflict(), "service_state_unconfirmed",
                                   "service state did not reach the requested target")));
  }
  return active == 1;
}

}  // namespace zarn::hypervisor
