#include "agent/hypervisor/reconfigure/rescue_layout.h"

#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/hypervisor_error.h"

namespace zarn::hypervisor {
namespace {

Error InvalidDomain(const char* message) { return NewError(ErrConflict(), "invalid_domain", message); }

struct BootSections {
  xml::Element os;
  xml::Element devices;
};

Result<BootSections> RequireBootSections(const xml::Document& document) {
  xml::Element domain = document.Root();
  std::optional<xml::Element> os = domain.FirstChild("os");
  std::optional<xml::Element> devices = domain.FirstChild("devices");
  if (!os || !devices) return Fail(InvalidDomain("managed domain XML is incomplete"));
  return BootSections{*os, *devices};
}

std::string DiskTarget(const xml::Element& disk) {
  std::optional<xml::Element> target = disk.FirstChild("target");
  return target ? target->AttributeOr("dev") : std::string();
}

bool IsDiskOn(const xml::Element& disk, std::string_view device, std::string_view target) {
  return disk.AttributeOr("device") == device && DiskTarget(disk) == target;
}

void RemoveChildren(const xml::Element& parent, std::string_view name) {
  for (xml::Element child : parent.Children(name)) child.Remove();
}

void SetBootOrder(xml::Element disk, std::string_view order) {
  disk.AppendChild("boot").SetAttribute("order", order);
}

void AppendRescueDisk(xml::Element devices, std::string_view rescue_iso_path) {
  xml::Element disk = devices.AppendChild("disk");
  disk.SetAttribute("type", "file");
  disk.SetAttribute("device", "cdrom");
  xml::Element driver = disk.AppendChild("driver");
  driver.SetAttribute("name", "qemu");
  driver.SetAttribute("type", "raw");
  disk.AppendChild("source").SetAttribute("file", rescue_iso_path);
  xml::Element target = disk.AppendChild("target");
  target.SetAttribute("dev", kRescueDiskTarget);
  target.SetAttribute("bus", "sata");
  disk.AppendChild("readonly");
  SetBootOrder(disk, "1");
}

}  // namespace

Result<void> StageRescueBoot(xml::Document& document, std::string_view rescue_iso_path) {
  Result<BootSections> sections = RequireBootSections(document);
  if (!sections) return Fail(sections.error());
  RemoveChildren(sections->os, "boot");
  std::optional<xml::Element> root_disk;
  for (xml::Element disk : sections->devices.Children("disk")) {
    RemoveChildren(disk, "boot");
    if (IsDiskOn(disk, "disk", kRootDiskTarget)) {
      if (root_disk) return Fail(InvalidDomain("managed domain contains multiple root disks"));
      root_disk = disk;
    } else if (IsDiskOn(disk, "cdrom", kRescueDiskTarget)) {
      return Fail(InvalidDomain("managed rescue disk target is already in use"));
    }
  }
  if (!root_disk) return Fail(InvalidDomain("managed root disk is missing"));
  SetBootOrder(*root_disk, "2");
  AppendRescueDisk(sections->devices, rescue_iso_path);
  return {};
}

Result<void> RestoreNormalBootLayout(xml::Document& document, ManagedMetadata& metadata) {
  Result<BootSections> sections = RequireBootSections(document);
  if (!sections) return Fail(sections.error());
  RemoveChildren(sections->os, "boot");
  sections->os.AppendChild("boot").SetAttribute("dev", "hd");
  for (xml::Element disk : sections->devices.Children("disk")) {
    if (IsDiskOn(disk, "cdrom", kRescueDiskTarget)) {
      disk.Remove();
      continue;
    }
    RemoveChildren(disk, "boot");
  }
  metadata.rescue_template_id.clear();
  metadata.rescue_was_running = false;
  metadata.rescue_original_autostart = false;
  return {};
}

}  // namespace zarn::hypervisor
