/*
 * Converts a managed domain's definition between booting its root disk and booting a rescue ISO
 * ahead of it, and checks that a definition given as text has the rescue layout. Staging and
 * restoring edit the caller's parsed document in place, finding disks by device type and target
 * name. The validation parses the text itself, settles from <os> which boot form applies, then
 * walks the disks with shared counters and judges the totals last. Staging does not write the
 * rescue marker, so the caller must set it in the metadata before the result can pass validation.
 */
#include "agent/hypervisor/reconfigure/rescue_layout.h"

#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/patterns.h"
#include "base/files/path.h"

namespace zarn::hypervisor {
namespace {

Error InvalidDomain(const char* message) { return NewError(ErrConflict(), "invalid_domain", message); }

// Handles into the caller's document, not copies: edits made through them change that document.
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

// A disk without <target> yields an empty name, which matches neither "vda" nor "sdb".
std::string DiskTarget(const xml::Element& disk) {
  std::optional<xml::Element> target = disk.FirstChild("target");
  return target ? target->AttributeOr("dev") : std::string();
}

bool IsDiskOn(const xml::Element& disk, std::string_view device, std::string_view target) {
  return disk.AttributeOr("device") == device && DiskTarget(disk) == target;
}

// Children returns a collected list, so removing elements while looping over it skips none.
void RemoveChildren(const xml::Element& parent, std::string_view name) {
  for (xml::Element child : parent.Children(name)) child.Remove();
}

// Appends without looking for an existing <boot>, so the disk must have none when this is called.
void SetBootOrder(xml::Element disk, std::string_view order) {
  disk.AppendChild("boot").SetAttribute("order", order);
}

// The raw driver, file source, <readonly/> and order "1" are what RescueDiskMatches and
// CheckRescueDisk look for; change both sides together.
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

Error InvalidRescue(const char* message) { return NewError(ErrConflict(), "rescue_definition_invalid", message); }

// Empty when the disk has no <boot>; a <boot> without an order still yields a value, so the disk
// counts as taking part in the boot.
std::optional<std::string> BootOrder(const xml::Element& disk) {
  std::optional<xml::Element> boot = disk.FirstChild("boot");
  if (!boot) return std::nullopt;
  return boot->AttributeOr("order");
}

// The boot devices of <os>: none (per-device order) or the legacy pair.
enum class BootForm { kPerDevice, kLegacy, kInvalid };

// The pair must be cdrom then hd. The normal layout's single hd, or hd followed by cdrom, is
// kInvalid.
BootForm BootFormOf(const xml::Element& os) {
  const std::vector<xml::Element> boots = os.Children("boot");
  if (boots.empty()) return BootForm::kPerDevice;
  if (boots.size() == 2 && boots[0].AttributeOr("dev") == "cdrom" && boots[1].AttributeOr("dev") == "hd") {
    return BootForm::kLegacy;
  }
  return BootForm::kInvalid;
}

// Does not compare the driver's name or the target's bus.
bool RescueDiskMatches(const xml::Element& disk, std::string_view rescue_iso_path) {
  std::optional<xml::Element> driver = disk.FirstChild("driver");
  std::optional<xml::Element> source = disk.FirstChild("source");
  return driver && driver->AttributeOr("type") == "raw" && source && source->Attribute("file") &&
         CleanPath(source->AttributeOr("file")) == CleanPath(rescue_iso_path) && disk.FirstChild("readonly");
}

// Counts of the disk walk.
struct RescueDiskCounts {
  int rescue = 0;
  int root = 0;
  int booting = 0;
};

// Judges one disk and adds it to the counts, which the caller compares after the last disk. How
// many root or rescue disks exist cannot be decided here.
Result<void> CheckRescueDisk(const xml::Element& disk, BootForm form, std::string_view rescue_iso_path,
                             RescueDiskCounts& counts) {
  const std::optional<std::string> order = BootOrder(disk);
  if (order) ++counts.booting;
  const bool root = IsDiskOn(disk, "disk", kRootDiskTarget);
  const bool rescue = IsDiskOn(disk, "cdrom", kRescueDiskTarget);
  if (root) {
    ++counts.root;
    // A missing order also differs from "2", so a root disk without <boot> is refused here too.
    if (form == BootForm::kPerDevice && order != "2") {
      return Fail(InvalidRescue("managed root disk is not the rescue fallback boot device"));
    }
  }
  if ((root || rescue) && form == BootForm::kLegacy && order) {
    return Fail(InvalidRescue("legacy rescue boot mixes global and per-device order"));
  }
  if (rescue) {
    ++counts.rescue;
    if (form == BootForm::kPerDevice && order != "1") {
      return Fail(InvalidRescue("managed rescue disk is not the first boot device"));
    }
    if (!RescueDiskMatches(disk, rescue_iso_path)) {
      return Fail(InvalidRescue("rescue boot disk does not match the managed template"));
    }
  }
  // Applies to both boot forms: a seed CD-ROM with order "3" is refused in the legacy form as
  // well.
  if (!root && !rescue && order) return Fail(InvalidRescue("an unmanaged disk participates in rescue boot order"));
  return {};
}

}  // namespace

// FullMatch covers the whole string, so an id with anything before or after the key does not
// match.
bool IsRescueTemplateId(std::string_view id) { return RE2::FullMatch(id, Patterns().catalog_key); }

Result<void> ValidateRescueDefinition(std::string_view domain_xml, std::string_view template_id,
                                      std::string_view rescue_iso_path) {
  Result<ManagedDomainDocument> parsed = ParseManagedDomain(domain_xml);
  if (!parsed) return Fail(parsed.error());
  const xml::Element domain = parsed->document.Root();
  std::optional<xml::Element> os = domain.FirstChild("os");
  std::optional<xml::Element> devices = domain.FirstChild("devices");
  if (parsed->metadata.rescue_template_id != template_id || !os || !devices) {
    return Fail(InvalidRescue("rescue boot metadata or order is invalid"));
  }
  const BootForm form = BootFormOf(*os);
  if (form == BootForm::kInvalid) return Fail(InvalidRescue("rescue boot metadata or order is invalid"));
  RescueDiskCounts counts;
  for (const xml::Element& disk : devices->Children("disk")) {
    if (Result<void> checked = CheckRescueDisk(disk, form, rescue_iso_path, counts); !checked) return checked;
  }
  // Per device, the root's "2" and the rescue disk's "1" make two booting disks; the legacy form
  // has none. Two well-formed rescue disks pass the walk one by one but end as rescue 2, root 1,
  // booting 3, and are refused here.
  const int wanted_booting = form == BootForm::kPerDevice ? 2 : 0;
  if (counts.rescue != 1 || counts.root != 1 || counts.booting != wanted_booting) {
    return Fail(InvalidRescue("rescue boot must contain exactly one rescue disk and one managed root fallback"));
  }
  return {};
}

// Not repeatable: a document that is already staged has a cdrom on sdb and is refused.
Result<void> StageRescueBoot(xml::Document& document, std::string_view rescue_iso_path) {
  Result<BootSections> sections = RequireBootSections(document);
  if (!sections) return Fail(sections.error());
  // Libvirt does not accept <boot> in <os> together with per-device boot orders, so the global
  // entries have to go.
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
  // Known only after the whole walk, since the root disk may stand anywhere in the list.
  if (!root_disk) return Fail(InvalidDomain("managed root disk is missing"));
  SetBootOrder(*root_disk, "2");
  AppendRescueDisk(sections->devices, rescue_iso_path);
  return {};
}

// Works from either rescue form, because it strips whatever boot entries it finds before writing
// the single hd entry. Original per-disk orders are not recorded and do not come back.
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
  // This wipes the recorded running state and autostart, so a caller that still needs them must
  // read them before the call. Only the struct changes here; the document's own metadata element
  // is not touched.
  metadata.rescue_template_id.clear();
  metadata.rescue_was_running = false;
  metadata.rescue_original_autostart = false;
  return {};
}

}  // namespace zarn::hypervisor
