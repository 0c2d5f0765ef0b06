/*
 * Turns a DomainDefinition into libvirt domain XML and turns such XML back into a VMMetadata, with
 * helpers that check or move the public address bound to an interface's network filter.
 * BuildDomainXML validates first, then prepares the metadata, grows one document section by
 * section through small append helpers, and serializes it at the end. The helpers take
 * xml::Element by value, yet what they append lands in the caller's document, so an element acts
 * as a handle and not as a copy of the tree. MetadataFromXML walks the same elements in reverse
 * and takes machine facts from the XML and platform facts from the managed metadata. Failures
 * travel as Result values, and the first one ends the operation.
 */
#include "agent/hypervisor/domain/xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "agent/hypervisor/domain/managed_element.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "base/json/binding.h"
#include "base/text/ascii.h"

namespace zarn::hypervisor {
namespace {

// Returns the new child, not the parent, so a caller can chain further attributes or nest elements
// under it.
xml::Element AppendWithAttribute(xml::Element parent, std::string_view name, std::string_view attribute,
                                 std::string_view value) {
  xml::Element child = parent.AppendChild(name);
  child.SetAttribute(attribute, value);
  return child;
}

// The loader is a read-only pflash image, while the variables the guest's firmware changes go to
// the nvram file. libvirt fills that file from the template when it does not exist yet, so
// nvram_path has to be separate for each machine.
void AppendOS(xml::Element domain, const DomainDefinition& definition) {
  xml::Element os = domain.AppendChild("os");
  xml::Element type = os.AppendTextChild("type", "hvm");
  type.SetAttribute("arch", "x86_64");
  type.SetAttribute("machine", "q35");
  xml::Element loader = os.AppendTextChild("loader", definition.firmware_loader);
  loader.SetAttribute("readonly", "yes");
  loader.SetAttribute("secure", "no");
  loader.SetAttribute("type", "pflash");
  os.AppendTextChild("nvram", definition.nvram_path).SetAttribute("template", definition.firmware_nvram_template);
  AppendWithAttribute(os, "boot", "dev", "hd");
}

void AppendFeatures(xml::Element domain) {
  xml::Element features = domain.AppendChild("features");
  features.AppendChild("acpi");
  features.AppendChild("apic");
  // SMM is what UEFI secure boot relies on, so this setting belongs with secure="no" on the loader
  // in AppendOS; change the two together.
  AppendWithAttribute(features, "smm", "state", "off");
}

void AppendRootDisk(xml::Element devices, const DomainDefinition& definition) {
  xml::Element disk = devices.AppendChild("disk");
  disk.SetAttribute("type", "file");
  disk.SetAttribute("device", "disk");
  xml::Element driver = disk.AppendChild("driver");
  driver.SetAttribute("name", "qemu");
  // An empty format falls back to qcow2. The format is written explicitly because libvirt does not
  // probe the image for it by default and would treat it as raw.
  driver.SetAttribute("type", definition.root_disk_format.empty() ? "qcow2" : definition.root_disk_format);
  driver.SetAttribute("cache", "none");
  // Passes the guest's discard requests down to the image file, so blocks freed in the guest can
  // be released on the host.
  driver.SetAttribute("discard", "unmap");
  AppendWithAttribute(disk, "source", "file", definition.root_disk_path);
  xml::Element target = AppendWithAttribute(disk, "target", "dev", "vda");
  target.SetAttribute("bus", "virtio");
}

// The CD-ROM sits on SATA because a q35 machine has no built-in IDE controller. Its target name
// sda does not collide with the root disk's vda, and target names must be unique within a domain.
void AppendSeedDisk(xml::Element devices, const DomainDefinition& definition) {
  xml::Element disk = devices.AppendChild("disk");
  disk.SetAttribute("type", "file");
  disk.SetAttribute("device", "cdrom");
  xml::Element driver = disk.AppendChild("driver");
  driver.SetAttribute("name", "qemu");
  driver.SetAttribute("type", "raw");
  AppendWithAttribute(disk, "source", "file", definition.seed_disk_path);
  xml::Element target = AppendWithAttribute(disk, "target", "dev", "sda");
  target.SetAttribute("bus", "sata");
  disk.AppendChild("readonly");
}

// Adds one network card. The link type, MAC and filter depend on which fields are filled; the
// model, queue count and bandwidth limit come out the same for each attachment of a definition.
// The only failure comes from the filter binding, and by then the interface element is already in
// the tree, so the caller has to drop the document.
Result<void> AppendInterface(xml::Element devices, const DomainDefinition& definition,
                             const NetworkAttachment& attachment) {
  xml::Element interface = devices.AppendChild("interface");
  // A bridge takes precedence: when both bridge and network are set, the network name is ignored.
  if (!attachment.bridge.empty()) {
    interface.SetAttribute("type", "bridge");
    AppendWithAttribute(interface, "source", "bridge", attachment.bridge);
  } else {
    interface.SetAttribute("type", "network");
    AppendWithAttribute(interface, "source", "network", attachment.network);
  }
  // libvirt prints MAC addresses in lower case, so lowering here keeps the text equal to what is
  // read back later. Without a MAC the element is left out and libvirt generates one.
  if (!attachment.mac.empty()) AppendWithAttribute(interface, "mac", "address", AsciiLower(attachment.mac));
  AppendWithAttribute(interface, "model", "type", "virtio");
  // One virtio queue per vCPU, capped at 16: 4 vCPUs give 4 queues, 32 give 16.
  AppendWithAttribute(interface, "driver", "queues", std::to_string(std::min<uint64_t>(definition.vcpus, 16)));
  // Zero means no limit: the bandwidth element is left out altogether. Otherwise average and peak
  // get the same rate in both directions, so traffic cannot burst above the average.
  if (definition.bandwidth_mbps != 0) {
    const std::string rate = std::to_string(BandwidthKiBPerSecond(definition.bandwidth_mbps));
    xml::Element bandwidth = interface.AppendChild("bandwidth");
    for (std::string_view direction : {"inbound", "outbound"}) {
      xml::Element limit = AppendWithAttribute(bandwidth, direction, "average", rate);
      limit.SetAttribute("peak", rate);
    }
  }
  // Each interface of the definition gets the same filter and the same public address, so a filter
  // name combined with an unusable public_ip_cidr makes the whole build fail.
  if (!definition.filter_name.empty()) {
    return AppendManagedInterfaceFilterRef(interface, definition.filter_name, definition.public_ip_cidr);
  }
  return {};
}

void AppendFixedDevices(xml::Element devices) {
  xml::Element channel = AppendWithAttribute(devices, "channel", "type", "unix");
  // The source stays empty so that libvirt chooses the host socket path itself.
  channel.AppendChild("source");
  AppendWithAttribute(channel, "target", "type", "virtio").SetAttribute("name", "org.qemu.guest_agent.0");
  // A tablet reports absolute positions, which keeps the pointer aligned in a VNC session.
  AppendWithAttribute(devices, "input", "type", "tablet").SetAttribute("bus", "usb");
  xml::Element graphics = AppendWithAttribute(devices, "graphics", "type", "vnc");
  graphics.SetAttribute("autoport", "yes");
  graphics.SetAttribute("listen", "127.0.0.1");
  AppendWithAttribute(devices.AppendChild("video"), "model", "type", "vga");
  xml::Element balloon = AppendWithAttribute(devices, "memballoon", "model", "virtio");
  // Lets the guest hand free pages back to the host without the balloon being resized. The stats
  // period below is in seconds.
  balloon.SetAttribute("freePageReporting", "on");
  AppendWithAttribute(balloon, "stats", "period", "10");
}

// Looks at the first filterref only. The match check and the update both go through here, so they
// act on the same element.
std::optional<xml::Element> FilterRef(const xml::Element& interface) { return interface.FirstChild("filterref"); }

// ---- reading ----

Disk ReadDisk(const xml::Element& disk) {
  Disk result;
  if (std::optional<xml::Element> source = disk.FirstChild("source")) result.path = source->AttributeOr("file");
  if (std::optional<xml::Element> target = disk.FirstChild("target")) result.device = target->AttributeOr("dev");
  if (std::optional<xml::Element> driver = disk.FirstChild("driver")) result.format = driver->AttributeOr("type");
  return result;
}

Interface ReadInterface(const xml::Element& interface) {
  Interface result;
  std::optional<xml::Element> link = interface.FirstChild("link");
  // The link counts as up unless the XML says "down" explicitly; a missing link element or state
  // means up, which is libvirt's default.
  result.link_up = !(link && link->Attribute("state") == "down");
  if (std::optional<xml::Element> mac = interface.FirstChild("mac")) result.mac = mac->AttributeOr("address");
  if (std::optional<xml::Element> source = interface.FirstChild("source")) {
    result.bridge = source->AttributeOr("bridge");
    result.network = source->AttributeOr("network");
  }
  return result;
}

// Accepts plain decimal digits only. std::from_chars skips no whitespace and takes no sign for an
// unsigned type, and the check that ptr reached the end refuses trailing text: "4" gives 4, while
// "", "-4", "4 " and "4x" fail, as does a number beyond 64 bits.
Result<uint64_t> ParseUnsigned(std::string_view what, const std::string& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return Fail(NewError(fmt::format("parse libvirt domain XML: invalid {} \"{}\"", what, text)));
  }
  return value;
}

}  // namespace

