#include "agent/hypervisor/storage/references.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

namespace fs = std::filesystem;
using testing::CodeOf;
using testing::MessageOf;

// "referenced", "unreferenced" or "error <code>: <text>".
std::string Verdict(const Result<bool>& used) {
  if (!used) {
    const HypervisorError* error = FindHypervisorError(used.error());
    return "error " + (error != nullptr ? error->code() : std::string("-")) + ": " + used.error().message();
  }
  return *used ? "referenced" : "unreferenced";
}

// A domain document around `devices` (and `os`, when given).
std::string DomainXml(const std::string& devices, const std::string& os = "<type>hvm</type>") {
  return "<domain type='kvm'><name>vm</name><os>" + os + "</os><devices>" + devices + "</devices></domain>";
}

std::string FileDisk(const std::string& path) {
  return "<disk type='file' device='disk'><source file='" + path + "'/><target dev='vda'/></disk>";
}

StorageTarget PathTarget(std::string path) {
  StorageTarget target;
  target.path = std::move(path);
  return target;
}

StorageTarget PairTarget(std::string pool, std::string volume) {
  StorageTarget target;
  target.pool = std::move(pool);
  target.volume = std::move(volume);
  return target;
}

bool References(const std::string& domain_xml, const StorageTarget& target) {
  Result<xml::Document> document = xml::Document::Parse(domain_xml);
  EXPECT_TRUE(document) << document.error().message();
  if (!document) return false;
  return DomainReferencesStorage(document->Root(), target);
}

// ---- one definition ----

TEST(DomainReferencesStorageTest, FindsEveryKindOfReference) {
  const StorageTarget path = PathTarget("/srv/images/a.qcow2");
  const StorageTarget pair = PairTarget("zarn-cloud-managed", "a.qcow2");
  struct Case {
    std::string name;
    std::string xml;
    StorageTarget target;
    bool referenced;
  };
  const std::vector<Case> cases = {
      {"disk file", DomainXml(FileDisk("/srv/images/a.qcow2")), path, true},
      {"disk file written uncleanly", DomainXml(FileDisk("/srv//images/./x/../a.qcow2")), path, true},
      {"other disk", DomainXml(FileDisk("/srv/images/b.qcow2")), path, false},
      {"block disk", DomainXml("<disk type='block'><source dev='/srv/images/a.qcow2'/></disk>"), path, true},
      {"disk directory source", DomainXml("<disk type='dir'><source dir='/srv/images/a.qcow2'/></disk>"), path, true},
      {"backing chain end",
       DomainXml("<disk type='file'><source file='/srv/top.qcow2'/>"
                 "<backingStore type='file'><source file='/srv/mid.qcow2'/>"
                 "<backingStore type='file'><source file='/srv/images/a.qcow2'/><backingStore/></backingStore>"
                 "</backingStore></disk>"),
       path, true},
      {"block-copy mirror",
       DomainXml("<disk type='file'><source file='/srv/top.qcow2'/>"
                 "<mirror type='file' job='copy'><source file='/srv/images/a.qcow2'/></mirror></disk>"),
       path, true},
      {"mirror backing chain",
       DomainXml("<disk type='file'><source file='/srv/top.qcow2'/>"
                 "<mirror type='file' job='copy'><source file='/srv/copy.qcow2'/>"
                 "<backingStore type='file'><source file='/srv/images/a.qcow2'/></backingStore></mirror></disk>"),
       path, true},
      {"data file of a qcow2 source",
       DomainXml("<disk type='file'><source file='/srv/top.qcow2'><dataStore type='file'>"
                 "<source file='/srv/images/a.qcow2'/></dataStore></source></disk>"),
       path, true},
      {"firmware variables text", DomainXml("", "<type>hvm</type><nvram>/srv/images/a.qcow2</nvram>"), path, true},
      {"firmware variables source",
       DomainXml("", "<type>hvm</type><nvram type='file'><source file='/srv/images/a.qcow2'/></nvram>"), path, true},
      {"firmware variables volume",
       DomainXml("", "<type>hvm</type><nvram type='volume'><source pool='zarn-cloud-managed' volume='a.qcow2'/>"
                     "</nvram>"),
       pair, true},
      {"varstore", DomainXml("", "<type>hvm</type><varstore path='/srv/images/a.qcow2'/>"), path, true},
      {"filesystem file", DomainXml("<filesystem type='file'><source file='/srv/images/a.qcow2'/></filesystem>"),
       path, true},
      {"filesystem block", DomainXml("<filesystem type='block'><source dev='/srv/images/a.qcow2'/></filesystem>"),
       path, true},
      {"filesystem volume",
       DomainXml("<filesystem type='volume'><source pool='zarn-cloud-managed' volume='a.qcow2'/></filesystem>"), pair,
       true},
      {"filesystem directory is no reference",
       DomainXml("<filesystem type='mount'><source dir='/srv/images/a.qcow2'/></filesystem>"), path, false},
      {"volume disk", DomainXml("<disk type='volume'><source pool='zarn-cloud-managed' volume='a.qcow2'/></disk>"),
       pair, true},
      {"volume disk without pool", DomainXml("<disk type='volume'><source pool='' volume='a.qcow2'/></disk>"), pair,
       false},
      {"volume disk in another pool", DomainXml("<disk type='volume'><source pool='other' volume='a.qcow2'/></disk>"),
       pair, false},
      {"pair asked without pool",
       DomainXml("<disk type='volume'><source pool='zarn-cloud-managed' volume='a.qcow2'/></disk>"),
       PairTarget("", "a.qcow2"), false},
      {"nothing asked", DomainXml(FileDisk("/srv/images/a.qcow2")), StorageTarget{}, false},
      {"disk without source", DomainXml("<disk type='file' device='cdrom'><target dev='sda'/></disk>"), path, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(References(c.xml, c.target), c.referenced) << c.name;
  }
  EXPECT_FALSE(DomainReferencesStorage(std::nullopt, path));
}

// A scratch directory with a file, a symbolic link and a hard link to it.
class HostFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("zarn_storage_refs_" + std::to_string(getpid()));
    fs::create_directories(directory_ / "sub");
    file_ = (directory_ / "sub" / "disk.img").string();
    std::ofstream(file_) << "data";
    symlink_ = (directory_ / "link.img").string();
    fs::create_symlink(file_, symlink_);
    hard_link_ = (directory_ / "hard.img").string();
    fs::create_hard_link(file_, hard_link_);
    linked_directory_ = (directory_ / "dirlink").string();
    fs::create_directory_symlink(directory_ / "sub", linked_directory_);
    other_ = (directory_ / "other.img").string();
    std::ofstream(other_) << "other";
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path directory_;
  std::string file_, symlink_, hard_link_, linked_directory_, other_;
};

