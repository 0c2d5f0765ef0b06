/*
 * Decides whether a libvirt domain still refers to a piece of storage, given as a path, as a pool
 * and volume name, or both. The public queries all go through OtherDomainUsesStorage, which walks
 * the listed domains and looks at each one's live definition, persistent definition, managed-save
 * image, snapshots and checkpoints, stopping at the first hit. The element matchers end in
 * StoragePathMatches and StorageVolumeMatches, so the meaning of "same storage" lives in those
 * two. A libvirt read or an XML parse that fails is returned as an error and not as "unused",
 * except that a domain which vanished after the listing is skipped. The guards at the end check a
 * snapshot before deletion, check a qcow2 volume, and classify a failed creation.
 */
#include "agent/hypervisor/storage/references.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <utility>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/operation/failure.h"
#include "base/files/path.h"
#include "base/text/ascii.h"
#include "base/text/casefold.h"
#include "base/text/space.h"

namespace zarn::hypervisor {
namespace {

// The persistent definition can differ from the live one, for example after a disk was detached
// from the running domain only, so both have to be read.
constexpr unsigned int kInactiveDefinitionFlag = VIR_DOMAIN_XML_INACTIVE;  // 2

// Parses `xml_text` and requires its root element to be `root_name` (in no
// namespace), as libvirt writes its documents.
Result<xml::Document> ParseLibvirtDocument(std::string_view xml_text, std::string_view root_name) {
  Result<xml::Document> document = xml::Document::Parse(xml_text);
  if (!document) return Fail(document.error());
  const xml::Element root = document->Root();
  // Without this check a document of the wrong kind would have none of the expected children and
  // would read as "no reference". With "domainsnapshot" wanted and a domain document given, the
  // error is: expected element <domainsnapshot> but found <domain>.
  if (!root.Is(root_name)) {
    return Fail(NewError("expected element <" + std::string(root_name) + "> but found <" + root.LocalName() + ">"));
  }
  return std::move(*document);
}

// The attribute's value, "" when absent.
std::string AttributeOf(const xml::Element& element, std::string_view name) { return element.AttributeOr(name); }

// An absent attribute reads as "", which StoragePathMatches never matches, so callers need not
// test for the attribute first.
bool PathAttributeMatches(const xml::Element& element, std::string_view attribute, const StorageTarget& target) {
  return StoragePathMatches(AttributeOf(element, attribute), target.path);
}

// Compares device and inode, which finds two names for one file that differ as text, such as hard
// links or a path through a symbolic link. A path that cannot be examined makes the answer false,
// not an error.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat a_status {};
  struct stat b_status {};
  if (::stat(a.c_str(), &a_status) != 0) return false;
  if (::stat(b.c_str(), &b_status) != 0) return false;
  return a_status.st_dev == b_status.st_dev && a_status.st_ino == b_status.st_ino;
}

// The path with every symbolic link resolved, cleaned; std::nullopt when it
// cannot be resolved (it does not exist, or a link loops).
std::optional<std::string> ResolveLinks(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be freed here once it has been
  // copied into the string.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result = CleanPath(resolved);
  ::free(resolved);
  return result;
}

// Definitions a domain document may embed (snapshots, checkpoints).
std::optional<xml::Element> ChildDefinition(const xml::Element& parent, std::string_view name) {
  // The result stays optional because DomainReferencesStorage accepts an absent definition and
  // answers false for it.
  return parent.FirstChild(name);
}

bool FilesystemReferences(const xml::Element& filesystem, const StorageTarget& target) {
  const std::optional<xml::Element> source = filesystem.FirstChild("source");
  if (!source) return false;
  // A directory (mount or bind) source is shared with the guest, not an
  // image: it is not examined.
  return PathAttributeMatches(*source, "file", target) || PathAttributeMatches(*source, "dev", target) ||
         StorageVolumeMatches(AttributeOf(*source, "pool"), AttributeOf(*source, "volume"), target);
}

// Whether the domain's managed-save definition refers to the target.
Result<bool> ManagedSaveReferencesStorage(const LibvirtApi& api, virDomainPtr domain, const StorageTarget& target) {
  Result<std::optional<xml::Document>> saved = ManagedSaveDomainDefinition(api, domain);
  if (!saved) return Fail(saved.error());
  // No managed-save image is a plain "no", kept apart from the failure above, which must stop the
  // search.
  if (!saved->has_value()) return false;
  return DomainReferencesStorage((*saved)->Root(), target);
}

Result<bool> SnapshotsReferenceStorage(const LibvirtApi& api, virDomainPtr domain, const StorageTarget& target) {
  Result<std::vector<DomainSnapshot>> listed_snapshots =
      ListAllSnapshots(api, domain, "list domain snapshots for volume reference check");
  if (!listed_snapshots) return Fail(listed_snapshots.error());
  const std::vector<DomainSnapshot> snapshots = std::move(*listed_snapshots);
  // Each snapshot is searched twice from the same text: first the embedded domains, memory file
  // and disks, then the entries that only ParseNativeSnapshotPrivateXML reads, such as
  // revertDisks.
  for (const DomainSnapshot& snapshot : snapshots) {
    std::optional<std::string> text = TakeLibvirtString(api.virDomainSnapshotGetXMLDesc(snapshot.get(), 0));
    if (!text) {
      // The error is captured before any further libvirt call, because libvirt keeps only the last
      // error of the thread.
      return Fail(TranslateLibvirtError("read domain snapshot XML for volume reference",
                                        CaptureLibvirtError(api, "virDomainSnapshotGetXMLDesc")));
    }
    Result<xml::Document> document = ParseLibvirtDocument(*text, "domainsnapshot");
    if (!document) {
      // One unreadable snapshot ends the whole query with a conflict. Skipping it could report
      // storage as unused that the snapshot still needs.
      return Fail(NewError(ErrConflict(), "domain_snapshot_xml_invalid",
                           "domain snapshot XML could not be inspected for storage references", document.error()));
    }
    if (DomainSnapshotReferencesStorage(document->Root(), target)) return true;
    Result<NativeSnapshotPrivate> private_data = ParseNativeSnapshotPrivateXML(*text);
    if (!private_data) {
      return Fail(NewError(ErrConflict(), "domain_snapshot_xml_invalid",
                           "private domain snapshot XML could not be inspected for storage references",
                           private_data.error()));
    }
    if (NativeSnapshotPrivateReferencesStorage(*private_data, target)) return true;
  }
  return false;
}

Result<bool> CheckpointsReferenceStorage(const LibvirtApi& api, virDomainPtr domain, const StorageTarget& target) {
  Result<std::vector<DomainCheckpoint>> listed_checkpoints =
      ListAllCheckpoints(api, domain, "list domain checkpoints for volume reference check");
  if (!listed_checkpoints) return Fail(listed_checkpoints.error());
  const std::vector<DomainCheckpoint> checkpoints = std::move(*listed_checkpoints);
  for (const DomainCheckpoint& checkpoint : checkpoints) {
    std::optional<std::string> text = TakeLibvirtString(api.virDomainCheckpointGetXMLDesc(checkpoint.get(), 0));
    if (!text) {
      return Fail(TranslateLibvirtError("read domain checkpoint XML for volume reference",
                                        CaptureLibvirtError(api, "virDomainCheckpointGetXMLDesc")));
    }
    Result<xml::Document> document = ParseLibvirtDocument(*text, "domaincheckpoint");
    if (!document) {
      return Fail(NewError(ErrConflict(), "domain_checkpoint_xml_invalid",
                           "domain checkpoint XML could not be inspected for storage references", document.error()));
    }
    // For a checkpoint only the embedded domain definition is searched. A checkpoint without one
    // counts as holding no reference.
    if (DomainReferencesStorage(ChildDefinition(document->Root(), "domain"), target)) return true;
  }
  return false;
}

// Reads one definition of `domain` (flags 0: live, 2: persistent), parses it
// and looks for the target in it.
Result<bool> DefinitionReferencesStorage(const LibvirtApi& api, virDomainPtr domain, unsigned int flags,
                                         const StorageTarget& target) {
  std::optional<std::string> text = TakeLibvirtString(api.virDomainGetXMLDesc(domain, flags));
  if (!text) {
    return Fail(TranslateLibvirtError("read domain XML for volume reference",
                                      CaptureLibvirtError(api, "virDomainGetXMLDesc")));
  }
  Result<xml::Document> document = ParseLibvirtDocument(*text, "domain");
  if (!document) return Fail(Wrap("parse domain XML for volume reference", document.error()));
  return DomainReferencesStorage(document->Root(), target);
}

// Everything libvirt keeps of one domain: its definitions and its history.
Result<bool> DomainUsesStorage(const LibvirtApi& api, virDomainPtr domain, const StorageTarget& target) {
  Result<bool> live = DefinitionReferencesStorage(api, domain, 0, target);
  // Returns on a failure as well as on a hit; only a definite "no" goes on to the next source. The
  // same pattern is used for the inactive definition below and in DomainHistoryReferencesStorage.
  if (!live || *live) return live;

  // The answer has three cases: negative is a failure, 0 a transient domain and 1 a persistent
  // one. A transient domain has no persistent definition to read, so that step is skipped for it.
  const int persistent = api.virDomainIsPersistent(domain);
  if (persistent < 0) {
    return Fail(TranslateLibvirtError("inspect domain persistence for volume reference",
                                      CaptureLibvirtError(api, "virDomainIsPersistent")));
  }
  if (persistent == 1) {
    Result<bool> inactive = DefinitionReferencesStorage(api, domain, kInactiveDefinitionFlag, target);
    if (!inactive || *inactive) return inactive;
  }
  return DomainHistoryReferencesStorage(api, domain, target);
}

// Whether the domain's UUID equals `excluded_uuid`, ignoring case.
Result<bool> IsExcludedDomain(const LibvirtApi& api, virDomainPtr domain, std::string_view excluded_uuid) {
  // VIR_UUID_STRING_BUFLEN leaves room for the 36 characters of a UUID and the terminating zero.
  char uuid[VIR_UUID_STRING_BUFLEN] = {};
  if (api.virDomainGetUUIDString(domain, uuid) < 0) {
    return Fail(TranslateLibvirtError("read domain UUID for volume reference",
                                      CaptureLibvirtError(api, "virDomainGetUUIDString")));
  }
  return EqualFold(uuid, excluded_uuid);
}

// Follows nested dataStore sources by calling itself, so the result is a chain linked through
// data_store. The chain ends with null where there is no dataStore or it has no source inside.
NativeSnapshotPrivateSource ReadPrivateSource(const xml::Element& source) {
  NativeSnapshotPrivateSource read{
      .file = AttributeOf(source, "file"),
      .dev = AttributeOf(source, "dev"),
      .dir = AttributeOf(source, "dir"),
      .pool = AttributeOf(source, "pool"),
      .volume = AttributeOf(source, "volume"),
      .data_store = nullptr,
  };
  if (std::optional<xml::Element> data_store = source.FirstChild("dataStore")) {
    if (std::optional<xml::Element> inner = data_store->FirstChild("source")) {
      read.data_store = std::make_shared<const NativeSnapshotPrivateSource>(ReadPrivateSource(*inner));
    }
  }
  return read;
}

std::vector<NativeSnapshotPrivateDisk> ReadPrivateDisks(const xml::Element& root, std::string_view list_name) {
  std::vector<NativeSnapshotPrivateDisk> disks;
  // The list element may occur more than once; the disks of all occurrences go into one vector in
  // document order.
  for (const xml::Element& list : root.Children(list_name)) {
    for (const xml::Element& disk : list.Children("disk")) {
      NativeSnapshotPrivateDisk read;
      // A disk without a source is still recorded. Matching skips it, but it counts when the
      // caller asks whether a list is empty or whether a deletion is in progress.
      if (std::optional<xml::Element> source = disk.FirstChild("source")) read.source = ReadPrivateSource(*source);
      // Only the presence of the element matters; its content is not read.
      read.delete_in_progress = disk.FirstChild("snapshotDeleteInProgress").has_value();
      disks.push_back(std::move(read));
    }
  }
  return disks;
}

bool AnyPrivateDiskReferences(const std::vector<NativeSnapshotPrivateDisk>& disks, const StorageTarget& target) {
  for (const NativeSnapshotPrivateDisk& disk : disks) {
    // The optional has to be tested before it is dereferenced for the pointer the matcher takes.
    if (disk.source && NativeSnapshotPrivateSourceReferences(&*disk.source, target)) return true;
  }
  return false;
}

// Looks at both lists, since either can carry the marker.
bool AnyDeleteInProgress(const NativeSnapshotPrivate& data) {
  for (const auto* disks : {&data.disks, &data.revert_disks}) {
    for (const NativeSnapshotPrivateDisk& disk : *disks) {
      if (disk.delete_in_progress) return true;
    }
  }
  return false;
}

// Gives the refusals for rollback metadata, external memory and external disks one shared code, so
// callers can handle them alike while the message says which it was.
Error SnapshotCleanupRequired(std::string message) {
  return NewError(ErrConflict(), "external_snapshot_cleanup_required", std::move(message));
}

}  // namespace