// 8192 is the number of bits in a KiB, and adding 8191 before the division rounds up. For 100
// Mbit/s, 100,000,000 / 8192 is about 12207.03, so the result is 12208; 1 gives 123 and 0 stays 0.
uint64_t BandwidthKiBPerSecond(uint64_t mbps) { return (mbps * 1000000 + 8191) / 8192; }

// Copies the fields one to one, except the policy, which is stored as JSON text. Encoding that
// policy is the only step that can fail, so it comes before any copying.
Result<ManagedMetadata> CreationMetadata(const DomainDefinition& definition) {
  Result<std::string> policy_json = json::Encode(definition.platform_network_policy);
  if (!policy_json) return Fail(Wrap("marshal platform network policy metadata", policy_json.error()));
  ManagedMetadata metadata;
  metadata.display_name = definition.display_name;
  metadata.disk_gib = definition.disk_gib;
  metadata.bandwidth_mbps = definition.bandwidth_mbps;
  metadata.hostname = definition.hostname;
  metadata.public_ip_cidr = definition.public_ip_cidr;
  metadata.public_pool_key = definition.public_pool_key;
  metadata.public_pool_cidr = definition.public_pool_cidr;
  metadata.gateway = definition.gateway;
  metadata.dns_servers = definition.dns_servers;
  metadata.network_selector = definition.network_selector;
  metadata.template_id = definition.template_id;
  metadata.root_volume = definition.root_volume_name;
  metadata.platform_policy_json = std::move(*policy_json);
  return metadata;
}