TEST_F(HostFilesTest, PathMatchesThroughLinksAndOnlyByTextWhenMissing) {
  struct Case {
    std::string candidate;
    std::string wanted;
    bool matches;
  };
  const std::string missing = (directory_ / "gone.img").string();
  const std::string dangling = (directory_ / "dangling.img").string();
  fs::create_symlink(missing, dangling);
  const std::vector<Case> cases = {
      {symlink_, file_, true},
      {file_, symlink_, true},
      {hard_link_, file_, true},
      {linked_directory_ + "/disk.img", file_, true},
      {other_, file_, false},
      {missing, missing, true},
      {directory_.string() + "/x/../gone.img", missing, true},
      {dangling, missing, false},
      {missing, (directory_ / "gone2.img").string(), false},
      {"", file_, false},
      {file_, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoragePathMatches(c.candidate, c.wanted), c.matches) << c.candidate << " vs " << c.wanted;
  }
}

TEST_F(HostFilesTest, DefinitionThroughALinkIsAReference) {
  EXPECT_TRUE(References(DomainXml(FileDisk(symlink_)), PathTarget(file_)));
  EXPECT_TRUE(References(DomainXml(FileDisk(hard_link_)), PathTarget(file_)));
  EXPECT_FALSE(References(DomainXml(FileDisk(other_)), PathTarget(file_)));
}

// ---- snapshot documents ----

TEST(DomainSnapshotReferencesStorageTest, LooksAtDefinitionsMemoryAndDisks) {
  const StorageTarget target = PathTarget("/srv/a.qcow2");
  struct Case {
    std::string name;
    std::string body;
    bool referenced;
  };
  const std::vector<Case> cases = {
      {"domain", DomainXml(FileDisk("/srv/a.qcow2")), true},
      {"inactive domain only",
       "<inactiveDomain type='kvm'><devices>" + FileDisk("/srv/a.qcow2") + "</devices></inactiveDomain>", true},
      {"memory file", "<memory snapshot='external' file='/srv/a.qcow2'/>", true},
      {"disk overlay", "<disks><disk name='vda' snapshot='external'><source file='/srv/a.qcow2'/></disk></disks>",
       true},
      {"unrelated", "<memory snapshot='no'/>" + DomainXml(FileDisk("/srv/b.qcow2")), false},
  };
  for (const Case& c : cases) {
    Result<xml::Document> document = xml::Document::Parse("<domainsnapshot><name>s</name>" + c.body +
                                                          "</domainsnapshot>");
    ASSERT_TRUE(document) << c.name;
    EXPECT_EQ(DomainSnapshotReferencesStorage(document->Root(), target), c.referenced) << c.name;
  }
}

