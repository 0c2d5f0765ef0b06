/*
 * Reads a managed domain's rescue state out of its libvirt definitions and takes a domain into a
 * rescue boot. Entry runs in a fixed order: gather and build everything, define the rescue
 * definition, ask a running guest to power off, then start the domain. The domain handle in the
 * plan serves the whole entry, while the marker written into the definition's metadata is what
 * later reads go by. ReadRescueState is both the plain read and the check after a step has failed
 * or finished, so entry reports what libvirt holds rather than what was requested.
 */
#include "agent/hypervisor/reconfigure/rescue.h"

#include <optional>
#include <string>
#include <utility>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/reconfigure/rescue_layout.h"
#include "agent/hypervisor/reconfigure/rescue_reads.h"
#include "agent/hypervisor/storage/catalog_entry_store.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

using operation::MarkUncertain;

// Every interface of the definition has its link down; false without any.
bool LinksSuspended(const xml::Element& domain) {
  std::optional<xml::Element> devices = domain.FirstChild("devices");
  if (!devices) return false;
  const std::vector<xml::Element> interfaces = devices->Children("interface");
  if (interfaces.empty()) return false;
  for (const xml::Element& interface : interfaces) {
    std::optional<xml::Element> link = interface.FirstChild("link");
    // A missing link element counts as up, so with one interface down and another without a link
    // the result is false.
    if (!link || link->AttributeOr("state") != "down") return false;
  }
  return true;
}

// The state of a running domain, judged on its live definition.
Result<RescueState> LiveRescueState(const LibvirtApi& api, virDomainPtr domain, RescueState state,
                                    const std::string& iso_path) {
  // Flags of 0 give the live definition of a running domain, which can differ from the persistent
  // one until the next start.
  std::optional<std::string> live = TakeLibvirtString(api.virDomainGetXMLDesc(domain, 0));
  if (!live) return Fail(TranslatedLibvirtFailure(api, "virDomainGetXMLDesc", "read live rescue definition"));
  Result<ManagedDomainDocument> parsed = ParseManagedDomain(*live);
  if (!parsed) return Fail(parsed.error());
  const std::string& live_id = parsed->metadata.rescue_template_id;
  if (live_id.empty()) {
    state.staged = true;
    state.pending_manual_restart = true;
    return state;
  }
  if (live_id != state.template_id) {
    return Fail(NewError(ErrConflict(), "rescue_state_mismatch", "live and persistent rescue markers do not match"));
  }
  if (Result<void> valid = ValidateRescueDefinition(*live, state.template_id, iso_path); !valid) {
    return Fail(valid.error());
  }
  state.active = true;
  return state;
}

// What entry has gathered before it changes anything.
struct RescueEntryPlan {
  Domain domain;
  std::string template_id;
  std::string iso_path;
  std::string rescue_xml;
  bool autostart = false;
  bool was_active = false;
};

// Only reads from libvirt and builds the new XML in memory, which is why EnterRescue can mark a
// failure from here as not applied.
Result<RescueEntryPlan> PlanRescueEntry(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                        std::string_view uuid, std::string_view template_id) {
  Result<StorageVolume> volume = RescueVolume(ctx, api, conn, template_id);
  if (!volume) return Fail(volume.error());
  Result<std::string> iso_path = StorageVolumePath(api, volume->get(), "read rescue image path");
  if (!iso_path) return Fail(iso_path.error());
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  if (Result<void> plain = RequirePersistentWithoutSnapshots(api, domain->get()); !plain) return Fail(plain.error());
  Result<ManagedDomain> managed = RequireManagedDomain(api, domain->get());
  if (!managed) return Fail(managed.error());
  // A second entry would record running state and autostart anew, replacing the values from before
  // the first one.
  if (!managed->metadata.rescue_template_id.empty()) {
    return Fail(NewError(ErrConflict(), "rescue_already_active", "VM already has a staged or active rescue boot"));
  }
  Result<bool> autostart = DomainAutostart(api, domain->get(), "read rescue domain autostart");
  if (!autostart) return Fail(autostart.error());
  Result<bool> active = DomainActive(api, domain->get(), "check rescue domain activity");
  if (!active) return Fail(active.error());
  // The boot layout and the metadata go into one document, so a single define brings in both or
  // neither. A stopped VM with autostart on, for example, is recorded with rescue_was_running =
  // false and rescue_original_autostart = true.
  Result<std::string> rescue_xml =
      MutateDomainDocument(managed->xml, [&](xml::Document& document, ManagedMetadata& metadata) -> Result<void> {
        if (Result<void> staged = StageRescueBoot(document, *iso_path); !staged) return staged;
        metadata.rescue_template_id = std::string(template_id);
        metadata.rescue_was_running = *active;
        metadata.rescue_original_autostart = *autostart;
        return {};
      });
  if (!rescue_xml) return Fail(rescue_xml.error());
  return RescueEntryPlan{.domain = std::move(*domain),
                         .template_id = std::string(template_id),
                         .iso_path = std::move(*iso_path),
                         .rescue_xml = std::move(*rescue_xml),
                         .autostart = *autostart,
                         .was_active = *active};
}

