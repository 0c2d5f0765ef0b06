/*
 * Checks how storage is found to be in use, first on bare XML, then on domains, snapshots and
 * checkpoints held by a fake libvirt host. Small builders wrap disk fragments into whole
 * documents, and most tests run a table of cases through one function and compare a yes or no, or
 * an error's code and message. The query tests share a fixture whose host records the calls made
 * on it. That fixture can swap the host inside a test, and it checks released handles and read
 * flags on each swap and at teardown. The last tests cover the qcow2 guard and the classification
 * of failed volume creation.
 */
#include "agent/hypervisor/storage/references.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/operation/failure.h"
#include "base/text/ascii.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

namespace fs = std::filesystem;
using testing::CodeOf;
using testing::MessageOf;

// "referenced", "unreferenced" or "error <code>: <text>".
std::string Verdict(const Result<bool>& used) {
  if (!used) {
    // The lookup gives null for an error that carries no HypervisorError, and such an error prints
    // "-" as its code. A failing comparison then shows the whole error text instead of a bare
    // false.
    const HypervisorError* error = FindHypervisorError(used.error());
    return "error " + (error != nullptr ? error->code() : std::string("-")) + ": " + used.error().message();
  }
  return *used ? "referenced" : "unreferenced";
}

// A domain document around `devices` (and `os`, when given).
std::string DomainXml(const std::string& devices, const std::string& os = "<type>hvm</type>") {
  // With `os` left out the domain has only an hvm type, so a match can come only from `devices`.
  // The firmware cases do the reverse: they pass empty devices and put the path inside `os`.
  return "<domain type='kvm'><name>vm</name><os>" + os + "</os><devices>" + devices + "</devices></domain>";
}

// The path goes into the XML unescaped, so it must not hold quotes, ampersands or angle brackets.
std::string FileDisk(const std::string& path) {
  return "<disk type='file' device='disk'><source file='" + path + "'/><target dev='vda'/></disk>";
}

// Leaves the pool and volume unset, so a match can come only from a path.
StorageTarget PathTarget(std::string path) {
  StorageTarget target;
  target.path = std::move(path);
  return target;
}

// Leaves the path unset, so a match can come only from the pool and volume names together.
StorageTarget PairTarget(std::string pool, std::string volume) {
  StorageTarget target;
  target.pool = std::move(pool);
  target.volume = std::move(volume);
  return target;
}

// Parses the text and asks about its root element. The target is handed on untouched, so a case
// may also ask for an empty one.
bool References(const std::string& domain_xml, const StorageTarget& target) {
  Result<xml::Document> document = xml::Document::Parse(domain_xml);
  // An ASSERT macro returns without a value and can't be used in a function returning bool, hence
  // the EXPECT followed by a return. The false below can't pass a negative case quietly, because
  // the failure is already recorded. The streamed message is evaluated only when the check fails,
  // so a good document never has its error read.
  EXPECT_TRUE(document) << document.error().message();
  if (!document) return false;
  return DomainReferencesStorage(document->Root(), target);
}

// ---- one definition ----

TEST(DomainReferencesStorageTest, FindsEveryKindOfReference) {
  // The same storage is named in two ways, by path and by pool and volume. Each case asks with one
  // of them, so neither can cover for a gap in the other.
  const StorageTarget path = PathTarget("/srv/images/a.qcow2");
  const StorageTarget pair = PairTarget("zarn-cloud-managed", "a.qcow2");
  struct Case {
    std::string name;
    std::string xml;
    StorageTarget target;
    bool referenced;
  };
  // The uncleanly written path reduces to the wanted one: "/srv//images/./x/../a.qcow2" loses the
  // double slash, the dot and "x/..", leaving "/srv/images/a.qcow2". The backing chain case puts
  // the wanted file two levels below the top image, so looking at the first level alone would miss
  // it. A directory source counts for a disk but not for a filesystem. A pair matches only when
  // both names agree and the pool is not empty on either side, and an empty target matches
  // nothing.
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
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the streamed name
  // tells which one failed.
  for (const Case& c : cases) {
    EXPECT_EQ(References(c.xml, c.target), c.referenced) << c.name;
  }
  // An absent element is a valid argument and refers to nothing.
  EXPECT_FALSE(DomainReferencesStorage(std::nullopt, path));
}

