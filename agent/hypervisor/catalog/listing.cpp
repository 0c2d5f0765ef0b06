/*
 * Lists the catalog by reading the entry volumes of a pool and checking each against its image
 * volume. A public function hands ForEachEntryDocument a name prefix and a callback; the callback
 * decodes one document, tests its fields, looks up the image's capacity and appends the record.
 * Sorting follows once the walk is complete. The result is all or nothing: the first failing entry
 * ends the listing with its error, and no partial list is returned. No state is kept between
 * calls.
 */
#include "agent/hypervisor/catalog/listing.h"

#include <re2/re2.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/checks/catalog_order.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/patterns.h"
#include "agent/hypervisor/storage/catalog_entry_store.h"
#include "agent/hypervisor/storage/volumes.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

constexpr std::string_view kEntrySuffix = ".json";

// The step texts of one kind's listing.
struct ListingSteps {
  std::string_view lookup_pool;
  std::string_view list;
  std::string_view lookup_entry;
  std::string_view read_image_info;
};

constexpr ListingSteps kTemplateSteps{"lookup template catalog pool", "list template catalog",
                                      "lookup template catalog entry", "read template volume info"};
constexpr ListingSteps kRescueSteps{"lookup rescue template catalog pool", "list rescue template catalog",
                                    "lookup rescue template catalog entry", "read rescue template volume info"};
constexpr ListingSteps kUserISOSteps{"lookup user ISO pool", "list user ISO catalog", "lookup user ISO catalog entry",
                                     "read user ISO volume info"};

// The whole text must match; a valid part inside a longer text is not enough.
bool Matches(std::string_view text, const RE2& pattern) { return RE2::FullMatch(text, pattern); }

bool IsEntryVolumeName(std::string_view name, std::string_view prefix) {
  // The length test keeps prefix and suffix from sharing characters. "zarn-template-.json", 14 + 5
  // = 19 characters, is the shortest template name accepted; its empty id part does no harm here,
  // as the id is taken from the document and tested there.
  return name.size() >= prefix.size() + kEntrySuffix.size() && name.starts_with(prefix) &&
         name.ends_with(kEntrySuffix);
}

// Reads the entry volumes of `pool_name` whose names begin with `prefix`,
// in libvirt's order, and hands each document to `visit`; the first failure
// ends the walk.
Result<void> ForEachEntryDocument(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                  std::string_view pool_name, std::string_view prefix, const ListingSteps& steps,
                                  const std::function<Result<void>(std::string_view)>& visit) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  // libvirt's C interface needs a terminated string, which a string_view does not promise.
  const std::string pool_text(pool_name);
  StoragePool pool = OwnStoragePool(api, api.virStoragePoolLookupByName(conn, pool_text.c_str()));
  if (!pool) {
    return Fail(TranslateLibvirtError(steps.lookup_pool, CaptureLibvirtError(api, "virStoragePoolLookupByName")));
  }
  // The prefix is tested only afterwards, so the limit passed here applies to names of image
  // volumes as well as entries.
  Result<std::vector<std::string>> names = ListFirstVolumeNames(api, pool.get(), kCatalogListingNames, steps.list);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    // Skips the images, which share the pool, and for user ISOs the entries of other owners.
    if (!IsEntryVolumeName(name, prefix)) continue;
    StorageVolume entry = OwnStorageVolume(api, api.virStorageVolLookupByName(pool.get(), name.c_str()));
    // A volume that disappears between the listing of names and this lookup fails the whole walk;
    // it is not skipped.
    if (!entry) {
      return Fail(TranslateLibvirtError(steps.lookup_entry, CaptureLibvirtError(api, "virStorageVolLookupByName")));
    }
    Result<std::string> document = DownloadSmallVolume(ctx, api, conn, entry.get(), kCatalogEntryLimit);
    if (!document) return Fail(document.error());
    // The visitor's error is passed on unchanged, so its code, such as "template_volume_missing",
    // reaches the caller of the listing.
    if (Result<void> visited = visit(*document); !visited) return Fail(visited.error());
  }
  return {};
}