// ---- the query ----

Result<bool> OtherDomainUsesStorage(const LibvirtApi& api, virConnectPtr conn, std::string_view path,
                                    std::string_view pool, std::string_view volume, std::string_view excluded_uuid) {
  // An empty path is kept empty and not cleaned, so that StoragePathMatches still sees it as "no
  // path given" and a query by pool and volume alone cannot match on paths.
  const StorageTarget target{
      .path = path.empty() ? std::string() : CleanPath(path),
      .pool = std::string(pool),
      .volume = std::string(volume),
  };
  Result<std::vector<Domain>> listed_domains = ListAllDomains(api, conn, "list domains for volume reference check");
  if (!listed_domains) return Fail(listed_domains.error());
  const std::vector<Domain> domains = std::move(*listed_domains);
  for (const Domain& domain : domains) {
    // An empty UUID excludes nobody, and then no domain's UUID is read at all.
    if (!excluded_uuid.empty()) {
      Result<bool> excluded = IsExcludedDomain(api, domain.get(), excluded_uuid);
      if (!excluded) return Fail(excluded.error());
      if (*excluded) continue;
    }
    Result<bool> used = DomainUsesStorage(api, domain.get(), target);
    if (!used && IsNoDomain(used.error())) continue;  // gone since the listing
    // The first hit or failure decides the query. The false below is reached only after every
    // listed domain has been looked at, excluded or found gone.
    if (!used || *used) return used;
  }
  return false;
}