// A scratch directory with a file, a symbolic link and a hard link to it.
class HostFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running at the same time out of each other's directory.
    // Tests within one process get the same path, which works because each one removes it when it
    // ends.
    directory_ = fs::temp_directory_path() / ("zarn_storage_refs_" + std::to_string(getpid()));
    // Creates the scratch directory itself as well, as the parent of "sub".
    fs::create_directories(directory_ / "sub");
    file_ = (directory_ / "sub" / "disk.img").string();
    // The temporary stream is closed at the end of this statement, so the file exists with its
    // content before the links are made. A hard link can't be made to a file that does not exist
    // yet.
    std::ofstream(file_) << "data";
    symlink_ = (directory_ / "link.img").string();
    fs::create_symlink(file_, symlink_);
    hard_link_ = (directory_ / "hard.img").string();
    // A hard link is a second name of the same inode. Resolving symbolic links leaves the two
    // paths different, so a match here needs the identity of the file and not just its resolved
    // name.
    fs::create_hard_link(file_, hard_link_);
    linked_directory_ = (directory_ / "dirlink").string();
    // Here the link is in the middle of a path and not at its end: "dirlink/disk.img" reaches the
    // same file as "sub/disk.img".
    fs::create_directory_symlink(directory_ / "sub", linked_directory_);
    other_ = (directory_ / "other.img").string();
    std::ofstream(other_) << "other";
  }
  // Removes the links themselves and does not follow them, so a dangling link or a linked
  // directory does no harm.
  void TearDown() override { fs::remove_all(directory_); }

  fs::path directory_;
  std::string file_, symlink_, hard_link_, linked_directory_, other_;
};

// Existing files match when they are the same file, whichever of the two names is the link. When a
// file is missing, only the cleaned text of the paths can decide.
TEST_F(HostFilesTest, PathMatchesThroughLinksAndOnlyByTextWhenMissing) {
  struct Case {
    std::string candidate;
    std::string wanted;
    bool matches;
  };
  const std::string missing = (directory_ / "gone.img").string();
  const std::string dangling = (directory_ / "dangling.img").string();
  // Creating a symbolic link does not require its target to exist, so this gives a link that leads
  // nowhere.
  fs::create_symlink(missing, dangling);
  // With nothing on disk, "x/../gone.img" still matches "gone.img", since both clean to the same
  // text. The dangling link does not match the missing file it points to, as their texts differ
  // and there is no file to compare. An empty path on either side matches nothing, even when the
  // other side exists.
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

// The path comparison through links must also apply when the path comes out of a domain
// definition. The third file keeps a check that accepts everything from passing.
TEST_F(HostFilesTest, DefinitionThroughALinkIsAReference) {
  EXPECT_TRUE(References(DomainXml(FileDisk(symlink_)), PathTarget(file_)));
  EXPECT_TRUE(References(DomainXml(FileDisk(hard_link_)), PathTarget(file_)));
  EXPECT_FALSE(References(DomainXml(FileDisk(other_)), PathTarget(file_)));
}

// ---- snapshot documents ----

TEST(DomainSnapshotReferencesStorageTest, LooksAtDefinitionsMemoryAndDisks) {
  // No host is involved here: the document is parsed and its root handed over directly, unlike the
  // history tests further down, which go through libvirt reads.
  const StorageTarget target = PathTarget("/srv/a.qcow2");
  struct Case {
    std::string name;
    std::string body;
    bool referenced;
  };
  // The inactive definition case has no ordinary domain element beside it, so it fails if only
  // that one is looked at. The unrelated case carries both a memory element and a disk, to show
  // that their mere presence is no reference.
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
    // Stops the test at the first document that does not parse, because the next line uses its
    // root.
    ASSERT_TRUE(document) << c.name;
    EXPECT_EQ(DomainSnapshotReferencesStorage(document->Root(), target), c.referenced) << c.name;
  }
}

// The unknown element and the extra attribute must not make parsing fail. The same disk name
// appears in both lists, once without and once with a source, so mixing up the lists would show in
// the checks below.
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
  // A disk without a source element has no source at all, which is different from one with an
  // empty source.
  EXPECT_FALSE(data->disks[0].source.has_value());
  ASSERT_EQ(data->revert_disks.size(), 1u);
  ASSERT_TRUE(data->revert_disks[0].source.has_value());
  EXPECT_EQ(data->revert_disks[0].source->file, "/srv/top.qcow2");
  // Guards the pair query below: the pool and volume are named only inside this data store, one
  // level under the revert disk's own source.
  ASSERT_NE(data->revert_disks[0].source->data_store, nullptr);

  // The file is found on the revert disk and the pair in the data store beneath it. Changing just
  // the volume name, "w" for "v", is enough to lose the match.
  EXPECT_TRUE(NativeSnapshotPrivateReferencesStorage(*data, PathTarget("/srv/top.qcow2")));
  EXPECT_TRUE(NativeSnapshotPrivateReferencesStorage(*data, PairTarget("p", "v")));
  EXPECT_FALSE(NativeSnapshotPrivateReferencesStorage(*data, PairTarget("p", "w")));
  // A null source is accepted and refers to nothing, so a caller may pass an absent data store
  // without testing it first.
  EXPECT_FALSE(NativeSnapshotPrivateSourceReferences(nullptr, PathTarget("/srv/top.qcow2")));

  // Both are errors and not empty results: the first is not well-formed, the second is well-formed
  // but has the wrong root element.
  EXPECT_FALSE(ParseNativeSnapshotPrivateXML("<domainsnapshot>").has_value());
  EXPECT_FALSE(ParseNativeSnapshotPrivateXML("<domain/>").has_value());
}