Result<std::string> BuildDomainXML(const DomainDefinition& definition) {
  if (Result<void> valid = ValidateDomainDefinition(definition); !valid) return Fail(valid.error());
  Result<ManagedMetadata> metadata = CreationMetadata(definition);
  if (!metadata) return Fail(metadata.error());

  xml::Document document = xml::Document::Create("domain");
  xml::Element domain = document.Root();
  domain.SetAttribute("type", "kvm");
  domain.AppendTextChild("name", definition.domain_name);
  domain.AppendTextChild("uuid", AsciiLower(definition.uuid));
  if (!definition.description.empty()) domain.AppendTextChild("description", definition.description);
  // The metadata element is new and empty here, so the managed element becomes its first child,
  // which is the position MetadataFromXML insists on.
  WriteManagedMetadata(ReplaceManagedElement(domain.AppendChild("metadata")), *metadata);
  domain.AppendTextChild("memory", std::to_string(definition.memory_mib)).SetAttribute("unit", "MiB");
  domain.AppendTextChild("vcpu", std::to_string(definition.vcpus)).SetAttribute("placement", "static");
  AppendOS(domain, definition);
  AppendFeatures(domain);
  // The guest sees the host's own CPU model and features, which ties live migration to hosts with
  // a matching CPU.
  AppendWithAttribute(domain, "cpu", "mode", "host-passthrough");
  domain.AppendTextChild("on_poweroff", "destroy");
  domain.AppendTextChild("on_reboot", "restart");
  domain.AppendTextChild("on_crash", "destroy");

  xml::Element devices = domain.AppendChild("devices");
  AppendRootDisk(devices, definition);
  if (!definition.seed_disk_path.empty()) AppendSeedDisk(devices, definition);
  for (const NetworkAttachment& attachment : definition.networks) {
    if (Result<void> added = AppendInterface(devices, definition, attachment); !added) return Fail(added.error());
  }
  AppendFixedDevices(devices);

  Result<std::string> text = document.Serialize();
  if (!text) return Fail(Wrap("marshal libvirt domain XML", text.error()));
  return text;
}

