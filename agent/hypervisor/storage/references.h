// Storage reference checks and the guards around deterministically named
// volumes.
//
// Before the agent deletes or replaces a disk image, a seed image or a
// firmware variables file it asks whether any other domain still refers to
// it: in its live definition, its persistent definition, the definition
// saved with its managed-save image, or its snapshot and checkpoint history.
//
//   Result<bool> used = OtherDomainUsesVolume(api, conn, path, "zarn-cloud-managed", name, vm_uuid);
//   if (!used) return Fail(used.error());     // unknown: never read as "unused"
//   if (*used) ... refuse or keep the file ...
//
// A question names a path (a file, block device or directory; cleaned
// lexically before use), a pool-and-volume pair, or both; an empty path or
// pair is not looked for. A path matches a path in a document when the
// cleaned texts are equal, when both exist and are the same file (device and
// inode, following links: a symbolic link or a second hard link), or when
// both resolve to the same path through symbolic links. A pair matches only
// when the document names both, non-empty and byte for byte equal.
//
// Contract:
//   - Everything here only reads: domains, snapshots, checkpoints and volumes
//     are listed and described, files are inspected, nothing is changed.
//   - A document that cannot be read or parsed fails the whole query (a
//     reference hidden in it could otherwise be missed); libvirt failures are
//     translated with TranslateLibvirtError and the step labels below.
//   - Every libvirt handle obtained here is released on every way out.
//   - The answer is for the state read: a domain defined, changed or removed
//     meanwhile may or may not be seen. Callers hold the admission locks of
//     the artifacts concerned.
//
// Documents are read with the XML layer (domain/xml_document.h). Source elements
// are read by their attributes (`file`, `dev`, `dir`, `pool`, `volume`)
// whatever the owning element's `type`: libvirt writes only those that fit
// the type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/libvirt/api.h"
#include "base/error.h"

