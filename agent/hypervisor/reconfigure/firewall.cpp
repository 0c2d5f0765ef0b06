/*
 * Reads and replaces the user firewall of a managed machine through libvirt. ApplyFirewall works
 * in two stages: PlanFirewall validates, looks up and builds the new filter document without
 * changing the host, then WriteFirewall defines the filter and records the policy in the domain's
 * metadata. The stage in which a failure occurs decides whether it is marked not applied or
 * uncertain. GetFirewall takes the policy from the metadata alone.
 */
#include "agent/hypervisor/reconfigure/firewall.h"

#include <optional>
#include <string>
#include <utility>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/firewall_policy.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

// Adds the uncertain mark where it is missing. Plain read and metadata edit errors reach this
// point as well as errors from the define calls, so the mark is settled here for all of them.
Error Uncertain(const Error& failure) {
  if (operation::IsUncertain(failure)) return failure;
  return operation::MarkUncertain(failure);
}

Result<std::string> ReadInactiveXML(const LibvirtApi& api, virDomainPtr domain) {
  // The inactive document is the persistent definition. WriteFirewall edits it and defines it
  // again, so starting from the live document would carry run-time state into the stored
  // configuration.
  std::optional<std::string> xml = TakeLibvirtString(api.virDomainGetXMLDesc(domain, VIR_DOMAIN_XML_INACTIVE));
  if (!xml) {
    return Fail(
        TranslateLibvirtError("read domain firewall metadata", CaptureLibvirtError(api, "virDomainGetXMLDesc")));
  }
  return std::move(*xml);
}

// What the checks before the first change found.
struct FirewallPlan {
  FirewallPolicy policy;  // normalised
  std::string transition_id;
  Domain domain;
  std::string filter_xml;  // the new filter document
};

Result<FirewallPlan> PlanFirewall(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                  std::string_view uuid, const FirewallPolicy& request) {
  Result<FirewallPolicy> policy = ValidateFirewallPolicy(request);
  if (!policy) return Fail(policy.error());
  Result<operation::ExpectedState> expected = ExpectedMutationState(ctx, "firewall");
  if (!expected) return Fail(expected.error());
  // Compared after validation, so the digest is the normalised policy's. Going on with a mismatch
  // would write a policy that the reconciliation could not recognise as this operation's.
  if (expected->firewall_revision != policy->revision || expected->firewall_digest != policy->policy_digest) {
    return Fail(NewError(ErrConflict(), "reconciliation_descriptor_mismatch",
                         "firewall policy does not match its durable reconciliation descriptor"));
  }
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  Result<NetworkFilter> filter = LookupOptionalNetworkFilter(api, conn, NetworkFilterName(uuid));
  if (!filter) return Fail(filter.error());
  // Two separate outcomes: the check above handles a lookup that failed, this one a lookup that
  // worked and found no filter.
  if (!*filter) {
    return Fail(NewError(ErrConflict(), "firewall_filter_missing", "managed VM network filter was not found"));
  }
  std::optional<std::string> current = TakeLibvirtString(api.virNWFilterGetXMLDesc(filter->get(), 0));
  if (!current) {
    return Fail(TranslateLibvirtError("read VM network filter", CaptureLibvirtError(api, "virNWFilterGetXMLDesc")));
  }
  // The current filter is the input because the platform's rules in it must survive. This also has
  // to run before the policy is moved into the plan below.
  Result<std::string> filter_xml = BuildUserFirewallXML(*current, *policy);
  if (!filter_xml) return Fail(filter_xml.error());
  return FirewallPlan{.policy = std::move(*policy),
                      .transition_id = expected->transition_id,
                      .domain = std::move(*domain),
                      .filter_xml = std::move(*filter_xml)};
}

// The filter, then the metadata; every failure is uncertain.
Result<void> WriteFirewall(const LibvirtApi& api, virConnectPtr conn, const FirewallPlan& plan) {
  // libvirt replaces an existing filter of the same name. The returned handle is held only so that
  // it is released.
  NetworkFilter defined = OwnNetworkFilter(api, api.virNWFilterDefineXML(conn, plan.filter_xml.c_str()));
  if (!defined) {
    return Fail(MutationLibvirtError("define VM firewall filter", CaptureLibvirtError(api, "virNWFilterDefineXML")));
  }
  // Read after the filter write, so a failure here already leaves the new filter in place and
  // counts as uncertain.
  Result<std::string> domain_xml = ReadInactiveXML(api, plan.domain.get());
  if (!domain_xml) return Fail(domain_xml.error());
  // Policy and transition id go into one document and one define call, so the metadata cannot show
  // the new policy with the previous operation's id.
  Result<std::string> recorded = MutateManagedMetadata(*domain_xml, [&](ManagedMetadata& metadata) -> Result<void> {
    metadata.firewall = plan.policy;
    metadata.firewall_transition_id = plan.transition_id;
    return {};
  });
  if (!recorded) return Fail(recorded.error());
  Domain persisted = OwnDomain(api, api.virDomainDefineXML(conn, recorded->c_str()));
  if (!persisted) {
    return Fail(
        MutationLibvirtError("persist domain firewall metadata", CaptureLibvirtError(api, "virDomainDefineXML")));
  }
  return {};
}

}  // namespace

FirewallPolicy DefaultFirewallPolicy() {
  FirewallPolicy policy;
  policy.revision = 0;
  policy.default_in = "accept";
  policy.default_out = "accept";
  // An empty list rather than an unset one, so the JSON form carries "rules":[].
  policy.rules = std::vector<FirewallRule>{};
  return policy;
}

Result<FirewallPolicy> GetFirewall(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                   std::string_view uuid) {
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  Result<std::string> xml = ReadInactiveXML(api, domain->get());
  if (!xml) return Fail(xml.error());
  Result<ManagedDomainDocument> managed = ParseManagedDomain(*xml);
  if (!managed) return Fail(managed.error());
  // Only a missing firewall element gives the default; metadata that cannot be parsed is returned
  // as an error above.
  if (!managed->metadata.firewall) return DefaultFirewallPolicy();
  // The element records every field; operation_id is never stored.
  FirewallPolicy recorded = std::move(*managed->metadata.firewall);
  recorded.operation_id.clear();
  return recorded;
}

Result<FirewallPolicy> ApplyFirewall(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     std::string_view uuid, const FirewallPolicy& policy) {
  Result<FirewallPlan> plan = PlanFirewall(ctx, api, conn, uuid, policy);
  // PlanFirewall makes no define call, so whatever stopped it, the host is as it was.
  if (!plan) return Fail(*operation::MarkNotApplied(plan.error()));
  // Started: the filter write is the first change.
  if (Result<void> written = WriteFirewall(api, conn, *plan); !written) return Fail(Uncertain(written.error()));
  // WriteFirewall takes the plan as const and copies the policy into the metadata, so it is still
  // whole here and can be moved out.
  return std::move(plan->policy);
}

}  // namespace zarn::hypervisor