// Pool and volume are passed empty, so only paths are compared: a disk that names its image just
// by pool and volume is not a match here.
Result<bool> AnyDomainUsesPath(const LibvirtApi& api, virConnectPtr conn, std::string_view path) {
  return OtherDomainUsesStorage(api, conn, path, {}, {}, {});
}

// Meant for a domain asking about its own storage: the domain with this UUID is left out of the
// search, including its snapshots and checkpoints.
Result<bool> OtherDomainUsesPath(const LibvirtApi& api, virConnectPtr conn, std::string_view path,
                                 std::string_view excluded_uuid) {
  return OtherDomainUsesStorage(api, conn, path, {}, {}, excluded_uuid);
}

// A domain counts when either the path or the pool and volume pair matches, so storage is found
// whichever way the domain names it.
Result<bool> AnyDomainUsesVolume(const LibvirtApi& api, virConnectPtr conn, std::string_view path,
                                 std::string_view pool, std::string_view volume) {
  return OtherDomainUsesStorage(api, conn, path, pool, volume, {});
}

// With an empty excluded_uuid this gives the same answer as AnyDomainUsesVolume.
Result<bool> OtherDomainUsesVolume(const LibvirtApi& api, virConnectPtr conn, std::string_view path,
                                   std::string_view pool, std::string_view volume, std::string_view excluded_uuid) {
  return OtherDomainUsesStorage(api, conn, path, pool, volume, excluded_uuid);
}