namespace zarn::hypervisor {

// What is looked for: a path, a pool-and-volume pair, or both.
struct StorageTarget {
  std::string path;
  std::string pool;
  std::string volume;
};

// ---- the query over every domain of the host ----

// True as soon as one domain other than the one whose UUID equals
// `excluded_uuid` (ignoring case; empty excludes none) refers to the target
// in a definition or its history; false when none does; an error when the
// domains or their histories could not be read completely.
Result<bool> OtherDomainUsesStorage(const LibvirtApi& api, virConnectPtr conn, std::string_view path,
                                    std::string_view pool, std::string_view volume, std::string_view excluded_uuid);

// The thin forms of OtherDomainUsesStorage. Callers asking about a volume
// pass both its path as libvirt reports it and its pool and name, so a
// definition that names the volume either way is found.
Result<bool> AnyDomainUsesPath(const LibvirtApi& api, virConnectPtr conn, std::string_view path);
Result<bool> OtherDomainUsesPath(const LibvirtApi& api, virConnectPtr conn, std::string_view path,
                                 std::string_view excluded_uuid);
Result<bool> AnyDomainUsesVolume(const LibvirtApi& api, virConnectPtr conn, std::string_view path,
                                 std::string_view pool, std::string_view volume);
Result<bool> OtherDomainUsesVolume(const LibvirtApi& api, virConnectPtr conn, std::string_view path,
                                   std::string_view pool, std::string_view volume, std::string_view excluded_uuid);

// The managed-save definition, snapshots and checkpoints of one domain.
// Step labels: "inspect domain managed-save image", "read domain managed-save
// XML", "list domain snapshots for volume reference check", "read domain
// snapshot XML for volume reference", "list domain checkpoints for volume
// reference check", "read domain checkpoint XML for volume reference".
// Unparsable documents are ErrConflict "domain_managed_save_xml_invalid",
// "domain_snapshot_xml_invalid" or "domain_checkpoint_xml_invalid" around
// the parser's error.
Result<bool> DomainHistoryReferencesStorage(const LibvirtApi& api, virDomainPtr domain, const StorageTarget& target);

// The definition stored with the domain's managed-save image; std::nullopt
// when the domain has none.
Result<std::optional<xml::Document>> ManagedSaveDomainDefinition(const LibvirtApi& api, virDomainPtr domain);

// Parses a domain document kept in a domain's history. A failure is
// ErrConflict "domain_" + label + "_xml_invalid", "historical domain XML
// could not be inspected for resource references", the parser's error as
// cause.
Result<xml::Document> ParseHistoricalDomainXML(std::string_view xml_text, std::string_view label);

// ---- matching inside parsed documents ----

// Whether one domain definition (root element <domain>) refers to the
// target: firmware variables (os/nvram text or source, os/varstore path),
// disk sources with their backing chains and block-copy mirrors, and
// filesystem sources (file, block device or volume; never a directory).
// False for no definition.
bool DomainReferencesStorage(const std::optional<xml::Element>& domain, const StorageTarget& target);

// A disk <source>: its file, block device or directory matches the path, or
// its pool and volume match the pair; else the same on its <dataStore>
// source, recursively. False for no source.
bool DomainDiskSourceReferences(const std::optional<xml::Element>& source, const StorageTarget& target);

// The source of every <backingStore> along the chain below `owner` (a disk
// or a mirror), followed to its end.
bool DomainBackingStoreReferences(const xml::Element& owner, const StorageTarget& target);

// A block-copy <mirror>: its source, then its own backing chain.
bool DomainMirrorReferences(const std::optional<xml::Element>& mirror, const StorageTarget& target);

// A libvirt snapshot document (root <domainsnapshot>): its <domain> and
// <inactiveDomain> definitions, its memory file and the source of each
// disks/disk.
bool DomainSnapshotReferencesStorage(const xml::Element& snapshot, const StorageTarget& target);

// All four texts non-empty and the pairs equal byte for byte.
bool StorageVolumeMatches(std::string_view pool, std::string_view volume, const StorageTarget& target);

// Both non-empty, and: the cleaned texts are equal; or both exist
// (following links) with the same device and inode; or both resolve through
// all symbolic links to the same cleaned path.
bool StoragePathMatches(std::string_view candidate, std::string_view wanted);

// ---- private snapshot data ----

// The narrow reading of a snapshot document that keeps what libvirt adds
// about deletions and reverts in progress.
struct NativeSnapshotPrivateSource {
  std::string file;
  std::string dev;
  std::string dir;
  std::string pool;
  std::string volume;
  std::shared_ptr<const NativeSnapshotPrivateSource> data_store;  // may be null
};

struct NativeSnapshotPrivateDisk {
  std::optional<NativeSnapshotPrivateSource> source;
  bool delete_in_progress = false;  // an empty <snapshotDeleteInProgress/> child
};

struct NativeSnapshotPrivate {
  std::vector<NativeSnapshotPrivateDisk> disks;         // disks/disk
  std::vector<NativeSnapshotPrivateDisk> revert_disks;  // revertDisks/disk
};

// Parses `xml_text` (root <domainsnapshot>); undeclared elements and
// attributes are ignored.
Result<NativeSnapshotPrivate> ParseNativeSnapshotPrivateXML(std::string_view xml_text);

// Whether the source of any disk under disks or revertDisks refers to the
// target.
bool NativeSnapshotPrivateReferencesStorage(const NativeSnapshotPrivate& data, const StorageTarget& target);

// file, dev or dir matching the path, pool and volume matching the pair, or
// the same on the dataStore source, recursively. False for null.
bool NativeSnapshotPrivateSourceReferences(const NativeSnapshotPrivateSource* source, const StorageTarget& target);

// ---- guards ----

// Nothing when a libvirt snapshot lives entirely inside the VM's own images
// and may be discarded with the VM; otherwise ErrConflict
// "domain_snapshot_xml_invalid" (unparsable), "native_snapshot_delete_in_progress"
// (a disk half deleted) or "external_snapshot_cleanup_required" (a revert in
// progress, external or file-backed memory, an external disk or a disk
// source with a locator).
Result<void> ValidateNativeSnapshotDeleteSafety(std::string_view snapshot_xml);

// A content mode with surrounding white space removed and lower-cased is
// empty, "no" or "internal".
bool NativeSnapshotContentModeSafe(std::string_view mode);

// A non-empty file, dev or dir, a pool or volume, a network source with a
// name or a host, or the same on its dataStore source, recursively.
bool DomainDiskSourceHasLocator(const std::optional<xml::Element>& source);

// Requires the volume to be a qcow2 image (its target format) with a
// non-zero capacity equal to `expected_capacity` unless that is 0; returns
// libvirt's information on it. Failures: the translations of "read qcow2
// volume XML" and "read qcow2 volume size"; ErrConflict
// "invalid_qcow2_volume" "managed volume is not qcow2" or "managed qcow2
// volume capacity is invalid".
Result<virStorageVolInfo> ValidateQCOW2Volume(const LibvirtApi& api, virStorageVolPtr volume,
                                              uint64_t expected_capacity);

// The error to record when creating a deterministically named artifact
// (a volume or network filter) failed: MutationLibvirtError(step,
// create_error) when the probe proved the artifact absent (no probe error
// and `may_exist` false); otherwise the artifact may exist after all, and
// the result is uncertain around the join of that error and the probe's.
Error DeterministicArtifactCreateFailure(std::string_view step, const Error& create_error,
                                         const std::optional<Error>& probe_error, bool may_exist);

}  // namespace zarn::hypervisor