// Defines the rescue definition, keeps autostart and checks the document.
Result<void> DefineRescueDefinition(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                    const RescueEntryPlan& plan) {
  // Replaces the persistent definition only; a running guest keeps its live one until it is
  // powered off and started again.
  Domain defined = OwnDomain(api, api.virDomainDefineXML(conn, plan.rescue_xml.c_str()));
  if (!defined) {
    const Error failure = MutationLibvirtError("stage rescue domain", CaptureLibvirtError(api, "virDomainDefineXML"));
    // A define that reports failure may still have taken effect, so the definition is read back
    // through the handle from the plan.
    Result<RescueState> state = ReadRescueState(ctx, api, conn, plan.domain.get());
    // A different or empty marker shows that the rescue definition did not land, so the plain
    // failure is returned. With template "a" requested, reading an empty marker gives the plain
    // error, while reading "a" or failing to read gives an uncertain one.
    if (state && state->template_id != plan.template_id) return Fail(failure);
    return Fail(MarkUncertain(Join({failure, FailureOf(state)})));
  }
  if (api.virDomainSetAutostart(defined.get(), plan.autostart ? 1 : 0) != 0) {
    return Fail(UncertainFailure(
        MutationLibvirtError("preserve rescue domain autostart", CaptureLibvirtError(api, "virDomainSetAutostart"))));
  }
  if (Result<void> valid = ValidateRescueDefinition(plan.rescue_xml, plan.template_id, plan.iso_path); !valid) {
    return Fail(UncertainFailure(valid.error()));
  }
  return {};
}

// Asks the running guest to power off and waits for it. A state means the
// guest kept running with the rescue boot staged: entry ends there.
Result<std::optional<RescueState>> PowerOffForRescue(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                                     virDomainPtr domain,
                                                     std::chrono::steady_clock::duration shutdown_wait) {
  std::optional<Error> stop_failure;
  if (api.virDomainShutdownFlags(domain, VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN) != 0) {
    stop_failure = CaptureLibvirtError(api, "virDomainShutdownFlags");
  } else {
    // Only the wait runs under the shorter timeout. The state read below uses ctx, so running out
    // of shutdown_wait does not by itself make that read fail.
    auto [wait_ctx, cancel] = WithTimeout(ctx, shutdown_wait);
    Result<void> off = WaitForShutoff(wait_ctx, api, domain);
    cancel();
    if (off) return std::nullopt;
    stop_failure = off.error();
  }
  // Reached after a refused request as well as after a wait that failed. The guest may have gone
  // off in the meantime, and then entry goes on as after a normal shutdown.
  Result<bool> active = DomainActive(api, domain, "inspect staged rescue domain");
  if (!active) return Fail(MarkUncertain(Join({stop_failure, active.error()})));
  if (!*active) return std::nullopt;
  Result<RescueState> state = ReadRescueState(ctx, api, conn, domain);
  // A guest still on its old live definition reads as staged, which is a valid place for entry to
  // stop. An active or unreadable state does not fit here and turns into an uncertain failure.
  if (state && state->staged) {
    state->pending_manual_restart = true;
    state->warning = std::string(kRescueShutdownWarning);
    return std::optional<RescueState>(std::move(*state));
  }
  return Fail(MarkUncertain(Join({stop_failure, FailureOf(state)})));
}

// Accepts a start that libvirt reports as successful only once the state read shows the rescue
// guest active under the planned template.
Result<RescueState> BootRescue(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                               const RescueEntryPlan& plan) {
  virDomainPtr domain = plan.domain.get();
  Result<std::optional<RescueState>> started = StartRescueGuest(ctx, api, conn, domain, "start rescue domain");
  if (!started) return Fail(started.error());
  if (*started) return std::move(**started);
  Result<RescueState> state = ReadRescueState(ctx, api, conn, domain);
  if (state && state->active && state->template_id == plan.template_id) return state;
  return Fail(MarkUncertain(
      Join({NewError(ErrConflict(), "rescue_start_unconfirmed", "rescue guest start could not be confirmed"),
            FailureOf(state)})));
}

}  // namespace

