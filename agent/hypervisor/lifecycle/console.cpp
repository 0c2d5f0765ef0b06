// The console of the VM lifecycle: the local VNC server of a running domain.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/lifecycle/adapter.h"
#include "base/text/space.h"

namespace zarn::hypervisor {
namespace {

// The address every VNC server of a managed domain listens on.
constexpr std::string_view kConsoleHost = "127.0.0.1";
constexpr int64_t kMaxPort = 65535;

Error ConsoleNotAvailable() {
  return NewError(ErrNotFound(), "console_not_available", "VM has no active local VNC console");
}

// A graphics port attribute: absent or blank is 0, as libvirt writes no
// port for servers that have none; otherwise a signed decimal number.
Result<int64_t> GraphicsPort(const xml::Element& graphics) {
  const std::string attribute = graphics.AttributeOr("port");
  std::string_view text = TrimSpace(attribute);
  if (text.empty()) return 0;
  if (text.front() == '+') text.remove_prefix(1);
  int64_t port = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (failure != std::errc() || end != text.data() + text.size()) {
    return Fail(zarn::NewError("graphics port \"" + attribute + "\" is not a number"));
  }
  return port;
}

}  // namespace

Result<std::optional<ConsoleSession>> LocalVNCConsole(std::string_view live_domain_xml) {
  Result<xml::Document> document = xml::Document::Parse(live_domain_xml);
  if (!document) return Fail(Wrap("parse console XML", document.error()));
  std::optional<xml::Element> devices = document->Root().FirstChild("devices");
  if (!devices) return std::optional<ConsoleSession>();
  // Every port is read, as a document with a malformed one does not parse.
  std::optional<ConsoleSession> console;
  for (const xml::Element& graphics : devices->Children("graphics")) {
    Result<int64_t> port = GraphicsPort(graphics);
    if (!port) return Fail(Wrap("parse console XML", port.error()));
    if (console || graphics.AttributeOr("type") != "vnc" || *port < 1 || *port > kMaxPort) continue;
    console = ConsoleSession{.protocol = "vnc", .address = std::string(kConsoleHost) + ":" + std::to_string(*port)};
  }
  return console;
}

Result<ConsoleSession> FindVMConsole(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     std::string_view uuid) {
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  const int active = api.virDomainIsActive(domain->get());
  if (active < 0) {
    return Fail(
        TranslateLibvirtError("check console domain activity", CaptureLibvirtError(api, "virDomainIsActive")));
  }
  if (active == 0) return Fail(ConsoleNotAvailable());
  std::optional<std::string> live_xml = TakeLibvirtString(api.virDomainGetXMLDesc(domain->get(), 0));
  if (!live_xml) {
    return Fail(TranslateLibvirtError("get live console XML", CaptureLibvirtError(api, "virDomainGetXMLDesc")));
  }
  Result<std::optional<ConsoleSession>> console = LocalVNCConsole(*live_xml);
  if (!console) return Fail(console.error());
  if (!*console) return Fail(ConsoleNotAvailable());
  return std::move(**console);
}

}  // namespace zarn::hypervisor
