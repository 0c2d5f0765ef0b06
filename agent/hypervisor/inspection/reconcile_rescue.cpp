/*
 * Judges from the host's present state whether a rescue mutation took effect, without changing
 * anything. ReconcileRescue reads the rescue state once and picks the rule by the record's action.
 * Entry and forced start are settled from that state alone, while an exit also needs the running
 * guest's links, because the rescue state does not show whether the normal guest came back up. A
 * default-constructed evidence means inconclusive and is the answer wherever the host proves
 * neither outcome.
 */
#include "agent/hypervisor/inspection/reconcile_rescue.h"

#include <optional>
#include <string>
#include <utility>

#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/reconfigure/network_state.h"
#include "agent/hypervisor/reconfigure/rescue.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

constexpr std::string_view kEnter = "enter-rescue";
constexpr std::string_view kForceStart = "force-start-rescue";
constexpr std::string_view kExitConnected = "exit-rescue:connected";
constexpr std::string_view kExitSuspended = "exit-rescue:suspended";

OperationEvidence SucceededWith(const RescueState& state) {
  Result<std::string> document = json::Encode(state);
  return OperationEvidence::Succeeded(document ? std::move(*document) : std::string());
}

// The normal guest runs with every live link as the exit asked.
bool ExitReached(const LibvirtApi& api, virDomainPtr domain, bool suspended) {
  // virDomainIsActive gives -1 on error, so comparing with 1 makes a failed query count as not
  // reached. The check also comes first because flags 0 describe the live links only while the
  // domain runs.
  if (api.virDomainIsActive(domain) != 1) return false;
  std::optional<std::string> live = TakeLibvirtString(api.virDomainGetXMLDesc(domain, 0));
  return live && DomainNetworkLinksMatch(*live, !suspended);
}

OperationEvidence ReconcileExit(const LibvirtApi& api, virDomainPtr domain, RescueState state, bool suspended) {
  if (state.active || state.staged) {
    return OperationEvidence::Failed("rescue_exit_incomplete",
                                     "host evidence confirms rescue boot remains staged or active");
  }
  // Persistent and live links must both agree: for ":connected", suspended is false, so a recorded
  // network_suspended of true ends here as inconclusive.
  if (state.network_suspended != suspended || !ExitReached(api, domain, suspended)) return {};
  state.network_suspended = suspended;
  return SucceededWith(state);
}

}  // namespace

OperationEvidence ReconcileRescue(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain,
                                  const operation::Record& record) {
  Result<RescueState> state = ReadRescueState(ctx, api, conn, domain);
  if (!state) return {};
  const std::string& action = record.action;
  if (action == kEnter) {
    if (state->active || state->staged) return SucceededWith(*state);
    return OperationEvidence::Failed("rescue_not_committed", "host evidence confirms rescue boot was not staged");
  }
  if (action == kForceStart) {
    if (state->active) return SucceededWith(*state);
    // Reached only when rescue is not active, so staged here means the boot is prepared but not
    // running.
    if (state->staged) {
      return OperationEvidence::Failed("rescue_force_start_incomplete", "rescue boot remains staged but is not running");
    }
    return {};
  }
  if (action == kExitConnected || action == kExitSuspended) {
    // The action belongs to the record, so moving the state in the same call cannot disturb the
    // comparison.
    return ReconcileExit(api, domain, std::move(*state), action == kExitSuspended);
  }
  return {};
}

}  // namespace zarn::hypervisor
