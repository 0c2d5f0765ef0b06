/*
 * Stores catalog records as small JSON volumes in libvirt storage pools and loads them back with
 * checks against the requested item. Record reads go through ReadEntryDocument and then the
 * lenient decoder, and record writes through the encoder and then WriteEntryDocument, so lookups,
 * size limits and rollback sit in the document methods. A write with `replace` deletes the old
 * volume before creating the new one, so ReplaceEntry keeps the old document in memory to put it
 * back. After a direct libvirt call fails, its error is captured before any other libvirt call is
 * made.
 */
#include "agent/hypervisor/storage/catalog_entry_store.h"

#include <re2/re2.h>

#include <optional>
#include <utility>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/patterns.h"
#include "agent/hypervisor/storage/stream.h"
#include "agent/hypervisor/storage/volumes.h"
#include "agent/operation/failure.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

// Bytes of randomness in a catalog id.
constexpr size_t kRandomIDBytes = 16;

// The code string must stay equal to the one IsCatalogEntryNotFound compares with;
// ReplaceEntryDocument relies on that match to tell an absent entry from a failed read.
Error CatalogEntryNotFound() {
  return NewError(ErrNotFound(), "catalog_entry_not_found", "catalog entry was not found");
}

// One error covers each check of TemplateEntryUsable, so it does not tell which field was refused.
Error TemplateCatalogInvalid() {
  return NewError(ErrConflict(), "template_catalog_invalid", "template catalog metadata is invalid");
}

// `cause` is empty when the lookup reported absence as an empty handle (LoadImageTemplate) and
// holds libvirt's error when the volume was looked up directly (TemplateVolume).
Error TemplateVolumeMissing(std::optional<Error> cause) {
  return NewError(ErrConflict(), "template_volume_missing", "template catalog references a missing image volume",
                  std::move(cause));
}

// An error without a hypervisor error in it yields null and counts as "not this one", so callers
// treat it as a real failure.
bool IsCatalogEntryNotFound(const Error& error) {
  const HypervisorError* found = FindHypervisorError(error);
  return found != nullptr && found->code() == "catalog_entry_not_found";
}

// The whole text has to match, so a valid key with extra characters before or after it is refused.
bool Matches(std::string_view text, const RE2& pattern) { return RE2::FullMatch(text, pattern); }

// The checks of step 3 of loading a template; `id` is the requested one.
bool TemplateEntryUsable(const ImageTemplate& entry, std::string_view id) {
  // Comparing the id catches a document stored under another item's volume name. The zero check on
  // the virtual size matters later: a record of 0 would otherwise agree with a volume of capacity
  // 0. The size bound is inclusive, so 1048576 bytes pass and 1048575 do not.
  const BackendPatterns& patterns = Patterns();
  return entry.id == id && entry.revision != 0 &&
         Matches(entry.generation_token, patterns.template_generation_token) &&
         Matches(entry.sha256, patterns.image_sha256) && entry.size_bytes >= kMinTemplateSizeBytes &&
         entry.virtual_size_bytes != 0;
}

// The size is not checked here, because LoadRescueTemplate overwrites it with the capacity of the
// ISO volume.
bool RescueEntryUsable(const RescueTemplate& entry, std::string_view id) {
  const BackendPatterns& patterns = Patterns();
  return entry.id == id && Matches(entry.name, patterns.display_text) && Matches(entry.sha256, patterns.image_sha256);
}

// Since entry.id must equal `id`, matching it against the key pattern also checks the form of the
// requested id, which LoadUserISO does not do beforehand.
bool UserISOEntryUsable(const UserISO& entry, int64_t owner_id, std::string_view id) {
  const BackendPatterns& patterns = Patterns();
  return entry.owner_id == owner_id && entry.id == id && Matches(entry.id, patterns.catalog_key) &&
         Matches(entry.sha256, patterns.image_sha256);
}

// Decodes a stored entry: undeclared keys are skipped, names match in any
// case.
template <class Record>
Result<void> DecodeEntry(std::string_view document, Record& record) {
  // The decoder's error becomes the cause, so callers can branch on one fixed code and the detail
  // is still there for diagnosis.
  if (Result<void> decoded = json::DecodeLenient(document, record); !decoded) {
    return Fail(NewError(ErrConflict(), "catalog_entry_invalid", "catalog entry is invalid", decoded.error()));
  }
  return {};
}

