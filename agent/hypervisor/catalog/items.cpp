/*
 * Builds the address of a catalog item from its kind, id and, for user ISOs, owner. The three
 * builders fill in pool, volume names and labels; the two functions after them turn such an item
 * into a journal resource or a delete result. Nothing here calls libvirt.
 */
#include "agent/hypervisor/catalog/items.h"

#include <fmt/format.h>

#include "agent/hypervisor/admission.h"

namespace zarn::hypervisor {

CatalogItem TemplateItem(std::string_view id) {
  return CatalogItem{.kind = CatalogKind::kTemplate,
                     .id = std::string(id),
                     .pool = std::string(kTemplatePool),
                     .image_volume = TemplateVolumeName(id),
                     .entry_volume = TemplateMetadataVolumeName(id),
                     .label = "template",
                     .resource_type = "template"};
}

CatalogItem RescueTemplateItem(std::string_view id) {
  return CatalogItem{.kind = CatalogKind::kRescueTemplate,
                     .id = std::string(id),
                     .pool = std::string(kRescuePool),
                     .image_volume = RescueImageVolumeName(id),
                     .entry_volume = RescueMetadataVolumeName(id),
                     .label = "rescue template",
                     .resource_type = "rescue_template"};
}

// The owner goes into both volume names, so one id under two owners gives two separate items in
// the same pool.
CatalogItem UserISOItem(int64_t owner_id, std::string_view id) {
  return CatalogItem{.kind = CatalogKind::kUserISO,
                     .id = std::string(id),
                     .owner_id = owner_id,
                     .pool = std::string(kUserISOPool),
                     .image_volume = UserISOImageVolumeName(owner_id, id),
                     .entry_volume = UserISOMetadataVolumeName(owner_id, id),
                     .label = "user ISO",
                     .resource_type = "user_iso"};
}

// Owner 7 with id "ab" gives "user-iso:7:ab". The prefixes use hyphens, unlike resource_type with
// its underscores.
std::string CatalogResourceID(const CatalogItem& item) {
  switch (item.kind) {
    case CatalogKind::kTemplate:
      return "template:" + item.id;
    case CatalogKind::kRescueTemplate:
      return "rescue-template:" + item.id;
    case CatalogKind::kUserISO:
      return fmt::format("user-iso:{}:{}", item.owner_id, item.id);
  }
  // Reached only by a value outside the three enumerators.
  return {};
}

CatalogDeleteResult DeletedCatalogItemResult(const CatalogItem& item) {
  // The flags are set without looking at the host, so the caller must have established the absence
  // first.
  return CatalogDeleteResult{.resource_type = item.resource_type,
                             .id = item.id,
                             .owner_id = item.kind == CatalogKind::kUserISO ? item.owner_id : 0,
                             .deleted = true,
                             .managed_image_absent = true,
                             .managed_metadata_absent = true,
                             .managed_artifacts_absent = true};
}

}  // namespace zarn::hypervisor