// The root element and the OS type are mandatory; other elements may be absent and leave their
// fields at the defaults. Malformed numbers or metadata fail the whole read, so a caller never
// gets a partly filled record.
Result<VMMetadata> MetadataFromXML(std::string_view domain_xml) {
  Result<xml::Document> document = xml::Document::Parse(domain_xml);
  if (!document) return Fail(Wrap("parse libvirt domain XML", document.error()));
  const xml::Element domain = document->Root();
  if (!domain.Is("domain")) return Fail(NewError("parse libvirt domain XML: root element is not domain"));
  std::optional<xml::Element> os = domain.FirstChild("os");
  std::optional<xml::Element> os_type = os ? os->FirstChild("type") : std::nullopt;
  if (!os_type) return Fail(NewError("domain XML is missing OS type"));

  VMMetadata vm;
  if (std::optional<xml::Element> uuid = domain.FirstChild("uuid")) vm.uuid = uuid->Text();
  if (std::optional<xml::Element> name = domain.FirstChild("name")) vm.name = name->Text();
  if (std::optional<xml::Element> description = domain.FirstChild("description")) vm.description = description->Text();
  vm.machine = os_type->AttributeOr("machine");
  vm.firmware = "bios";

  // A missing or empty metadata element is accepted and leaves the platform fields unset. Once it
  // has content, the managed element must be found, or the read fails.
  if (std::optional<xml::Element> metadata = domain.FirstChild("metadata"); metadata && metadata->FirstElementChild()) {
    std::optional<xml::Element> managed = FindManagedElement(*metadata);
    if (!managed) {
      return Fail(NewError("parse zarn-cloud domain metadata: the first metadata element is not zarn-cloud"));
    }
    Result<ManagedMetadata> stored = ReadManagedMetadata(*managed);
    if (!stored) return Fail(stored.error());
    // The display name replaces the libvirt domain name taken above; an empty one leaves the
    // domain name in place.
    if (!stored->display_name.empty()) vm.name = stored->display_name;
    vm.disk_gib = stored->disk_gib;
    vm.bandwidth_mbps = stored->bandwidth_mbps;
    vm.hostname = stored->hostname;
    vm.public_ip_cidr = stored->public_ip_cidr;
    vm.public_pool_key = stored->public_pool_key;
    vm.public_pool_cidr = stored->public_pool_cidr;
    vm.gateway = stored->gateway;
    vm.dns_servers = stored->dns_servers;
    vm.network = stored->network_selector;
    vm.template_id = stored->template_id;
  }
  if (std::optional<xml::Element> vcpu = domain.FirstChild("vcpu")) {
    Result<uint64_t> count = ParseUnsigned("vcpu", vcpu->Text());
    if (!count) return Fail(count.error());
    vm.vcpu = *count;
  }
  if (std::optional<xml::Element> memory = domain.FirstChild("memory")) {
    Result<uint64_t> amount = ParseUnsigned("memory", memory->Text());
    if (!amount) return Fail(amount.error());
    // The unit has to travel with the number: BuildDomainXML writes MiB, but libvirt reports KiB
    // once the domain is defined, so 4096 comes back as 4194304.
    vm.memory_mib = MemoryToMiB(*amount, memory->AttributeOr("unit"));
  }
  // os certainly holds a value here, because os_type could only have come from it. The presence of
  // a loader is what turns the "bios" default into "uefi".
  if (std::optional<xml::Element> loader = os->FirstChild("loader")) {
    vm.firmware = "uefi";
    vm.secure_boot = EqualsAsciiIgnoreCase(loader->AttributeOr("secure"), "yes");
  }
  if (std::optional<xml::Element> devices = domain.FirstChild("devices")) {
    for (const xml::Element& disk : devices->Children("disk")) {
      // The list is created on the first disk, so a domain without disks leaves it unset instead
      // of empty. Interfaces below work the same way.
      if (!vm.disks) vm.disks.emplace();
      vm.disks->push_back(ReadDisk(disk));
    }
    for (const xml::Element& interface : devices->Children("interface")) {
      if (!vm.interfaces) vm.interfaces.emplace();
      vm.interfaces->push_back(ReadInterface(interface));
    }
  }
  return vm;
}

