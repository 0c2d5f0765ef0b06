/*
 * Changes interface links by sending interface elements back to libvirt as device updates.
 * PlanNetworkState does the checks and builds the update documents before anything is written,
 * which is why SetNetworkState can mark its errors as not applied. After that the loop hands each
 * document to UpdateLink, whose errors are uncertain. DomainNetworkLinksMatch goes the other way
 * and judges a definition by its links; it finds the interfaces through the same helper as the
 * document builder, so both work on the same set.
 */
#include "agent/hypervisor/reconfigure/network_state.h"

#include <optional>
#include <utility>

#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/snapshot/backup_job.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

// One code and message serve for a document that does not parse and for one without interfaces;
// only the first carries a cause.
Error LayoutChanged(std::optional<Error> cause = std::nullopt) {
  return NewError(ErrConflict(), "network_layout_changed", "domain has no managed network interfaces",
                  std::move(cause));
}

// The interfaces of a parsed domain document; empty without <devices>.
std::vector<xml::Element> Interfaces(const xml::Document& document) {
  std::optional<xml::Element> devices = document.Root().FirstChild("devices");
  if (!devices) return {};
  return devices->Children("interface");
}

// The comparison is case-sensitive: "DOWN" is down, and "UP" would be down too, because only the
// exact text "up" or an empty state passes.
bool LinkUp(const xml::Element& interface) {
  std::optional<xml::Element> link = interface.FirstChild("link");
  if (!link) return true;
  const std::string state = link->AttributeOr("state");
  return state.empty() || state == "up";
}

// The checks and reads before the first change; their failures change
// nothing. Gives the link documents and whether the domain runs.
struct NetworkStatePlan {
  Domain domain;
  std::vector<std::string> documents;
  bool active = false;
};

Result<NetworkStatePlan> PlanNetworkState(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                          std::string_view uuid, bool enabled) {
  // The expected state comes from the context and is compared before the first libvirt call, so a
  // run for the other direction ends without touching the host.
  Result<operation::ExpectedState> expected = ExpectedMutationState(ctx, "network-state");
  if (!expected) return Fail(expected.error());
  if (expected->enabled != enabled) {
    return Fail(NewError(ErrConflict(), "reconciliation_descriptor_mismatch",
                         "network state does not match its durable reconciliation descriptor"));
  }
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  // libvirt answers with three values: negative for a failed call, 0 for a transient domain, 1 for
  // a persistent one. The failure is handled first so that it is not taken for an answer.
  const int persistent = api.virDomainIsPersistent(domain->get());
  if (persistent < 0) {
    return Fail(TranslateLibvirtError("check domain persistence", CaptureLibvirtError(api, "virDomainIsPersistent")));
  }
  if (persistent == 0) {
    return Fail(NewError(ErrConflict(), "persistent_vm_required",
                         "network state can only be changed for a persistent VM"));
  }
  if (Result<void> idle = EnsureNoActiveDomainJobIfRunning(api, domain->get()); !idle) return Fail(idle.error());
  // The stored definition is the source of the documents for both updates, so the live update also
  // sends the interface as it is defined persistently.
  std::optional<std::string> xml =
      TakeLibvirtString(api.virDomainGetXMLDesc(domain->get(), VIR_DOMAIN_XML_INACTIVE));
  if (!xml) {
    return Fail(TranslateLibvirtError("read inactive domain XML", CaptureLibvirtError(api, "virDomainGetXMLDesc")));
  }
  Result<std::vector<std::string>> documents = NetworkInterfaceLinkDocuments(*xml, enabled);
  if (!documents) return Fail(documents.error());
  // Read once here; the answer decides for the whole loop in SetNetworkState whether live updates
  // are made.
  const int active = api.virDomainIsActive(domain->get());
  if (active < 0) {
    return Fail(TranslateLibvirtError("check domain activity", CaptureLibvirtError(api, "virDomainIsActive")));
  }
  return NetworkStatePlan{.domain = std::move(*domain), .documents = std::move(*documents), .active = active == 1};
}

// One device update; a failure is uncertain: the interface may have changed.
Result<void> UpdateLink(const LibvirtApi& api, virDomainPtr domain, const std::string& document, unsigned int flags,
                        std::string_view step) {
  if (api.virDomainUpdateDeviceFlags(domain, document.c_str(), flags) == 0) return {};
  const Error failure = MutationLibvirtError(step, CaptureLibvirtError(api, "virDomainUpdateDeviceFlags"));
  // An error that is already uncertain passes through unchanged; any other is marked here, so
  // callers get an uncertain error in both cases.
  if (operation::IsUncertain(failure)) return Fail(failure);
  return Fail(operation::MarkUncertain(failure));
}

}  // namespace

Result<void> SetNetworkState(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                             bool enabled, const NetworkStateRequest& /*request*/) {
  Result<NetworkStatePlan> plan = PlanNetworkState(ctx, api, conn, uuid, enabled);
  if (!plan) return Fail(*operation::MarkNotApplied(plan.error()));
  // Started: from here each update may change the domain.
  for (const std::string& document : plan->documents) {
    // The persistent update comes before the live one, interface by interface. With two interfaces
    // on a running domain the calls are config 1, live 1, config 2, live 2; if the third fails,
    // interface 1 is already changed in both places and stays so.
    Result<void> persisted =
        UpdateLink(api, plan->domain.get(), document, kLinkUpdateConfig, "persist interface link state");
    if (!persisted) return Fail(persisted.error());
    // A domain that is not running has no live devices to update.
    if (!plan->active) continue;
    Result<void> applied =
        UpdateLink(api, plan->domain.get(), document, kLinkUpdateLive, "apply live interface link state");
    if (!applied) return Fail(applied.error());
  }
  return {};
}

Result<std::vector<std::string>> NetworkInterfaceLinkDocuments(std::string_view domain_xml, bool enabled) {
  Result<xml::Document> document = xml::Document::Parse(domain_xml);
  if (!document) return Fail(LayoutChanged(document.error()));
  const std::vector<xml::Element> interfaces = Interfaces(*document);
  if (interfaces.empty()) return Fail(LayoutChanged());
  std::vector<std::string> documents;
  documents.reserve(interfaces.size());
  for (const xml::Element& interface : interfaces) {
    // Works on a copy, so the parsed definition stays as it is and each result stands alone as a
    // document.
    xml::Document copy = xml::Document::CopyOf(interface);
    xml::Element root = copy.Root();
    // Removing all link elements before appending one leaves exactly one, even if the definition
    // had several or none.
    for (xml::Element link : root.Children("link")) link.Remove();
    root.AppendChild("link").SetAttribute("state", enabled ? "up" : "down");
    // A serialization failure keeps its own error and ends the call; documents built so far are
    // dropped, so a caller never gets a partial list.
    Result<std::string> text = copy.Serialize();
    if (!text) return Fail(text.error());
    documents.push_back(std::move(*text));
  }
  return documents;
}

bool DomainNetworkLinksMatch(std::string_view domain_xml, bool link_up) {
  Result<xml::Document> document = xml::Document::Parse(domain_xml);
  // False is also the answer for unreadable text and for a domain without interfaces, in both
  // directions. A false for up therefore does not mean that the links are down.
  if (!document) return false;
  const std::vector<xml::Element> interfaces = Interfaces(*document);
  if (interfaces.empty()) return false;
  for (const xml::Element& interface : interfaces) {
    if (LinkUp(interface) != link_up) return false;
  }
  return true;
}

}  // namespace zarn::hypervisor
