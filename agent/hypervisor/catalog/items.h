// One catalog item as the catalog's operations address it: the pool of its
// kind, its two volumes (the image and the small entry volume beside it),
// and how messages, journal resources and delete results name it.
//
//   kind            pool                      image / entry volume                          label
//   template        zarn-cloud-templates      template-<id>.qcow2 / zarn-template-<id>.json  "template"
//   rescue image    zarn-cloud-rescue-isos    rescue-<id>.iso / zarn-rescue-<id>.json        "rescue template"
//   user ISO        zarn-cloud-user-isos      useriso-<owner>-<id>.iso /                     "user ISO"
//                                             zarn-useriso-<owner>-<id>.json
//
// The builders only compose names; they check nothing (the operations test
// ids and owners first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/hypervisor/records.h"

namespace zarn::hypervisor {

enum class CatalogKind { kTemplate, kRescueTemplate, kUserISO };

struct CatalogItem {
  CatalogKind kind = CatalogKind::kTemplate;
  std::string id;
  int64_t owner_id = 0;  // user ISOs only
  std::string pool;
  std::string image_volume;
  std::string entry_volume;
  std::string label;          // "template", "rescue template", "user ISO"
  std::string resource_type;  // "template", "rescue_template", "user_iso"
};

CatalogItem TemplateItem(std::string_view id);
CatalogItem RescueTemplateItem(std::string_view id);
CatalogItem UserISOItem(int64_t owner_id, std::string_view id);

// The journal resource of an item's operations: "template:<id>",
// "rescue-template:<id>", "user-iso:<owner>:<id>".
std::string CatalogResourceID(const CatalogItem& item);

// The result of a delete that has taken effect: the item's resource type,
// id, owner (user ISOs), and all four absence flags true.
CatalogDeleteResult DeletedCatalogItemResult(const CatalogItem& item);

}  // namespace zarn::hypervisor