// ---- delete safety of a native snapshot ----

TEST(ValidateNativeSnapshotDeleteSafetyTest, AllowsOnlySnapshotsInsideTheImages) {
  // Passes on its own, since both "internal" and "no" are accepted modes. Cases that add it to
  // something else are therefore refused because of that other part.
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
  // A snapshot passes only if nothing in it points outside the images. A mode is compared without
  // regard to case and surrounding blanks, so " Internal " passes, and a missing mode passes too.
  // A source that names something is refused even on a disk marked internal, while an empty source
  // element is not. "manual" is refused like "external". The marker of a running deletion is
  // looked for on disks and revert disks alike and wins over the other refusals: the case holding
  // external memory, a revert disk and the marker reports only the marker.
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
    // An empty expected code stands for a pass. The error of a passing result must not be read, so
    // the loop goes on before the checks below.
    if (c.code.empty()) {
      EXPECT_TRUE(safe) << c.name << ": " << safe.error().message();
      continue;
    }
    ASSERT_FALSE(safe) << c.name;
    // Each refusal is a conflict, including the one for a document that could not be parsed: an
    // unreadable snapshot counts as a reason not to delete, never as a pass.
    EXPECT_TRUE(Is(safe.error(), ErrConflict())) << c.name;
    EXPECT_EQ(CodeOf(safe.error()), c.code) << c.name;
    EXPECT_EQ(MessageOf(safe.error()), c.message) << c.name;
  }
}

// ---- domains on the fake libvirt host ----

using testing::FakeDomain;
using testing::FakeError;
using testing::FakeHost;

// What a domain of the query tests holds.
struct QueryDomain {
  std::string uuid;
  // Used for transient and persistent domains alike, since the live definition is read for both.
  std::string live_xml;
  std::optional<std::string> inactive_xml;  // set: the domain is persistent
  // Unset means that the domain has no managed save image, which differs from an image with
  // unreadable XML.
  std::optional<std::string> managed_save_xml;
  std::vector<std::string> snapshot_xmls;
  std::vector<std::string> checkpoint_xmls;
};

// The names the host keeps the documents of `xmls` under, in their order.
std::map<std::string, std::string> Named(const std::string& prefix, const std::vector<std::string>& xmls) {
  std::map<std::string, std::string> named;
  // The keys come out as "s0", "s1" and so on. The map sorts them as text, so they keep the order
  // of `xmls` for up to ten documents.
  for (size_t i = 0; i < xmls.size(); ++i) named[prefix + std::to_string(i)] = xmls[i];
  return named;
}

// Holds hexadecimal letters, so its upper-case form really differs; the test of the owner's UUID
// depends on that.
constexpr char kOwnerUuid[] = "6f1c1c52-3b5e-4c1a-9d7e-0a1b2c3d4e5f";
constexpr char kOtherUuid[] = "0b3f7a10-2c4d-4e5f-8a6b-7c8d9e0f1a2b";
constexpr char kThirdUuid[] = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
// The path that UsesPath asks about. A domain refers to it only if a test puts it in one of its
// documents.
const std::string kWanted = "/srv/managed/a.qcow2";

// A disk in the same directory as the wanted one, so matching on the directory alone would show up
// as a false reference.
std::string Unrelated() { return DomainXml(FileDisk("/srv/managed/unrelated.qcow2")); }
std::string Referencing() { return DomainXml(FileDisk(kWanted)); }