TEST(NativeSnapshotPrivateTest, ReadsDisksRevertDisksAndDataStores) {
  Result<NativeSnapshotPrivate> data = ParseNativeSnapshotPrivateXML(
      "<domainsnapshot><name>s</name><unknown a='b'/>"
      "<disks><disk name='vda' extra='x'><snapshotDeleteInProgress/></disk></disks>"
      "<revertDisks><disk name='vda'><source file='/srv/top.qcow2'>"
      "<dataStore><source pool='p' volume='v'/></dataStore></source></disk></revertDisks>"
      "</domainsnapshot>");
  ASSERT_TRUE(data) << data.error().message();
  ASSERT_EQ(data->disks.size(), 1u);
  EXPECT_TRUE(data->disks[0].delete_in_progress);
  EXPECT_FALSE(data->disks[0].source.has_value());
  ASSERT_EQ(data->revert_disks.size(), 1u);
  ASSERT_TRUE(data->revert_disks[0].source.has_value());
  EXPECT_EQ(data->revert_disks[0].source->file, "/srv/top.qcow2");
  ASSERT_NE(data->revert_disks[0].source->data_store, nullptr);

  EXPECT_TRUE(NativeSnapshotPrivateReferencesStorage(*data, PathTarget("/srv/top.qcow2")));
  EXPECT_TRUE(NativeSnapshotPrivateReferencesStorage(*data, PairTarget("p", "v")));
  EXPECT_FALSE(NativeSnapshotPrivateReferencesStorage(*data, PairTarget("p", "w")));
  EXPECT_FALSE(NativeSnapshotPrivateSourceReferences(nullptr, PathTarget("/srv/top.qcow2")));

  EXPECT_FALSE(ParseNativeSnapshotPrivateXML("<domainsnapshot>").has_value());
  EXPECT_FALSE(ParseNativeSnapshotPrivateXML("<domain/>").has_value());
}

// ---- delete safety of a native snapshot ----

TEST(ValidateNativeSnapshotDeleteSafetyTest, AllowsOnlySnapshotsInsideTheImages) {
  const std::string internal_disks = "<disks><disk name='vda' snapshot='internal'/><disk name='sda' snapshot='no'/>"
                                     "</disks>";
  struct Case {
    std::string name;
    std::string xml;
    std::string code;  // "" when safe
    std::string message;
  };
  const std::string cleanup = "external_snapshot_cleanup_required";
  const std::string disks_message = "external native snapshot disks must be removed before deleting the VM";
  const std::string memory_message = "external native snapshot memory must be removed before deleting the VM";
  auto snapshot = [](const std::string& body) { return "<domainsnapshot><name>s</name>" + body + "</domainsnapshot>"; };
  const std::vector<Case> cases = {
      {"internal", snapshot("<memory snapshot='internal'/>" + internal_disks), "", ""},
      {"modes with blanks and capitals", snapshot("<memory snapshot=' Internal '/><disks><disk name='vda' snapshot='NO'/>"
                                                  "<disk name='vdb'/></disks>"),
       "", ""},
      {"no memory element", snapshot(internal_disks), "", ""},
      {"external disk with file",
       snapshot("<memory snapshot='internal'/><disks><disk name='vda' snapshot='internal'/>"
                "<disk name='vdb' snapshot='external' type='file'><source file='/srv/o.qcow2'/></disk></disks>"),
       cleanup, disks_message},
      {"internal disk with a source",
       snapshot("<disks><disk name='vda' snapshot='internal'><source file='/srv/o.qcow2'/></disk></disks>"), cleanup,
       disks_message},
      {"disk with a network source",
       snapshot("<disks><disk name='vda' snapshot='internal' type='network'><source protocol='nbd'>"
                "<host name='h'/></source></disk></disks>"),
       cleanup, disks_message},
      {"disk with a data store",
       snapshot("<disks><disk name='vda'><source><dataStore><source volume='v'/></dataStore></source></disk>"
                "</disks>"),
       cleanup, disks_message},
      {"disk with a bare source", snapshot("<disks><disk name='vda'><source/></disk></disks>"), "", ""},
      {"manual disk mode", snapshot("<disks><disk name='vda' snapshot='manual'/></disks>"), cleanup, disks_message},
      {"external memory", snapshot("<memory snapshot='external'/>" + internal_disks), cleanup, memory_message},
      {"memory file", snapshot("<memory snapshot='internal' file='/srv/mem'/>" + internal_disks), cleanup,
       memory_message},
      {"revert in progress",
       snapshot("<memory snapshot='internal'/>" + internal_disks +
                "<revertDisks><disk name='vda'><source file='/srv/r.qcow2'/></disk></revertDisks>"),
       cleanup, "native snapshot rollback metadata must be completed before deleting the VM"},
      {"revert list with a disk and no source",
       snapshot(internal_disks + "<revertDisks><disk name='vda'/></revertDisks>"), cleanup,
       "native snapshot rollback metadata must be completed before deleting the VM"},
      {"delete in progress wins",
       snapshot("<memory snapshot='external' file='/m'/><revertDisks><disk name='vda'/></revertDisks>"
                "<disks><disk name='vda' snapshot='internal'><snapshotDeleteInProgress/></disk></disks>"),
       "native_snapshot_delete_in_progress", "native snapshot deletion is still in progress"},
      {"delete in progress on a revert disk",
       snapshot("<revertDisks><disk name='vda'><snapshotDeleteInProgress/></disk></revertDisks>"),
       "native_snapshot_delete_in_progress", "native snapshot deletion is still in progress"},
      {"not well-formed", "<domainsnapshot>", "domain_snapshot_xml_invalid",
       "native snapshot XML could not be inspected before delete"},
      {"not a snapshot", "<domain/>", "domain_snapshot_xml_invalid",
       "native snapshot XML could not be inspected before delete"},
  };
  for (const Case& c : cases) {
    Result<void> safe = ValidateNativeSnapshotDeleteSafety(c.xml);
    if (c.code.empty()) {
      EXPECT_TRUE(safe) << c.name << ": " << safe.error().message();
      continue;
    }
    ASSERT_FALSE(safe) << c.name;
    EXPECT_TRUE(Is(safe.error(), ErrConflict())) << c.name;
    EXPECT_EQ(CodeOf(safe.error()), c.code) << c.name;
    EXPECT_EQ(MessageOf(safe.error()), c.message) << c.name;
  }
}