// Shared body of the ReadEntry overloads. Errors of the document read pass through unchanged, so
// an absent volume stays distinguishable from a document that does not decode.
template <class Record>
Result<void> ReadRecord(const CatalogEntryStore& store, const Context& ctx, const std::string& pool,
                        const std::string& volume, Record& record) {
  Result<std::string> document = store.ReadEntryDocument(ctx, pool, volume);
  if (!document) return Fail(document.error());
  return DecodeEntry(*document, record);
}

// Encoding comes before any libvirt call, so a record that cannot be encoded leaves the pool, and
// an entry due for replacement, untouched.
template <class Record>
Result<void> WriteRecord(const CatalogEntryStore& store, const Context& ctx, const std::string& pool,
                         const std::string& volume, const Record& record, bool replace) {
  Result<std::string> document = json::Encode(record);
  if (!document) return Fail(document.error());
  return store.WriteEntryDocument(ctx, pool, volume, *document, replace);
}

// An uncertain outcome around `error`, which is returned as it is when it
// is uncertain already.
Error EnsureUncertain(const Error& error) {
  if (operation::IsUncertain(error)) return error;
  return operation::MarkUncertain(error);
}

}  // namespace

// ---- loading ----

Result<ImageTemplate> CatalogEntryStore::LoadImageTemplate(const Context& ctx, std::string_view id) const {
  // The id is checked before it becomes part of a volume name, so a malformed one never reaches
  // libvirt.
  if (!Matches(id, Patterns().template_id)) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_template_id", "template id is invalid"));
  }
  ImageTemplate entry;
  if (Result<void> read = ReadEntry(ctx, std::string(kTemplatePool), TemplateMetadataVolumeName(id), entry); !read) {
    return Fail(read.error());
  }
  // Nothing in the record is used before this check; the capacity comparison below depends on the
  // non-zero virtual size it establishes.
  if (!TemplateEntryUsable(entry, id)) return Fail(TemplateCatalogInvalid());

  // The lookup has two negative answers: a failed result means libvirt could not tell, and an
  // empty handle means the volume is absent. Only the second is reported as a missing image.
  Result<StorageVolume> image =
      LookupOptionalManagedVolume(*api_, conn_, std::string(kTemplatePool), TemplateVolumeName(id));
  if (!image) return Fail(image.error());
  if (!*image) return Fail(TemplateVolumeMissing(std::nullopt));
  Result<uint64_t> capacity = VolumeCapacity(image->get(), "read template volume info");
  if (!capacity) return Fail(capacity.error());
  // For a qcow2 volume, libvirt's capacity is the virtual disk size, not the size of the file. An
  // entry with virtual_size_bytes 10737418240 therefore needs a capacity of exactly 10737418240,
  // however small the file is; size_bytes is not compared.
  if (*capacity != entry.virtual_size_bytes) {
    return Fail(NewError(ErrConflict(), "template_capacity_changed",
                         "template volume capacity does not match catalog metadata"));
  }
  return entry;
}

Result<RescueTemplate> CatalogEntryStore::LoadRescueTemplate(const Context& ctx, std::string_view id) const {
  if (!Matches(id, Patterns().catalog_key)) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_rescue_template_id", "rescue template id is invalid"));
  }
  RescueTemplate entry;
  // A read failure is returned as it is: a rescue image without an entry gives
  // "catalog_entry_not_found", not "rescue_catalog_invalid".
  if (Result<void> read = ReadEntry(ctx, std::string(kRescuePool), RescueMetadataVolumeName(id), entry); !read) {
    return Fail(read.error());
  }
  if (!RescueEntryUsable(entry, id)) {
    return Fail(NewError(ErrConflict(), "rescue_catalog_invalid", "rescue template catalog metadata is invalid"));
  }

  Result<StorageVolume> image =
      LookupOptionalManagedVolume(*api_, conn_, std::string(kRescuePool), RescueImageVolumeName(id));
  if (!image) return Fail(image.error());
  if (!*image) {
    return Fail(
        NewError(ErrConflict(), "rescue_volume_missing", "rescue template catalog references a missing ISO volume"));
  }
  Result<uint64_t> capacity = VolumeCapacity(image->get(), "read rescue template volume info");
  if (!capacity) return Fail(capacity.error());
  // The volume's capacity wins over whatever size the stored document gives, so callers see the
  // size of the image that is present now.
  entry.size_bytes = *capacity;
  return entry;
}

