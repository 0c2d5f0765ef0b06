/*
 * Imports images from a URL into libvirt storage pools and records each one as a catalog entry:
 * templates as qcow2, rescue images and user ISOs as raw volumes that must pass a boot check.
 * Every import keeps one order: test the request alone, test it against the host, look up the
 * pool, download, write the entry. Failures before the download are marked not applied, because
 * the download is the first step that creates a volume. Failures after a finished download try to
 * delete the image, so that none stays behind without an entry.
 */
#include "agent/hypervisor/catalog/import.h"

#include <re2/re2.h>

#include <chrono>
#include <optional>
#include <string>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/catalog/download.h"
#include "agent/hypervisor/catalog/listing.h"
#include "agent/hypervisor/checks/source_rules.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/patterns.h"
#include "agent/hypervisor/storage/catalog_entry_store.h"
#include "agent/operation/failure.h"
#include "base/text/casefold.h"
#include "base/time/time.h"

namespace zarn::hypervisor {
namespace {

bool Matches(std::string_view text, const RE2& pattern) { return RE2::FullMatch(text, pattern); }

// Wraps failures from before the download, so the caller can tell that the host was left
// unchanged.
Error NotApplied(const Error& error) { return *operation::MarkNotApplied(error); }

// The current time in UTC, to the second.
std::string CreatedAtNow() {
  // floor drops the fraction and never rounds up: 12:00:00.9 becomes 12:00:00.
  return FormatRfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

Error InvalidSha256() {
  return NewError(ErrInvalidRequest(), "invalid_sha256", "sha256 must contain 64 lowercase hexadecimal characters");
}

// The refusal of an image volume that exists already, or of a failed
// lookup; std::nullopt when the name is free.
std::optional<Error> ImageVolumeTaken(const LibvirtApi& api, virConnectPtr conn, std::string_view pool,
                                      const std::string& volume, const Error& exists) {
  Result<StorageVolume> found = LookupOptionalManagedVolume(api, conn, std::string(pool), volume);
  // Two layers are tested: the Result says whether the lookup worked, the handle inside it whether
  // the volume exists. A failed lookup must not pass for a free name.
  if (!found) return found.error();
  if (*found) return exists;
  return std::nullopt;
}

Result<StoragePool> LookupImportPool(const LibvirtApi& api, virConnectPtr conn, std::string_view pool,
                                     std::string_view step) {
  // The copy into a std::string supplies the terminating NUL that the C call needs and a
  // string_view does not promise.
  StoragePool handle = OwnStoragePool(api, api.virStoragePoolLookupByName(conn, std::string(pool).c_str()));
  // The libvirt error is captured right after the failed call, since a later libvirt call on this
  // thread can replace it.
  if (!handle) return Fail(TranslateLibvirtError(step, CaptureLibvirtError(api, "virStoragePoolLookupByName")));
  return handle;
}

// A failed entry write after the image volume was made: the image is
// deleted again; when that fails too, both failures, uncertain.
Error EntryWriteFailure(const LibvirtApi& api, virStorageVolPtr image, const Error& write, std::string_view step) {
  // Once the image is gone, the write failure alone tells the whole story and is returned
  // unchanged.
  if (api.virStorageVolDelete(image, 0) == 0) return write;
  const Error rollback = MutationLibvirtError(step, CaptureLibvirtError(api, "virStorageVolDelete"));
  // The image is still in the pool without a confirmed entry, so the outcome is neither applied
  // nor cleanly undone; the joined error keeps both causes.
  return operation::MarkUncertain(Join({write, rollback}));
}

// A rescue image's or user ISO's id: the request's, or a new one.
Result<std::string> ItemID(const std::string& requested, std::string_view identity_failure) {
  // A requested id has already matched the catalog key pattern in the refusal tests, so it is
  // taken as it stands.
  if (!requested.empty()) return requested;
  Result<std::string> made = NewRandomID();
  if (!made) {
    // The random source's own error is kept as the cause beneath the message of the calling
    // import.
    return Fail(NewError(ErrUnavailable(), "entropy_unavailable", std::string(identity_failure), made.error()));
  }
  return made;
}

// Where and how one ISO image is imported.
struct ISOImport {
  std::string_view pool;
  std::string_view pool_step;
  std::string image_volume;
  // Stays 0 when the caller has no declared size to pass on, as with user ISOs.
  int64_t declared_size = 0;
  int64_t limit = 0;
  std::string_view label;  // of the rollback after a failed boot check
  std::string source_url;
  std::string source_token;
  // Empty when the request names no digest to compare with.
  std::string expected_sha256;
};

// The ISO's pool lookup (not applied on failure), download and boot check.
Result<DownloadedVolume> DownloadBootableISO(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                             ImageSource& source, const ISOImport& import) {
  Result<StoragePool> pool = LookupImportPool(api, conn, import.pool, import.pool_step);
  if (!pool) return Fail(NotApplied(pool.error()));
  DownloadRequest request;
  // A borrowed pointer: the local pool handle has to live until DownloadVolume returns.
  request.pool = pool->get();
  request.volume_name = import.image_volume;
  request.format = "raw";
  request.declared_size = import.declared_size;
  request.source_url = import.source_url;
  request.source_token = import.source_token;
  request.size_limit = import.limit;
  request.expected_sha256 = import.expected_sha256;
  Result<DownloadedVolume> downloaded = DownloadVolume(ctx, api, conn, source, request);
  // Not marked as not applied, unlike the pool failure above: by now the download may have touched
  // the pool.
  if (!downloaded) return Fail(downloaded.error());
  // The check needs the finished volume in the pool, so an image that cannot boot is found only
  // after the download and has to be rolled back.
  if (Result<void> bootable = VerifyBootableISO(ctx, api, conn, downloaded->volume.get(), downloaded->bytes_written);
      !bootable) {
    return Fail(RollbackImportedVolume(api, downloaded->volume.get(), bootable.error(), import.label));
  }
  return downloaded;
}

// ---- templates ----

std::optional<Error> TemplateRequestRefusal(const ImportTemplateRequest& request) {
  if (Result<void> snapshot = ValidateTemplateSnapshot(request.id, request.revision, request.generation_token);
      !snapshot) {
    return snapshot.error();
  }
  const BackendPatterns& patterns = Patterns();
  // An architecture follows the VM name pattern: ^[A-Za-z0-9_.-]{1,80}$.
  if (!Matches(request.name, patterns.display_text) || !Matches(request.os_family, patterns.display_text) ||
      !Matches(request.version, patterns.display_text) || !Matches(request.architecture, patterns.vm_name) ||
      (!request.sha256.empty() && !Matches(request.sha256, patterns.image_sha256)) ||
      !ValidSourceToken(request.source_token)) {
    // One code covers name, OS family, version, architecture, digest and token; an empty digest is
    // accepted.
    return NewError(ErrInvalidRequest(), "invalid_template", "template metadata is invalid");
  }
  if (Result<void> size = ValidateExpectedImportSourceSize(request.source_size_bytes, kTemplateImageLimit); !size) {
    return size.error();
  }
  // The parsed URL is dropped; the download gets the request's original string.
  if (Result<boost::urls::url> url = ValidateRemoteSource(request.source_url); !url) return url.error();
  return std::nullopt;
}

// The tests against the host before the download.
std::optional<Error> TemplateConflict(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                      const ImportTemplateRequest& request) {
  Result<std::vector<ImageTemplate>> templates = ListTemplates(ctx, api, conn);
  if (!templates) return templates.error();
  for (const ImageTemplate& existing : *templates) {
    // Names that differ only in case count as the same: "Debian 12" blocks "debian 12".
    if (EqualFold(existing.name, request.name)) {
      return NewError(ErrConflict(), "template_name_exists", "a template with this name already exists on this host");
    }
  }
  // The listing cannot settle this alone: the image is made before its entry, so a failed rollback
  // can leave an image volume that no entry describes.
  return ImageVolumeTaken(api, conn, kTemplatePool, TemplateVolumeName(request.id),
                          NewError(ErrConflict(), "template_exists", "template already exists on this host"));
}

// ---- rescue images and user ISOs ----

std::optional<Error> RescueRequestRefusal(const ImportRescueTemplateRequest& request) {
  const BackendPatterns& patterns = Patterns();
  if (!Matches(request.name, patterns.display_text) || !ValidSourceToken(request.source_token)) {
    return NewError(ErrInvalidRequest(), "invalid_rescue_template", "rescue template metadata is invalid");
  }
  // An empty id is fine here, since ItemID makes one later.
  if (!request.id.empty() && !Matches(request.id, patterns.catalog_key)) {
    return NewError(ErrInvalidRequest(), "invalid_rescue_template_id",
                    "rescue template id must contain 32 lowercase hexadecimal characters");
  }
  if (!request.sha256.empty() && !Matches(request.sha256, patterns.image_sha256)) return InvalidSha256();
  if (Result<void> size = ValidateExpectedImportSourceSize(request.source_size_bytes, kRescueImageLimit); !size) {
    return size.error();
  }
  if (Result<boost::urls::url> url = ValidateRemoteSource(request.source_url); !url) return url.error();
  return std::nullopt;
}

// Takes the id apart from the request, because it may have been generated after the request was
// tested.
std::optional<Error> RescueConflict(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                    const std::string& id, const std::string& name) {
  Result<std::vector<RescueTemplate>> listed = ListRescueTemplates(ctx, api, conn);
  if (!listed) return listed.error();
  const Error exists = NewError(ErrConflict(), "rescue_template_exists", "rescue template already exists on this host");
  for (const RescueTemplate& item : *listed) {
    // Within one item the id is compared before the name, so an item matching both reports
    // rescue_template_exists. Across items the list order decides: if the first shares the name
    // and the second the id, the name error is returned.
    if (item.id == id) return exists;
    if (EqualFold(item.name, name)) {
      return NewError(ErrConflict(), "rescue_template_name_exists",
                      "a rescue template with this name already exists on this host");
    }
  }
  return ImageVolumeTaken(api, conn, kRescuePool, RescueImageVolumeName(id), exists);
}

// Unlike the template and rescue tests, this one checks no declared size; the limit reaches the
// download through ISOImport.
std::optional<Error> UserISORequestRefusal(const ImportUserISORequest& request) {
  const BackendPatterns& patterns = Patterns();
  // Owner ids start at 1; zero, the likely value of an unset field, is refused along with
  // negatives.
  if (request.owner_id <= 0 || !Matches(request.name, patterns.display_text) ||
      !ValidSourceToken(request.source_token)) {
    return NewError(ErrInvalidRequest(), "invalid_user_iso", "owner_id or ISO name is invalid");
  }
  if (!request.id.empty() && !Matches(request.id, patterns.catalog_key)) {
    return NewError(ErrInvalidRequest(), "invalid_user_iso_id",
                    "user ISO id must contain 32 lowercase hexadecimal characters");
  }
  if (!request.sha256.empty() && !Matches(request.sha256, patterns.image_sha256)) return InvalidSha256();
  if (Result<boost::urls::url> url = ValidateRemoteSource(request.source_url); !url) return url.error();
  return std::nullopt;
}

// owner_id goes into both the listing and the image volume name, so the tests are made for this
// owner and not for the id alone.
std::optional<Error> UserISOConflict(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     int64_t owner_id, const std::string& id, const std::string& name) {
  Result<std::vector<UserISO>> listed = ListUserISOs(ctx, api, conn, owner_id);
  if (!listed) return listed.error();
  const Error exists = NewError(ErrConflict(), "user_iso_exists", "user ISO already exists on this host");
  for (const UserISO& item : *listed) {
    if (item.id == id) return exists;
    if (EqualFold(item.name, name)) {
      return NewError(ErrConflict(), "user_iso_name_exists", "a user ISO with this name already exists");
    }
  }
  return ImageVolumeTaken(api, conn, kUserISOPool, UserISOImageVolumeName(owner_id, id), exists);
}

}  // namespace

// Unlike the ISO imports, the template id must come with the request, as none is generated here,
// and there is no boot check. Instead the finished volume is asked for its capacity, which the
// entry records beside the downloaded size.
Result<ImageTemplate> ImportTemplate(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     ImageSource& source, const ImportTemplateRequest& request) {
  if (std::optional<Error> refusal = TemplateRequestRefusal(request)) return Fail(NotApplied(*refusal));
  if (std::optional<Error> conflict = TemplateConflict(ctx, api, conn, request)) return Fail(NotApplied(*conflict));
  Result<StoragePool> pool = LookupImportPool(api, conn, kTemplatePool, "lookup template storage pool");
  if (!pool) return Fail(NotApplied(pool.error()));

  // Started: the download creates the image volume.
  DownloadRequest download;
  // Borrowed from the local handle, which stays alive to the end of the function.
  download.pool = pool->get();
  download.volume_name = TemplateVolumeName(request.id);
  download.format = "qcow2";
  download.declared_size = request.source_size_bytes;
  download.source_url = request.source_url;
  download.source_token = request.source_token;
  download.size_limit = kTemplateImageLimit;
  download.expected_sha256 = request.sha256;
  Result<DownloadedVolume> downloaded = DownloadVolume(ctx, api, conn, source, download);
  if (!downloaded) return Fail(downloaded.error());
  // Also borrowed: downloaded owns the volume and must outlive each use of image, including the
  // rollbacks below.
  virStorageVolPtr image = downloaded->volume.get();
  virStorageVolInfo info{};
  // Without the capacity no complete entry can be written, so this failure gives up the image as
  // well.
  if (api.virStorageVolGetInfo(image, &info) < 0) {
    const Error failure =
        TranslateLibvirtError("read imported template volume info", CaptureLibvirtError(api, "virStorageVolGetInfo"));
    return Fail(RollbackImportedVolume(api, image, failure, "template image"));
  }

  ImageTemplate entry;
  entry.id = request.id;
  entry.name = request.name;
  entry.os_family = request.os_family;
  entry.version = request.version;
  entry.architecture = request.architecture;
  // The bytes really written, not the size the request declared.
  entry.size_bytes = downloaded->bytes_written;
  // For qcow2 the capacity is the disk size a guest sees, often far above the file size: a 600 MB
  // file can describe a 10 GB disk.
  entry.virtual_size_bytes = info.capacity;
  // Taken from the download result, so it is recorded even when the request gave no digest.
  entry.sha256 = downloaded->sha256;
  entry.revision = request.revision;
  entry.generation_token = request.generation_token;
  entry.created_at = CreatedAtNow();
  const CatalogEntryStore store(api, conn);
  // The entry comes last, so it is written only for an image that is complete and measured.
  if (Result<void> written =
          store.WriteEntry(ctx, std::string(kTemplatePool), TemplateMetadataVolumeName(request.id), entry, false);
      !written) {
    return Fail(EntryWriteFailure(api, image, written.error(), "roll back template image"));
  }
  return entry;
}

Result<RescueTemplate> ImportRescueTemplate(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                            ImageSource& source, const ImportRescueTemplateRequest& request) {
  if (std::optional<Error> refusal = RescueRequestRefusal(request)) return Fail(NotApplied(*refusal));
  // The id is settled before the conflict test because that test, the image volume and the entry
  // volume must all use the same one.
  Result<std::string> id = ItemID(request.id, "rescue template identity could not be generated");
  if (!id) return Fail(NotApplied(id.error()));
  if (std::optional<Error> conflict = RescueConflict(ctx, api, conn, *id, request.name)) {
    return Fail(NotApplied(*conflict));
  }

  ISOImport import;
  import.pool = kRescuePool;
  import.pool_step = "lookup rescue template storage pool";
  import.image_volume = RescueImageVolumeName(*id);
  import.declared_size = request.source_size_bytes;
  import.limit = kRescueImageLimit;
  import.label = "rescue template";
  import.source_url = request.source_url;
  import.source_token = request.source_token;
  import.expected_sha256 = request.sha256;
  Result<DownloadedVolume> downloaded = DownloadBootableISO(ctx, api, conn, source, import);
  // Passed on unchanged: DownloadBootableISO has already marked a pool failure and rolled back
  // after a failed boot check.
  if (!downloaded) return Fail(downloaded.error());

  RescueTemplate entry;
  // The settled id, not request.id, which may be empty; the caller learns a generated id from the
  // returned entry.
  entry.id = *id;
  entry.name = request.name;
  entry.size_bytes = downloaded->bytes_written;
  entry.sha256 = downloaded->sha256;
  entry.created_at = CreatedAtNow();
  const CatalogEntryStore store(api, conn);
  if (Result<void> written =
          store.WriteEntry(ctx, std::string(kRescuePool), RescueMetadataVolumeName(*id), entry, false);
      !written) {
    // downloaded still owns the volume handle here, which the delete needs.
    return Fail(EntryWriteFailure(api, downloaded->volume.get(), written.error(), "roll back rescue template ISO"));
  }
  return entry;
}

Result<UserISO> ImportUserISO(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, ImageSource& source,
                              const ImportUserISORequest& request) {
  if (std::optional<Error> refusal = UserISORequestRefusal(request)) return Fail(NotApplied(*refusal));
  // Runs after the request tests, so a refused request uses up no random id.
  Result<std::string> id = ItemID(request.id, "user ISO identity could not be generated");
  if (!id) return Fail(NotApplied(id.error()));
  if (std::optional<Error> conflict = UserISOConflict(ctx, api, conn, request.owner_id, *id, request.name)) {
    return Fail(NotApplied(*conflict));
  }

  // declared_size keeps its default of 0, as this import passes no declared size; kUserISOLimit
  // still bounds the download.
  ISOImport import;
  import.pool = kUserISOPool;
  import.pool_step = "lookup user ISO pool";
  import.image_volume = UserISOImageVolumeName(request.owner_id, *id);
  import.limit = kUserISOLimit;
  import.label = "user ISO";
  import.source_url = request.source_url;
  import.source_token = request.source_token;
  import.expected_sha256 = request.sha256;
  Result<DownloadedVolume> downloaded = DownloadBootableISO(ctx, api, conn, source, import);
  if (!downloaded) return Fail(downloaded.error());

  UserISO entry;
  entry.id = *id;
  // Stored in the entry as well, though both volume names are already built from it.
  entry.owner_id = request.owner_id;
  entry.name = request.name;
  entry.size_bytes = downloaded->bytes_written;
  entry.sha256 = downloaded->sha256;
  entry.created_at = CreatedAtNow();
  const CatalogEntryStore store(api, conn);
  // Image and entry names come from the same owner and id, which keeps the two volumes paired.
  if (Result<void> written = store.WriteEntry(ctx, std::string(kUserISOPool),
                                              UserISOMetadataVolumeName(request.owner_id, *id), entry, false);
      !written) {
    return Fail(EntryWriteFailure(api, downloaded->volume.get(), written.error(), "roll back user ISO"));
  }
  return entry;
}

}  // namespace zarn::hypervisor
