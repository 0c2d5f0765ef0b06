// Admission lock keys and the deterministic names of a machine's artifacts.
//
// Every mutation the request API hands to the journal carries the lock keys
// it needs and a heavy-I/O flag; the *Admission functions compute both from
// the request. The keys name the artifacts an operation creates, changes or
// removes, so the same file owns those names: creation, deletion, locking
// and the inspection of an interrupted operation all derive one name from
// the same stable inputs (a UUID, a catalog id, an owner id, a snapshot key
// or an operation id), and an artifact left behind by a crash can be found
// by name.
//
// Everything here is a pure function: no libvirt, no journal, no failure.
// Inputs are not validated (the request API has validated them); UUIDs are
// lower-cased by every function, other ids are used unchanged. For inputs
// that passed the request API's validation every key satisfies the
// journal's lock-key grammar (agent/operation/lock_keys.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/records.h"

namespace zarn::hypervisor {

// The literal pool names the keys and names use.
inline constexpr std::string_view kManagedPool = "zarn-cloud-managed";
inline constexpr std::string_view kTemplatePool = "zarn-cloud-templates";
inline constexpr std::string_view kSeedPool = "zarn-cloud-seeds";
inline constexpr std::string_view kUserISOPool = "zarn-cloud-user-isos";
inline constexpr std::string_view kRescuePool = "zarn-cloud-rescue-isos";

// The catalog kinds of catalog lock keys.
inline constexpr std::string_view kTemplateCatalogKind = "template";
inline constexpr std::string_view kRescueTemplateCatalogKind = "rescue-template";
inline constexpr std::string_view kUserISOCatalogKind = "user-iso";

// The lock keys of one mutation, in the order built, and whether it does
// heavy I/O (takes a heavy-I/O slot).
struct Admission {
  std::vector<std::string> lock_keys;
  bool heavy_io = false;

  friend bool operator==(const Admission&, const Admission&) = default;
};

// ---- lock-key builders ----

// "domain:<lower-case uuid>"
std::string DomainLockKey(std::string_view uuid);
// "volume:<pool>/<name>"
std::string VolumeLockKey(std::string_view pool, std::string_view name);
// "volume:zarn-cloud-managed/vm-<lower-case uuid>": no volume has this name;
// the key stands for the whole set of the machine's managed volumes.
std::string VMManagedVolumesLockKey(std::string_view uuid);
// "nwfilter:<filter name>"
std::string NWFilterLockKey(std::string_view filter_name);
// "catalog:<kind>/<id>"
std::string CatalogLockKey(std::string_view kind, std::string_view id);
// "catalog:<kind>-name/<sha256 hex of EqualFoldCanonical(trimmed name)>":
// names that differ only in case or surrounding white space share a key.
std::string CatalogNameLockKey(std::string_view kind, std::string_view name);
// "network-identity:<sha256 hex>" of the value trimmed and lower-cased, an
// IP prefix replaced by its address in canonical text (length dropped,
// address not masked).
std::string NetworkIdentityLockKey(std::string_view value);

// The case-insensitive canonical form of a text: every character replaced
// by the smallest code point among the characters that simple case folding
// makes equal to it ("k", "K" and the Kelvin sign all become "K"; "s", "S"
// and the long s become "S"). Invalid UTF-8 bytes become U+FFFD each.
std::string EqualFoldCanonical(std::string_view text);

// ---- artifact names ----

std::string RootVolumeName(std::string_view uuid);                             // "<uuid>-root.qcow2", managed pool
std::string SeedVolumeName(std::string_view uuid);                             // "<uuid>-seed.iso", seed pool
std::string NetworkFilterName(std::string_view uuid);                          // "zarn-<uuid>", libvirt nwfilter
std::string TemplateVolumeName(std::string_view id);                           // "template-<id>.qcow2"
std::string TemplateMetadataVolumeName(std::string_view id);                   // "zarn-template-<id>.json"
std::string RescueImageVolumeName(std::string_view id);                        // "rescue-<id>.iso"
std::string RescueMetadataVolumeName(std::string_view id);                     // "zarn-rescue-<id>.json"
std::string UserISOImageVolumeName(int64_t owner_id, std::string_view id);     // "useriso-<owner>-<id>.iso"
std::string UserISOMetadataVolumeName(int64_t owner_id, std::string_view id);  // "zarn-useriso-<owner>-<id>.json"
// "vsnap-<uuid hex>-<snapshot key>.qcow2"; uuid hex is the lower-case UUID
// without dashes.
std::string SnapshotVolumeName(std::string_view uuid, std::string_view snapshot_key);
// "vrestore-<uuid hex>-<operation hash>.qcow2" and "vreinstall-...": the
// operation hash is the first 8 bytes of SHA-256(operation id) in hex, so
// each operation gets its own new root disk name, always the same one.
std::string SnapshotRestoreVolumeName(std::string_view uuid, std::string_view operation_id);
std::string ReinstallVolumeName(std::string_view uuid, std::string_view operation_id);
// "02:" and the first five bytes of SHA-256("zarn-cloud-mac-v1:" + lower-case
// uuid) as lower-case hex, joined by ":" (locally administered unicast).
std::string VMMACAddress(std::string_view uuid);

// True when `name` is a root-disk name the machine can own: its
// "<uuid>-root.qcow2", or a reinstall or restore root disk of it. False for
// a UUID that is not canonical (versions 1 to 5, RFC 4122 variant) and for
// a name with an upper-case letter.
bool IsVMOwnedRootVolumeName(std::string_view uuid, std::string_view name);
// True for a root-disk name of the machine or one of its snapshot volumes
// ("vsnap-<uuid hex>-<32 lower-case hex digits>.qcow2").
bool IsVMOwnedManagedVolumeName(std::string_view uuid, std::string_view name);

// ---- admission functions; `uuid` is the machine's UUID ----

Admission CreateVMAdmission(const CreateVMRequest& request);
Admission DeleteVMAdmission(std::string_view uuid);
Admission SeedMutationAdmission(std::string_view uuid);
Admission ChangeNetworkAdmission(std::string_view uuid, std::string_view public_ip_cidr);
Admission FirewallMutationAdmission(std::string_view uuid);
Admission ReinstallVMAdmission(std::string_view uuid, const ReinstallRequest& request);
Admission ResizeResourcesAdmission(std::string_view uuid, const ResizeResourcesRequest& request);
Admission CreateSnapshotAdmission(std::string_view uuid, std::string_view snapshot_key);
Admission DeleteSnapshotAdmission(std::string_view uuid, std::string_view snapshot_key);
Admission RestoreSnapshotAdmission(std::string_view uuid, std::string_view snapshot_key, std::string_view operation_id);
Admission EnterRescueAdmission(std::string_view uuid, std::string_view rescue_image_id);
Admission DomainMutationAdmission(std::string_view uuid);
Admission ImportTemplateAdmission(const ImportTemplateRequest& request);
Admission UpdateTemplateAdmission(std::string_view id, const UpdateTemplateRequest& request);
Admission DeleteTemplateAdmission(std::string_view id);
Admission ImportRescueTemplateAdmission(const ImportRescueTemplateRequest& request);
Admission DeleteRescueTemplateAdmission(std::string_view id);
Admission ImportUserISOAdmission(const ImportUserISORequest& request);
Admission DeleteUserISOAdmission(int64_t owner_id, std::string_view id);
Admission StorageConfigurationAdmission();

}  // namespace zarn::hypervisor
