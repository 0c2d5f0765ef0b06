/*
 * Deletes a catalog item as a pair of storage volumes, the image and the entry that describes it.
 * The three public deletes check their ids, describe the item, and pass DeleteItem a DeleteSteps
 * whose callback loads the entry and opens the image. DeleteItem then runs the shared sequence,
 * and nothing on the host changes until its first virStorageVolDelete. Failures before that point
 * are wrapped by NotApplied and later ones by EnsureUncertain, so moving a step across it also
 * means changing its wrapper.
 */
#include "agent/hypervisor/catalog/deletion.h"

#include <re2/re2.h>

#include <functional>
#include <optional>
#include <string>

#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/patterns.h"
#include "agent/hypervisor/storage/catalog_entry_store.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

// For a running domain this flag selects the persistent definition, the one its next start uses,
// instead of the live one.
constexpr unsigned int kInactiveDefinition = VIR_DOMAIN_XML_INACTIVE;

// FullMatch has to consume the whole text, so an id with a valid beginning and extra characters
// after it is refused.
bool Matches(std::string_view text, const RE2& pattern) { return RE2::FullMatch(text, pattern); }

Error NotApplied(const Error& error) { return *operation::MarkNotApplied(error); }

// An error that is already uncertain passes through as it is, so the mark is not applied twice.
Error EnsureUncertain(const Error& error) {
  return operation::IsUncertain(error) ? error : operation::MarkUncertain(error);
}

// What differs between the kinds once the ids are checked.
struct DeleteSteps {
  std::string in_use_message;
  // Names the step in the error when libvirt fails to delete the image volume.
  std::string delete_step;
  // Steps 4 and 5: loads the item and opens its image volume (the pool
  // handle, where one is needed, stays in `pool`).
  std::function<Result<StorageVolume>(StoragePool& pool)> open_image;
};

// A resource type of "template" gives "template_artifacts_inconsistent". The half-present item and
// the item that changed during the delete share this code; only their messages differ.
std::string InconsistentCode(const CatalogItem& item) { return item.resource_type + "_artifacts_inconsistent"; }

Result<void> DeleteItem(const LibvirtApi& api, virConnectPtr conn, const CatalogItem& item,
                        const DeleteSteps& steps) {
  // Step 3.
  Result<CatalogArtifacts> present = CatalogArtifactPresence(api, conn, item);
  // A failed lookup says nothing about presence, so it ends the delete instead of counting as a
  // missing volume.
  if (!present) return Fail(NotApplied(present.error()));
  // This has to come before the next test, whose condition also holds when both volumes are
  // missing.
  if (!present->image_present && !present->entry_present) {
    return Fail(NotApplied(NewError(ErrNotFound(), item.resource_type + "_not_found", item.label + " was not found")));
  }
  // Exactly one volume is missing here. The remaining half is left in place.
  if (!present->image_present || !present->entry_present) {
    return Fail(NotApplied(NewError(ErrConflict(), InconsistentCode(item),
                                    item.label + " image and managed metadata are inconsistent")));
  }
  // Steps 4 and 5.
  StoragePool pool(nullptr, api.virStoragePoolFree);
  // The pool handle is declared before the image, so it is destroyed after it and stays valid for
  // as long as the image is used.
  Result<StorageVolume> image = steps.open_image(pool);
  if (!image) return Fail(NotApplied(image.error()));
  // Step 6.
  Result<bool> referenced = VolumeReferenced(api, conn, image->get());
  // If the references can't be read the image may be in use, so the delete stops here.
  if (!referenced) return Fail(NotApplied(referenced.error()));
  if (*referenced) {
    return Fail(NotApplied(NewError(ErrConflict(), item.resource_type + "_in_use", steps.in_use_message)));
  }

  // Started: step 7 removes the image.
  if (api.virStorageVolDelete(image->get(), 0) < 0) {
    // Read the error before any further libvirt call, because libvirt keeps only the last error of
    // each thread.
    const Error failure = CaptureLibvirtError(api, "virStorageVolDelete");
    return Fail(EnsureUncertain(MutationLibvirtError(steps.delete_step, failure)));
  }
  image->Reset();
  // The image is already gone, so even a missing entry is reported as uncertain and not as a plain
  // not-found.
  if (Result<void> entry = CatalogEntryStore(api, conn).DeleteEntry(item.pool, item.entry_volume); !entry) {
    return Fail(EnsureUncertain(entry.error()));
  }
  // Success rests on looking both names up again, not on the return codes of the two deletes.
  return ConfirmCatalogArtifactsAbsent(api, conn, item);
}

