/*
 * Pins the exact text of names and keys, because a changed string would no longer match artifacts
 * and locks that already carry the old one. The first tests check the builders alone, the
 * ownership test feeds their output and near misses to the two predicates, and the admission tests
 * compare whole key lists, order included, and run them through the journal's own validation. The
 * last test covers the prefix parser that network identity keys depend on. Most tests are tables,
 * so a new case is usually one more row.
 */
#include "agent/hypervisor/admission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/hypervisor/network_prefix.h"
#include "agent/operation/lock_keys.h"

namespace zarn::hypervisor {
namespace {

using ::testing::ElementsAre;

// This constant and the next two spell one UUID in lower case, in upper case and without dashes.
// They have to change together, along with the hashed values derived from them.
constexpr const char* kUuid = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kUpperUuid = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";
constexpr const char* kUuidHex = "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b";
constexpr const char* kOperationId = "op-12345678";
constexpr const char* kOperationHash = "f713bb4f472df14e";  // sha256("op-12345678")[:8]
// These are 32 lower-case hex digits, the form the ownership check demands of a snapshot key. The
// same text also serves as a rescue image id and an ISO id below.
constexpr const char* kSnapshotKey = "0123456789abcdef0123456789abcdef";
// The capital letter and the dot are deliberate test input: the expected strings keep both, which
// shows that catalog ids are not lower-cased the way UUIDs are.
constexpr const char* kTemplateId = "Debian-12.x";
// Expected SHA-256 values below were computed with Python's hashlib.
constexpr const char* kMac = "02:94:13:27:32:c2";

// Checks keys against the journal's grammar, which the exact-text comparisons cannot do: a key
// could match its expected string and still be refused by the journal.
void ExpectValidKeys(const Admission& admission) {
  for (const std::string& key : admission.lock_keys) {
    // Keys are first tested one at a time, so a failure prints the key at fault.
    EXPECT_TRUE(operation::ValidateLockKey(key).has_value()) << key;
  }
  // The list must also be accepted as a whole, since that is a separate function from the check on
  // one key.
  EXPECT_TRUE(operation::NormalizeLockKeys(admission.lock_keys).has_value());
}

// Most rows pass the upper-case UUID and expect lower case, so a builder that forgot to normalize
// would fail. The MAC is derived from both spellings and must come out the same.
TEST(ArtifactNamesTest, Table) {
  // The members are strings and not views, because the builders return temporaries that would be
  // gone before the loop below reads them.
  struct Case {
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {RootVolumeName(kUpperUuid), std::string(kUuid) + "-root.qcow2"},
      {SeedVolumeName(kUpperUuid), std::string(kUuid) + "-seed.iso"},
      {NetworkFilterName(kUpperUuid), std::string("zarn-") + kUuid},
      {TemplateVolumeName(kTemplateId), "template-Debian-12.x.qcow2"},
      {TemplateMetadataVolumeName(kTemplateId), "zarn-template-Debian-12.x.json"},
      {RescueImageVolumeName(kSnapshotKey), std::string("rescue-") + kSnapshotKey + ".iso"},
      {RescueMetadataVolumeName(kSnapshotKey), std::string("zarn-rescue-") + kSnapshotKey + ".json"},
      {UserISOImageVolumeName(42, "abc"), "useriso-42-abc.iso"},
      {UserISOImageVolumeName(-7, "abc"), "useriso--7-abc.iso"},
      {UserISOMetadataVolumeName(-7, "abc"), "zarn-useriso--7-abc.json"},
      {SnapshotVolumeName(kUpperUuid, kSnapshotKey), std::string("vsnap-") + kUuidHex + "-" + kSnapshotKey + ".qcow2"},
      {SnapshotRestoreVolumeName(kUpperUuid, kOperationId),
       std::string("vrestore-") + kUuidHex + "-" + kOperationHash + ".qcow2"},
      {ReinstallVolumeName(kUuid, kOperationId),
       std::string("vreinstall-") + kUuidHex + "-" + kOperationHash + ".qcow2"},
      {VMMACAddress(kUpperUuid), kMac},
      {VMMACAddress(kUuid), kMac},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// Covers each key builder with literal results. Rows that share an expected hash show which
// spellings must contend, such as "KERNEL" and "kernel"; since the hash hides its input, those
// equal values are the only visible sign of the normalization.
TEST(LockKeyBuildersTest, Table) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  // The row with owner -3 gives the kind in the form ImportUserISOAdmission builds it, and its
  // hash equals that of the "template" row for the same folded name: only the kind keeps the two
  // keys apart.
  const Case cases[] = {
      {DomainLockKey(kUpperUuid), std::string("domain:") + kUuid},
      {VolumeLockKey(kSeedPool, "x.iso"), "volume:zarn-cloud-seeds/x.iso"},
      {VMManagedVolumesLockKey(kUpperUuid), std::string("volume:zarn-cloud-managed/vm-") + kUuid},
      {NWFilterLockKey("zarn-x"), "nwfilter:zarn-x"},
      {CatalogLockKey("template", "t1"), "catalog:template/t1"},
      // Trimming, case and the Kelvin sign / long s fold to one key.
      {CatalogNameLockKey("template", "KERNEL"),
       "catalog:template-name/a204d4ad1de3e9b07751899e5cf4d4a3017328c41372c70fdcc8db9587bb38fb"},
      {CatalogNameLockKey("template", " \u212Aernel\u00A0\t"),
       "catalog:template-name/a204d4ad1de3e9b07751899e5cf4d4a3017328c41372c70fdcc8db9587bb38fb"},
      {CatalogNameLockKey("template", "kernel"),
       "catalog:template-name/a204d4ad1de3e9b07751899e5cf4d4a3017328c41372c70fdcc8db9587bb38fb"},
      {CatalogNameLockKey("template", "\u017Ftar"),
       "catalog:template-name/8b39ed188dbfe8dc4ae80567aea7e1f18d05845a2d6217492a57583316a194d6"},
      {CatalogNameLockKey("user-iso--3", "Star"),
       "catalog:user-iso--3-name/8b39ed188dbfe8dc4ae80567aea7e1f18d05845a2d6217492a57583316a194d6"},
      // Network identities: a prefix becomes its address, not masked.
      {NetworkIdentityLockKey(" 203.0.113.7/24 "),
       "network-identity:fec52565aa0cf18f57d7cf5b3ac728503b8992d2d6f7d46da1d1201090902b02"},
      {NetworkIdentityLockKey("203.0.113.7/32"),
       "network-identity:fec52565aa0cf18f57d7cf5b3ac728503b8992d2d6f7d46da1d1201090902b02"},
      {NetworkIdentityLockKey("2001:DB8:0000:0:1:0:0:0/64"),
       "network-identity:0e0406c2b9f04dba4e08c2de8815a2ecb192b39917cbc8efa243e7c92c461e17"},
      {NetworkIdentityLockKey("::FFFF:192.0.2.1/128"),
       "network-identity:45798dfb67fb594ead7bbac78cbe6ab25e46bc0e86f0f683af32cc0a318566c3"},
      // Not a prefix: hashed after trimming and lower-casing.
      {NetworkIdentityLockKey("02:AA:BB:CC:DD:EE"),
       "network-identity:7855f59d496604f276730f4121b6acafa027cdf739d96af71c0a2a9f7189d290"},
      {NetworkIdentityLockKey("Not an Address"),
       "network-identity:f8121aab13d54c46a7450875d829bad124290ef43721080fa35b8111c19a4a9d"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
  // A bare address is hashed as written, which is the address of any
  // prefix form of it: both contend for one key.
  EXPECT_EQ(NetworkIdentityLockKey("203.0.113.7"), NetworkIdentityLockKey("203.0.113.7/24"));
}

// Checks the folded text directly, which the hashed name keys cannot show. The rows cover classes
// of two and three members, characters without case, an invalid byte and the empty string.
TEST(EqualFoldCanonicalTest, SmallestMemberOfTheFoldClass) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The expected side is the smallest code point and not simply the upper-case letter: sharp s
  // stays U+00DF because its capital, U+1E9E, is larger.
  const Case cases[] = {
      {"k", "K"},
      {"\u212A", "K"},  // Kelvin sign
      {"s", "S"},
      {"\u017F", "S"},                 // long s
      {"Stra\u00DFe", "STRA\u00DFE"},  // ß is the smallest of ß and ẞ
      {"\u00E9t\u00C9", "\u00C9T\u00C9"},
      {"\u03C3\u03C2\u03A3", "\u03A3\u03A3\u03A3"},  // σ, final ς and Σ
      {"123-_.", "123-_."},
      {"\xFF"
       "a",
       "\uFFFD"
       "A"},  // an invalid byte counts as one U+FFFD
      {"", ""},
  };
  // The input is printed on failure because several inputs share one expected text, so the
  // mismatch alone would not name the row.
  for (const Case& c : cases) EXPECT_EQ(EqualFoldCanonical(c.input), c.expected) << c.input;
}

// Takes real names from the builders, then varies one thing at a time: the owner, the letter case,
// the number of digits, the suffix or the UUID's form.
TEST(VolumeOwnershipTest, RootAndManagedNames) {
  const std::string root = std::string(kUuid) + "-root.qcow2";
  const std::string reinstall = ReinstallVolumeName(kUuid, kOperationId);
  const std::string restore = SnapshotRestoreVolumeName(kUuid, kOperationId);
  const std::string snapshot = SnapshotVolumeName(kUuid, kSnapshotKey);
  // This UUID is itself well formed (version 4, variant 8), so the rows using it fail because the
  // owner differs and not because the UUID is rejected.
  const std::string other_uuid = "11111111-2222-4333-8444-555555555555";
  // A root disk is also a managed volume, so a row with root_owned true needs managed_owned true.
  // Only the snapshot row has the two differ.
  struct Case {
    std::string uuid;
    std::string name;
    bool root_owned;
    bool managed_owned;
  };
  // The digit counts are probed on both sides: 15 and 17 digits fail where 16 are needed, and a
  // 16-digit operation hash fails where a snapshot key needs 32. In the rows with a malformed UUID
  // the name does fit that UUID, so only the UUID check can refuse them.
  const Case cases[] = {
      {kUuid, root, true, true},
      {kUpperUuid, root, true, true},  // the UUID's case does not matter
      {kUuid, reinstall, true, true},
      {kUuid, restore, true, true},
      {kUuid, snapshot, false, true},
      {other_uuid, root, false, false},
      {other_uuid, snapshot, false, false},
      {kUuid, std::string(kUpperUuid) + "-root.qcow2", false, false},  // upper-case name
      {kUuid, std::string("vreinstall-") + kUuidHex + "-F713BB4F472DF14E.qcow2", false, false},
      {kUuid, std::string("vreinstall-") + kUuidHex + "-f713bb4f472df14.qcow2", false, false},  // 15 digits
      {kUuid, std::string("vrestore-") + kUuidHex + "-f713bb4f472df14e0.qcow2", false, false},  // 17 digits
      {kUuid, std::string("vrestore-") + kUuidHex + "-f713bb4f472df14e.raw", false, false},
      {kUuid, std::string("vsnap-") + kUuidHex + "-0123.qcow2", false, false},
      {kUuid, std::string("vsnap-") + kUuidHex + "-" + kOperationHash + ".qcow2", false, false},
      {kUuid, std::string(kUuid) + "-seed.iso", false, false},
      {kUuid, std::string("vm-") + kUuid, false, false},
      // Not a canonical UUID: version 6, variant c, missing group.
      {"6f1c2a3b-4d5e-6f60-8a7b-9c0d1e2f3a4b", "6f1c2a3b-4d5e-6f60-8a7b-9c0d1e2f3a4b-root.qcow2", false, false},
      {"6f1c2a3b-4d5e-4f60-ca7b-9c0d1e2f3a4b", "6f1c2a3b-4d5e-4f60-ca7b-9c0d1e2f3a4b-root.qcow2", false, false},
      {"", "-root.qcow2", false, false},
  };
  for (const Case& c : cases) {
    // Both predicates run on every row, so a name accepted by the wrong one is caught as well.
    EXPECT_EQ(IsVMOwnedRootVolumeName(c.uuid, c.name), c.root_owned) << c.uuid << " " << c.name;
    EXPECT_EQ(IsVMOwnedManagedVolumeName(c.uuid, c.name), c.managed_owned) << c.uuid << " " << c.name;
  }
}

// Spells out the longest key list in full, from an upper-case UUID to lower-case keys.
TEST(AdmissionTest, CreateVM) {
  CreateVMRequest request;
  request.uuid = kUpperUuid;
  request.template_id = kTemplateId;
  request.public_ip_cidr = "203.0.113.7/24";
  const Admission admission = CreateVMAdmission(request);
  EXPECT_TRUE(admission.heavy_io);
  // ElementsAre fixes the order and the number of keys too, so adding, dropping or moving a key in
  // CreateVMAdmission fails here.
  EXPECT_THAT(
      admission.lock_keys,
      ElementsAre(std::string("domain:") + kUuid, std::string("volume:zarn-cloud-managed/vm-") + kUuid,
                  std::string("volume:zarn-cloud-managed/") + kUuid + "-root.qcow2",
                  std::string("volume:zarn-cloud-seeds/") + kUuid + "-seed.iso", std::string("nwfilter:zarn-") + kUuid,
                  "catalog:template/Debian-12.x", "volume:zarn-cloud-templates/template-Debian-12.x.qcow2",
                  "network-identity:fec52565aa0cf18f57d7cf5b3ac728503b8992d2d6f7d46da1d1201090902b02",
                  NetworkIdentityLockKey(kMac)));
  ExpectValidKeys(admission);
  // The same address through a network change contends for the same key.
  EXPECT_EQ(ChangeNetworkAdmission(kUuid, "203.0.113.7/24").lock_keys.back(), admission.lock_keys[7]);
}

// Goes through the other admission functions in one table, comparing keys and the heavy-I/O flag.
// The inputs are set up first, then the expected keys, then the rows that pair them.
TEST(AdmissionTest, EveryFunctionKeysAndHeavyIO) {
  ReinstallRequest reinstall;
  reinstall.operation_id = kOperationId;
  reinstall.template_id = kTemplateId;
  // `grow` and `same` differ in whether the target exceeds the current size, which is the one
  // thing that decides the flag: 10 < 20 is heavy, 20 < 20 is not.
  ResizeResourcesRequest grow;
  grow.from_disk_gib = 10;
  grow.target_disk_gib = 20;
  ResizeResourcesRequest same;
  same.from_disk_gib = 20;
  same.target_disk_gib = 20;
  ImportTemplateRequest import_template;
  import_template.id = kTemplateId;
  import_template.name = "Debian 12";
  // No id is set here because UpdateTemplateAdmission takes it as a separate argument.
  UpdateTemplateRequest update_template;
  update_template.name = "Debian Twelve";
  ImportRescueTemplateRequest import_rescue;
  import_rescue.id = kSnapshotKey;
  import_rescue.name = "Rescue";
  ImportUserISORequest import_iso;
  // A negative owner is the awkward case: its sign doubles the dash in volume names
  // ("useriso--12-") and follows the slash in the catalog key ("user-iso/-12:").
  import_iso.owner_id = -12;
  import_iso.id = kSnapshotKey;
  import_iso.name = "My ISO";

  // These expected keys are mostly written out by hand, so an error in a key builder cannot hide
  // by appearing on both sides of the comparison.
  const std::string domain = std::string("domain:") + kUuid;
  const std::string volumes = std::string("volume:zarn-cloud-managed/vm-") + kUuid;
  const std::string root = std::string("volume:zarn-cloud-managed/") + kUuid + "-root.qcow2";
  const std::string seed = std::string("volume:zarn-cloud-seeds/") + kUuid + "-seed.iso";
  const std::string filter = std::string("nwfilter:zarn-") + kUuid;
  // The volume name comes from the builder here; ArtifactNamesTest pins its literal text.
  const std::string snapshot = "volume:zarn-cloud-managed/" + SnapshotVolumeName(kUuid, kSnapshotKey);
  const std::string template_entry = "catalog:template/Debian-12.x";
  const std::string template_volume = "volume:zarn-cloud-templates/template-Debian-12.x.qcow2";
  const std::string template_metadata = "volume:zarn-cloud-templates/zarn-template-Debian-12.x.json";
  const std::string rescue_entry = std::string("catalog:rescue-template/") + kSnapshotKey;
  const std::string rescue_image = std::string("volume:zarn-cloud-rescue-isos/rescue-") + kSnapshotKey + ".iso";
  const std::string rescue_metadata =
      std::string("volume:zarn-cloud-rescue-isos/zarn-rescue-") + kSnapshotKey + ".json";
  const std::string iso_entry = std::string("catalog:user-iso/-12:") + kSnapshotKey;
  const std::string iso_image = std::string("volume:zarn-cloud-user-isos/useriso--12-") + kSnapshotKey + ".iso";
  const std::string iso_metadata =
      std::string("volume:zarn-cloud-user-isos/zarn-useriso--12-") + kSnapshotKey + ".json";

  // `name` is only a label for failure messages.
  struct Case {
    const char* name;
    Admission actual;
    Admission expected;
  };
  // The rows for rescue and for the template, rescue and ISO catalogs reuse the same key strings,
  // which shows at a glance which operations contend. Name keys appear in the import and update
  // rows and in none of the delete rows.
  const Case cases[] = {
      {"delete", DeleteVMAdmission(kUpperUuid), {{domain, volumes, root, seed, filter}, false}},
      {"seed", SeedMutationAdmission(kUuid), {{domain, seed}, false}},
      {"network",
       ChangeNetworkAdmission(kUuid, "198.51.100.0/24"),
       {{domain, seed, NetworkIdentityLockKey("198.51.100.0")}, false}},
      {"firewall", FirewallMutationAdmission(kUuid), {{domain, filter}, false}},
      {"reinstall",
       ReinstallVMAdmission(kUuid, reinstall),
       {{domain, volumes,
         std::string("volume:zarn-cloud-managed/vreinstall-") + kUuidHex + "-" + kOperationHash + ".qcow2", seed,
         template_entry, template_volume},
        true}},
      {"resize grow", ResizeResourcesAdmission(kUuid, grow), {{domain, volumes}, true}},
      {"resize same", ResizeResourcesAdmission(kUuid, same), {{domain, volumes}, false}},
      {"create snapshot", CreateSnapshotAdmission(kUuid, kSnapshotKey), {{domain, volumes, snapshot}, true}},
      {"delete snapshot", DeleteSnapshotAdmission(kUuid, kSnapshotKey), {{domain, volumes, snapshot}, false}},
      {"restore snapshot",
       RestoreSnapshotAdmission(kUuid, kSnapshotKey, kOperationId),
       {{domain, volumes, snapshot,
         std::string("volume:zarn-cloud-managed/vrestore-") + kUuidHex + "-" + kOperationHash + ".qcow2"},
        true}},
      {"rescue", EnterRescueAdmission(kUuid, kSnapshotKey), {{domain, rescue_entry, rescue_image}, false}},
      {"domain", DomainMutationAdmission(kUpperUuid), {{domain}, false}},
      {"import template",
       ImportTemplateAdmission(import_template),
       {{template_entry, CatalogNameLockKey("template", "Debian 12"), template_volume, template_metadata}, true}},
      {"update template",
       UpdateTemplateAdmission(kTemplateId, update_template),
       {{template_entry, CatalogNameLockKey("template", "Debian Twelve"), template_metadata}, false}},
      {"delete template",
       DeleteTemplateAdmission(kTemplateId),
       {{template_entry, template_volume, template_metadata}, false}},
      {"import rescue",
       ImportRescueTemplateAdmission(import_rescue),
       {{rescue_entry, CatalogNameLockKey("rescue-template", "Rescue"), rescue_image, rescue_metadata}, true}},
      {"delete rescue",
       DeleteRescueTemplateAdmission(kSnapshotKey),
       {{rescue_entry, rescue_image, rescue_metadata}, false}},
      {"import iso",
       ImportUserISOAdmission(import_iso),
       {{iso_entry, CatalogNameLockKey("user-iso--12", "My ISO"), iso_image, iso_metadata}, true}},
      {"delete iso", DeleteUserISOAdmission(-12, kSnapshotKey), {{iso_entry, iso_image, iso_metadata}, false}},
      {"storage", StorageConfigurationAdmission(), {{"storage-config"}, true}},
  };
  for (const Case& c : cases) {
    // Keys and flag are compared separately, not with the struct's operator==, so a failure says
    // which of the two is wrong.
    EXPECT_EQ(c.actual.lock_keys, c.expected.lock_keys) << c.name;
    EXPECT_EQ(c.actual.heavy_io, c.expected.heavy_io) << c.name;
    ExpectValidKeys(c.actual);
  }
  // from_disk_gib is left at its default, so this also depends on that default being below 1: the
  // smallest target then still counts as growth.
  ResizeResourcesRequest from_zero;
  from_zero.target_disk_gib = 1;
  EXPECT_TRUE(ResizeResourcesAdmission(kUuid, from_zero).heavy_io);
}

// Covers what NetworkIdentityLockKey needs from the parser: one text per address however it was
// written, and a clean refusal of anything that is not address plus length.
TEST(NetworkPrefixTest, ParseAndCanonicalText) {
  // When `ok` is false the last three members are fillers and are not compared.
  struct Case {
    const char* text;
    bool ok;
    bool ipv4;
    const char* address;
    bool masked;
  };
  const Case cases[] = {
      {"203.0.113.0/24", true, true, "203.0.113.0", true},
      {"203.0.113.7/24", true, true, "203.0.113.7", false},
      {"0.0.0.0/0", true, true, "0.0.0.0", true},
      {"10.0.0.1/32", true, true, "10.0.0.1", true},
      {"2001:DB8::/32", true, false, "2001:db8::", true},
      {"2001:db8:0:0:1:0:0:0/128", true, false, "2001:db8:0:0:1::", true},
      {"2001:0:0:1:0:0:0:1/64", true, false, "2001:0:0:1::1", false},
      {"1:0:0:2:0:0:3:4/128", true, false, "1::2:0:0:3:4", true},  // first of equal runs
      {"0:0:0:0:0:0:0:1/128", true, false, "::1", true},
      {"::/0", true, false, "::", true},
      {"1:2:3:4:5:6:7:8/128", true, false, "1:2:3:4:5:6:7:8", true},
      {"1:0:3:4:5:6:7:8/128", true, false, "1:0:3:4:5:6:7:8", true},
      {"::ffff:192.0.2.1/120", true, false, "::ffff:192.0.2.1", false},
      {"203.0.113.7", false, false, "", false},
      {"203.0.113.0/33", false, false, "", false},
      {"203.0.113.0/024", false, false, "", false},
      {"203.0.113.0/+4", false, false, "", false},
      {"203.0.113.0/", false, false, "", false},
      {"203.0.113.00/24", false, false, "", false},
      {"203.0.113/24", false, false, "", false},
      {"fe80::1%eth0/64", false, false, "", false},
      {"2001:db8::/129", false, false, "", false},
  };
  for (const Case& c : cases) {
    Result<NetworkPrefix> prefix = NetworkPrefix::Parse(c.text);
    // ASSERT leaves the test at the first mismatch, because the lines below dereference `prefix`
    // and must not run without a value. Later rows are then not tried.
    ASSERT_EQ(prefix.has_value(), c.ok) << c.text;
    // A row that is meant to fail has no parsed value to inspect.
    if (!c.ok) continue;
    EXPECT_EQ(prefix->is_ipv4, c.ipv4) << c.text;
    EXPECT_EQ(prefix->AddressText(), c.address) << c.text;
    EXPECT_EQ(prefix->IsMasked(), c.masked) << c.text;
  }
}

}  // namespace
}  // namespace zarn::hypervisor
