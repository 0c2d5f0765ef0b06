/*
 * Turns the inputs of a mutation into the strings it has to lock. Small helpers normalize UUIDs,
 * names and addresses, the name builders make artifact names from them, the key builders wrap
 * those names, and the admission functions list the resulting keys with a heavy-I/O flag. Because
 * a key is made from the same builder as the artifact's name, the two cannot drift apart, and two
 * mutations contend when their lists share a string. The only state is a folding table that is
 * built once and then only read.
 */
#include "agent/hypervisor/admission.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>

#include "agent/hypervisor/network_prefix.h"
#include "agent/hypervisor/patterns.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/text/ascii.h"
#include "base/text/casefold.h"
#include "base/text/utf8.h"

namespace zarn::hypervisor {
namespace {

// The lower-cased UUID without its dashes.
std::string UUIDHex(std::string_view uuid) {
  std::string hex = AsciiLower(uuid);
  // A 36-character UUID becomes 32 digits, so the dash that follows it in a volume name is clearly
  // a separator.
  std::erase(hex, '-');
  return hex;
}

// The first 8 bytes of SHA-256(operation id) as 16 lower-case hex digits.
std::string OperationHash(std::string_view operation_id) {
  const Sha256Digest digest = Sha256(operation_id);
  // The 16 digits made here are the length IsVMOwnedRootVolumeName looks for; changing one without
  // the other would make it disown reinstall and restore disks.
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

// Unicode White_Space.
bool IsUnicodeSpace(char32_t rune) {
  switch (rune) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A is one unbroken run of spaces; the zero-width space U+200B lies just
      // outside it and is not trimmed.
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// `text` without leading and trailing Unicode white space; invalid bytes
// are not white space.
std::string_view TrimUnicodeSpace(std::string_view text) {
  // The range starts inverted, so a text that is empty or all white space never sets it and falls
  // into the empty return below.
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const DecodedRune decoded = DecodeRune(text, pos);
    // A real U+FFFD takes three bytes in UTF-8, so a size of 1 marks a byte that could not be
    // decoded. Such a byte counts as content and is kept.
    const bool invalid = decoded.rune == kReplacementRune && decoded.size == 1;
    if (invalid || !IsUnicodeSpace(decoded.rune)) {
      // `begin` sticks at the first character that is not a space while `end` follows the latest
      // one. For " ab " they finish at 1 and 3, which gives "ab"; white space inside the text
      // stays.
      begin = std::min(begin, pos);
      end = pos + decoded.size;
    }
    pos += decoded.size;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

// One row of the case-folding table: `from` folds to `to`.
struct Folding {
  char32_t from;
  char32_t to;
};

constexpr Folding kFoldings[] = {
#include "base/text/casefold_table.inc"
};

// For every folding target, the smallest code point that folds to it (the
// target included).
const std::unordered_map<char32_t, char32_t>& SmallestOfFoldClass() {
  // A function-local static is initialized once even when threads race for it, and nothing writes
  // to it afterwards, so lookups need no lock.
  static const std::unordered_map<char32_t, char32_t> smallest = [] {
    std::unordered_map<char32_t, char32_t> table;
    for (const Folding& folding : kFoldings) {
      // Seeding the entry with the target itself lets the target compete too. For "k" (U+006B) the
      // entry starts at 6B and drops to 4B when the row for "K" is seen; the Kelvin sign U+212A is
      // larger and changes nothing.
      auto [entry, inserted] = table.try_emplace(folding.to, folding.to);
      entry->second = std::min(entry->second, folding.from);
    }
    return table;
  }();
  return smallest;
}

Admission Keys(std::vector<std::string> keys, bool heavy_io) { return Admission{std::move(keys), heavy_io}; }

std::string RootVolumeKey(std::string_view uuid) { return VolumeLockKey(kManagedPool, RootVolumeName(uuid)); }
std::string SeedVolumeKey(std::string_view uuid) { return VolumeLockKey(kSeedPool, SeedVolumeName(uuid)); }
std::string NetworkFilterKey(std::string_view uuid) { return NWFilterLockKey(NetworkFilterName(uuid)); }

bool IsLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True when `name` is prefix + `length` lower-case hex digits + suffix.
bool HasHexBetween(std::string_view name, std::string_view prefix, std::string_view suffix, size_t length) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  // Prefix and suffix may overlap in a short name: "ab-c" starts with "ab-" and ends with "-c" but
  // has 4 characters, not 5. Without this test the unsigned subtraction below would wrap around.
  if (name.size() < prefix.size() + suffix.size()) return false;
  return IsLowerHex(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()), length);
}

// FullMatch anchors the pattern at both ends, so extra text around a UUID makes it fail.
bool IsCanonicalUUID(std::string_view uuid) { return RE2::FullMatch(uuid, Patterns().uuid); }

}  // namespace

// ---- lock-key builders ----

std::string DomainLockKey(std::string_view uuid) { return "domain:" + AsciiLower(uuid); }

std::string VolumeLockKey(std::string_view pool, std::string_view name) {
  return fmt::format("volume:{}/{}", pool, name);
}

// Creating, deleting, reinstalling, resizing and snapshot work all take this key, so they contend
// for one machine even when the volumes they name differ.
std::string VMManagedVolumesLockKey(std::string_view uuid) {
  return VolumeLockKey(kManagedPool, "vm-" + AsciiLower(uuid));
}

std::string NWFilterLockKey(std::string_view filter_name) { return fmt::format("nwfilter:{}", filter_name); }

std::string CatalogLockKey(std::string_view kind, std::string_view id) {
  return fmt::format("catalog:{}/{}", kind, id);
}

// Hashing turns free text of any length into 64 hex digits, so spaces or slashes in a name never
// reach the key. The "-name" added to the kind keeps these keys apart from the id keys of the same
// catalog.
std::string CatalogNameLockKey(std::string_view kind, std::string_view name) {
  const std::string canonical = EqualFoldCanonical(TrimUnicodeSpace(name));
  return CatalogLockKey(fmt::format("{}-name", kind), Sha256Hex(canonical));
}

std::string NetworkIdentityLockKey(std::string_view value) {
  // Simple case folding lower-cases the address and MAC texts a validated
  // request holds exactly as ASCII lower-casing does.
  std::string normalized = FoldString(TrimUnicodeSpace(value));
  if (Result<NetworkPrefix> prefix = NetworkPrefix::Parse(normalized)) normalized = prefix->AddressText();
  return "network-identity:" + Sha256Hex(normalized);
}

std::string EqualFoldCanonical(std::string_view text) {
  const auto& smallest = SmallestOfFoldClass();
  std::string canonical;
  // This is only a first guess at the size: one invalid byte grows to the three bytes of U+FFFD.
  canonical.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const DecodedRune decoded = DecodeRune(text, pos);
    // Two steps are needed: folding leads from any member to the class's target, and the table
    // leads from the target to the smallest member. U+212A folds to U+006B, whose entry is U+004B.
    // A character without an entry, such as a digit, is copied unchanged.
    const auto found = smallest.find(FoldRune(decoded.rune));
    AppendRune(canonical, found == smallest.end() ? decoded.rune : found->second);
    pos += decoded.size;
  }
  return canonical;
}

// ---- artifact names ----

std::string RootVolumeName(std::string_view uuid) { return AsciiLower(uuid) + "-root.qcow2"; }
std::string SeedVolumeName(std::string_view uuid) { return AsciiLower(uuid) + "-seed.iso"; }
std::string NetworkFilterName(std::string_view uuid) { return "zarn-" + AsciiLower(uuid); }
// The id goes in as given, so ids that differ only in case name different volumes.
std::string TemplateVolumeName(std::string_view id) { return fmt::format("template-{}.qcow2", id); }
std::string TemplateMetadataVolumeName(std::string_view id) { return fmt::format("zarn-template-{}.json", id); }
std::string RescueImageVolumeName(std::string_view id) { return fmt::format("rescue-{}.iso", id); }
std::string RescueMetadataVolumeName(std::string_view id) { return fmt::format("zarn-rescue-{}.json", id); }

// The owner is part of the name, so two owners can use the same id. A negative owner gives a
// double dash: -7 and "abc" make "useriso--7-abc.iso".
std::string UserISOImageVolumeName(int64_t owner_id, std::string_view id) {
  return fmt::format("useriso-{}-{}.iso", owner_id, id);
}

std::string UserISOMetadataVolumeName(int64_t owner_id, std::string_view id) {
  return fmt::format("zarn-useriso-{}-{}.json", owner_id, id);
}

// The snapshot key is used as given. IsVMOwnedManagedVolumeName recognizes the result only if the
// key is 32 lower-case hex digits.
std::string SnapshotVolumeName(std::string_view uuid, std::string_view snapshot_key) {
  return fmt::format("vsnap-{}-{}.qcow2", UUIDHex(uuid), snapshot_key);
}

std::string SnapshotRestoreVolumeName(std::string_view uuid, std::string_view operation_id) {
  return fmt::format("vrestore-{}-{}.qcow2", UUIDHex(uuid), OperationHash(operation_id));
}

std::string ReinstallVolumeName(std::string_view uuid, std::string_view operation_id) {
  return fmt::format("vreinstall-{}-{}.qcow2", UUIDHex(uuid), OperationHash(operation_id));
}

std::string VMMACAddress(std::string_view uuid) {
  // The label and the lower-casing are both part of the hash input; changing either would give
  // existing machines a different address.
  const Sha256Digest digest = Sha256("zarn-cloud-mac-v1:" + AsciiLower(uuid));
  return fmt::format("02:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", digest[0], digest[1], digest[2], digest[3], digest[4]);
}

bool IsVMOwnedRootVolumeName(std::string_view uuid, std::string_view name) {
  // Without this test an empty UUID would own the name "-root.qcow2".
  if (!IsCanonicalUUID(uuid)) return false;
  if (name != AsciiLower(name)) return false;
  if (name == RootVolumeName(uuid)) return true;
  const std::string hex = UUIDHex(uuid);
  // The whole UUID and the dash after it are in the prefix, so another machine's disk cannot
  // match. The operation id is not known here, so any 16 hex digits are accepted in its place.
  for (const std::string& prefix : {"vreinstall-" + hex + "-", "vrestore-" + hex + "-"}) {
    if (HasHexBetween(name, prefix, ".qcow2", 16)) return true;
  }
  return false;
}

bool IsVMOwnedManagedVolumeName(std::string_view uuid, std::string_view name) {
  if (IsVMOwnedRootVolumeName(uuid, name)) return true;
  // A false result above may only mean that the name is no root disk, so the UUID and the case
  // have to be tested again before the snapshot form is tried.
  if (!IsCanonicalUUID(uuid) || name != AsciiLower(name)) return false;
  return HasHexBetween(name, "vsnap-" + UUIDHex(uuid) + "-", ".qcow2", 32);
}

// ---- admission functions ----

Admission CreateVMAdmission(const CreateVMRequest& request) {
  const std::string uuid = AsciiLower(request.uuid);
  return Keys(
      {
          DomainLockKey(uuid),
          VMManagedVolumesLockKey(uuid),
          RootVolumeKey(uuid),
          SeedVolumeKey(uuid),
          NetworkFilterKey(uuid),
          CatalogLockKey(kTemplateCatalogKind, request.template_id),
          VolumeLockKey(kTemplatePool, TemplateVolumeName(request.template_id)),
          NetworkIdentityLockKey(request.public_ip_cidr),
          NetworkIdentityLockKey(VMMACAddress(uuid)),
      },
      true);
}

Admission DeleteVMAdmission(std::string_view uuid) {
  return Keys({DomainLockKey(uuid), VMManagedVolumesLockKey(uuid), RootVolumeKey(uuid), SeedVolumeKey(uuid),
               NetworkFilterKey(uuid)},
              false);
}

Admission SeedMutationAdmission(std::string_view uuid) {
  return Keys({DomainLockKey(uuid), SeedVolumeKey(uuid)}, false);
}

// Only the new address is keyed, and in the same form as in CreateVMAdmission, so a create and a
// change that want one address contend whatever prefix length each gives.
Admission ChangeNetworkAdmission(std::string_view uuid, std::string_view public_ip_cidr) {
  return Keys({DomainLockKey(uuid), SeedVolumeKey(uuid), NetworkIdentityLockKey(public_ip_cidr)}, false);
}

Admission FirewallMutationAdmission(std::string_view uuid) {
  return Keys({DomainLockKey(uuid), NetworkFilterKey(uuid)}, false);
}

// The new root disk gets its own key, named after the operation; the disk in use has none here and
// is covered by the key for the machine's managed volumes.
Admission ReinstallVMAdmission(std::string_view uuid, const ReinstallRequest& request) {
  return Keys(
      {
          DomainLockKey(uuid),
          VMManagedVolumesLockKey(uuid),
          VolumeLockKey(kManagedPool, ReinstallVolumeName(uuid, request.operation_id)),
          SeedVolumeKey(uuid),
          CatalogLockKey(kTemplateCatalogKind, request.template_id),
          VolumeLockKey(kTemplatePool, TemplateVolumeName(request.template_id)),
      },
      true);
}

Admission ResizeResourcesAdmission(std::string_view uuid, const ResizeResourcesRequest& request) {
  // Only a growing disk counts as heavy: 10 to 20 GiB does, 20 to 20 does not.
  return Keys({DomainLockKey(uuid), VMManagedVolumesLockKey(uuid)}, request.from_disk_gib < request.target_disk_gib);
}

Admission CreateSnapshotAdmission(std::string_view uuid, std::string_view snapshot_key) {
  return Keys({DomainLockKey(uuid), VMManagedVolumesLockKey(uuid),
               VolumeLockKey(kManagedPool, SnapshotVolumeName(uuid, snapshot_key))},
              true);
}

// The keys equal those for creating the snapshot; only the heavy-I/O flag differs.
Admission DeleteSnapshotAdmission(std::string_view uuid, std::string_view snapshot_key) {
  return Keys({DomainLockKey(uuid), VMManagedVolumesLockKey(uuid),
               VolumeLockKey(kManagedPool, SnapshotVolumeName(uuid, snapshot_key))},
              false);
}

// Two volumes are named: the snapshot that is read and the new root disk whose name comes from the
// operation id.
Admission RestoreSnapshotAdmission(std::string_view uuid, std::string_view snapshot_key,
                                   std::string_view operation_id) {
  return Keys({DomainLockKey(uuid), VMManagedVolumesLockKey(uuid),
               VolumeLockKey(kManagedPool, SnapshotVolumeName(uuid, snapshot_key)),
               VolumeLockKey(kManagedPool, SnapshotRestoreVolumeName(uuid, operation_id))},
              true);
}

// Sharing the catalog and image keys with DeleteRescueTemplateAdmission makes entering rescue
// contend with removing that image.
Admission EnterRescueAdmission(std::string_view uuid, std::string_view rescue_image_id) {
  return Keys({DomainLockKey(uuid), CatalogLockKey(kRescueTemplateCatalogKind, rescue_image_id),
               VolumeLockKey(kRescuePool, RescueImageVolumeName(rescue_image_id))},
              false);
}

Admission DomainMutationAdmission(std::string_view uuid) { return Keys({DomainLockKey(uuid)}, false); }

// The id key guards the entry, while the name key makes two imports contend when their ids differ
// but their names fold to the same text.
Admission ImportTemplateAdmission(const ImportTemplateRequest& request) {
  return Keys({CatalogLockKey(kTemplateCatalogKind, request.id), CatalogNameLockKey(kTemplateCatalogKind, request.name),
               VolumeLockKey(kTemplatePool, TemplateVolumeName(request.id)),
               VolumeLockKey(kTemplatePool, TemplateMetadataVolumeName(request.id))},
              true);
}

// The name key covers the new name only, and the image volume is left out, so an update does not
// ask for the disk itself.
Admission UpdateTemplateAdmission(std::string_view id, const UpdateTemplateRequest& request) {
  return Keys({CatalogLockKey(kTemplateCatalogKind, id), CatalogNameLockKey(kTemplateCatalogKind, request.name),
               VolumeLockKey(kTemplatePool, TemplateMetadataVolumeName(id))},
              false);
}

Admission DeleteTemplateAdmission(std::string_view id) {
  return Keys({CatalogLockKey(kTemplateCatalogKind, id), VolumeLockKey(kTemplatePool, TemplateVolumeName(id)),
               VolumeLockKey(kTemplatePool, TemplateMetadataVolumeName(id))},
              false);
}

Admission ImportRescueTemplateAdmission(const ImportRescueTemplateRequest& request) {
  return Keys({CatalogLockKey(kRescueTemplateCatalogKind, request.id),
               CatalogNameLockKey(kRescueTemplateCatalogKind, request.name),
               VolumeLockKey(kRescuePool, RescueImageVolumeName(request.id)),
               VolumeLockKey(kRescuePool, RescueMetadataVolumeName(request.id))},
              true);
}

Admission DeleteRescueTemplateAdmission(std::string_view id) {
  return Keys({CatalogLockKey(kRescueTemplateCatalogKind, id), VolumeLockKey(kRescuePool, RescueImageVolumeName(id)),
               VolumeLockKey(kRescuePool, RescueMetadataVolumeName(id))},
              false);
}

// The owner goes into both catalog keys. For owner -12 the name key's kind becomes
// "user-iso--12-name", so equal names under different owners do not contend.
Admission ImportUserISOAdmission(const ImportUserISORequest& request) {
  return Keys({CatalogLockKey(kUserISOCatalogKind, fmt::format("{}:{}", request.owner_id, request.id)),
               CatalogNameLockKey(fmt::format("{}-{}", kUserISOCatalogKind, request.owner_id), request.name),
               VolumeLockKey(kUserISOPool, UserISOImageVolumeName(request.owner_id, request.id)),
               VolumeLockKey(kUserISOPool, UserISOMetadataVolumeName(request.owner_id, request.id))},
              true);
}

Admission DeleteUserISOAdmission(int64_t owner_id, std::string_view id) {
  return Keys({CatalogLockKey(kUserISOCatalogKind, fmt::format("{}:{}", owner_id, id)),
               VolumeLockKey(kUserISOPool, UserISOImageVolumeName(owner_id, id)),
               VolumeLockKey(kUserISOPool, UserISOMetadataVolumeName(owner_id, id))},
              false);
}

// No other function here builds this key, so it makes storage changes contend with each other but
// not with work on machines or catalogs.
Admission StorageConfigurationAdmission() { return Keys({"storage-config"}, true); }

}  // namespace zarn::hypervisor