// The capacity of the image volume `image_name` beside the entries, or
// std::nullopt when the volume is absent.
Result<std::optional<uint64_t>> ImageCapacity(const LibvirtApi& api, virConnectPtr conn, std::string_view pool_name,
                                              const std::string& image_name, std::string_view step) {
  Result<StorageVolume> image = LookupOptionalManagedVolume(api, conn, std::string(pool_name), image_name);
  if (!image) return Fail(image.error());
  if (!*image) return std::optional<uint64_t>();
  virStorageVolInfo info{};
  if (api.virStorageVolGetInfo(image->get(), &info) < 0) {
    return Fail(TranslateLibvirtError(step, CaptureLibvirtError(api, "virStorageVolGetInfo")));
  }
  // Capacity is the logical size, not the space allocated in the pool: for a QCOW2 volume the size
  // of the virtual disk, for an ISO the size of the image.
  return std::optional<uint64_t>(static_cast<uint64_t>(info.capacity));
}

// With a cause, the document could not be decoded; without one it was decoded but a field broke a
// rule. The same holds for the two functions below.
Error TemplateCatalogInvalid(std::optional<Error> cause = std::nullopt) {
  return NewError(ErrConflict(), "template_catalog_invalid", "template catalog metadata is invalid", std::move(cause));
}

Error RescueCatalogInvalid(std::optional<Error> cause = std::nullopt) {
  return NewError(ErrConflict(), "rescue_catalog_invalid", "rescue template catalog metadata is invalid",
                  std::move(cause));
}

Error UserISOCatalogInvalid(std::optional<Error> cause = std::nullopt) {
  return NewError(ErrConflict(), "user_iso_catalog_invalid", "user ISO catalog metadata is invalid",
                  std::move(cause));
}

Result<ImageTemplate> TemplateFromEntry(const LibvirtApi& api, virConnectPtr conn, std::string_view document) {
  ImageTemplate entry;
  if (Result<void> decoded = json::DecodeLenient(document, entry); !decoded) {
    return Fail(TemplateCatalogInvalid(decoded.error()));
  }
  // The id must be tested before the next step builds a volume name from it.
  if (!Matches(entry.id, Patterns().template_id) || entry.size_bytes < kMinTemplateSizeBytes ||
      entry.virtual_size_bytes == 0) {
    return Fail(TemplateCatalogInvalid());
  }
  Result<std::optional<uint64_t>> capacity =
      ImageCapacity(api, conn, kTemplatePool, TemplateVolumeName(entry.id), kTemplateSteps.read_image_info);
  if (!capacity) return Fail(capacity.error());
  if (!*capacity) {
    return Fail(
        NewError(ErrConflict(), "template_volume_missing", "template catalog references a missing image volume"));
  }
  // An entry that says 10 GiB beside a volume of 12 GiB is refused. The entry is not corrected, as
  // the two no longer describe the same image.
  if (**capacity != entry.virtual_size_bytes) {
    return Fail(NewError(ErrConflict(), "template_capacity_changed",
                         "template volume capacity does not match catalog metadata"));
  }
  return entry;
}

Result<RescueTemplate> RescueTemplateFromEntry(const LibvirtApi& api, virConnectPtr conn, std::string_view document) {
  RescueTemplate entry;
  if (Result<void> decoded = json::DecodeLenient(document, entry); !decoded) {
    return Fail(RescueCatalogInvalid(decoded.error()));
  }
  const BackendPatterns& patterns = Patterns();
  // These fields are tested before the image lookup, which uses the id. The size is not among
  // them, since it is replaced below.
  if (!Matches(entry.id, patterns.catalog_key) || !Matches(entry.sha256, patterns.image_sha256) ||
      !Matches(entry.name, patterns.display_text)) {
    return Fail(RescueCatalogInvalid());
  }
  Result<std::optional<uint64_t>> capacity =
      ImageCapacity(api, conn, kRescuePool, RescueImageVolumeName(entry.id), kRescueSteps.read_image_info);
  if (!capacity) return Fail(capacity.error());
  if (!*capacity) {
    return Fail(
        NewError(ErrConflict(), "rescue_volume_missing", "rescue template catalog references a missing ISO volume"));
  }
  // The volume decides the size; whatever the document said is overwritten, not compared as for
  // templates.
  entry.size_bytes = **capacity;
  return entry;
}

