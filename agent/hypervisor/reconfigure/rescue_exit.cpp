/*
 * Forces a staged rescue boot to start, and takes a domain out of rescue back to its normal
 * definition. Both operations check the request, build a plan from reads alone, carry out the
 * changes and then read the domain again to confirm the outcome. Exit stops an active rescue
 * guest, defines the normal definition and then either starts the domain or, if the normal guest
 * already runs, changes its links live. Failures up to the end of planning are marked not applied,
 * later ones uncertain. Nothing is remembered between calls: the marker and the autostart value
 * come from the metadata in the domain's definition.
 */
#include "agent/hypervisor/reconfigure/rescue_exit.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/reconfigure/network_state.h"
#include "agent/hypervisor/reconfigure/rescue.h"
#include "agent/hypervisor/reconfigure/rescue_layout.h"
#include "agent/hypervisor/reconfigure/rescue_reads.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

using operation::MarkUncertain;

Error NotApplied(const Error& error) { return *operation::MarkNotApplied(error); }

Error DataLossAckRequired() {
  return NewError(ErrInvalidRequest(), "data_loss_ack_required", "ack_data_loss must be true");
}

// Picks up the error libvirt holds for the last call, so it has to run straight after the failing
// one; another libvirt call in between could replace that error.
Error MutationFailure(const LibvirtApi& api, std::string_view call, std::string_view step) {
  return UncertainFailure(MutationLibvirtError(step, CaptureLibvirtError(api, call)));
}

// What the force start has read before it changes anything.
struct ForceStartPlan {
  Domain domain;
  std::string template_id;
  bool original_autostart = false;
  bool active = false;
};

Result<ForceStartPlan> PlanForceStart(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                      std::string_view uuid) {
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  if (Result<void> plain = RequirePersistentWithoutSnapshots(api, domain->get()); !plain) return Fail(plain.error());
  Result<RescueState> state = ReadRescueState(ctx, api, conn, domain->get());
  if (!state) return Fail(state.error());
  // The staged flag is set only after the persistent layout was checked, so a guest is not forced
  // off for a rescue boot that does not validate.
  if (!state->staged || state->active || state->template_id.empty()) {
    return Fail(NewError(ErrConflict(), "rescue_not_staged", "a verified staged rescue boot is required"));
  }
  // The state carries no autostart value, so the definition is read again for the one recorded at
  // entry.
  Result<ManagedDomain> managed = RequireManagedDomain(api, domain->get());
  if (!managed) return Fail(managed.error());
  Result<bool> active = DomainActive(api, domain->get(), "check staged rescue domain activity");
  if (!active) return Fail(active.error());
  return ForceStartPlan{.domain = std::move(*domain),
                        .template_id = std::move(state->template_id),
                        .original_autostart = managed->metadata.rescue_original_autostart,
                        .active = *active};
}

// Judges by whether the guest is off rather than by the call's result alone. If the guest powers
// off by itself just before the call, virDomainDestroyFlags fails, the activity check reads false
// and the step still succeeds.
Result<void> ForceOffStagedGuest(const LibvirtApi& api, virDomainPtr domain) {
  if (api.virDomainDestroyFlags(domain, VIR_DOMAIN_DESTROY_DEFAULT) == 0) return {};
  const Error failure =
      MutationLibvirtError("force off staged rescue domain", CaptureLibvirtError(api, "virDomainDestroyFlags"));
  Result<bool> active = DomainActive(api, domain, "check staged rescue domain activity");
  if (active && !*active) return {};
  return Fail(MarkUncertain(Join({failure, FailureOf(active)})));
}

