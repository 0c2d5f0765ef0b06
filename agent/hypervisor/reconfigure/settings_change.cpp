#include "agent/hypervisor/reconfigure/settings_change.h"

#include <optional>
#include <string>
#include <utility>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/reconfigure/seed_access.h"
#include "agent/hypervisor/reconfigure/seed_mutation.h"
#include "agent/hypervisor/reconfigure/seed_replace.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

constexpr std::string_view kSettingsKind = "update-settings";

Result<void> CheckRequest(const SettingsRequest& request) {
  if (!request.confirm_restart) {
    return Fail(NewError(ErrInvalidRequest(), "restart_confirmation_required", "confirm_restart must be true"));
  }
  if (!request.hostname && !request.root_password && !request.ssh_public_key) {
    return Fail(NewError(ErrInvalidRequest(), "empty_settings", "at least one setting is required"));
  }
  return {};
}

bool MatchesDescriptor(const SettingsRequest& request, const operation::ExpectedState& expected) {
  return expected.hostname_changed == request.hostname.has_value() &&
         expected.hostname == request.hostname.value_or("") &&
         expected.root_password_changed == request.root_password.has_value() &&
         expected.ssh_key_changed == request.ssh_public_key.has_value();
}

// Everything read and built before the first change.
struct SettingsPlan {
  operation::ExpectedState expected;
  Domain domain;
  ManagedSeed seed;
  std::string new_seed;
};

Result<SettingsPlan> PlanSettings(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                                  const SettingsRequest& request) {
  if (Result<void> valid = CheckRequest(request); !valid) return Fail(valid.error());
  Result<operation::ExpectedState> expected = ExpectedMutationState(ctx, kSettingsKind);
  if (!expected) return Fail(expected.error());
  if (!MatchesDescriptor(request, *expected)) {
    return Fail(NewError(ErrConflict(), "reconciliation_descriptor_mismatch",
                         "settings request does not match its durable reconciliation descriptor"));
  }
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  if (Result<void> plain = RequirePersistentWithoutSnapshots(api, domain->get()); !plain) return Fail(plain.error());
  Result<ManagedSeed> seed = ReadManagedSeed(ctx, api, conn, uuid);
  if (!seed) return Fail(seed.error());
  Result<SettingsSeed> mutated = MutateSeedSettings(seed->image, request, expected->transition_id);
  if (!mutated) return Fail(mutated.error());
  return SettingsPlan{.expected = std::move(*expected),
                      .domain = std::move(*domain),
                      .seed = std::move(*seed),
                      .new_seed = std::move(mutated->image)};
}

// From the stop on.
Result<VMMetadata> ApplySettings(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, SettingsPlan& plan,
                                 const SettingsRequest& request) {
  StopOutcome stop = StopForDefinitionChange(ctx, api, plan.domain.get());
  if (stop.error) return Fail(*stop.error);
  Result<std::string> old_xml = ReadStoppedDefinition(api, plan.domain.get());
  if (!old_xml) return Fail(old_xml.error());
  Result<std::string> new_xml = MutateManagedMetadata(*old_xml, [&](ManagedMetadata& metadata) -> Result<void> {
    metadata.settings_transition_id = plan.expected.transition_id;
    if (request.hostname) metadata.hostname = *request.hostname;
    return {};
  });
  if (!new_xml) return Fail(AfterStopFailure(api, plan.domain.get(), new_xml.error(), stop.was_running));
  const SeedAndDefinition change{.old_seed = std::move(plan.seed.image),
                                 .old_xml = std::move(*old_xml),
                                 .new_seed = std::move(plan.new_seed),
                                 .new_xml = *new_xml};
  if (Result<void> replaced =
          ReplaceSeedAndDefinition(ctx, api, conn, plan.domain.get(), plan.seed.volume.get(), change, stop.was_running);
      !replaced) {
    return Fail(AfterStopFailure(api, plan.domain.get(), replaced.error(), stop.was_running));
  }
  Result<VMMetadata> metadata = MetadataFromXML(*new_xml);
  if (!metadata) return Fail(operation::MarkUncertain(metadata.error()));
  metadata->status = stop.was_running ? "running" : "shutoff";
  metadata->settings_changed = true;
  return metadata;
}

}  // namespace

Result<VMMetadata> UpdateSettings(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                                  const SettingsRequest& request) {
  Result<SettingsPlan> plan = PlanSettings(ctx, api, conn, uuid, request);
  if (!plan) return Fail(ClassifyReconfigurationFailure(plan.error(), false));
  return ApplySettings(ctx, api, conn, *plan, request);
}

}  // namespace zarn::hypervisor