// The owner is checked twice, through the volume name and through the record. If the volume named
// for owner 42 holds a record with owner_id 7, the lookup succeeds but the load is refused.
Result<UserISO> CatalogEntryStore::LoadUserISO(const Context& ctx, int64_t owner_id, std::string_view id) const {
  UserISO entry;
  if (Result<void> read = ReadEntry(ctx, std::string(kUserISOPool), UserISOMetadataVolumeName(owner_id, id), entry);
      !read) {
    return Fail(read.error());
  }
  if (!UserISOEntryUsable(entry, owner_id, id)) {
    return Fail(NewError(ErrConflict(), "user_iso_catalog_invalid", "user ISO catalog metadata is invalid"));
  }
  return entry;
}

// ---- records ----

Result<void> CatalogEntryStore::ReadEntry(const Context& ctx, const std::string& pool, const std::string& volume,
                                          ImageTemplate& record) const {
  return ReadRecord(*this, ctx, pool, volume, record);
}

Result<void> CatalogEntryStore::ReadEntry(const Context& ctx, const std::string& pool, const std::string& volume,
                                          RescueTemplate& record) const {
  return ReadRecord(*this, ctx, pool, volume, record);
}

Result<void> CatalogEntryStore::ReadEntry(const Context& ctx, const std::string& pool, const std::string& volume,
                                          UserISO& record) const {
  return ReadRecord(*this, ctx, pool, volume, record);
}

Result<void> CatalogEntryStore::WriteEntry(const Context& ctx, const std::string& pool, const std::string& volume,
                                           const ImageTemplate& record, bool replace) const {
  return WriteRecord(*this, ctx, pool, volume, record, replace);
}

Result<void> CatalogEntryStore::WriteEntry(const Context& ctx, const std::string& pool, const std::string& volume,
                                           const RescueTemplate& record, bool replace) const {
  return WriteRecord(*this, ctx, pool, volume, record, replace);
}

Result<void> CatalogEntryStore::WriteEntry(const Context& ctx, const std::string& pool, const std::string& volume,
                                           const UserISO& record, bool replace) const {
  return WriteRecord(*this, ctx, pool, volume, record, replace);
}

// ---- documents ----

Result<std::string> CatalogEntryStore::ReadEntryDocument(const Context& ctx, const std::string& pool,
                                                         const std::string& volume) const {
  // The context governs only the download below; this lookup does not take it.
  Result<StorageVolume> entry = LookupOptionalManagedVolume(*api_, conn_, pool, volume);
  if (!entry) return Fail(entry.error());
  if (!*entry) return Fail(CatalogEntryNotFound());
  // The limit is the one WriteEntryDocument enforces, so each document it accepts also fits when
  // read back.
  return DownloadSmallVolume(ctx, *api_, conn_, entry->get(), kCatalogEntryLimit);
}

