/*
 * Takes a domain down gracefully before its resources change and settles its power state
 * afterwards. The stop answers whether the domain was running, and the caller hands that answer to
 * the restore, which either cold-starts the domain or only checks that it is still off. Nothing is
 * stored here between the calls, so the answer must be carried over unchanged. State and activity
 * are read separately and have to agree before anything is done. Refusals before the shutdown step
 * are plain errors; failures from that step on are marked uncertain, because the guest may still
 * act on the request later.
 */
#include "agent/hypervisor/reconfigure/resize_power.h"

#include <optional>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/lifecycle/adapter.h"
#include "agent/hypervisor/lifecycle/delete.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

using operation::MarkUncertain;

constexpr const char* kStateChangedMessage = "virtual machine power state changed before resource resize";

// Call this straight after the failed libvirt call: libvirt keeps only the last error of a thread,
// and a further API call would replace it.
Error Translated(const LibvirtApi& api, std::string_view call, std::string_view step) {
  return TranslateLibvirtError(step, CaptureLibvirtError(api, call));
}

// A blocked domain is active and merely waiting for a resource, so it counts as running. A paused
// one does not.
bool RunningState(std::string_view state) { return state == "running" || state == "blocked"; }

// The graceful power-off, its wait bounded by `limit` and by the deadline
// of `ctx`, whichever comes first.
Result<void> GracefulShutoffBeforeDeadline(const Context& ctx, GracefulShutdownDomainControl& domain,
                                           std::chrono::steady_clock::duration limit) {
  // With a limit of 600 s and a deadline 90 s away the wait becomes 90 s and cut_by_deadline is
  // set; with a deadline 900 s away it stays at 600 s.
  std::chrono::steady_clock::duration wait = limit;
  bool cut_by_deadline = false;
  if (std::optional<SteadyTime> deadline = ctx.Deadline()) {
    const std::chrono::steady_clock::duration remaining = *deadline - std::chrono::steady_clock::now();
    // With no time left the guest is not asked to stop at all.
    if (remaining <= std::chrono::steady_clock::duration::zero()) return Fail(DeadlineExceeded());
    if (remaining < wait) {
      wait = remaining;
      cut_by_deadline = true;
    }
  }
  Result<void> stopped = RequestGracefulDomainShutoff(ctx, domain, wait);
  if (stopped || !cut_by_deadline) return stopped;
  const HypervisorError* failure = FindHypervisorError(stopped.error());
  // The wrapped deadline error replaces these codes, so StopFailure reports an ambiguous result
  // and not a guest that ignored the full wait.
  if (failure != nullptr &&
      (failure->code() == "force_required" || failure->code() == "graceful_shutdown_request_failed")) {
    // The guest had less than the full wait: it may still stop.
    return Fail(Wrap("wait for graceful shutdown before the operation deadline", DeadlineExceeded()));
  }
  return stopped;
}

// The resize's failure for a failed graceful stop, by the code of the
// shutdown failure.
Error StopFailure(const Error& shutdown) {
  const HypervisorError* found = FindHypervisorError(shutdown);
  // A failure that holds no hypervisor error matches neither code below and ends in the ambiguous
  // outcome.
  const std::string code = found != nullptr ? found->code() : "";
  if (code == "force_required") {
    return MarkUncertain(NewError(ErrConflict(), "upgrade_shutdown_timeout",
                                  "guest did not stop after the automatic graceful shutdown request; no force "
                                  "power-off was attempted",
                                  shutdown));
  }
  if (code == "graceful_shutdown_request_failed") {
    return MarkUncertain(NewError(ErrUnavailable(), "upgrade_shutdown_request_failed",
                                  "automatic graceful shutdown could not be confirmed; no force power-off was "
                                  "attempted",
                                  shutdown));
  }
  return MarkUncertain(NewError(ErrUnavailable(), "upgrade_shutdown_ambiguous",
                                "automatic graceful shutdown result could not be confirmed; no force power-off was "
                                "attempted",
                                shutdown));
}