Result<RescueState> ColdStartRescue(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                    const ForceStartPlan& plan) {
  virDomainPtr domain = plan.domain.get();
  // Staged also covers an earlier guest that still runs. It must be off before the start, because
  // virDomainCreate fails on a running domain.
  if (plan.active) {
    if (Result<void> off = ForceOffStagedGuest(api, domain); !off) return Fail(off.error());
  }
  Result<std::optional<RescueState>> started =
      StartRescueGuest(ctx, api, conn, domain, "cold start staged rescue domain");
  if (!started) return Fail(started.error());
  if (*started) return std::move(**started);
  Result<RescueState> state = ReadRescueState(ctx, api, conn, domain);
  if (!state || !state->active || state->template_id != plan.template_id) {
    return Fail(MarkUncertain(Join({NewError(ErrConflict(), "rescue_force_start_unconfirmed",
                                             "forced rescue start could not be confirmed"),
                                    FailureOf(state)})));
  }
  // Nothing in the force start sets autostart; the value is compared with the recorded one, and a
  // difference makes the result uncertain although the rescue guest runs.
  Result<bool> autostart = DomainAutostart(api, domain, "read rescue domain autostart");
  if (!autostart || *autostart != plan.original_autostart) {
    return Fail(MarkUncertain(Join({NewError(ErrConflict(), "rescue_autostart_changed",
                                             "rescue force-start did not preserve autostart"),
                                    FailureOf(autostart)})));
  }
  return state;
}

// What the exit has read and built before it changes anything.
struct ExitPlan {
  Domain domain;
  bool suspended = false;
  bool rescue_active = false;  // the rescue guest itself runs
  bool domain_active = false;
  bool original_autostart = false;
  std::string normal_xml;
  // Built during planning so that a failure to build them comes up before anything changes; used
  // only when live() is true.
  std::vector<std::string> link_documents;

  // The normal guest already runs: only its link states change live.
  bool live() const { return domain_active && !rescue_active; }
};

// Existing link elements are removed before one is added, so each interface ends with a single
// link whatever it had before. PlanExit passes the negated flag: suspended = true gives link_up =
// false and the state "down".
void SetLinkStates(xml::Element domain, bool link_up) {
  for (xml::Element interface : domain.FirstChild("devices")->Children("interface")) {
    for (xml::Element link : interface.Children("link")) link.Remove();
    interface.AppendChild("link").SetAttribute("state", link_up ? "up" : "down");
  }
}

Result<ExitPlan> PlanExit(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                          bool suspended) {
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  if (Result<void> plain = RequirePersistentWithoutSnapshots(api, domain->get()); !plain) return Fail(plain.error());
  Result<RescueState> state = ReadRescueState(ctx, api, conn, domain->get());
  if (!state) return Fail(state.error());
  if (state->template_id.empty() || (!state->active && !state->staged)) {
    return Fail(NewError(ErrConflict(), "rescue_not_active", "VM has no staged or active rescue boot"));
  }
  Result<ManagedDomain> managed = RequireManagedDomain(api, domain->get());
  if (!managed) return Fail(managed.error());
  Result<bool> active = DomainActive(api, domain->get(), "check rescue domain activity");
  if (!active) return Fail(active.error());
  // Puts the requested link states into the normal definition itself, so that they hold for the
  // start after this exit and for later ones.
  Result<std::string> normal_xml =
      MutateDomainDocument(managed->xml, [&](xml::Document& document, ManagedMetadata& metadata) -> Result<void> {
        // This XML was fetched after the state was read, so the marker is checked again on the
        // very document being changed.
        if (metadata.rescue_template_id.empty()) {
          return Fail(NewError(ErrConflict(), "rescue_not_active", "VM is not in rescue mode"));
        }
        if (Result<void> normal = RestoreNormalBootLayout(document, metadata); !normal) return normal;
        SetLinkStates(document.Root(), !suspended);
        return {};
      });
  if (!normal_xml) return Fail(normal_xml.error());
  Result<std::vector<std::string>> links = NetworkInterfaceLinkDocuments(*normal_xml, !suspended);
  if (!links) return Fail(links.error());
  return ExitPlan{.domain = std::move(*domain),
                  .suspended = suspended,
                  .rescue_active = state->active,
                  .domain_active = *active,
                  .original_autostart = managed->metadata.rescue_original_autostart,
                  .normal_xml = std::move(*normal_xml),
                  .link_documents = std::move(*links)};
}