// ---- a host of fake domains behind the libvirt table ----

struct FakeDomain {
  std::string uuid;
  std::string live_xml;
  std::optional<std::string> inactive_xml;  // set: the domain is persistent
  std::optional<std::string> managed_save_xml;
  std::vector<std::string> snapshot_xmls;
  std::vector<std::string> checkpoint_xmls;
  // The one call of this domain that fails: "uuid", "persistent", "live",
  // "inactive", "has managed save", "managed save", "list snapshots",
  // "snapshot", "list checkpoints", "checkpoint".
  std::string failing_call;
};

struct FakeHost {
  std::deque<FakeDomain> domains;
  bool fail_listing = false;
  std::vector<std::string> calls;
  int open_handles = 0;
  virError last_error{};
};

FakeHost host;
char fake_connection;
char fake_error_message[] = "injected failure";

// The handles are real allocations, so a leaked or doubly freed handle is
// also caught by the sanitizers.
struct FakeDomainHandle {
  FakeDomain* domain;
};
struct FakeHistoryHandle {
  const std::string* xml;
};

FakeDomain& DomainOf(virDomainPtr pointer) { return *reinterpret_cast<FakeDomainHandle*>(pointer)->domain; }

// Records the call and answers whether it is the domain's failing one.
bool Failing(const FakeDomain& domain, const std::string& call) {
  host.calls.push_back(call + " " + domain.uuid);
  if (domain.failing_call != call) return false;
  host.last_error.code = VIR_ERR_INTERNAL_ERROR;
  host.last_error.domain = VIR_FROM_QEMU;
  host.last_error.message = fake_error_message;
  return true;
}

char* Copy(const std::string& text) { return strdup(text.c_str()); }

template <class Pointer>
int HandOut(const std::vector<std::string>& xmls, Pointer** out) {
  *out = static_cast<Pointer*>(calloc(xmls.size() + 1, sizeof(Pointer)));
  for (size_t i = 0; i < xmls.size(); ++i) {
    (*out)[i] = reinterpret_cast<Pointer>(new FakeHistoryHandle{&xmls[i]});
    ++host.open_handles;
  }
  return static_cast<int>(xmls.size());
}

template <class Pointer>
int FreeHistory(Pointer pointer) {
  delete reinterpret_cast<FakeHistoryHandle*>(pointer);
  --host.open_handles;
  return 0;
}

int FakeListAllDomains(virConnectPtr, virDomainPtr** out, unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  host.calls.push_back("list domains");
  if (host.fail_listing) {
    host.last_error.code = VIR_ERR_RPC;
    host.last_error.message = fake_error_message;
    return -1;
  }
  *out = static_cast<virDomainPtr*>(calloc(host.domains.size() + 1, sizeof(virDomainPtr)));
  for (size_t i = 0; i < host.domains.size(); ++i) {
    (*out)[i] = reinterpret_cast<virDomainPtr>(new FakeDomainHandle{&host.domains[i]});
    ++host.open_handles;
  }
  return static_cast<int>(host.domains.size());
}

int FakeDomainFree(virDomainPtr pointer) {
  delete reinterpret_cast<FakeDomainHandle*>(pointer);
  --host.open_handles;
  return 0;
}

int FakeGetUUIDString(virDomainPtr pointer, char* buffer) {
  FakeDomain& domain = DomainOf(pointer);
  if (Failing(domain, "uuid")) return -1;
  snprintf(buffer, VIR_UUID_STRING_BUFLEN, "%s", domain.uuid.c_str());
  return 0;
}

char* FakeGetXMLDesc(virDomainPtr pointer, unsigned int flags) {
  FakeDomain& domain = DomainOf(pointer);
  if (flags == 0) return Failing(domain, "live") ? nullptr : Copy(domain.live_xml);
  EXPECT_EQ(flags, static_cast<unsigned int>(VIR_DOMAIN_XML_INACTIVE));
  EXPECT_TRUE(domain.inactive_xml.has_value()) << "inactive definition of a transient domain read";
  if (Failing(domain, "inactive")) return nullptr;
  return Copy(domain.inactive_xml.value_or(""));
}

int FakeIsPersistent(virDomainPtr pointer) {
  FakeDomain& domain = DomainOf(pointer);
  if (Failing(domain, "persistent")) return -1;
  return domain.inactive_xml.has_value() ? 1 : 0;
}

int FakeHasManagedSaveImage(virDomainPtr pointer, unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  FakeDomain& domain = DomainOf(pointer);
  if (Failing(domain, "has managed save")) return -1;
  return domain.managed_save_xml.has_value() ? 1 : 0;
}

