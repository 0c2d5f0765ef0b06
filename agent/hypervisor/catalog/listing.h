// Listing the image catalog: the host's templates, its rescue images and
// one owner's ISO images, read from the catalog pools themselves.
//
//   Result<std::vector<ImageTemplate>> templates = ListTemplates(ctx, api, conn);
//   if (!templates) ...   // one unusable entry fails the whole list
//
// A listing reads the first kCatalogListingNames volume names of its pool in
// libvirt's order and, in that order, every entry volume among them (the
// kind's entry prefix and ".json"; image volumes and other names are
// skipped). Each entry is decoded leniently (undeclared keys ignored),
// checked, and its image volume looked up beside it:
//
//   kind       entry refused (conflict)                  image missing            size_bytes
//   template   "template_catalog_invalid": undecodable,  "template_volume_missing" as stored; the image's
//              id breaks the id rule, size_bytes below                            capacity must equal
//              1 MiB, virtual_size_bytes 0                                        virtual_size_bytes
//                                                                                 ("template_capacity_changed")
//   rescue     "rescue_catalog_invalid": undecodable,    "rescue_volume_missing"  the image's capacity
//              id or sha256 breaks its rule, bad name
//   user ISO   "user_iso_catalog_invalid": undecodable,  "user_iso_volume_missing" the image's capacity
//              other owner, id or sha256 breaks its rule
//
// Contract:
//   - Reads only. The result is sorted by id (checks/catalog_order.h); any
//     failure fails the whole listing, no partial list is returned; an
//     empty pool lists as an empty list.
//   - An ended context fails with its own error before libvirt is asked.
//   - libvirt failures are translated (TranslateLibvirtError) with the
//     step texts of each kind; the failures of the entry download and of
//     the image lookup (LookupOptionalManagedVolume) pass through unchanged.
//   - Every pool and volume handle is released on every way out.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// How many volume names of a pool a catalog listing reads: items whose
// entry volume lies beyond are not seen.
inline constexpr int kCatalogListingNames = 1024;

Result<std::vector<ImageTemplate>> ListTemplates(const Context& ctx, const LibvirtApi& api, virConnectPtr conn);

Result<std::vector<RescueTemplate>> ListRescueTemplates(const Context& ctx, const LibvirtApi& api, virConnectPtr conn);

// The ISOs of `owner_id`, which must be positive (ErrInvalidRequest
// "invalid_owner_id"); only that owner's entry volumes are read.
Result<std::vector<UserISO>> ListUserISOs(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                          int64_t owner_id);

}  // namespace zarn::hypervisor
