/*
 * Changes a managed domain's host name, root password or SSH key by replacing its seed image and
 * definition. PlanSettings does the reading and building up front and changes nothing, so its
 * failures are classified as coming before the start. UpdateSettings then hands the plan to
 * StopAndReplaceSeedAndDefinition, which calls back with the stopped XML for the metadata edit.
 * The same transition id goes into the seed and the metadata, tying both to one operation.
 */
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
  // Tests whether a value is present, not whether it is empty: a root_password of "" is a setting
  // and passes.
  if (!request.hostname && !request.root_password && !request.ssh_public_key) {
    return Fail(NewError(ErrInvalidRequest(), "empty_settings", "at least one setting is required"));
  }
  return {};
}

// Only the host name is compared by value; the password and the key are compared by presence, so a
// different password still matches. An absent host name counts as "", so a descriptor with
// hostname_changed false must also carry an empty hostname.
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
  // Built while the guest still runs, so a bad host name or an unreadable seed is refused without
  // a shutdown.
  Result<SettingsSeed> mutated = MutateSeedSettings(seed->image, request, expected->transition_id);
  if (!mutated) return Fail(mutated.error());
  return SettingsPlan{.expected = std::move(*expected),
                      .domain = std::move(*domain),
                      .seed = std::move(*seed),
                      .new_seed = std::move(mutated->image)};
}

}  // namespace

Result<VMMetadata> UpdateSettings(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                                  const SettingsRequest& request) {
  Result<SettingsPlan> plan = PlanSettings(ctx, api, conn, uuid, request);
  if (!plan) return Fail(ClassifyReconfigurationFailure(plan.error(), false));
  // The edit captures the plan and the request by reference and is used only during this call.
  // From here on a failure is returned as it comes, without another classification.
  Result<VMMetadata> changed = StopAndReplaceSeedAndDefinition(
      ctx, api, conn, plan->domain.get(), plan->seed, std::move(plan->new_seed), [&](const std::string& stopped_xml) {
        return MutateManagedMetadata(stopped_xml, [&](ManagedMetadata& metadata) -> Result<void> {
          metadata.settings_transition_id = plan->expected.transition_id;
          // Without a new host name the stored one stays. A changed password or key leaves no
          // trace of its own in the metadata; it reaches the guest through the seed.
          if (request.hostname) metadata.hostname = *request.hostname;
          return {};
        });
      });
  if (!changed) return changed;
  changed->settings_changed = true;
  return changed;
}

}  // namespace zarn::hypervisor