Result<void> CatalogEntryStore::WriteEntryDocument(const Context& ctx, const std::string& pool,
                                                   const std::string& volume, std::string_view document,
                                                   bool replace) const {
  // A document of 65536 bytes is accepted and one of 65537 is refused. An empty one is refused
  // under the same code, since a volume of capacity 0 could not be read back as an entry.
  if (document.empty() || document.size() > kCatalogEntryLimit) {
    return Fail(NewError(ErrInvalidRequest(), "catalog_entry_too_large", "catalog entry exceeds its size limit"));
  }
  // Built before anything changes, so a name libvirt's XML cannot carry
  // never costs an existing entry.
  Result<std::string> definition = StorageVolumeXML(volume, document.size(), "raw");
  if (!definition) return Fail(definition.error());

  StoragePool catalog_pool = OwnStoragePool(*api_, api_->virStoragePoolLookupByName(conn_, pool.c_str()));
  if (!catalog_pool) {
    return Fail(
        TranslateLibvirtError("lookup catalog storage pool", CaptureLibvirtError(*api_, "virStoragePoolLookupByName")));
  }

  StorageVolume existing = OwnStorageVolume(*api_, api_->virStorageVolLookupByName(catalog_pool.get(), volume.c_str()));
  // A null handle can mean absence or a failed lookup. Only libvirt's "no such volume" error lets
  // the write go on; any other stops it before something is deleted or created.
  if (!existing) {
    const Error failure = CaptureLibvirtError(*api_, "virStorageVolLookupByName");
    if (!IsNoStorageVolume(failure)) return Fail(TranslateLibvirtError("lookup catalog entry", failure));
  }
  // Kept as a flag because the handle is released below, while the error path at the end still
  // needs to know that an old entry was deleted.
  const bool replaced = static_cast<bool>(existing);
  if (replaced) {
    if (!replace) return Fail(NewError(ErrConflict(), "catalog_entry_exists", "catalog entry already exists"));
    // A failed deletion ends the write before creation, so the old volume may still be there;
    // RestoreReplacedEntry looks for it before writing.
    if (api_->virStorageVolDelete(existing.get(), 0) < 0) {
      return Fail(MutationLibvirtError("replace catalog entry", CaptureLibvirtError(*api_, "virStorageVolDelete")));
    }
    // Releases the handle of the deleted volume before another volume is created under the same
    // name.
    existing.Reset();
  }

  StorageVolume created =
      OwnStorageVolume(*api_, api_->virStorageVolCreateXML(catalog_pool.get(), definition->c_str(), 0));
  // A failed call does not prove that no volume was made, so the outcome is uncertain even when
  // nothing was replaced.
  if (!created) {
    return Fail(operation::MarkUncertain(
        MutationLibvirtError("create catalog entry", CaptureLibvirtError(*api_, "virStorageVolCreateXML"))));
  }

  Result<void> uploaded = UploadStorageVolume(ctx, *api_, conn_, created.get(), document);
  if (uploaded) return {};
  // With an uncertain upload the content of the new volume is unknown, so it is left in place and
  // not rolled back.
  if (operation::IsUncertain(uploaded.error())) return Fail(uploaded.error());
  const Error failure = RollBackCreatedEntry(created.get(), uploaded.error());
  // A replaced entry was deleted above, so no entry is left at all: a
  // definite failure would hide that.
  return Fail(replaced ? EnsureUncertain(failure) : failure);
}

// Encodes first, so an encoding failure is returned before the stored entry is even read.
Result<void> CatalogEntryStore::ReplaceEntry(const Context& ctx, const std::string& pool, const std::string& volume,
                                             const ImageTemplate& record) const {
  Result<std::string> document = json::Encode(record);
  if (!document) return Fail(document.error());
  return ReplaceEntryDocument(ctx, pool, volume, *document);
}

Result<void> CatalogEntryStore::ReplaceEntryDocument(const Context& ctx, const std::string& pool,
                                                     const std::string& volume, std::string_view document) const {
  // The old document is read but not decoded, so one that is no valid record can still be restored
  // byte for byte. An entry that cannot be read, such as an empty volume, stops the replacement,
  // because it could not be put back.
  Result<std::string> previous = ReadEntryDocument(ctx, pool, volume);
  if (!previous) {
    if (!IsCatalogEntryNotFound(previous.error())) return Fail(previous.error());
    return WriteEntryDocument(ctx, pool, volume, document, true);
  }
  // For example, the old volume is deleted, the new one is created, its upload fails definitely
  // and the rollback deletes it. No entry is left, so the restore writes `previous` back, and the
  // caller still gets the upload error, marked uncertain.
  Result<void> written = WriteEntryDocument(ctx, pool, volume, document, true);
  if (written) return {};
  return Fail(RestoreReplacedEntry(ctx, pool, volume, *previous, written.error()));
}