// Looks only at saved state and not at the current definitions, which DomainUsesStorage reads
// beforehand. Each step runs only when the one before it found nothing.
Result<bool> DomainHistoryReferencesStorage(const LibvirtApi& api, virDomainPtr domain, const StorageTarget& target) {
  Result<bool> saved = ManagedSaveReferencesStorage(api, domain, target);
  if (!saved || *saved) return saved;
  Result<bool> snapshots = SnapshotsReferenceStorage(api, domain, target);
  if (!snapshots || *snapshots) return snapshots;
  return CheckpointsReferenceStorage(api, domain, target);
}

Result<std::optional<xml::Document>> ManagedSaveDomainDefinition(const LibvirtApi& api, virDomainPtr domain) {
  const int has_image = api.virDomainHasManagedSaveImage(domain, 0);
  if (has_image < 0) {
    return Fail(TranslateLibvirtError("inspect domain managed-save image",
                                      CaptureLibvirtError(api, "virDomainHasManagedSaveImage")));
  }
  // An empty optional means that there is no image, so the caller can tell this from a failed
  // read.
  if (has_image == 0) return std::optional<xml::Document>();
  std::optional<std::string> text = TakeLibvirtString(api.virDomainManagedSaveGetXMLDesc(domain, 0));
  if (!text) {
    return Fail(TranslateLibvirtError("read domain managed-save XML",
                                      CaptureLibvirtError(api, "virDomainManagedSaveGetXMLDesc")));
  }
  Result<xml::Document> document = ParseHistoricalDomainXML(*text, "managed_save");
  if (!document) return Fail(document.error());
  return std::optional<xml::Document>(std::move(*document));
}