Result<UserISO> UserISOFromEntry(const LibvirtApi& api, virConnectPtr conn, int64_t owner_id,
                                 std::string_view document) {
  UserISO entry;
  if (Result<void> decoded = json::DecodeLenient(document, entry); !decoded) {
    return Fail(UserISOCatalogInvalid(decoded.error()));
  }
  const BackendPatterns& patterns = Patterns();
  // The walk chose this entry by the owner in its volume name. The document must name the same
  // owner, or an ISO could be listed under somebody else.
  if (entry.owner_id != owner_id || !Matches(entry.id, patterns.catalog_key) ||
      !Matches(entry.sha256, patterns.image_sha256)) {
    return Fail(UserISOCatalogInvalid());
  }
  Result<std::optional<uint64_t>> capacity = ImageCapacity(
      api, conn, kUserISOPool, UserISOImageVolumeName(owner_id, entry.id), kUserISOSteps.read_image_info);
  if (!capacity) return Fail(capacity.error());
  if (!*capacity) {
    return Fail(NewError(ErrConflict(), "user_iso_volume_missing", "user ISO catalog references a missing volume"));
  }
  // As for rescue images, the size comes from the volume and not from the document.
  entry.size_bytes = **capacity;
  return entry;
}

}  // namespace

Result<std::vector<ImageTemplate>> ListTemplates(const Context& ctx, const LibvirtApi& api, virConnectPtr conn) {
  std::vector<ImageTemplate> templates;
  // The callback runs during this call only, so capturing the local vector by reference is sound.
  Result<void> listed = ForEachEntryDocument(ctx, api, conn, kTemplatePool, "zarn-template-", kTemplateSteps,
                                             [&](std::string_view document) -> Result<void> {
                                               Result<ImageTemplate> entry = TemplateFromEntry(api, conn, document);
                                               if (!entry) return Fail(entry.error());
                                               templates.push_back(std::move(*entry));
                                               return {};
                                             });
  if (!listed) return Fail(listed.error());
  // libvirt's order of volumes is not a stable order to show, so the complete list is sorted
  // before it is returned.
  SortTemplates(templates);
  return templates;
}

Result<std::vector<RescueTemplate>> ListRescueTemplates(const Context& ctx, const LibvirtApi& api, virConnectPtr conn) {
  std::vector<RescueTemplate> templates;
  Result<void> listed = ForEachEntryDocument(ctx, api, conn, kRescuePool, "zarn-rescue-", kRescueSteps,
                                             [&](std::string_view document) -> Result<void> {
                                               Result<RescueTemplate> entry =
                                                   RescueTemplateFromEntry(api, conn, document);
                                               if (!entry) return Fail(entry.error());
                                               templates.push_back(std::move(*entry));
                                               return {};
                                             });
  if (!listed) return Fail(listed.error());
  // The import's uniqueness tests walk this order, and it decides whether an equal id or an equal
  // name is met first.
  SortRescueTemplates(templates);
  return templates;
}

Result<std::vector<UserISO>> ListUserISOs(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                          int64_t owner_id) {
  // Tested before the owner, so an ended context is reported even when the owner is invalid too.
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  if (owner_id <= 0) return Fail(NewError(ErrInvalidRequest(), "invalid_owner_id", "owner_id must be positive"));
  std::vector<UserISO> isos;
  // The closing hyphen separates owners: "zarn-useriso-7-" does not match an entry of owner 70,
  // which begins with "zarn-useriso-70-".
  const std::string prefix = "zarn-useriso-" + std::to_string(owner_id) + "-";
  Result<void> listed = ForEachEntryDocument(ctx, api, conn, kUserISOPool, prefix, kUserISOSteps,
                                             [&](std::string_view document) -> Result<void> {
                                               Result<UserISO> entry = UserISOFromEntry(api, conn, owner_id, document);
                                               if (!entry) return Fail(entry.error());
                                               isos.push_back(std::move(*entry));
                                               return {};
                                             });
  if (!listed) return Fail(listed.error());
  SortUserISOs(isos);
  return isos;
}

}  // namespace zarn::hypervisor
