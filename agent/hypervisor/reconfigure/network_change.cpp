/*
 * Moves a VM's single public interface to another host network and address in two phases.
 * PlanNetworkChange only reads: it checks the request, the operation's descriptor, the domain and
 * the seed, and builds the new seed image in memory. ChangeNetwork then hands that plan to
 * StopAndReplaceSeedAndDefinition, which calls back into EditNetwork with the definition of the
 * stopped domain. Checks that depend on the definition are repeated there, because it may differ
 * from the one that was planned on.
 */
#include "agent/hypervisor/reconfigure/network_change.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/reconfigure/seed_access.h"
#include "agent/hypervisor/reconfigure/seed_mutation.h"
#include "agent/hypervisor/reconfigure/seed_replace.h"
#include "agent/operation/failure.h"
#include "base/text/ascii.h"

namespace zarn::hypervisor {
namespace {

constexpr std::string_view kNetworkKind = "change-network";

// Shared by the two comparisons with the descriptor, of the request and of the resolved source, so
// both give the same error code.
Error DescriptorMismatch(std::string message) {
  return NewError(ErrConflict(), "reconciliation_descriptor_mismatch", std::move(message));
}

// Raised through SingleInterface both while planning and again on the stopped definition.
Error LayoutChanged() {
  return NewError(ErrConflict(), "network_layout_changed", "managed VM must have exactly one public interface");
}

// Name servers are compared in order, so the same two addresses swapped are a mismatch. An absent
// list counts as an empty one.
bool MatchesDescriptor(const ChangeNetworkRequest& request, const operation::ExpectedState& expected) {
  return request.network == expected.network_selector && request.public_pool_key == expected.public_pool_key &&
         request.public_pool_cidr == expected.public_pool_cidr &&
         request.public_ip_cidr == expected.public_ip_cidr && request.gateway == expected.gateway &&
         request.dns_servers.value_or(std::vector<std::string>{}) == expected.dns_servers;
}

// The one interface of a domain document, or "network_layout_changed".
Result<xml::Element> SingleInterface(const xml::Document& document) {
  std::optional<xml::Element> devices = document.Root().FirstChild("devices");
  std::vector<xml::Element> interfaces;
  if (devices) interfaces = devices->Children("interface");
  if (interfaces.size() != 1) return Fail(LayoutChanged());
  return interfaces.front();
}

// Everything the change needs once the VM is down, gathered beforehand so that a refusal costs no
// downtime. It owns the domain handle, and must outlive the stop and replace call, which uses that
// handle.
struct NetworkPlan {
  operation::ExpectedState expected;
  LocalNetworkSource source;
  Domain domain;
  ManagedSeed seed;
  NetworkSeed new_seed;
};

// Makes no change on the host, so each return from here leaves the VM as it was. Checks on the
// request alone come first, before the domain is looked up.
Result<NetworkPlan> PlanNetworkChange(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                      const NetworkSourceProbe& probe, std::string_view uuid,
                                      const ChangeNetworkRequest& request) {
  if (!request.confirm_restart) {
    return Fail(NewError(ErrInvalidRequest(), "restart_confirmation_required", "confirm_restart must be true"));
  }
  if (Result<void> valid =
          ValidatePublicNetworkIntent(request.network, request.public_pool_key, request.public_pool_cidr,
                                      request.public_ip_cidr, request.gateway, request.dns_servers);
      !valid) {
    return Fail(valid.error());
  }
  Result<operation::ExpectedState> expected = ExpectedMutationState(ctx, kNetworkKind);
  if (!expected) return Fail(expected.error());
  if (!MatchesDescriptor(request, *expected)) {
    return Fail(DescriptorMismatch("network request does not match its durable reconciliation descriptor"));
  }
  Result<LocalNetworkSource> source = ResolveNetworkSelector(ctx, request.network, probe);
  if (!source) return Fail(source.error());
  // The selector is resolved on this host now, while the descriptor holds the source recorded for
  // the operation; going on with a different one would attach the VM elsewhere than recorded.
  if (source->type != expected->network_source_type || source->source != expected->network_source_name) {
    return Fail(DescriptorMismatch("network source does not match its durable reconciliation descriptor"));
  }
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  if (Result<void> plain = RequirePersistentWithoutSnapshots(api, domain->get()); !plain) return Fail(plain.error());

  // Asks for the persistent definition, not the live one, since that is what the edit will
  // replace.
  std::optional<std::string> xml = TakeLibvirtString(api.virDomainGetXMLDesc(domain->get(), VIR_DOMAIN_XML_INACTIVE));
  if (!xml) {
    return Fail(TranslateLibvirtError("read domain network filter binding",
                                      CaptureLibvirtError(api, "virDomainGetXMLDesc")));
  }
  Result<ManagedDomainDocument> managed = ParseManagedDomain(*xml);
  if (!managed) return Fail(managed.error());
  Result<xml::Element> interface = SingleInterface(managed->document);
  if (!interface) return Fail(interface.error());
  // Compared with the recorded address, not the requested one: EditNetwork later replaces exactly
  // this old address in the binding.
  if (!ManagedInterfaceFilterIPMatches(*interface, NetworkFilterName(uuid), managed->metadata.public_ip_cidr)) {
    return Fail(NewError(ErrConflict(), "network_filter_binding_changed",
                         "managed VM network filter IP binding does not match its recorded public address"));
  }
  Result<ManagedSeed> seed = ReadManagedSeed(ctx, api, conn, uuid);
  if (!seed) return Fail(seed.error());
  // Works on the image in memory and stamps it with the transition id; the seed volume is not
  // written here.
  Result<NetworkSeed> mutated = MutateSeedNetwork(seed->image, request.public_ip_cidr, request.gateway,
                                                  expected->transition_id, expected->dns_servers);
  if (!mutated) return Fail(mutated.error());
  // The moves come last because the seed rewrite above still reads both the descriptor and the
  // seed.
  return NetworkPlan{.expected = std::move(*expected),
                     .source = std::move(*source),
                     .domain = std::move(*domain),
                     .seed = std::move(*seed),
                     .new_seed = std::move(*mutated)};
}

// The network edit of the stopped definition and its metadata.
Result<void> EditNetwork(xml::Document& document, ManagedMetadata& metadata, const NetworkPlan& plan,
                         std::string_view uuid, const ChangeNetworkRequest& request) {
  Result<xml::Element> interface = SingleInterface(document);
  if (!interface) return Fail(interface.error());
  std::optional<xml::Element> mac = interface->FirstChild("mac");
  // The guest's seed names its interface by MAC, so a domain with another MAC would boot with
  // settings that do not fit its interface. Case is ignored, as hexadecimal digits may be written
  // either way.
  if (!mac || !EqualsAsciiIgnoreCase(mac->AttributeOr("address"), plan.new_seed.mac)) {
    return Fail(
        NewError(ErrConflict(), "network_identity_changed", "domain and NoCloud interface identities do not match"));
  }
  // Has to run before the metadata is overwritten below, because it needs the old address from
  // there to find the binding.
  if (Result<void> moved = UpdateManagedInterfaceFilterIP(*interface, NetworkFilterName(uuid),
                                                          metadata.public_ip_cidr, request.public_ip_cidr);
      !moved) {
    return Fail(moved.error());
  }
  // The type is used below both as the interface type and as the attribute name on the source
  // element, so only the two values valid in both places pass.
  if (plan.source.type != "bridge" && plan.source.type != "network") {
    return Fail(NewError(ErrUnavailable(), "invalid_host_network_config",
                         "host network selector has an invalid source type"));
  }
  // Removing every old source before adding one leaves exactly one. For bridge:br1 the new element
  // carries bridge="br1" and the interface type becomes bridge.
  for (xml::Element& source : interface->Children("source")) source.Remove();
  interface->AppendChild("source").SetAttribute(plan.source.type, plan.source.source);
  interface->SetAttribute("type", plan.source.type);

  metadata.public_pool_key = request.public_pool_key;
  metadata.public_pool_cidr = request.public_pool_cidr;
  metadata.public_ip_cidr = request.public_ip_cidr;
  metadata.gateway = request.gateway;
  metadata.network_selector = request.network;
  // Taken from the descriptor, which planning found equal to the request and which already holds
  // an absent list as an empty one.
  metadata.dns_servers = plan.expected.dns_servers;
  // The seed was given the same id, so definition and seed can be matched to one operation.
  metadata.network_transition_id = plan.expected.transition_id;
  return {};
}

}  // namespace

Result<VMMetadata> ChangeNetwork(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                 const NetworkSourceProbe& probe, std::string_view uuid,
                                 const ChangeNetworkRequest& request) {
  Result<NetworkPlan> plan = PlanNetworkChange(ctx, api, conn, probe, uuid, request);
  // Planning fails before the stop, so the error is classified as one from before any change.
  if (!plan) return Fail(ClassifyReconfigurationFailure(plan.error(), false));
  // Only the image is moved out of the plan. The callback runs during this call and still reads
  // the plan's MAC, source and descriptor by reference.
  Result<VMMetadata> changed = StopAndReplaceSeedAndDefinition(
      ctx, api, conn, plan->domain.get(), plan->seed, std::move(plan->new_seed.image),
      [&](const std::string& stopped_xml) {
        return MutateDomainDocument(stopped_xml, [&](xml::Document& document, ManagedMetadata& metadata) {
          return EditNetwork(document, metadata, *plan, uuid, request);
        });
      });
  // Returned without the classification used above, because by now the VM may already have been
  // stopped.
  if (!changed) return changed;
  changed->network_changed = true;
  return changed;
}

}  // namespace zarn::hypervisor