// The label becomes part of the error code: "managed_save" gives domain_managed_save_xml_invalid.
// The parse error is kept as the cause.
Result<xml::Document> ParseHistoricalDomainXML(std::string_view xml_text, std::string_view label) {
  Result<xml::Document> document = ParseLibvirtDocument(xml_text, "domain");
  if (!document) {
    return Fail(NewError(ErrConflict(), "domain_" + std::string(label) + "_xml_invalid",
                         "historical domain XML could not be inspected for resource references", document.error()));
  }
  return std::move(*document);
}

// ---- matching ----

bool DomainReferencesStorage(const std::optional<xml::Element>& domain, const StorageTarget& target) {
  if (!domain) return false;
  // The firmware variable files under os are storage too, although they are not listed among the
  // devices.
  if (std::optional<xml::Element> os = domain->FirstChild("os")) {
    for (const xml::Element& nvram : os->Children("nvram")) {
      // The text is the file's path; a <source> child is the newer form.
      if (StoragePathMatches(nvram.Text(), target.path)) return true;
      if (DomainDiskSourceReferences(nvram.FirstChild("source"), target)) return true;
    }
    for (const xml::Element& varstore : os->Children("varstore")) {
      if (PathAttributeMatches(varstore, "path", target)) return true;
    }
  }
  const std::optional<xml::Element> devices = domain->FirstChild("devices");
  // By now the os part has been searched, so a definition without devices holds no reference.
  if (!devices) return false;
  for (const xml::Element& disk : devices->Children("disk")) {
    // A disk can hold storage in three places: its own source, the images below it in the backing
    // chain, and the target of a block copy, which the mirror element describes.
    if (DomainDiskSourceReferences(disk.FirstChild("source"), target)) return true;
    if (DomainBackingStoreReferences(disk, target)) return true;
    if (DomainMirrorReferences(disk.FirstChild("mirror"), target)) return true;
  }
  for (const xml::Element& filesystem : devices->Children("filesystem")) {
    if (FilesystemReferences(filesystem, target)) return true;
  }
  return false;
}