// Tests fill the host through Add, run a query and then look at the recorded calls. The host sits
// in an optional so that it can be destroyed and built again in place, which lets a loop start
// each case with no domains, injected failures or recorded calls from the case before.
class StorageQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.emplace(); }
  void TearDown() override { CheckCalls(); }

  // A new, empty host; the old one's calls are checked first.
  void NewHost() {
    CheckCalls();
    host_.emplace();
  }

  // Every handle was released; definitions were read live or persistent,
  // the persistent one of persistent domains only; every other read passed
  // no flags.
  void CheckCalls() {
    EXPECT_EQ(host_->LiveHandles(), 0) << "libvirt handles left unreleased";
    for (const std::string& read : XmlReads()) {
      // "inactive " is nine characters long, so the rest of the entry is the UUID.
      if (read.starts_with("inactive ")) {
        EXPECT_TRUE(persistent_.contains(read.substr(9))) << "inactive definition of a transient domain read";
      }
      // An entry of this form stands for a definition read with some other flag value, which is
      // never expected.
      EXPECT_FALSE(read.starts_with("flags ")) << read;
    }
    // XmlReads leaves out these functions, so their flags are checked here. A function that was
    // not called has no flags and passes.
    for (const char* function : {"virConnectListAllDomains", "virDomainHasManagedSaveImage",
                                 "virDomainManagedSaveGetXMLDesc", "virDomainListAllSnapshots",
                                 "virDomainSnapshotGetXMLDesc", "virDomainListAllCheckpoints",
                                 "virDomainCheckpointGetXMLDesc"}) {
      for (unsigned int flags : host_->FlagsOf(function)) EXPECT_EQ(flags, 0u) << function;
    }
  }

  // The definition reads in order: "live <uuid>", "inactive <uuid>", or
  // "flags <n> <uuid>" for other flags.
  std::vector<std::string> XmlReads() const {
    std::vector<std::string> reads;
    // The flags and the calls are two separate records. Both are in call order, so the nth
    // definition read in the call list belongs to the nth flag value.
    const std::vector<unsigned int> flags = host_->FlagsOf("virDomainGetXMLDesc");
    size_t next = 0;
    for (const std::string& call : host_->Calls()) {
      // The bound keeps the index inside the flag list should it be the shorter of the two.
      if (!call.starts_with("virDomainGetXMLDesc ") || next >= flags.size()) continue;
      // The function name and the blank after it take 20 characters; what follows is the UUID.
      const std::string uuid = call.substr(20);
      const unsigned int read = flags[next++];
      // The values are compared whole and not bit by bit, so the inactive flag combined with
      // another one ends up in the last branch and fails CheckCalls.
      if (read == 0) {
        reads.push_back("live " + uuid);
      } else if (read == VIR_DOMAIN_XML_INACTIVE) {
        reads.push_back("inactive " + uuid);
      } else {
        reads.push_back("flags " + std::to_string(read) + " " + uuid);
      }
    }
    return reads;
  }

  // An inactive definition makes the domain persistent, and leaving it out makes it transient. The
  // returned reference lets a test change the domain afterwards, but it must not be used once
  // NewHost has replaced the host.
  FakeDomain& Add(QueryDomain query) {
    FakeDomain& domain = host_->AddDomain(query.uuid, "vm-" + query.uuid, query.inactive_xml.value_or(""),
                                          VIR_DOMAIN_RUNNING);
    // Records the order of adding. Tests that expect a failure to win over a later reference add
    // the failing domain before the referring one.
    host_->domain_order.push_back(query.uuid);
    domain.live_xml = query.live_xml;
    domain.persistent = query.inactive_xml.has_value();
    // Remembered outside the host, so that CheckCalls can tell whether reading an inactive
    // definition was allowed.
    if (domain.persistent) persistent_.insert(query.uuid);
    domain.managed_save_xml = query.managed_save_xml;
    domain.snapshots = Named("s", query.snapshot_xmls);
    domain.checkpoints = Named("c", query.checkpoint_xmls);
    return domain;
  }
  FakeDomain& Add(std::string uuid, std::string live_xml, std::optional<std::string> inactive_xml) {
    return Add(QueryDomain{.uuid = std::move(uuid),
                           .live_xml = std::move(live_xml),
                           .inactive_xml = std::move(inactive_xml),
                           .managed_save_xml = std::nullopt,
                           .snapshot_xmls = {},
                           .checkpoint_xmls = {}});
  }

  // By default no domain is left out. With a UUID given, that domain's references don't count.
  Result<bool> UsesPath(std::string_view excluded = {}) {
    return OtherDomainUsesPath(host_->Api(), host_->Connection(), kWanted, excluded);
  }

  // Looks through the reads since the host was created, not just those of the last query.
  bool Called(const std::string& read) const {
    const std::vector<std::string> reads = XmlReads();
    return std::find(reads.begin(), reads.end(), read) != reads.end();
  }

  std::optional<FakeHost> host_;
  std::set<std::string> persistent_;  // UUIDs of the persistent domains
};

TEST_F(StorageQueryTest, EmptyHostAndUnrelatedDomainsAreUnreferenced) {
  EXPECT_EQ(Verdict(UsesPath()), "unreferenced");
  // The same unrelated definition serves as live and inactive, so both reads happen and neither
  // matches.
  Add(kOtherUuid, Unrelated(), Unrelated());
  EXPECT_EQ(Verdict(UsesPath()), "unreferenced");
}