Error CatalogEntryStore::RestoreReplacedEntry(const Context& ctx, const std::string& pool, const std::string& volume,
                                              std::string_view previous, const Error& failure) const {
  // An entry volume that is still there is the old one (its deletion
  // failed) or a new one of unknown content: neither is overwritten.
  Result<StorageVolume> left = LookupOptionalManagedVolume(*api_, conn_, pool, volume);
  // A failed lookup counts like a volume that is still there: without proof of absence nothing is
  // written.
  if (!left || *left) return failure;
  CancelableContext restore = StorageRollbackContext(ctx);
  // Without `replace`, an entry that has appeared since the lookup is refused here instead of
  // being deleted.
  Result<void> restored = WriteEntryDocument(restore.context, pool, volume, previous, false);
  // Cancelled only after the write has returned, since the write runs on this context.
  restore.cancel();
  if (restored) return failure;
  return operation::MarkUncertain(Join({failure, Wrap("restore replaced catalog entry", restored.error())}));
}

// When the deletion succeeds nothing is left behind, so the upload error keeps its definite
// meaning. Otherwise a volume of partial content may remain, and both errors are reported
// together.
Error CatalogEntryStore::RollBackCreatedEntry(virStorageVolPtr created, const Error& upload) const {
  if (api_->virStorageVolDelete(created, 0) == 0) return upload;
  const Error rollback =
      MutationLibvirtError("roll back catalog entry", CaptureLibvirtError(*api_, "virStorageVolDelete"));
  return operation::MarkUncertain(Join({upload, rollback}));
}

// Removes only the named volume; an image stored beside the entry is not touched.
Result<void> CatalogEntryStore::DeleteEntry(const std::string& pool, const std::string& volume) const {
  Result<StorageVolume> entry = LookupOptionalManagedVolume(*api_, conn_, pool, volume);
  if (!entry) return Fail(entry.error());
  if (!*entry) return Fail(CatalogEntryNotFound());
  if (api_->virStorageVolDelete(entry->get(), 0) < 0) {
    return Fail(MutationLibvirtError("delete catalog entry", CaptureLibvirtError(*api_, "virStorageVolDelete")));
  }
  return {};
}

// ---- template images ----

Result<TemplateVolumeHandles> CatalogEntryStore::TemplateVolume(std::string_view id) const {
  // A named copy, because libvirt needs a terminated string that lives through the call.
  const std::string pool_name(kTemplatePool);
  StoragePool pool = OwnStoragePool(*api_, api_->virStoragePoolLookupByName(conn_, pool_name.c_str()));
  if (!pool) {
    return Fail(TranslateLibvirtError("lookup template storage pool",
                                      CaptureLibvirtError(*api_, "virStoragePoolLookupByName")));
  }
  const std::string volume_name = TemplateVolumeName(id);
  // Looked up directly rather than through the optional lookup, since the caller needs the pool
  // handle too and a missing image has to carry libvirt's error.
  StorageVolume volume = OwnStorageVolume(*api_, api_->virStorageVolLookupByName(pool.get(), volume_name.c_str()));
  if (!volume) {
    const Error failure = CaptureLibvirtError(*api_, "virStorageVolLookupByName");
    if (IsNoStorageVolume(failure)) return Fail(TemplateVolumeMissing(failure));
    return Fail(TranslateLibvirtError("lookup template volume", failure));
  }
  // Both handles move to the caller, who releases them by dropping the struct. Neither the catalog
  // entry nor the form of the id has been checked here; LoadImageTemplate does that.
  return TemplateVolumeHandles{.pool = std::move(pool), .volume = std::move(volume)};
}

// Capacity is the logical size of the volume, as opposed to the space it has allocated on disk.
Result<uint64_t> CatalogEntryStore::VolumeCapacity(virStorageVolPtr volume, std::string_view step) const {
  virStorageVolInfo info{};
  if (api_->virStorageVolGetInfo(volume, &info) < 0) {
    return Fail(TranslateLibvirtError(step, CaptureLibvirtError(*api_, "virStorageVolGetInfo")));
  }
  return static_cast<uint64_t>(info.capacity);
}

// ---- identifiers ----

Result<std::string> NewRandomID() {
  // A failure of the random source is returned, never replaced by a weaker id. Each byte becomes
  // two digits with its leading zero kept (0x0f gives "0f"), so the length is constant.
  Result<std::string> bytes = RandomBytes(kRandomIDBytes);
  if (!bytes) return Fail(bytes.error());
  return HexLower(*bytes);
}

}  // namespace zarn::hypervisor