char* FakeManagedSaveGetXMLDesc(virDomainPtr pointer, unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  FakeDomain& domain = DomainOf(pointer);
  if (Failing(domain, "managed save")) return nullptr;
  return Copy(domain.managed_save_xml.value_or(""));
}

int FakeListAllSnapshots(virDomainPtr pointer, virDomainSnapshotPtr** out, unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  FakeDomain& domain = DomainOf(pointer);
  if (Failing(domain, "list snapshots")) return -1;
  return HandOut(domain.snapshot_xmls, out);
}

// The document behind a snapshot or checkpoint handle; one that reads
// "fail" fails the call.
template <class Pointer>
char* HistoryXMLDesc(Pointer pointer) {
  const std::string& xml = *reinterpret_cast<FakeHistoryHandle*>(pointer)->xml;
  if (xml == "fail") {
    host.last_error.code = VIR_ERR_INTERNAL_ERROR;
    host.last_error.message = fake_error_message;
    return nullptr;
  }
  return Copy(xml);
}

char* FakeSnapshotGetXMLDesc(virDomainSnapshotPtr pointer, unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  return HistoryXMLDesc(pointer);
}

int FakeListAllCheckpoints(virDomainPtr pointer, virDomainCheckpointPtr** out, unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  FakeDomain& domain = DomainOf(pointer);
  if (Failing(domain, "list checkpoints")) return -1;
  return HandOut(domain.checkpoint_xmls, out);
}

char* FakeCheckpointGetXMLDesc(virDomainCheckpointPtr pointer, unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  return HistoryXMLDesc(pointer);
}

virErrorPtr FakeLastError() { return &host.last_error; }

const LibvirtApi& FakeApi() {
  static const LibvirtApi api = [] {
    LibvirtApi table;
    table.virConnectListAllDomains = &FakeListAllDomains;
    table.virDomainFree = &FakeDomainFree;
    table.virDomainGetUUIDString = &FakeGetUUIDString;
    table.virDomainGetXMLDesc = &FakeGetXMLDesc;
    table.virDomainIsPersistent = &FakeIsPersistent;
    table.virDomainHasManagedSaveImage = &FakeHasManagedSaveImage;
    table.virDomainManagedSaveGetXMLDesc = &FakeManagedSaveGetXMLDesc;
    table.virDomainListAllSnapshots = &FakeListAllSnapshots;
    table.virDomainSnapshotGetXMLDesc = &FakeSnapshotGetXMLDesc;
    table.virDomainSnapshotFree = &FreeHistory<virDomainSnapshotPtr>;
    table.virDomainListAllCheckpoints = &FakeListAllCheckpoints;
    table.virDomainCheckpointGetXMLDesc = &FakeCheckpointGetXMLDesc;
    table.virDomainCheckpointFree = &FreeHistory<virDomainCheckpointPtr>;
    table.virGetLastError = &FakeLastError;
    return table;
  }();
  return api;
}

constexpr char kOwnerUuid[] = "6f1c1c52-3b5e-4c1a-9d7e-0a1b2c3d4e5f";
constexpr char kOtherUuid[] = "0b3f7a10-2c4d-4e5f-8a6b-7c8d9e0f1a2b";
constexpr char kThirdUuid[] = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
const std::string kWanted = "/srv/managed/a.qcow2";

std::string Unrelated() { return DomainXml(FileDisk("/srv/managed/unrelated.qcow2")); }
std::string Referencing() { return DomainXml(FileDisk(kWanted)); }

class StorageQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { host = FakeHost{}; }
  void TearDown() override { EXPECT_EQ(host.open_handles, 0) << "libvirt handles left unreleased"; }

  FakeDomain& Add(std::string uuid, std::string live_xml, std::optional<std::string> inactive_xml) {
    FakeDomain& domain = host.domains.emplace_back();
    domain.uuid = std::move(uuid);
    domain.live_xml = std::move(live_xml);
    domain.inactive_xml = std::move(inactive_xml);
    return domain;
  }

  Result<bool> UsesPath(std::string_view excluded = {}) {
    return OtherDomainUsesPath(FakeApi(), reinterpret_cast<virConnectPtr>(&fake_connection), kWanted, excluded);
  }

  bool Called(const std::string& call) const {
    return std::find(host.calls.begin(), host.calls.end(), call) != host.calls.end();
  }
};

TEST_F(StorageQueryTest, EmptyHostAndUnrelatedDomainsAreUnreferenced) {
  EXPECT_EQ(Verdict(UsesPath()), "unreferenced");
  Add(kOtherUuid, Unrelated(), Unrelated());
  EXPECT_EQ(Verdict(UsesPath()), "unreferenced");
}

TEST_F(StorageQueryTest, OwnerIsSkippedWhateverTheCaseOfItsUuid) {
  Add(kOwnerUuid, Referencing(), Referencing()).snapshot_xmls = {"fail"};
  Add(kOtherUuid, Unrelated(), Unrelated());
  std::string upper = kOwnerUuid;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Verdict(UsesPath(upper)), "unreferenced");
  EXPECT_FALSE(Called(std::string("live ") + kOwnerUuid));
  EXPECT_EQ(Verdict(UsesPath()), "referenced");
}