// The address is extracted before anything is appended, so a failure leaves the interface
// unchanged.
Result<void> AppendManagedInterfaceFilterRef(xml::Element interface, std::string_view filter_name,
                                             std::string_view public_ip_cidr) {
  Result<std::string> address = PublicIPv4Address(public_ip_cidr);
  if (!address) return Fail(address.error());
  xml::Element filterref = AppendWithAttribute(interface, "filterref", "filter", filter_name);
  AppendWithAttribute(filterref, "parameter", "name", "IP").SetAttribute("value", *address);
  return {};
}

// An unparsable public_ip_cidr or a missing interface yields false, not an error. A second
// parameter also makes it false, even when IP itself matches.
bool ManagedInterfaceFilterIPMatches(const std::optional<xml::Element>& interface, std::string_view filter_name,
                                     std::string_view public_ip_cidr) {
  Result<std::string> address = PublicIPv4Address(public_ip_cidr);
  if (!address || !interface) return false;
  std::optional<xml::Element> filterref = FilterRef(*interface);
  if (!filterref || filterref->Attribute("filter") != filter_name) return false;
  const std::vector<xml::Element> parameters = filterref->Children("parameter");
  return parameters.size() == 1 && parameters[0].Attribute("name") == "IP" &&
         parameters[0].Attribute("value") == *address;
}

// The new address is checked first, then the old binding, and only then is the value written, so
// both failures leave the XML untouched. An old address that cannot be parsed also ends in the
// conflict error, since the match check returns false for it.
Result<void> UpdateManagedInterfaceFilterIP(xml::Element interface, std::string_view filter_name,
                                            std::string_view old_public_ip_cidr, std::string_view new_public_ip_cidr) {
  Result<std::string> new_address = PublicIPv4Address(new_public_ip_cidr);
  if (!new_address) return Fail(new_address.error());
  if (!ManagedInterfaceFilterIPMatches(interface, filter_name, old_public_ip_cidr)) {
    return Fail(NewError(ErrConflict(), "network_filter_binding_changed",
                         "managed VM network filter IP binding does not match its recorded public address"));
  }
  // Both dereferences depend on the successful match above, which proved that the filterref exists
  // and has exactly one parameter, named IP.
  FilterRef(interface)->FirstChild("parameter")->SetAttribute("value", *new_address);
  return {};
}

}  // namespace zarn::hypervisor