Result<void> DefineNormalDefinition(const LibvirtApi& api, virConnectPtr conn, const ExitPlan& plan) {
  Domain defined = OwnDomain(api, api.virDomainDefineXML(conn, plan.normal_xml.c_str()));
  if (!defined) return Fail(MutationFailure(api, "virDomainDefineXML", "restore normal domain definition"));
  if (api.virDomainSetAutostart(defined.get(), plan.original_autostart ? 1 : 0) != 0) {
    return Fail(MutationFailure(api, "virDomainSetAutostart", "preserve normal domain autostart"));
  }
  return {};
}

Result<void> ApplyLiveLinks(const LibvirtApi& api, const ExitPlan& plan) {
  // The define has already set the persistent links, so only the live ones are changed, one
  // interface at a time. If the second of three updates fails, the first stays changed and the
  // third is not tried, hence the uncertain error.
  for (const std::string& document : plan.link_documents) {
    if (api.virDomainUpdateDeviceFlags(plan.domain.get(), document.c_str(), VIR_DOMAIN_AFFECT_LIVE) != 0) {
      return Fail(
          MutationFailure(api, "virDomainUpdateDeviceFlags", "restore live normal-domain interface link state"));
    }
  }
  return {};
}

// Starts the normal guest; the warning when libvirt reported a start error
// although the guest runs.
Result<std::string> StartNormalGuest(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     virDomainPtr domain) {
  if (api.virDomainCreate(domain) == 0) return std::string();
  const Error failure = MutationLibvirtError("start domain after rescue", CaptureLibvirtError(api, "virDomainCreate"));
  Result<RescueState> state = ReadRescueState(ctx, api, conn, domain);
  if (!state || state->active || state->staged) return Fail(MarkUncertain(Join({failure, FailureOf(state)})));
  // A normal state says nothing about whether the domain runs, because ReadRescueState returns
  // before its activity check when there is no marker. That has to be asked for here.
  Result<bool> active = DomainActive(api, domain, "inspect normal domain after start failure");
  if (active && *active) return std::string(kNormalStartErrorWarning);
  return Fail(MarkUncertain(Join({failure, FailureOf(active)})));
}

Error ExitUnconfirmed(const char* message, std::optional<Error> cause) {
  return MarkUncertain(Join({NewError(ErrConflict(), "rescue_exit_unconfirmed", message), std::move(cause)}));
}

// Checks in turn that no rescue state is left, that the guest runs and that its live links match
// the request. All of this comes after the changes, so a failure here is uncertain.
Result<RescueState> ConfirmExit(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, const ExitPlan& plan) {
  virDomainPtr domain = plan.domain.get();
  Result<RescueState> state = ReadRescueState(ctx, api, conn, domain);
  if (!state || state->active || state->staged) {
    return Fail(ExitUnconfirmed("normal boot restoration could not be confirmed", FailureOf(state)));
  }
  const int active = api.virDomainIsActive(domain);
  if (active != 1) {
    std::optional<Error> failure;
    if (active < 0) failure = CaptureLibvirtError(api, "virDomainIsActive");
    return Fail(ExitUnconfirmed("normal guest is not running after rescue exit", std::move(failure)));
  }
  std::optional<std::string> live = TakeLibvirtString(api.virDomainGetXMLDesc(domain, 0));
  if (!live || !DomainNetworkLinksMatch(*live, !plan.suspended)) {
    std::optional<Error> failure;
    if (!live) failure = TranslatedLibvirtFailure(api, "virDomainGetXMLDesc", "read live normal-domain network state");
    return Fail(MarkUncertain(Join({NewError(ErrConflict(), "rescue_exit_network_unconfirmed",
                                             "normal guest live network state could not be confirmed after rescue exit"),
                                    std::move(failure)})));
  }
  return state;
}