TEST_F(StorageQueryTest, OwnerIsSkippedWhateverTheCaseOfItsUuid) {
  // Reading the owner's history would fail.
  Add(kOwnerUuid, Referencing(), Referencing()).snapshots = {{"s0", "<domainsnapshot/>"}};
  // If the owner were not skipped, its definitions would make the answer "referenced", and reading
  // its snapshot would make it an error. "unreferenced" is possible only when the owner is left
  // out altogether.
  host_->FailCallOn("virDomainSnapshotGetXMLDesc", kOwnerUuid, FakeError(VIR_ERR_INTERNAL_ERROR));
  Add(kOtherUuid, Unrelated(), Unrelated());
  const std::string upper = AsciiUpper(kOwnerUuid);
  EXPECT_EQ(Verdict(UsesPath(upper)), "unreferenced");
  // Must come before the second query, which does read the owner's live definition and would leave
  // it in the call record.
  EXPECT_FALSE(Called(std::string("live ") + kOwnerUuid));
  // With nobody excluded the same domain counts. The answer is a reference and not the injected
  // error, so the live definition settles it before the snapshot is read.
  EXPECT_EQ(Verdict(UsesPath()), "referenced");
}

TEST_F(StorageQueryTest, TransientDomainIsReadThroughItsLiveDefinitionOnly) {
  Add(kOtherUuid, Unrelated(), std::nullopt);
  EXPECT_EQ(Verdict(UsesPath()), "unreferenced");
  EXPECT_TRUE(Called(std::string("live ") + kOtherUuid));
  EXPECT_FALSE(Called(std::string("inactive ") + kOtherUuid));

  // Starts afresh with the same UUID, now with the reference in the live definition, to show that
  // a transient domain is still searched.
  NewHost();
  Add(kOtherUuid, Referencing(), std::nullopt);
  EXPECT_EQ(Verdict(UsesPath()), "referenced");
}

TEST_F(StorageQueryTest, PersistentDomainIsReadThroughBothDefinitions) {
  // A shut-off domain whose next boot uses the file, e.g. after a disk swap.
  Add(kOtherUuid, Unrelated(), Referencing());
  EXPECT_EQ(Verdict(UsesPath()), "referenced");
  // The live definition holds no reference, so the answer above can only come from the inactive
  // one. A walk that stopped after the live read would report the file as free.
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
  // Put ahead of the document that matters, so the walk has to go past a snapshot without a match,
  // either to the next snapshot or on to the checkpoints.
  const std::string unrelated_snapshot = "<domainsnapshot><name>u</name>" + Unrelated() + "</domainsnapshot>";
  struct Case {
    std::string name;
    std::optional<std::string> managed_save;
    std::vector<std::string> snapshots;
    std::vector<std::string> checkpoints;
  };
  // Live and inactive definitions are unrelated in each case, so only the named part of the
  // history can give the reference.
  const std::vector<Case> cases = {
      {"managed save", Referencing(), {}, {}},
      {"snapshot inactive definition", std::nullopt, {unrelated_snapshot, snapshot_inactive}, {}},
      {"snapshot memory file", std::nullopt, {snapshot_memory}, {}},
      {"snapshot revert disks", std::nullopt, {snapshot_revert}, {}},
      {"checkpoint definition", std::nullopt, {unrelated_snapshot}, {checkpoint}},
  };
  for (const Case& c : cases) {
    NewHost();
    Add(QueryDomain{.uuid = kOtherUuid,
                    .live_xml = Unrelated(),
                    .inactive_xml = Unrelated(),
                    .managed_save_xml = c.managed_save,
                    .snapshot_xmls = c.snapshots,
                    .checkpoint_xmls = c.checkpoints});
    EXPECT_EQ(Verdict(UsesPath()), "referenced") << c.name;
    // Excluding the domain must leave out its history as well as its definitions. This also shows
    // that the reference came from nowhere else.
    EXPECT_EQ(Verdict(UsesPath(kOtherUuid)), "unreferenced") << c.name;
    // Checked after each case, so that a leaked handle is reported with the name of its case.
    EXPECT_EQ(host_->LiveHandles(), 0) << c.name;
  }
}

TEST_F(StorageQueryTest, VolumeIsFoundByItsPathOrItsPoolAndName) {
  Add(kOtherUuid, DomainXml("<disk type='volume'><source pool='zarn-cloud-managed' volume='a.qcow2'/></disk>"),
      std::nullopt);
  const LibvirtApi& api = host_->Api();
  const virConnectPtr conn = host_->Connection();
  EXPECT_EQ(Verdict(AnyDomainUsesVolume(api, conn, kWanted, "zarn-cloud-managed", "a.qcow2")), "referenced");
  // The disk names a pool and a volume but no path, so a query by path alone does not see it.
  EXPECT_EQ(Verdict(AnyDomainUsesPath(api, conn, kWanted)), "unreferenced");
  EXPECT_EQ(Verdict(OtherDomainUsesVolume(api, conn, kWanted, "zarn-cloud-managed", "a.qcow2", kOtherUuid)),
            "unreferenced");
  // Turns the case round: the domain now names only the path, while the query asks for a pool and
  // volume that nothing uses. The path "/srv//managed/x/../a.qcow2" cleans to the wanted one, and
  // that alone is enough for a match.
  host_->domains.at(kOtherUuid).live_xml = Referencing();
  EXPECT_EQ(Verdict(AnyDomainUsesVolume(api, conn, "/srv//managed/x/../a.qcow2", "other", "b")), "referenced");
}