Result<StorageVolume> RescueVolume(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                   std::string_view template_id) {
  // The loaded entry itself is not used; loading it makes sure that the catalog knows the template
  // before its volume is looked up.
  if (Result<RescueTemplate> entry = CatalogEntryStore(api, conn).LoadRescueTemplate(ctx, template_id); !entry) {
    return Fail(entry.error());
  }
  Result<StorageVolume> volume =
      LookupOptionalManagedVolume(api, conn, std::string(kRescuePool), RescueImageVolumeName(template_id));
  if (!volume) return Fail(volume.error());
  if (!*volume) {
    return Fail(NewError(ErrNotFound(), "rescue_template_not_found", "rescue template is not present on this host"));
  }
  return volume;
}

Result<RescueState> ReadRescueState(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                    virDomainPtr domain) {
  Result<ManagedDomain> managed = RequireManagedDomain(api, domain);
  if (!managed) return Fail(managed.error());
  Result<ManagedDomainDocument> parsed = ParseManagedDomain(managed->xml);
  if (!parsed) return Fail(parsed.error());
  RescueState state;
  state.network_suspended = LinksSuspended(parsed->document.Root());
  state.template_id = parsed->metadata.rescue_template_id;
  // No marker means the normal state: only the link state is reported, and no volume lookup or
  // activity check is made.
  if (state.template_id.empty()) return state;

  Result<StorageVolume> volume = RescueVolume(ctx, api, conn, state.template_id);
  if (!volume) return Fail(volume.error());
  Result<std::string> iso_path = StorageVolumePath(api, volume->get(), "read staged rescue image path");
  if (!iso_path) return Fail(iso_path.error());
  // A marker whose layout does not match gives an error, not a staged or active state, so callers
  // can take either flag as proof of a checked layout.
  if (Result<void> valid = ValidateRescueDefinition(managed->xml, state.template_id, *iso_path); !valid) {
    return Fail(valid.error());
  }
  Result<bool> active = DomainActive(api, domain, "check rescue activity");
  if (!active) return Fail(active.error());
  if (!*active) {
    state.staged = true;
    state.pending_manual_restart = true;
    return state;
  }
  return LiveRescueState(api, domain, std::move(state), *iso_path);
}

Result<std::optional<RescueState>> StartRescueGuest(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                                    virDomainPtr domain, std::string_view step) {
  // No value says only that libvirt accepted the start; the callers read the state afterwards to
  // confirm it.
  if (api.virDomainCreate(domain) == 0) return std::nullopt;
  const Error failure = MutationLibvirtError(step, CaptureLibvirtError(api, "virDomainCreate"));
  Result<RescueState> state = ReadRescueState(ctx, api, conn, domain);
  if (state && state->active) {
    state->warning = std::string(kRescueStartErrorWarning);
    return std::optional<RescueState>(std::move(*state));
  }
  return Fail(MarkUncertain(Join({failure, FailureOf(state)})));
}

Result<RescueState> GetRescue(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid) {
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  return ReadRescueState(ctx, api, conn, domain->get());
}

Result<RescueState> EnterRescue(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                                const RescueRequest& request, std::chrono::steady_clock::duration shutdown_wait) {
  if (!IsRescueTemplateId(request.template_id)) {
    return Fail(*operation::MarkNotApplied(
        NewError(ErrInvalidRequest(), "invalid_template_id", "rescue template id is invalid")));
  }
  Result<RescueEntryPlan> plan = PlanRescueEntry(ctx, api, conn, uuid, request.template_id);
  if (!plan) return Fail(*operation::MarkNotApplied(plan.error()));

  // From here the step that fails has already classed its error, so errors are passed on
  // unchanged. Marking them not applied would be wrong once the define may have happened.
  if (Result<void> defined = DefineRescueDefinition(ctx, api, conn, *plan); !defined) return Fail(defined.error());
  // A domain that was off goes straight to the start. One that ran must be off first, because
  // virDomainCreate fails on a running domain and only a fresh start takes up the new definition.
  if (plan->was_active) {
    Result<std::optional<RescueState>> still_running =
        PowerOffForRescue(ctx, api, conn, plan->domain.get(), shutdown_wait);
    if (!still_running) return Fail(still_running.error());
    if (*still_running) return std::move(**still_running);
  }
  return BootRescue(ctx, api, conn, *plan);
}

}  // namespace zarn::hypervisor
