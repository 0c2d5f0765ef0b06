// Deleting catalog items (templates, rescue images, user ISOs): both of an
// item's volumes, the image and its entry, but only when the item is
// complete, unchanged since the delete began and used by no domain
// definition; afterwards both are proven gone.
//
//   Result<void> deleted = DeleteTemplate(ctx, api, conn, "debian-12");
//   if (!deleted) ...   // operation::IsUncertain: volumes may be gone
//
// Each delete, for its item (catalog/items.h, codes prefixed with the
// item's resource type "template", "rescue_template" or "user_iso"):
//   1. an ended context: its error;
//   2. the id (and owner) rules: "invalid_template_id", "invalid_rescue_template_id",
//      "invalid_user_iso";
//   3. artifact presence: neither volume "<type>_not_found" (not found),
//      one of them "<type>_artifacts_inconsistent";
//   4. the item loads with its entry store loader, and
//   5. its image volume is opened; a not-found failure of 4 or 5 means the
//      item changed since 3: "<type>_artifacts_inconsistent" ("... managed
//      artifacts changed during deletion"; for rescue images and ISOs an
//      image gone at 5: "... image disappeared during deletion");
//   6. no domain definition uses the image (VolumeReferenced):
//      "<type>_in_use";
//   7. started: the image volume is deleted, then
//   8. the entry volume, and
//   9. both are proven absent (ConfirmCatalogArtifactsAbsent).
//
// Contract:
//   - Every failure before step 7 is marked not applied
//     (operation::MarkNotApplied; an ended context stays uncertain); every
//     failure from step 7 on is uncertain, so a delete has no definite
//     failure.
//   - Takes no lock: the journal's admission keys (the item's entry and
//     volumes) keep the item's other mutations and the VM operations that
//     use it apart.
//   - Every libvirt handle is released on every way out.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/hypervisor/catalog/items.h"
#include "agent/hypervisor/libvirt/api.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

Result<void> DeleteTemplate(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                            std::string_view template_id);
Result<void> DeleteRescueTemplate(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                  std::string_view rescue_id);
Result<void> DeleteUserISO(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view iso_id,
                           int64_t owner_id);

// Whether the item's image and entry volumes exist now. A missing volume
// is absence; lookup failures (LookupOptionalManagedVolume) are returned.
struct CatalogArtifacts {
  bool image_present = false;
  bool entry_present = false;
};
Result<CatalogArtifacts> CatalogArtifactPresence(const LibvirtApi& api, virConnectPtr conn, const CatalogItem& item);

// Success only when both volumes are absent; otherwise uncertain: the
// presence failure, or ErrConflict "catalog_cleanup_pending" ("<label>
// managed artifacts remain after deletion").
Result<void> ConfirmCatalogArtifactsAbsent(const LibvirtApi& api, virConnectPtr conn, const CatalogItem& item);

// `failure` unchanged, unless it is of the not-found kind: then a new
// ErrConflict `code`, "<label> managed artifacts changed during deletion",
// without a cause.
Error CatalogDeleteEvidenceChanged(const Error& failure, std::string_view label, std::string_view code);

// True when a domain definition (inactive, of every domain) has a disk
// whose source `file` or `dev` is exactly the volume's path. Disks named by
// pool and volume are not matched; a domain gone since the listing is
// skipped. Failures: "read storage volume path", "list domains for volume
// reference check", "read domain XML for volume reference check"
// (translated), and the plain "parse domain volume references: <cause>".
Result<bool> VolumeReferenced(const LibvirtApi& api, virConnectPtr conn, virStorageVolPtr volume);

}  // namespace zarn::hypervisor