TEST_F(StorageQueryTest, TransientDomainIsReadThroughItsLiveDefinitionOnly) {
  Add(kOtherUuid, Unrelated(), std::nullopt);
  EXPECT_EQ(Verdict(UsesPath()), "unreferenced");
  EXPECT_TRUE(Called(std::string("live ") + kOtherUuid));
  EXPECT_FALSE(Called(std::string("inactive ") + kOtherUuid));

  host = FakeHost{};
  Add(kOtherUuid, Referencing(), std::nullopt);
  EXPECT_EQ(Verdict(UsesPath()), "referenced");
}

TEST_F(StorageQueryTest, PersistentDomainIsReadThroughBothDefinitions) {
  // A shut-off domain whose next boot uses the file, e.g. after a disk swap.
  Add(kOtherUuid, Unrelated(), Referencing());
  EXPECT_EQ(Verdict(UsesPath()), "referenced");
  EXPECT_TRUE(Called(std::string("live ") + kOtherUuid));
  EXPECT_TRUE(Called(std::string("inactive ") + kOtherUuid));
}

TEST_F(StorageQueryTest, FindsReferencesKeptOnlyInTheHistory) {
  const std::string snapshot_inactive = "<domainsnapshot><name>s</name><inactiveDomain type='kvm'><devices>" +
                                        FileDisk(kWanted) + "</devices></inactiveDomain></domainsnapshot>";
  const std::string snapshot_memory =
      "<domainsnapshot><name>s</name><memory snapshot='external' file='" + kWanted + "'/></domainsnapshot>";
  const std::string snapshot_revert = "<domainsnapshot><name>s</name><revertDisks><disk name='vda'><source file='" +
                                      kWanted + "'/></disk></revertDisks></domainsnapshot>";
  const std::string checkpoint =
      "<domaincheckpoint><name>c</name>" + Referencing() + "</domaincheckpoint>";
  const std::string unrelated_snapshot = "<domainsnapshot><name>u</name>" + Unrelated() + "</domainsnapshot>";
  struct Case {
    std::string name;
    std::optional<std::string> managed_save;
    std::vector<std::string> snapshots;
    std::vector<std::string> checkpoints;
  };
  const std::vector<Case> cases = {
      {"managed save", Referencing(), {}, {}},
      {"snapshot inactive definition", std::nullopt, {unrelated_snapshot, snapshot_inactive}, {}},
      {"snapshot memory file", std::nullopt, {snapshot_memory}, {}},
      {"snapshot revert disks", std::nullopt, {snapshot_revert}, {}},
      {"checkpoint definition", std::nullopt, {unrelated_snapshot}, {checkpoint}},
  };
  for (const Case& c : cases) {
    host = FakeHost{};
    FakeDomain& domain = Add(kOtherUuid, Unrelated(), Unrelated());
    domain.managed_save_xml = c.managed_save;
    domain.snapshot_xmls = c.snapshots;
    domain.checkpoint_xmls = c.checkpoints;
    EXPECT_EQ(Verdict(UsesPath()), "referenced") << c.name;
    EXPECT_EQ(Verdict(UsesPath(kOtherUuid)), "unreferenced") << c.name;
    EXPECT_EQ(host.open_handles, 0) << c.name;
  }
}

TEST_F(StorageQueryTest, VolumeIsFoundByItsPathOrItsPoolAndName) {
  Add(kOtherUuid, DomainXml("<disk type='volume'><source pool='zarn-cloud-managed' volume='a.qcow2'/></disk>"),
      std::nullopt);
  const virConnectPtr conn = reinterpret_cast<virConnectPtr>(&fake_connection);
  EXPECT_EQ(Verdict(AnyDomainUsesVolume(FakeApi(), conn, kWanted, "zarn-cloud-managed", "a.qcow2")), "referenced");
  EXPECT_EQ(Verdict(AnyDomainUsesPath(FakeApi(), conn, kWanted)), "unreferenced");
  EXPECT_EQ(Verdict(OtherDomainUsesVolume(FakeApi(), conn, kWanted, "zarn-cloud-managed", "a.qcow2", kOtherUuid)),
            "unreferenced");
  host.domains.front().live_xml = Referencing();
  EXPECT_EQ(Verdict(AnyDomainUsesVolume(FakeApi(), conn, "/srv//managed/x/../a.qcow2", "other", "b")), "referenced");
}

TEST_F(StorageQueryTest, OneUnparsableCheckpointFailsTheWholeQuery) {
  Add(kOtherUuid, Unrelated(), Unrelated()).checkpoint_xmls = {"<domaincheckpoint><name>c</name>"};
  Add(kThirdUuid, Referencing(), Referencing());
  Result<bool> used = UsesPath();
  ASSERT_FALSE(used);
  EXPECT_TRUE(Is(used.error(), ErrConflict()));
  EXPECT_EQ(CodeOf(used.error()), "domain_checkpoint_xml_invalid");
  EXPECT_EQ(MessageOf(used.error()), "domain checkpoint XML could not be inspected for storage references");
  EXPECT_TRUE(Is(used.error(), xml::MalformedDocument()));
}