// Steps 4 and 5 of a rescue image or user ISO: `load` reads the entry,
// then the image is looked up beside it.
DeleteSteps ImageBesideEntry(const LibvirtApi& api, virConnectPtr conn, const CatalogItem& item,
                             std::function<Result<void>()> load, std::string in_use_message,
                             std::string delete_step) {
  // The callback keeps references to `api` and `item`, so the returned steps must not outlive
  // them. The callers hold both in the scope that runs DeleteItem.
  return DeleteSteps{
      .in_use_message = std::move(in_use_message),
      .delete_step = std::move(delete_step),
      .open_image = [&api, conn, &item, load = std::move(load)](StoragePool&) -> Result<StorageVolume> {
        if (Result<void> loaded = load(); !loaded) {
          return Fail(CatalogDeleteEvidenceChanged(loaded.error(), item.label, InconsistentCode(item)));
        }
        Result<StorageVolume> image = LookupOptionalManagedVolume(api, conn, item.pool, item.image_volume);
        if (!image) return Fail(image.error());
        // The lookup reports a missing volume as success with an empty handle, which is why this
        // test follows the error test.
        if (!*image) {
          return Fail(
              NewError(ErrConflict(), InconsistentCode(item), item.label + " image disappeared during deletion"));
        }
        return std::move(*image);
      }};
}

}  // namespace

Result<void> DeleteTemplate(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                            std::string_view template_id) {
  // The context's error is returned without the not-applied mark, unlike the id failure below.
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  if (!Matches(template_id, Patterns().template_id)) {
    return Fail(NotApplied(NewError(ErrInvalidRequest(), "invalid_template_id", "template id is invalid")));
  }
  const CatalogItem item = TemplateItem(template_id);
  const CatalogEntryStore store(api, conn);
  const DeleteSteps steps{
      .in_use_message = "template volume is referenced by a VM",
      .delete_step = "delete template volume",
      .open_image = [&](StoragePool& pool) -> Result<StorageVolume> {
        // Only the success of the load counts: it shows that the entry can still be read and is
        // valid. The loaded template is dropped.
        if (Result<ImageTemplate> loaded = store.LoadImageTemplate(ctx, template_id); !loaded) {
          return Fail(CatalogDeleteEvidenceChanged(loaded.error(), item.label, InconsistentCode(item)));
        }
        Result<TemplateVolumeHandles> handles = store.TemplateVolume(template_id);
        if (!handles) return Fail(CatalogDeleteEvidenceChanged(handles.error(), item.label, InconsistentCode(item)));
        // Hands the pool to DeleteItem, since a pool left in `handles` would be released when this
        // callback returns.
        pool = std::move(handles->pool);
        return std::move(handles->volume);
      }};
  return DeleteItem(api, conn, item, steps);
}

Result<void> DeleteRescueTemplate(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                  std::string_view rescue_id) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  if (!Matches(rescue_id, Patterns().catalog_key)) {
    return Fail(
        NotApplied(NewError(ErrInvalidRequest(), "invalid_rescue_template_id", "rescue template id is invalid")));
  }
  const CatalogItem item = RescueTemplateItem(rescue_id);
  const CatalogEntryStore store(api, conn);
  const DeleteSteps steps = ImageBesideEntry(
      api, conn, item,
      [&]() -> Result<void> {
        Result<RescueTemplate> loaded = store.LoadRescueTemplate(ctx, rescue_id);
        if (!loaded) return Fail(loaded.error());
        return {};
      },
      "rescue template is attached to a VM", "delete rescue template volume");
  return DeleteItem(api, conn, item, steps);
}