// The start of a domain that was running before the resize.
Result<std::string> ColdStart(const LibvirtApi& api, virDomainPtr domain) {
  std::optional<Error> start_error;
  // The error is kept and not returned, because the start may have taken effect although the call
  // failed; the reads below decide. It is captured at once, before they can replace it.
  if (api.virDomainCreate(domain) != 0) start_error = CaptureLibvirtError(api, "virDomainCreate");
  const int active = api.virDomainIsActive(domain);
  if (active < 0) {
    const Error read = Translated(api, "virDomainIsActive", "confirm resized domain cold start");
    return Fail(MarkUncertain(NewError(ErrUnavailable(), "upgrade_restart_ambiguous",
                                       "cold-start result could not be confirmed", Join({start_error, read}))));
  }
  if (active == 0) {
    // A start that reported success but left the domain inactive has no libvirt error to pass on,
    // so a cause is made up for it.
    const Error cause = start_error.value_or(NewError(ErrConflict(), "upgrade_restart_unconfirmed",
                                                      "resized domain remained shut off after the cold-start request"));
    return Fail(MarkUncertain(NewError(ErrUnavailable(), "upgrade_restart_unconfirmed",
                                       "new resources were committed but the automatic cold start was not confirmed",
                                       cause)));
  }
  // Being active is not enough: a domain that came up paused is active too, and only its state
  // tells the difference.
  int state = 0;
  int reason = 0;
  if (api.virDomainGetState(domain, &state, &reason, 0) < 0) {
    const Error read = Translated(api, "virDomainGetState", "read resized domain cold-start state");
    return Fail(MarkUncertain(NewError(ErrUnavailable(), "upgrade_restart_ambiguous",
                                       "cold-start state could not be confirmed", Join({start_error, read}))));
  }
  const std::string name = MapDomainState(state);
  // The state wins over a failed start call: start_error is dropped once the domain is seen
  // running.
  if (RunningState(name)) return name;
  return Fail(MarkUncertain(NewError(ErrConflict(), "upgrade_restart_unconfirmed",
                                     "new resources were committed but the domain did not reach a running state",
                                     start_error)));
}

}  // namespace

Result<bool> StopForResourceResize(const Context& ctx, const LibvirtApi& api, virDomainPtr domain,
                                   std::chrono::steady_clock::duration limit,
                                   const std::function<void()>& mark_started) {
  int state = 0;
  int reason = 0;
  if (api.virDomainGetState(domain, &state, &reason, 0) < 0) {
    return Fail(Translated(api, "virDomainGetState", "read domain state before resource resize"));
  }
  const std::string name = MapDomainState(state);
  if (RunningState(name)) {
    const int active = api.virDomainIsActive(domain);
    if (active < 0) return Fail(Translated(api, "virDomainIsActive", "confirm active domain before resource resize"));
    // The state said running but the domain is inactive, so it changed between the two reads; no
    // request is sent on such a contradiction.
    if (active != 1) return Fail(NewError(ErrConflict(), "vm_state_changed", kStateChangedMessage));
    // Has to stay after the two checks above and before the request: earlier, a mere refusal would
    // look like a started stop; later, a request could go out unrecorded.
    mark_started();
    LibvirtDomainControl control(api, domain);
    if (Result<void> stopped = GracefulShutoffBeforeDeadline(ctx, control, limit); !stopped) {
      return Fail(StopFailure(stopped.error()));
    }
    return true;
  }
  if (name == "shutoff" || name == "crashed") {
    const int active = api.virDomainIsActive(domain);
    if (active < 0) {
      return Fail(Translated(api, "virDomainIsActive", "confirm inactive domain before resource resize"));
    }
    if (active != 0) return Fail(NewError(ErrConflict(), "vm_state_changed", kStateChangedMessage));
    // The domain was already off, so mark_started has not run and nothing was asked of the guest.
    return false;
  }
  // Reached by a paused domain, for example, whose halted vCPUs could not react to a power button.
  return Fail(NewError(ErrConflict(), "vm_state_not_upgradeable",
                       "virtual machine must be running normally or shut off before resource resize"));
}

Result<std::string> RestoreAfterResourceResize(const LibvirtApi& api, virDomainPtr domain, bool was_running) {
  if (was_running) return ColdStart(api, domain);
  const int active = api.virDomainIsActive(domain);
  if (active < 0) {
    return Fail(MarkUncertain(Translated(api, "virDomainIsActive", "confirm inactive resized domain")));
  }
  if (active != 0) {
    return Fail(MarkUncertain(NewError(ErrConflict(), "vm_state_changed",
                                       "virtual machine became active during the stopped resource resize")));
  }
  // Fixed text, not a state read again: a domain that was crashed before the resize is also
  // reported as shutoff.
  return std::string("shutoff");
}

Error RestoreOriginalPowerAfterPreResizeFailure(const LibvirtApi& api, virDomainPtr domain, bool was_running,
                                                bool resized, const Error& failure) {
  // Once the resize has begun, disk and definition may be half changed, so the domain is left off.
  if (!was_running || resized) return failure;
  Result<std::string> restarted = RestoreAfterResourceResize(api, domain, true);
  // The original failure goes first in the join, so it still leads the combined error.
  if (!restarted) return MarkUncertain(Join({failure, restarted.error()}));
  return failure;
}

}  // namespace zarn::hypervisor