TEST_F(StorageQueryTest, OneUnparsableCheckpointFailsTheWholeQuery) {
  Add(kOtherUuid, Unrelated(), Unrelated()).checkpoints = {{"c0", "<domaincheckpoint><name>c</name>"}};
  // A reference in a later domain does not hide the failure: the query ends with the error and
  // does not go on to say "referenced".
  Add(kThirdUuid, Referencing(), Referencing());
  Result<bool> used = UsesPath();
  ASSERT_FALSE(used);
  EXPECT_TRUE(Is(used.error(), ErrConflict()));
  EXPECT_EQ(CodeOf(used.error()), "domain_checkpoint_xml_invalid");
  EXPECT_EQ(MessageOf(used.error()), "domain checkpoint XML could not be inspected for storage references");
  // The error is a conflict for the caller and still carries the parser's own error as its cause,
  // so both can be matched.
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
  // Each case breaks exactly one step of the walk over the middle domain. A call that fails gives
  // "libvirt_error" with the name of the step, and a document that can't be parsed or has the
  // wrong root gives a code of its own kind. The managed save call needs a document to be reached
  // at all, so that case supplies one.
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
  // The call of the domain each failing call names, and which of its calls
  // on the domain fails (0: every one).
  struct Failing {
    const char* function;
    int nth;
  };
  const std::map<std::string, Failing> failing = {
      {"uuid", {"virDomainGetUUIDString", 0}},
      {"live", {"virDomainGetXMLDesc", 1}},  // the live definition is read first
      {"persistent", {"virDomainIsPersistent", 0}},
      {"inactive", {"virDomainGetXMLDesc", 2}},
      {"has managed save", {"virDomainHasManagedSaveImage", 0}},
      {"managed save", {"virDomainManagedSaveGetXMLDesc", 0}},
      {"list snapshots", {"virDomainListAllSnapshots", 0}},
      {"list checkpoints", {"virDomainListAllCheckpoints", 0}},
  };
  // This text appears in none of the expected messages: the message names the step that failed and
  // leaves out what libvirt said.
  const FakeError failure(VIR_ERR_INTERNAL_ERROR, VIR_FROM_QEMU, "injected failure");
  for (const Case& c : cases) {
    NewHost();
    // The excluded domain. The failures below are bound to the other domain's UUID, so none of
    // them can come from this one.
    Add(kOwnerUuid, Unrelated(), Unrelated());
    // A document that reads "fail" is the second of its kind: its read fails.
    std::vector<std::string> snapshots = {snapshot_ok, c.snapshot_xml};
    std::vector<std::string> checkpoints = {checkpoint_ok, c.checkpoint_xml};
    if (c.snapshot_xml == "fail") {
      // Only the second read fails, so one snapshot has already been handled by then and the
      // handles of both must be released on the way out. The text "fail" itself never reaches the
      // parser.
      host_->FailCallOn("virDomainSnapshotGetXMLDesc", kOtherUuid, failure, /*first=*/2, /*times=*/1);
    }
    if (c.checkpoint_xml == "fail") {
      host_->FailCallOn("virDomainCheckpointGetXMLDesc", kOtherUuid, failure, /*first=*/2, /*times=*/1);
    }
    Add(QueryDomain{.uuid = kOtherUuid,
                    .live_xml = Unrelated(),
                    .inactive_xml = Unrelated(),
                    .managed_save_xml = c.managed_save_xml.empty() ? std::nullopt
                                                                   : std::optional<std::string>(c.managed_save_xml),
                    .snapshot_xmls = snapshots,
                    .checkpoint_xmls = checkpoints});
    if (!c.failing_call.empty()) {
      const Failing& call = failing.at(c.failing_call);
      // An nth of 0 becomes first 1 and times 0, which fails each call from the first on. An nth
      // of 2, as for "inactive", becomes first 2 and times 1: the live read succeeds and the
      // inactive read after it fails.
      host_->FailCallOn(call.function, kOtherUuid, failure, call.nth == 0 ? 1 : call.nth, call.nth == 0 ? 0 : 1);
    }
    // Refers to the file, so a query that swallowed the failure and went on would answer
    // "referenced" and fail the check below.
    Add(kThirdUuid, Referencing(), Referencing());
    Result<bool> used = UsesPath(kOwnerUuid);
    ASSERT_FALSE(used) << c.expected;
    EXPECT_EQ(CodeOf(used.error()) + " " + MessageOf(used.error()), c.expected);
    EXPECT_EQ(host_->LiveHandles(), 0) << c.expected;
  }
}