// Tries the path attributes, then the pool and volume pair, then the source nested in dataStore by
// calling itself. An image whose data lies in a separate file therefore counts as using both
// files.
bool DomainDiskSourceReferences(const std::optional<xml::Element>& source, const StorageTarget& target) {
  if (!source) return false;
  if (PathAttributeMatches(*source, "file", target) || PathAttributeMatches(*source, "dev", target) ||
      PathAttributeMatches(*source, "dir", target)) {
    return true;
  }
  if (StorageVolumeMatches(AttributeOf(*source, "pool"), AttributeOf(*source, "volume"), target)) return true;
  const std::optional<xml::Element> data_store = source->FirstChild("dataStore");
  if (!data_store) return false;
  return DomainDiskSourceReferences(data_store->FirstChild("source"), target);
}

// Walks the nested backingStore elements but not the owner's own source, which callers check
// themselves. For a disk on snap1, itself on base, the loop looks at snap1 and then at base. An
// empty backingStore element has neither a source nor a child and ends the walk.
bool DomainBackingStoreReferences(const xml::Element& owner, const StorageTarget& target) {
  std::optional<xml::Element> backing = owner.FirstChild("backingStore");
  while (backing) {
    if (DomainDiskSourceReferences(backing->FirstChild("source"), target)) return true;
    backing = backing->FirstChild("backingStore");
  }
  return false;
}

// A mirror has a source and a backing chain like a disk, so copying onto the target or onto an
// image based on it both count.
bool DomainMirrorReferences(const std::optional<xml::Element>& mirror, const StorageTarget& target) {
  if (!mirror) return false;
  return DomainDiskSourceReferences(mirror->FirstChild("source"), target) ||
         DomainBackingStoreReferences(*mirror, target);
}

// The embedded definitions tell what the domain used when the snapshot was taken. The memory file
// and the disk list name files that belong to the snapshot itself, so they are searched
// separately.
bool DomainSnapshotReferencesStorage(const xml::Element& snapshot, const StorageTarget& target) {
  if (DomainReferencesStorage(ChildDefinition(snapshot, "domain"), target)) return true;
  if (DomainReferencesStorage(ChildDefinition(snapshot, "inactiveDomain"), target)) return true;
  if (std::optional<xml::Element> memory = snapshot.FirstChild("memory")) {
    if (PathAttributeMatches(*memory, "file", target)) return true;
  }
  for (const xml::Element& disks : snapshot.Children("disks")) {
    for (const xml::Element& disk : disks.Children("disk")) {
      if (DomainDiskSourceReferences(disk.FirstChild("source"), target)) return true;
    }
  }
  return false;
}

bool StorageVolumeMatches(std::string_view pool, std::string_view volume, const StorageTarget& target) {
  // Empty names never match. Without this test a query by path alone, whose pool and volume are
  // empty, would equal every source that has no pool and volume, and all file-backed disks would
  // seem to use the target.
  if (pool.empty() || volume.empty() || target.pool.empty() || target.volume.empty()) return false;
  return pool == target.pool && volume == target.volume;
}

// Goes from the cheapest test to the dearest: the cleaned text, then the identity of the files,
// then the paths with links resolved. "/srv//a/x" and "/srv/a/x" already match as text. Files that
// do not exist can match only in that first way, because the later tests need the file on disk.
bool StoragePathMatches(std::string_view candidate, std::string_view wanted) {
  if (candidate.empty() || wanted.empty()) return false;
  const std::string clean_candidate = CleanPath(candidate);
  const std::string clean_wanted = CleanPath(wanted);
  if (clean_candidate == clean_wanted) return true;
  if (SameFile(clean_candidate, clean_wanted)) return true;
  const std::optional<std::string> resolved_candidate = ResolveLinks(clean_candidate);
  if (!resolved_candidate) return false;
  const std::optional<std::string> resolved_wanted = ResolveLinks(clean_wanted);
  // The wanted path may fail to resolve even though the candidate did, so it is tested before it
  // is dereferenced.
  return resolved_wanted && *resolved_candidate == *resolved_wanted;
}

