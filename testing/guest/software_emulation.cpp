/*
 * Rewrites a libvirt domain definition so that QEMU emulates the CPU in software, and swaps the
 * rewritten definition in for an existing domain. SoftwareEmulatedDocument is a pure text-to-text
 * step that needs no connection; ConvertToSoftwareEmulation wraps it in the libvirt calls that
 * stop, read, redefine and start the domain. A failure in between leaves the domain as the last
 * successful call left it, for instance stopped but not redefined.
 */
#include "testing/guest/software_emulation.h"

#include <optional>
#include <string_view>

#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/handles.h"

namespace zarn::testing {
namespace {

namespace xml = hypervisor::xml;

// Attributes of a host-passthrough <cpu> that a custom model refuses or
// that the new mode replaces.
constexpr std::string_view kPassthroughAttributes[] = {"mode", "match", "check", "migratable"};

// Edits the element inside its document, so the caller sees the change when it serializes. The old
// children go before the new model is appended, which leaves exactly one model.
void MakeSoftwareCpu(xml::Element cpu) {
  for (std::string_view name : kPassthroughAttributes) cpu.RemoveAttribute(name);
  cpu.SetAttribute("mode", "custom");
  cpu.SetAttribute("match", "exact");
  for (xml::Element child : cpu.Children()) {
    if (!child.Is("topology")) child.Remove();
  }
  xml::Element model = cpu.AppendTextChild("model", "qemu64");
  model.SetAttribute("fallback", "allow");
}

}  // namespace

Result<std::string> SoftwareEmulatedDocument(const std::string& domain_xml) {
  Result<xml::Document> document = xml::Document::Parse(domain_xml);
  if (!document) return Fail(Wrap("parse the domain definition", document.error()));
  xml::Element root = document->Root();
  if (!root.Is("domain")) return Fail(NewError("the definition is not a <domain>"));
  root.SetAttribute("type", "qemu");
  std::optional<xml::Element> cpu = root.FirstChild("cpu");
  // A definition without a CPU element gets a new one, so both cases end with the same CPU model.
  MakeSoftwareCpu(cpu ? *cpu : root.AppendChild("cpu"));
  return document->Serialize();
}

Result<void> ConvertToSoftwareEmulation(const hypervisor::LibvirtApi& api, virConnectPtr conn,
                                        const std::string& uuid) {
  hypervisor::Domain domain = hypervisor::OwnDomain(api, api.virDomainLookupByUUIDString(conn, uuid.c_str()));
  if (!domain) return Fail(hypervisor::CaptureLibvirtError(api, "virDomainLookupByUUIDString"));
  // The domain must be stopped first, because virDomainCreate at the end refuses a domain that is
  // already running.
  if (api.virDomainIsActive(domain.get()) == 1 && api.virDomainDestroyFlags(domain.get(), 0) < 0) {
    return Fail(hypervisor::CaptureLibvirtError(api, "virDomainDestroyFlags"));
  }
  std::optional<std::string> definition = hypervisor::TakeLibvirtString(
      api.virDomainGetXMLDesc(domain.get(), VIR_DOMAIN_XML_INACTIVE | VIR_DOMAIN_XML_SECURE));
  if (!definition) return Fail(hypervisor::CaptureLibvirtError(api, "virDomainGetXMLDesc"));
  Result<std::string> converted = SoftwareEmulatedDocument(*definition);
  if (!converted) return Fail(converted.error());
  // The document keeps its UUID and name, so libvirt replaces the existing definition instead of
  // adding a second domain.
  hypervisor::Domain redefined = hypervisor::OwnDomain(api, api.virDomainDefineXML(conn, converted->c_str()));
  if (!redefined) return Fail(hypervisor::CaptureLibvirtError(api, "virDomainDefineXML"));
  if (api.virDomainCreate(redefined.get()) < 0) return Fail(hypervisor::CaptureLibvirtError(api, "virDomainCreate"));
  return {};
}

}  // namespace zarn::testing