TEST_F(StorageQueryTest, EveryUnreadableDocumentFailsTheQueryAndReleasesItsHandles) {
  struct Case {
    std::string failing_call;  // of the domain, or "" for a document below
    std::string snapshot_xml;
    std::string checkpoint_xml;
    std::string managed_save_xml;
    std::string expected;  // code and message of the error
  };
  const std::string snapshot_ok = "<domainsnapshot><name>s</name></domainsnapshot>";
  const std::string checkpoint_ok = "<domaincheckpoint><name>c</name></domaincheckpoint>";
  const std::vector<Case> cases = {
      {"uuid", snapshot_ok, checkpoint_ok, "", "libvirt_error read domain UUID for volume reference failed"},
      {"live", snapshot_ok, checkpoint_ok, "", "libvirt_error read domain XML for volume reference failed"},
      {"persistent", snapshot_ok, checkpoint_ok, "",
       "libvirt_error inspect domain persistence for volume reference failed"},
      {"inactive", snapshot_ok, checkpoint_ok, "", "libvirt_error read domain XML for volume reference failed"},
      {"has managed save", snapshot_ok, checkpoint_ok, "", "libvirt_error inspect domain managed-save image failed"},
      {"managed save", snapshot_ok, checkpoint_ok, Unrelated(), "libvirt_error read domain managed-save XML failed"},
      {"", snapshot_ok, checkpoint_ok, "<domain>",
       "domain_managed_save_xml_invalid historical domain XML could not be inspected for resource references"},
      {"", snapshot_ok, checkpoint_ok, "<network/>",
       "domain_managed_save_xml_invalid historical domain XML could not be inspected for resource references"},
      {"list snapshots", snapshot_ok, checkpoint_ok, "",
       "libvirt_error list domain snapshots for volume reference check failed"},
      {"", "fail", checkpoint_ok, "", "libvirt_error read domain snapshot XML for volume reference failed"},
      {"", "<domainsnapshot", checkpoint_ok, "",
       "domain_snapshot_xml_invalid domain snapshot XML could not be inspected for storage references"},
      {"list checkpoints", snapshot_ok, checkpoint_ok, "",
       "libvirt_error list domain checkpoints for volume reference check failed"},
      {"", snapshot_ok, "fail", "", "libvirt_error read domain checkpoint XML for volume reference failed"},
      {"", snapshot_ok, "<domainsnapshot/>", "",
       "domain_checkpoint_xml_invalid domain checkpoint XML could not be inspected for storage references"},
  };
  for (const Case& c : cases) {
    host = FakeHost{};
    Add(kOwnerUuid, Unrelated(), Unrelated());
    FakeDomain& domain = Add(kOtherUuid, Unrelated(), Unrelated());
    domain.failing_call = c.failing_call;
    domain.snapshot_xmls = {snapshot_ok, c.snapshot_xml};
    domain.checkpoint_xmls = {checkpoint_ok, c.checkpoint_xml};
    if (!c.managed_save_xml.empty()) domain.managed_save_xml = c.managed_save_xml;
    Add(kThirdUuid, Referencing(), Referencing());
    Result<bool> used = UsesPath(kOwnerUuid);
    ASSERT_FALSE(used) << c.expected;
    EXPECT_EQ(CodeOf(used.error()) + " " + MessageOf(used.error()), c.expected);
    EXPECT_EQ(host.open_handles, 0) << c.expected;
  }
}

TEST_F(StorageQueryTest, UnparsableDefinitionIsAPlainError) {
  Add(kOtherUuid, "<domain><devices>", std::nullopt);
  Result<bool> used = UsesPath();
  ASSERT_FALSE(used);
  EXPECT_EQ(FindHypervisorError(used.error()), nullptr);
  EXPECT_TRUE(used.error().message().starts_with("parse domain XML for volume reference: ")) << used.error().message();
}

TEST_F(StorageQueryTest, FailedListingIsTranslated) {
  host.fail_listing = true;
  Result<bool> used = UsesPath();
  ASSERT_FALSE(used);
  EXPECT_EQ(MessageOf(used.error()), "list domains for volume reference check failed");
  EXPECT_EQ(LibvirtErrorCode(used.error()), VIR_ERR_RPC);
}

// ---- the qcow2 guard ----

struct FakeVolume {
  std::string xml;
  virStorageVolInfo info{};
  bool fail_xml = false;
  bool fail_info = false;
};
FakeVolume volume_fake;

char* FakeVolumeXML(virStorageVolPtr, unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  if (volume_fake.fail_xml) {
    host.last_error.code = VIR_ERR_NO_STORAGE_VOL;
    host.last_error.message = fake_error_message;
    return nullptr;
  }
  return Copy(volume_fake.xml);
}

int FakeVolumeInfo(virStorageVolPtr, virStorageVolInfoPtr info) {
  if (volume_fake.fail_info) {
    host.last_error.code = VIR_ERR_INTERNAL_ERROR;
    host.last_error.message = fake_error_message;
    return -1;
  }
  *info = volume_fake.info;
  return 0;
}