// ---- private snapshot data ----

Result<NativeSnapshotPrivate> ParseNativeSnapshotPrivateXML(std::string_view xml_text) {
  Result<xml::Document> document = ParseLibvirtDocument(xml_text, "domainsnapshot");
  if (!document) return Fail(document.error());
  const xml::Element root = document->Root();
  // A list that the document does not have becomes an empty vector, not an error.
  return NativeSnapshotPrivate{
      .disks = ReadPrivateDisks(root, "disks"),
      .revert_disks = ReadPrivateDisks(root, "revertDisks"),
  };
}

bool NativeSnapshotPrivateReferencesStorage(const NativeSnapshotPrivate& data, const StorageTarget& target) {
  return AnyPrivateDiskReferences(data.disks, target) || AnyPrivateDiskReferences(data.revert_disks, target);
}

// Applies the same order as DomainDiskSourceReferences to a source that has already been read.
// Null answers false, which ends the recursion and lets data_store be passed on without a test.
bool NativeSnapshotPrivateSourceReferences(const NativeSnapshotPrivateSource* source, const StorageTarget& target) {
  if (source == nullptr) return false;
  if (StoragePathMatches(source->file, target.path) || StoragePathMatches(source->dev, target.path) ||
      StoragePathMatches(source->dir, target.path)) {
    return true;
  }
  if (StorageVolumeMatches(source->pool, source->volume, target)) return true;
  return NativeSnapshotPrivateSourceReferences(source->data_store.get(), target);
}

// ---- guards ----

Result<void> ValidateNativeSnapshotDeleteSafety(std::string_view snapshot_xml) {
  // The checks run in a fixed order and the first refusal wins: unreadable XML, a deletion in
  // progress, rollback metadata, external memory, then external disks.
  Result<xml::Document> document = ParseLibvirtDocument(snapshot_xml, "domainsnapshot");
  if (!document) {
    return Fail(NewError(ErrConflict(), "domain_snapshot_xml_invalid",
                         "native snapshot XML could not be inspected before delete", document.error()));
  }
  Result<NativeSnapshotPrivate> private_data = ParseNativeSnapshotPrivateXML(snapshot_xml);
  if (!private_data) {
    return Fail(NewError(ErrConflict(), "domain_snapshot_xml_invalid",
                         "native snapshot delete state could not be inspected", private_data.error()));
  }
  // Has a code of its own, so a caller can tell a deletion that is under way from leftovers that
  // need cleaning up.
  if (AnyDeleteInProgress(*private_data)) {
    return Fail(NewError(ErrConflict(), "native_snapshot_delete_in_progress",
                         "native snapshot deletion is still in progress"));
  }
  // Any entry under revertDisks refuses the deletion, whatever it contains, even a disk without a
  // source.
  if (!private_data->revert_disks.empty()) {
    return Fail(SnapshotCleanupRequired("native snapshot rollback metadata must be completed before deleting the VM"));
  }
  const xml::Element snapshot = document->Root();
  if (std::optional<xml::Element> memory = snapshot.FirstChild("memory")) {
    // The mode and the file are tested separately, because an absent mode is accepted: a memory
    // element with a file but no mode would otherwise pass although its state lies outside the
    // image.
    if (!NativeSnapshotContentModeSafe(AttributeOf(*memory, "snapshot")) || !AttributeOf(*memory, "file").empty()) {
      return Fail(SnapshotCleanupRequired("external native snapshot memory must be removed before deleting the VM"));
    }
  }
  for (const xml::Element& disks : snapshot.Children("disks")) {
    for (const xml::Element& disk : disks.Children("disk")) {
      // A disk with mode "internal" and no source passes. The same disk with a source naming a
      // file is refused, because that file would be left behind.
      if (!NativeSnapshotContentModeSafe(AttributeOf(disk, "snapshot")) ||
          DomainDiskSourceHasLocator(disk.FirstChild("source"))) {
        return Fail(SnapshotCleanupRequired("external native snapshot disks must be removed before deleting the VM"));
      }
    }
  }
  return {};
}

