// The power mutation of the VM lifecycle.
#include <optional>
#include <string>
#include <string_view>

#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/lifecycle/adapter.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

// One libvirt call that carries out a power action; returns libvirt's
// answer (negative on failure).
using PowerCall = int (*)(const LibvirtApi& api, virDomainPtr domain);

int StartDomain(const LibvirtApi& api, virDomainPtr domain) { return api.virDomainCreate(domain); }
int ShutdownDomain(const LibvirtApi& api, virDomainPtr domain) {
  return api.virDomainShutdownFlags(domain, VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN);
}
int RebootDomain(const LibvirtApi& api, virDomainPtr domain) {
  return api.virDomainReboot(domain, VIR_DOMAIN_REBOOT_ACPI_POWER_BTN);
}
int ResetDomain(const LibvirtApi& api, virDomainPtr domain) { return api.virDomainReset(domain, 0); }
int DestroyDomain(const LibvirtApi& api, virDomainPtr domain) { return api.virDomainDestroyFlags(domain, 0); }

struct PowerActionEntry {
  std::string_view action;
  PowerCall call;
  std::string_view libvirt_call;  // names the call in a captured failure
  // "start" and "destroy" wait for nothing but are confirmed by the state
  // that follows; the others are requests to the guest (or a reset whose
  // end is not awaited) and are only accepted.
  bool confirmed;
};

constexpr PowerActionEntry kPowerActionTable[] = {
    {"start", StartDomain, "virDomainCreate", true},
    {"shutdown", ShutdownDomain, "virDomainShutdownFlags", false},
    {"reboot", RebootDomain, "virDomainReboot", false},
    {"reset", ResetDomain, "virDomainReset", false},
    {"destroy", DestroyDomain, "virDomainDestroyFlags", true},
};

const PowerActionEntry* FindPowerAction(std::string_view action) {
  for (const PowerActionEntry& entry : kPowerActionTable) {
    if (entry.action == action) return &entry;
  }
  return nullptr;
}

// True when `state` is where a confirmed action aims.
bool ReachedTarget(std::string_view action, int state) {
  if (action == "start") return state == VIR_DOMAIN_RUNNING || state == VIR_DOMAIN_BLOCKED;
  return state == VIR_DOMAIN_SHUTOFF;
}

// A failure after the action was issued: the action may have reached the
// guest, so the outcome is uncertain (marked once).
Error AfterIssue(const Error& error) {
  if (operation::IsUncertain(error)) return error;
  return operation::MarkUncertain(error);
}

// A failure before anything was issued, or a call libvirt refused before
// acting.
Error BeforeIssue(const Error& error) { return *operation::MarkNotApplied(error); }

std::string DomainName(const LibvirtApi& api, virDomainPtr domain) {
  const char* name = api.virDomainGetName(domain);
  return name != nullptr ? name : "";
}

}  // namespace

Result<VMState> PowerVM(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                        const PowerRequest& request) {
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(BeforeIssue(domain.error()));
  if (Result<ManagedDomain> managed = RequireManagedDomain(api, domain->get()); !managed) {
    return Fail(BeforeIssue(managed.error()));
  }
  const PowerActionEntry* entry = FindPowerAction(request.action);
  if (entry == nullptr) {
    return Fail(BeforeIssue(NewError(ErrInvalidRequest(), "invalid_power_action", "unknown power action")));
  }

  // From here on the host may change.
  if (entry->call(api, domain->get()) < 0) {
    const Error failure = CaptureLibvirtError(api, entry->libvirt_call);
    const Error translated = MutationLibvirtError("perform power action", failure);
    // A start of a running domain, a shutdown or destroy of a stopped one:
    // libvirt refused before acting, so the domain is as it was.
    if (LibvirtRefusedForState(failure)) return Fail(BeforeIssue(translated));
    return Fail(AfterIssue(translated));
  }

  VMState result;
  result.uuid = std::string(uuid);
  result.name = DomainName(api, domain->get());
  result.command_accepted = true;
  int state = 0;
  int reason = 0;
  const bool state_read = api.virDomainGetState(domain->get(), &state, &reason, 0) >= 0;
  if (!entry->confirmed) {
    result.state = state_read ? MapDomainState(state) : "unknown";
    result.reason = state_read ? reason : 0;
    return result;
  }
  if (!state_read) {
    return Fail(
        AfterIssue(TranslateLibvirtError("confirm power action", CaptureLibvirtError(api, "virDomainGetState"))));
  }
  if (!ReachedTarget(entry->action, state)) {
    return Fail(AfterIssue(NewError(ErrConflict(), "power_state_unconfirmed",
                                    "power action did not reach the requested target state")));
  }
  result.state = MapDomainState(state);
  result.reason = reason;
  result.effect_confirmed = true;
  return result;
}

}  // namespace zarn::hypervisor