TEST_F(StorageQueryTest, UnparsableDefinitionIsAPlainError) {
  Add(kOtherUuid, "<domain><devices>", std::nullopt);
  Result<bool> used = UsesPath();
  ASSERT_FALSE(used);
  // A live definition that can't be parsed gives an error without a hypervisor code, unlike a
  // broken snapshot, checkpoint or managed save document, which gives a conflict with its own
  // code.
  EXPECT_EQ(FindHypervisorError(used.error()), nullptr);
  // Only the start is compared, because the parser's own text follows.
  EXPECT_TRUE(used.error().message().starts_with("parse domain XML for volume reference: ")) << used.error().message();
}

// Another deletion may finish while the domains are walked: a domain gone
// between the listing and one of its reads refers to nothing any more and is
// skipped; the walk goes on with the next one.
TEST_F(StorageQueryTest, DomainGoneSinceTheListingIsSkipped) {
  for (const char* read : {"virDomainGetXMLDesc", "virDomainIsPersistent", "virDomainHasManagedSaveImage",
                           "virDomainListAllSnapshots", "virDomainListAllCheckpoints"}) {
    // Without the third domain's reference, a walk that ended early at the vanished domain would
    // also answer "unreferenced". The second round tells the two apart.
    for (bool third_refers : {false, true}) {
      const std::string name = std::string(read) + (third_refers ? ", then a referencing domain" : "");
      NewHost();
      Add(kOtherUuid, Unrelated(), Unrelated());
      Add(kThirdUuid, third_refers ? Referencing() : Unrelated(), Unrelated());
      // The domain is still there when it is listed and is erased just before the first call of
      // the chosen kind. For the later reads, the earlier ones have by then succeeded on the same
      // domain.
      host_->BeforeCall(read, [this] { host_->domains.erase(kOtherUuid); });
      Result<bool> used = UsesPath();
      ASSERT_TRUE(used.has_value()) << name << ": " << used.error().message();
      EXPECT_EQ(*used, third_refers) << name;
      // Shows that the hook ran, and so that the chosen read was reached; otherwise the case would
      // prove nothing.
      EXPECT_FALSE(host_->domains.contains(kOtherUuid)) << name;
    }
  }
}

TEST_F(StorageQueryTest, FailedListingIsTranslated) {
  host_->FailCall("virConnectListAllDomains", FakeError(VIR_ERR_RPC));
  Result<bool> used = UsesPath();
  ASSERT_FALSE(used);
  // The message names the step, while the libvirt code can still be read from the error for
  // callers that decide by it.
  EXPECT_EQ(MessageOf(used.error()), "list domains for volume reference check failed");
  EXPECT_EQ(LibvirtErrorCode(used.error()), VIR_ERR_RPC);
}

// ---- the qcow2 guard ----

// A volume as the qcow2 guard reads it, and the reads that fail.
struct GuardedVolume {
  std::string xml;
  // Zeroed unless a case fills it in. The two flags after it are independent, so a case can let
  // the description be read and fail only the size.
  virStorageVolInfo info{};
  bool fail_xml = false;
  bool fail_info = false;
};

// The capacity in the XML is fixed at 1 GiB, whatever the case puts in its info, so a guard that
// took the size from here would fail the cases with other sizes.
std::string VolumeXml(const std::string& format) {
  return "<volume type='file'><name>v</name><capacity unit='bytes'>1073741824</capacity><target>"
         "<path>/srv/v</path><format type='" +
         format + "'/></target></volume>";
}