// The steps depend on what runs. An active rescue guest is stopped, the definition replaced and
// the normal guest started; a stopped domain skips the stop; a normal guest under a staged boot
// keeps running and gets only the define and its live links.
Result<RescueState> CommitExit(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, const ExitPlan& plan) {
  // Done before the define: if the stop fails, the rescue marker and layout are still in the
  // persistent definition and the exit can be asked for again.
  if (plan.domain_active && plan.rescue_active) {
    if (Result<void> stopped = ForceStopRescueForExit(DomainRescueExitControl(api, plan.domain.get())); !stopped) {
      return Fail(stopped.error());
    }
  }
  if (Result<void> defined = DefineNormalDefinition(api, conn, plan); !defined) return Fail(defined.error());
  std::string warning;
  if (plan.live()) {
    if (Result<void> applied = ApplyLiveLinks(api, plan); !applied) return Fail(applied.error());
  } else {
    Result<std::string> started = StartNormalGuest(ctx, api, conn, plan.domain.get());
    if (!started) return Fail(started.error());
    warning = std::move(*started);
  }
  Result<RescueState> state = ConfirmExit(ctx, api, conn, plan);
  if (!state) return Fail(state.error());
  // A domain without interfaces reads as not suspended, so the requested value is reported in
  // place of the derived one.
  state->network_suspended = plan.suspended;
  state->warning = std::move(warning);
  return state;
}

}  // namespace

// The callbacks hold a reference to api and the bare domain pointer without owning either, so both
// must outlive the control. CommitExit uses it within one call while the plan keeps the handle.
RescueExitDomainControl DomainRescueExitControl(const LibvirtApi& api, virDomainPtr domain) {
  return RescueExitDomainControl{
      .destroy_flags = [&api, domain](unsigned int flags) -> Result<void> {
        if (api.virDomainDestroyFlags(domain, flags) != 0) {
          return Fail(CaptureLibvirtError(api, "virDomainDestroyFlags"));
        }
        return {};
      },
      .is_active = [&api, domain]() -> Result<bool> {
        const int active = api.virDomainIsActive(domain);
        if (active < 0) return Fail(CaptureLibvirtError(api, "virDomainIsActive"));
        return active == 1;
      }};
}

// The activity check runs whatever the stop call returned, and it alone decides. A failed stop
// with the guest found inactive is success; an accepted stop with the guest still active, or with
// its activity unreadable, is an uncertain failure.
Result<void> ForceStopRescueForExit(const RescueExitDomainControl& domain) {
  Result<void> destroyed = domain.destroy_flags(VIR_DOMAIN_DESTROY_DEFAULT);
  Result<bool> active = domain.is_active();
  if (active && !*active) return {};
  const Error stop_failure =
      destroyed ? NewError(ErrConflict(), "rescue_exit_domain_still_active",
                           "rescue domain remained active after force stop")
                : MutationLibvirtError("force off rescue domain before exit", destroyed.error());
  std::optional<Error> check_failure;
  if (!active) check_failure = TranslateLibvirtError("recheck rescue domain activity after force stop", active.error());
  return Fail(MarkUncertain(Join({stop_failure, check_failure})));
}

Result<RescueState> ForceStartRescue(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     std::string_view uuid, const ForceRescueStartRequest& request) {
  // The force start can cut off a running guest, so the caller must accept the loss before the
  // domain is even looked up.
  if (!request.ack_data_loss) return Fail(NotApplied(DataLossAckRequired()));
  Result<ForceStartPlan> plan = PlanForceStart(ctx, api, conn, uuid);
  if (!plan) return Fail(NotApplied(plan.error()));
  return ColdStartRescue(ctx, api, conn, *plan);
}

Result<RescueState> ExitRescue(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                               const ExitRescueRequest& request) {
  // An absent value is refused rather than read as false, since false would bring the links up.
  if (!request.network_suspended) {
    return Fail(NotApplied(
        NewError(ErrInvalidRequest(), "network_state_required", "network_suspended must be provided")));
  }
  if (!request.ack_data_loss) return Fail(NotApplied(DataLossAckRequired()));
  Result<ExitPlan> plan = PlanExit(ctx, api, conn, uuid, *request.network_suspended);
  if (!plan) return Fail(NotApplied(plan.error()));
  return CommitExit(ctx, api, conn, *plan);
}

}  // namespace zarn::hypervisor
