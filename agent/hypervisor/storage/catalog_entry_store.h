// The catalog entry store: image templates, rescue images and users' ISO
// images kept in libvirt itself, without a database.
//
// Each catalog item is an image volume in the storage pool of its kind plus
// its catalog entry: the compact JSON of its record, stored as a raw volume
// of its own beside the image in the same pool.
//
//   kind          pool                     image volume                entry volume
//   template      zarn-cloud-templates     template-<id>.qcow2         zarn-template-<id>.json
//   rescue image  zarn-cloud-rescue-isos   rescue-<id>.iso             zarn-rescue-<id>.json
//   user ISO      zarn-cloud-user-isos     useriso-<owner>-<id>.iso    zarn-useriso-<owner>-<id>.json
//
// (the names come from admission.h). An entry volume has the format "raw",
// a capacity of exactly the document's length and the document as its
// whole content; a document is 1 to kCatalogEntryLimit bytes.
//
//   CatalogEntryStore store(backend.api(), backend.connection());
//   Result<ImageTemplate> entry = store.LoadImageTemplate(ctx, "debian-12");
//   if (!entry) return Fail(entry.error());    // "template_catalog_invalid", ...
//
// Contract:
//   - Refusals are hypervisor errors (hypervisor_error.h) with a fixed code
//     and message; libvirt failures go through TranslateLibvirtError, and
//     for steps that change the host through MutationLibvirtError. Errors
//     of the volume lookup, the small-volume download and the context pass
//     through unchanged.
//   - Entries are read leniently: undeclared keys are ignored and key names
//     match without regard to case. They are written in the record's key
//     order by the exact JSON writer.
//   - Writing is not a transaction: once a replaced entry's old volume has
//     been deleted, every later failure is an uncertain outcome
//     (operation::IsUncertain), because no entry is left behind.
//     ReplaceEntry writes the old document back in that case.
//   - Every libvirt handle is released on every way out, except those that
//     TemplateVolume hands to its caller.
//   - The store holds no locks: the journal's admission keeps two writers
//     of one entry apart. It is a pair of pointers; copy it freely, but the
//     table and the connection must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The largest catalog entry document, in bytes.
inline constexpr size_t kCatalogEntryLimit = 65536;

// The smallest template image a template entry may describe, in bytes.
inline constexpr uint64_t kMinTemplateSizeBytes = 1048576;

// A template's pool and image volume, both owned by the holder.
struct TemplateVolumeHandles {
  StoragePool pool;
  StorageVolume volume;
};

class CatalogEntryStore {
 public:
  CatalogEntryStore(const LibvirtApi& api, virConnectPtr conn) : api_(&api), conn_(conn) {}

  // ---- loading entries with the checks that make them usable ----

  // The template's entry, as stored, after checking it against its image:
  // the id must match the template id pattern (ErrInvalidRequest
  // "invalid_template_id"); the entry must name this id, a non-zero
  // revision, a valid generation token and SHA-256, an image of at least
  // kMinTemplateSizeBytes and a non-zero virtual size (ErrConflict
  // "template_catalog_invalid"); the image volume must exist (ErrConflict
  // "template_volume_missing") with a capacity equal to the virtual size
  // (ErrConflict "template_capacity_changed").
  Result<ImageTemplate> LoadImageTemplate(const Context& ctx, std::string_view id) const;

  // The rescue image's entry, its size_bytes replaced by the ISO volume's
  // capacity: the id must be 32 lower-case hex digits (ErrInvalidRequest
  // "invalid_rescue_template_id"); the entry must name this id, a display
  // name and a valid SHA-256 (ErrConflict "rescue_catalog_invalid"); the
  // ISO volume must exist (ErrConflict "rescue_volume_missing").
  Result<RescueTemplate> LoadRescueTemplate(const Context& ctx, std::string_view id) const;

  // The user ISO's entry as stored: it must name this owner and this id,
  // the id must be 32 lower-case hex digits and the SHA-256 valid
  // (ErrConflict "user_iso_catalog_invalid"). The id is not checked before
  // the lookup (an id without an entry finds none) and the ISO volume
  // itself is not looked up.
  Result<UserISO> LoadUserISO(const Context& ctx, int64_t owner_id, std::string_view id) const;

  // ---- entries as records ----