std::string VolumeXml(const std::string& format) {
  return "<volume type='file'><name>v</name><capacity unit='bytes'>1073741824</capacity><target>"
         "<path>/srv/v</path><format type='" +
         format + "'/></target></volume>";
}

TEST(ValidateQCOW2VolumeTest, RequiresQcow2OfTheExpectedSize) {
  LibvirtApi api;
  api.virStorageVolGetXMLDesc = &FakeVolumeXML;
  api.virStorageVolGetInfo = &FakeVolumeInfo;
  api.virGetLastError = &FakeLastError;
  const virStorageVolPtr volume = reinterpret_cast<virStorageVolPtr>(&fake_connection);
  constexpr uint64_t kGiB = 1073741824;
  struct Case {
    std::string name;
    FakeVolume fake;
    uint64_t expected_capacity;
    std::string result;  // "ok" or the code and message
  };
  const std::string not_qcow2 = "invalid_qcow2_volume managed volume is not qcow2";
  const std::string bad_capacity = "invalid_qcow2_volume managed qcow2 volume capacity is invalid";
  const std::vector<Case> cases = {
      {"any size", {VolumeXml("qcow2"), {VIR_STORAGE_VOL_FILE, 3 * kGiB, 4096}}, 0, "ok"},
      {"expected size", {VolumeXml("qcow2"), {VIR_STORAGE_VOL_FILE, kGiB, 4096}}, kGiB, "ok"},
      {"other size", {VolumeXml("qcow2"), {VIR_STORAGE_VOL_FILE, 2 * kGiB, 4096}}, kGiB, bad_capacity},
      {"empty", {VolumeXml("qcow2"), {VIR_STORAGE_VOL_FILE, 0, 0}}, 0, bad_capacity},
      {"raw", {VolumeXml("raw"), {VIR_STORAGE_VOL_FILE, kGiB, 4096}}, 0, not_qcow2},
      {"no format", {"<volume><name>v</name><target/></volume>", {}}, 0, not_qcow2},
      {"not a volume", {"<pool><target><format type='qcow2'/></target></pool>", {}}, 0, not_qcow2},
      {"not well-formed", {"<volume>", {}}, 0, not_qcow2},
      {"unreadable description", {VolumeXml("qcow2"), {}, true, false}, 0,
       "storage_volume_not_found storage volume was not found"},
      {"unreadable size", {VolumeXml("qcow2"), {}, false, true}, 0, "libvirt_error read qcow2 volume size failed"},
  };
  for (const Case& c : cases) {
    volume_fake = c.fake;
    Result<virStorageVolInfo> info = ValidateQCOW2Volume(api, volume, c.expected_capacity);
    if (c.result == "ok") {
      ASSERT_TRUE(info) << c.name << ": " << info.error().message();
      EXPECT_EQ(info->capacity, c.fake.info.capacity) << c.name;
      EXPECT_EQ(info->allocation, c.fake.info.allocation) << c.name;
      continue;
    }
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(CodeOf(info.error()) + " " + MessageOf(info.error()), c.result) << c.name;
  }
  volume_fake = FakeVolume();
  volume_fake.xml = "<volume>";
  Result<virStorageVolInfo> malformed = ValidateQCOW2Volume(api, volume, 0);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(Is(malformed.error(), xml::MalformedDocument()));
}

// ---- failed creation of a deterministically named artifact ----

TEST(DeterministicArtifactCreateFailureTest, UncertainUnlessTheArtifactIsProvenAbsent) {
  const Error exists = MakeLibvirtError("virStorageVolCreateXML", VIR_ERR_STORAGE_VOL_EXIST, VIR_FROM_STORAGE, "x");
  const Error probe = NewError("probe failed");

  const Error clean = DeterministicArtifactCreateFailure("create root volume", exists, std::nullopt, false);
  EXPECT_FALSE(operation::IsUncertain(clean));
  EXPECT_EQ(CodeOf(clean), "libvirt_conflict");
  EXPECT_EQ(MessageOf(clean), "create root volume conflicts with current hypervisor state");

  const Error probe_failed = DeterministicArtifactCreateFailure("create root volume", exists, probe, false);
  EXPECT_TRUE(operation::IsUncertain(probe_failed));
  EXPECT_TRUE(Is(probe_failed, probe));
  EXPECT_EQ(LibvirtErrorCode(probe_failed), VIR_ERR_STORAGE_VOL_EXIST);
  EXPECT_EQ(CodeOf(probe_failed), "libvirt_conflict");

  const Error may_exist = DeterministicArtifactCreateFailure("create root volume", exists, std::nullopt, true);
  EXPECT_TRUE(operation::IsUncertain(may_exist));
  EXPECT_EQ(LibvirtErrorCode(may_exist), VIR_ERR_STORAGE_VOL_EXIST);

  // A connection failure leaves the creation itself unknown.
  const Error cut_off = MakeLibvirtError("virStorageVolCreateXML", VIR_ERR_SYSTEM_ERROR, VIR_FROM_RPC, "cut off");
  EXPECT_TRUE(operation::IsUncertain(DeterministicArtifactCreateFailure("create seed", cut_off, std::nullopt, false)));
}

}  // namespace
}  // namespace zarn::hypervisor
