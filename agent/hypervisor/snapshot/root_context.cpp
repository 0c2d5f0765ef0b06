/*
 * Finds a managed VM's root disk and opens the storage volume behind it. OpenManagedRootContext
 * checks the domain, parses its definition, picks the disk with ManagedRootDisk and looks up the
 * volume named in the metadata. It succeeds only if the disk's source file and that volume's path
 * agree, so callers can change either one knowing that both mean the same file. The pool and
 * volume handles pass to the caller with the result.
 */
#include "agent/hypervisor/snapshot/root_context.h"

#include <optional>
#include <utility>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/storage/references.h"
#include "base/files/path.h"

namespace zarn::hypervisor {
namespace {

Error DiskInvalid(std::string message, std::optional<Error> cause = std::nullopt) {
  return NewError(ErrConflict(), "managed_disk_invalid", std::move(message), std::move(cause));
}

// The root disk's file source, when it has one.
std::optional<std::string> RootDiskFile(const xml::Element& disk) {
  // Empty in two cases: there is no source element, or it has no file attribute, as with a disk
  // backed by a block device.
  std::optional<xml::Element> source = disk.FirstChild("source");
  if (!source) return std::nullopt;
  return source->Attribute("file");
}

}  // namespace

Result<xml::Element> ManagedRootDisk(const xml::Document& document) {
  std::optional<xml::Element> devices = document.Root().FirstChild("devices");
  if (!devices) return Fail(DiskInvalid("managed domain devices are missing"));
  std::optional<xml::Element> root;
  for (const xml::Element& disk : devices->Children("disk")) {
    if (disk.AttributeOr("device") != "disk") continue;
    std::optional<xml::Element> target = disk.FirstChild("target");
    if (!target || target->AttributeOr("dev") != "vda") continue;
    // A second match is refused instead of taking the first, since the caller would otherwise be
    // guessing which disk to replace.
    if (root) return Fail(DiskInvalid("managed domain has multiple vda disks"));
    root = disk;
  }
  // Without a root disk there is no driver either, so a missing vda and one of another format end
  // in the same error below.
  std::optional<xml::Element> driver = root ? root->FirstChild("driver") : std::nullopt;
  if (!driver || driver->AttributeOr("type") != "qcow2") {
    return Fail(DiskInvalid("managed domain must have one qcow2 vda disk"));
  }
  return *root;
}

Result<ManagedRootContext> OpenManagedRootContext(const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain) {
  if (Result<void> ok = RequirePersistentWithoutSnapshots(api, domain); !ok) return Fail(ok.error());
  Result<ManagedDomain> managed = RequireManagedDomain(api, domain);
  if (!managed) return Fail(managed.error());
  // Parsed from the same text that is returned as xml, so the text, the document and the metadata
  // describe a single read of the domain.
  Result<ManagedDomainDocument> parsed = ParseManagedDomain(managed->xml);
  if (!parsed) return Fail(parsed.error());
  Result<xml::Element> disk = ManagedRootDisk(parsed->document);
  if (!disk) return Fail(disk.error());
  const std::optional<std::string> source_file = RootDiskFile(*disk);

  const std::string pool_name(kManagedPool);
  StoragePool pool = OwnStoragePool(api, api.virStoragePoolLookupByName(conn, pool_name.c_str()));
  if (!pool) {
    return Fail(TranslateLibvirtError("lookup managed storage pool",
                                      CaptureLibvirtError(api, "virStoragePoolLookupByName")));
  }
  StorageVolume volume =
      OwnStorageVolume(api, api.virStorageVolLookupByName(pool.get(), parsed->metadata.root_volume.c_str()));
  if (!volume) {
    return Fail(TranslateLibvirtError("lookup managed root volume",
                                      CaptureLibvirtError(api, "virStorageVolLookupByName")));
  }

  std::optional<Error> path_error;
  std::optional<std::string> path = TakeLibvirtString(api.virStorageVolGetPath(volume.get()));
  // Not returned at once: a missing path falls through to the mismatch error at the end and
  // becomes its cause.
  if (!path) path_error = CaptureLibvirtError(api, "virStorageVolGetPath");
  // Both sides are cleaned first, so that a mere difference in spelling doesn't count as a
  // mismatch. A disk without a source file fails here too.
  if (path && source_file && CleanPath(*source_file) == CleanPath(*path)) {
    if (Result<virStorageVolInfo> valid = ValidateQCOW2Volume(api, volume.get(), 0); !valid) {
      return Fail(valid.error());
    }
    return ManagedRootContext{.xml = std::move(managed->xml),
                              .document = std::move(parsed->document),
                              .metadata = std::move(parsed->metadata),
                              .pool = std::move(pool),
                              .root_volume = std::move(volume)};
  }
  return Fail(DiskInvalid("domain root source does not match the managed storage volume", path_error));
}

}  // namespace zarn::hypervisor