  // Reads the entry volume `volume` of pool `pool` into `record` (fields
  // absent from the document keep their values). An absent volume is
  // ErrNotFound "catalog_entry_not_found"; an empty or oversized volume
  // ErrConflict "invalid_volume_size"; a document that does not decode
  // ErrConflict "catalog_entry_invalid" around the decoder's error. On
  // failure the record may be partly filled.
  Result<void> ReadEntry(const Context& ctx, const std::string& pool, const std::string& volume,
                         ImageTemplate& record) const;
  Result<void> ReadEntry(const Context& ctx, const std::string& pool, const std::string& volume,
                         RescueTemplate& record) const;
  Result<void> ReadEntry(const Context& ctx, const std::string& pool, const std::string& volume, UserISO& record) const;

  // Writes `record` as the entry volume `volume` of pool `pool` (see
  // WriteEntryDocument).
  Result<void> WriteEntry(const Context& ctx, const std::string& pool, const std::string& volume,
                          const ImageTemplate& record, bool replace) const;
  Result<void> WriteEntry(const Context& ctx, const std::string& pool, const std::string& volume,
                          const RescueTemplate& record, bool replace) const;
  Result<void> WriteEntry(const Context& ctx, const std::string& pool, const std::string& volume,
                          const UserISO& record, bool replace) const;

  // Replaces the entry volume `volume` of pool `pool` with `record`
  // (WriteEntryDocument with replace), keeping the item in the catalog
  // where it can: the stored document is read first (a failure there is
  // returned before anything changes; an absent entry is simply written).
  // When the new entry cannot be written once the old volume is gone, the
  // old document is written back, best effort and on a context that the
  // caller's end does not cancel (StorageRollbackContext). The write's
  // failure is returned all the same; a failed restore is joined to it and
  // the whole is uncertain.
  Result<void> ReplaceEntry(const Context& ctx, const std::string& pool, const std::string& volume,
                            const ImageTemplate& record) const;

  // ---- entries as documents ----

  // The whole content of the entry volume (see ReadEntry), not decoded.
  Result<std::string> ReadEntryDocument(const Context& ctx, const std::string& pool, const std::string& volume) const;

  // Stores `document` as a new raw entry volume of exactly its length.
  //   - A document that is empty or over kCatalogEntryLimit is refused
  //     (ErrInvalidRequest "catalog_entry_too_large") before libvirt is
  //     asked anything.
  //   - An existing entry is refused (ErrConflict "catalog_entry_exists")
  //     and left alone unless `replace` is set; then it is deleted first.
  //   - A failure to create the volume is uncertain. When the upload fails
  //     definitely, the new volume is deleted again and the upload error
  //     returned (uncertain after a replacement, see the contract); when
  //     that deletion fails too, the outcome is uncertain and carries both
  //     failures.
  Result<void> WriteEntryDocument(const Context& ctx, const std::string& pool, const std::string& volume,
                                  std::string_view document, bool replace) const;

  // ReplaceEntry over a document.
  Result<void> ReplaceEntryDocument(const Context& ctx, const std::string& pool, const std::string& volume,
                                    std::string_view document) const;

  // Deletes the entry volume. An absent volume is ErrNotFound
  // "catalog_entry_not_found".
  Result<void> DeleteEntry(const std::string& pool, const std::string& volume) const;

  // ---- template images ----

  // The template pool and the image volume of template `id`, for a caller
  // that clones or reads the image. A missing image is ErrConflict
  // "template_volume_missing" with libvirt's error as its cause.
  Result<TemplateVolumeHandles> TemplateVolume(std::string_view id) const;

 private:
  // The capacity of `volume` in bytes; a libvirt failure is translated
  // with `step`.
  Result<uint64_t> VolumeCapacity(virStorageVolPtr volume, std::string_view step) const;
  // The deletion of a volume this write has just created, after `upload`
  // failed definitely.
  Error RollBackCreatedEntry(virStorageVolPtr created, const Error& upload) const;
  // Writes `previous` back as the entry volume after the replacement
  // failed with `failure`, when no entry volume is left; returns the error
  // the replacement reports.
  Error RestoreReplacedEntry(const Context& ctx, const std::string& pool, const std::string& volume,
                             std::string_view previous, const Error& failure) const;

  const LibvirtApi* api_;
  virConnectPtr conn_;
};

// A new catalog id: 16 bytes of the cryptographically secure random source
// as 32 lower-case hexadecimal digits, or the random source's error.
Result<std::string> NewRandomID();

}  // namespace zarn::hypervisor