// Lists the accepted modes, so an unknown value is refused just like "external". Case and
// surrounding space are ignored: " Internal " is accepted, and so is an empty value, which is how
// an absent attribute reads.
bool NativeSnapshotContentModeSafe(std::string_view mode) {
  const std::string lowered = AsciiLower(TrimSpace(mode));
  return lowered.empty() || lowered == "no" || lowered == "internal";
}

// Asks whether the source names any place at all, not which one. An empty source element has no
// locator.
bool DomainDiskSourceHasLocator(const std::optional<xml::Element>& source) {
  if (!source) return false;
  for (std::string_view attribute : {"file", "dev", "dir", "pool", "volume", "name"}) {
    if (!AttributeOf(*source, attribute).empty()) return true;
  }
  // A host marks a network source, so it counts even when no attribute is set.
  if (source->FirstChild("host")) return true;
  const std::optional<xml::Element> data_store = source->FirstChild("dataStore");
  if (!data_store) return false;
  return DomainDiskSourceHasLocator(data_store->FirstChild("source"));
}

// Returns the volume's size information once the format and capacity have been accepted, so the
// caller need not read it again.
Result<virStorageVolInfo> ValidateQCOW2Volume(const LibvirtApi& api, virStorageVolPtr volume,
                                              uint64_t expected_capacity) {
  std::optional<std::string> text = TakeLibvirtString(api.virStorageVolGetXMLDesc(volume, 0));
  if (!text) {
    return Fail(TranslateLibvirtError("read qcow2 volume XML", CaptureLibvirtError(api, "virStorageVolGetXMLDesc")));
  }
  Result<xml::Document> document = ParseLibvirtDocument(*text, "volume");
  if (!document) {
    return Fail(NewError(ErrConflict(), "invalid_qcow2_volume", "managed volume is not qcow2", document.error()));
  }
  // The format stays empty when the target or format element is missing, and such a volume is
  // refused in the same way as one of another format.
  std::string format;
  if (std::optional<xml::Element> target = document->Root().FirstChild("target")) {
    if (std::optional<xml::Element> format_element = target->FirstChild("format")) {
      format = AttributeOf(*format_element, "type");
    }
  }
  if (format != "qcow2") {
    return Fail(NewError(ErrConflict(), "invalid_qcow2_volume", "managed volume is not qcow2"));
  }
  virStorageVolInfo info{};
  if (api.virStorageVolGetInfo(volume, &info) < 0) {
    return Fail(TranslateLibvirtError("read qcow2 volume size", CaptureLibvirtError(api, "virStorageVolGetInfo")));
  }
  // An expected capacity of 0 means "any size", but a volume reporting 0 is refused even then.
  // With 4096 expected, only exactly 4096 passes; a larger volume fails too.
  if (info.capacity == 0 || (expected_capacity != 0 && info.capacity != expected_capacity)) {
    return Fail(NewError(ErrConflict(), "invalid_qcow2_volume", "managed qcow2 volume capacity is invalid"));
  }
  return info;
}

// Combines a failed creation with the result of looking for the artifact afterwards. probe_error
// is set when that look failed, and may_exist when the artifact could be there.
Error DeterministicArtifactCreateFailure(std::string_view step, const Error& create_error,
                                         const std::optional<Error>& probe_error, bool may_exist) {
  const Error classified = MutationLibvirtError(step, create_error);
  // Only a probe that worked and found nothing lets the classified error stand by itself. It can
  // still be uncertain on its own account, as after a lost connection.
  if (!probe_error && !may_exist) return classified;
  return operation::MarkUncertain(Join({classified, probe_error}));
}

}  // namespace zarn::hypervisor