// The owner is part of the item's description, so asking for owner 7's ISO as owner 8 ends in
// "user_iso_not_found".
Result<void> DeleteUserISO(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view iso_id,
                           int64_t owner_id) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  if (owner_id <= 0 || !Matches(iso_id, Patterns().catalog_key)) {
    return Fail(NotApplied(NewError(ErrInvalidRequest(), "invalid_user_iso", "owner_id or ISO id is invalid")));
  }
  const CatalogItem item = UserISOItem(owner_id, iso_id);
  const CatalogEntryStore store(api, conn);
  const DeleteSteps steps = ImageBesideEntry(
      api, conn, item,
      [&]() -> Result<void> {
        Result<UserISO> loaded = store.LoadUserISO(ctx, owner_id, iso_id);
        if (!loaded) return Fail(loaded.error());
        return {};
      },
      "user ISO is attached to a VM", "delete user ISO volume");
  return DeleteItem(api, conn, item, steps);
}

// Both handles are released on return, so the answer is a snapshot. DeleteItem therefore still
// handles a volume that vanishes afterwards.
Result<CatalogArtifacts> CatalogArtifactPresence(const LibvirtApi& api, virConnectPtr conn, const CatalogItem& item) {
  Result<StorageVolume> image = LookupOptionalManagedVolume(api, conn, item.pool, item.image_volume);
  if (!image) return Fail(image.error());
  Result<StorageVolume> entry = LookupOptionalManagedVolume(api, conn, item.pool, item.entry_volume);
  if (!entry) return Fail(entry.error());
  return CatalogArtifacts{.image_present = static_cast<bool>(*image), .entry_present = static_cast<bool>(*entry)};
}

Result<void> ConfirmCatalogArtifactsAbsent(const LibvirtApi& api, virConnectPtr conn, const CatalogItem& item) {
  Result<CatalogArtifacts> present = CatalogArtifactPresence(api, conn, item);
  // Without an answer the volumes may or may not remain, which leaves the outcome open.
  if (!present) return Fail(EnsureUncertain(present.error()));
  if (present->image_present || present->entry_present) {
    return Fail(operation::MarkUncertain(NewError(ErrConflict(), "catalog_cleanup_pending",
                                                  item.label + " managed artifacts remain after deletion")));
  }
  return {};
}

Error CatalogDeleteEvidenceChanged(const Error& failure, std::string_view label, std::string_view code) {
  // Other failures keep their own code: a damaged entry still surfaces as
  // "template_catalog_invalid".
  if (!Is(failure, ErrNotFound())) return failure;
  return NewError(ErrConflict(), std::string(code), std::string(label) + " managed artifacts changed during deletion");
}

Result<bool> VolumeReferenced(const LibvirtApi& api, virConnectPtr conn, virStorageVolPtr volume) {
  std::optional<std::string> path = TakeLibvirtString(api.virStorageVolGetPath(volume));
  if (!path) {
    return Fail(TranslateLibvirtError("read storage volume path", CaptureLibvirtError(api, "virStorageVolGetPath")));
  }
  Result<std::vector<Domain>> domains = ListAllDomains(api, conn, "list domains for volume reference check");
  if (!domains) return Fail(domains.error());
  for (Domain& domain : *domains) {
    std::optional<std::string> definition =
        TakeLibvirtString(api.virDomainGetXMLDesc(domain.get(), kInactiveDefinition));
    if (!definition) {
      const Error failure = CaptureLibvirtError(api, "virDomainGetXMLDesc");
      if (IsNoDomain(failure)) continue;  // undefined since the listing
      return Fail(TranslateLibvirtError("read domain XML for volume reference check", failure));
    }
    // The XML is already copied, so the handle is released before parsing.
    domain.Reset();
    Result<xml::Document> document = xml::Document::Parse(*definition);
    // One unreadable definition fails the whole check, because it could hold the reference being
    // looked for.
    if (!document) return Fail(Wrap("parse domain volume references", document.error()));
    const std::optional<xml::Element> devices = document->Root().FirstChild("devices");
    if (!devices) continue;
    for (const xml::Element& disk : devices->Children("disk")) {
      const std::optional<xml::Element> source = disk.FirstChild("source");
      // A disk without a source, such as an empty CD-ROM drive, uses no volume.
      if (!source) continue;
      // Both attributes are compared whatever the disk's type says. The match is exact, so
      // "<path>.bak" is no reference to "<path>".
      if (source->Attribute("file") == *path || source->Attribute("dev") == *path) return true;
    }
  }
  return false;
}

}  // namespace zarn::hypervisor