TEST(ValidateQCOW2VolumeTest, RequiresQcow2OfTheExpectedSize) {
  // Runs the guard on a host holding `volume`; every handle is released.
  auto validate = [](const GuardedVolume& volume, uint64_t expected_capacity) -> Result<virStorageVolInfo> {
    FakeHost host;
    testing::FakeVolume& held = host.AddPool("zarn-cloud-managed", "/srv").volumes["v"];
    // The description and the numbers are set separately on the fake volume, as the guard reads
    // them through two different calls.
    held.xml = volume.xml;
    held.type = volume.info.type;
    held.capacity = volume.info.capacity;
    held.allocation = volume.info.allocation;
    // The volume is on the host and can be looked up; only reading its description reports it as
    // gone, as if it had been deleted in between.
    if (volume.fail_xml) host.FailCall("virStorageVolGetXMLDesc", FakeError(VIR_ERR_NO_STORAGE_VOL, VIR_FROM_STORAGE));
    if (volume.fail_info) host.FailCall("virStorageVolGetInfo", FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_STORAGE));
    // Run at once, so that the pool and volume handles go out of scope before they are counted
    // below. The volume is declared after the pool and is therefore released first. The result is
    // a plain struct and outlives both.
    Result<virStorageVolInfo> info = [&]() -> Result<virStorageVolInfo> {
      const LibvirtApi& api = host.Api();
      StoragePool pool = OwnStoragePool(api, api.virStoragePoolLookupByName(host.Connection(), "zarn-cloud-managed"));
      StorageVolume handle = OwnStorageVolume(api, api.virStorageVolLookupByName(pool.get(), "v"));
      return ValidateQCOW2Volume(api, handle.get(), expected_capacity);
    }();
    EXPECT_EQ(host.LiveHandles(), 0);
    for (unsigned int flags : host.FlagsOf("virStorageVolGetXMLDesc")) EXPECT_EQ(flags, 0u);
    return info;
  };
  constexpr uint64_t kGiB = 1073741824;
  struct Case {
    std::string name;
    GuardedVolume volume;
    uint64_t expected_capacity;
    std::string result;  // "ok" or the code and message
  };
  const std::string not_qcow2 = "invalid_qcow2_volume managed volume is not qcow2";
  const std::string bad_capacity = "invalid_qcow2_volume managed qcow2 volume capacity is invalid";
  // An expected capacity of 0 accepts any size but zero: 3 GiB passes although the XML says 1 GiB,
  // while an empty volume is refused. With 1 GiB expected, 2 GiB is refused. The format must stand
  // in a volume document, so a pool element that names qcow2 in the same place does not count.
  // Text that can't be parsed is reported as "not qcow2" too.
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
    Result<virStorageVolInfo> info = validate(c.volume, c.expected_capacity);
    if (c.result == "ok") {
      ASSERT_TRUE(info) << c.name << ": " << info.error().message();
      // The guard hands back the numbers it read, so a caller can use them without asking libvirt
      // again.
      EXPECT_EQ(info->capacity, c.volume.info.capacity) << c.name;
      EXPECT_EQ(info->allocation, c.volume.info.allocation) << c.name;
      continue;
    }
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(CodeOf(info.error()) + " " + MessageOf(info.error()), c.result) << c.name;
  }
  Result<virStorageVolInfo> malformed =
      validate(GuardedVolume{.xml = "<volume>", .info = {}, .fail_xml = false, .fail_info = false}, 0);
  ASSERT_FALSE(malformed);
  // The table compares only code and message. This second run checks that the parser's error is
  // still in the chain as the cause.
  EXPECT_TRUE(Is(malformed.error(), xml::MalformedDocument()));
}

// ---- failed creation of a deterministically named artifact ----

TEST(DeterministicArtifactCreateFailureTest, UncertainUnlessTheArtifactIsProvenAbsent) {
  // The creation failed because the name is taken. The first three calls share this error, so
  // their different outcomes come from the last two arguments alone: the error of the probe, if it
  // failed, and whether the artifact may exist.
  const Error exists = MakeLibvirtError("virStorageVolCreateXML", VIR_ERR_STORAGE_VOL_EXIST, VIR_FROM_STORAGE, "x");
  const Error probe = NewError("probe failed");

  // The probe worked and found nothing, so the outcome is certain and the plain conflict is
  // returned.
  const Error clean = DeterministicArtifactCreateFailure("create root volume", exists, std::nullopt, false);
  EXPECT_FALSE(operation::IsUncertain(clean));
  EXPECT_EQ(CodeOf(clean), "libvirt_conflict");
  EXPECT_EQ(MessageOf(clean), "create root volume conflicts with current hypervisor state");

  // When the probe itself fails, nothing is known about the artifact. The result is uncertain and
  // keeps both causes: the probe's error and the libvirt code of the creation.
  const Error probe_failed = DeterministicArtifactCreateFailure("create root volume", exists, probe, false);
  EXPECT_TRUE(operation::IsUncertain(probe_failed));
  EXPECT_TRUE(Is(probe_failed, probe));
  EXPECT_EQ(LibvirtErrorCode(probe_failed), VIR_ERR_STORAGE_VOL_EXIST);
  EXPECT_EQ(CodeOf(probe_failed), "libvirt_conflict");

  // Here the probe worked but could not rule the artifact out, which is enough to make the failure
  // uncertain.
  const Error may_exist = DeterministicArtifactCreateFailure("create root volume", exists, std::nullopt, true);
  EXPECT_TRUE(operation::IsUncertain(may_exist));
  EXPECT_EQ(LibvirtErrorCode(may_exist), VIR_ERR_STORAGE_VOL_EXIST);

  // A connection failure leaves the creation itself unknown.
  const Error cut_off = MakeLibvirtError("virStorageVolCreateXML", VIR_ERR_SYSTEM_ERROR, VIR_FROM_RPC, "cut off");
  // The last two arguments are the same as in the first, certain case. The kind of creation error
  // alone makes this one uncertain.
  EXPECT_TRUE(operation::IsUncertain(DeterministicArtifactCreateFailure("create seed", cut_off, std::nullopt, false)));
}

}  // namespace
}  // namespace zarn::hypervisor
