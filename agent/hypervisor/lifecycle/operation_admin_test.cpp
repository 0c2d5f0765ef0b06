/*
 * Exercises the filter check, the firmware file functions and the job evidence without a libvirt
 * connection. Filter and disk cases feed XML text straight to the parsing functions, and the file
 * tests work on real files in a temporary directory. The job tests run against FakeJobDomain,
 * whose preset answers stand in for libvirt and whose call log shows which queries were made and
 * in what order. The expected evidence lists are spelled out in full, since their order and
 * wording must stay stable.
 */
#include "agent/hypervisor/lifecycle/operation_admin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "base/crypto/sha256.h"

namespace zarn::hypervisor {
namespace {

namespace fs = std::filesystem;
using testing::CodeOf;

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The same uuid as kUuid in upper case, so that the name functions produce two file names instead
// of one.
constexpr const char* kUpperUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* kFilter = "zarn-0f8fad5b-d9cb-469f-a165-70867728950e";

// "true", "false" or "error: <text>".
std::string Answer(const Result<bool>& answer) {
  // The error has to be tested first, because only a successful result holds a bool. As text, all
  // three outcomes can be compared with a single EXPECT_EQ.
  if (!answer) return "error: " + answer.error().message();
  return *answer ? "true" : "false";
}

// ---- network filter ----

TEST(ManagedFilterDocumentTest, AcceptsOnlyTheVMsRootFilterWithOneCleanTrafficReference) {
  const std::string rule = "<rule action='drop' direction='out' priority='500'><tcp dstportstart='25'/></rule>";
  // Varies one part of the filter at a time, so each refused case built with it differs from an
  // accepted one in name, chain or body only.
  auto filter = [&](const std::string& name, const std::string& chain, const std::string& body) {
    return "<filter name='" + name + "' chain='" + chain + "'>" + body + "</filter>";
  };
  const std::string clean = "<filterref filter='clean-traffic'><parameter name='IP' value='198.51.100.7'/></filterref>";
  struct Case {
    const char* what;
    std::string xml;
    bool managed;
  };
  // The two accepted cases show that rules beside the reference do not matter. The case with a
  // second, different filter matters because its clean-traffic count is still 1, so counting alone
  // would let it pass.
  const std::vector<Case> cases = {
      {"one reference and rules", filter(kFilter, "root", clean + rule + "<rule action='accept' direction='inout'/>"),
       true},
      {"one reference alone", filter(kFilter, "root", clean), true},
      {"two clean-traffic references", filter(kFilter, "root", clean + clean), false},
      {"a reference to another filter", filter(kFilter, "root", clean + "<filterref filter='no-spoofing'/>"), false},
      {"no reference", filter(kFilter, "root", rule), false},
      {"another chain", filter(kFilter, "ipv4", clean), false},
      {"another name", filter("zarn-other", "root", clean), false},
      {"name differing in case", filter("ZARN-0f8fad5b-d9cb-469f-a165-70867728950e", "root", clean), false},
      {"not a filter document", "<network><name>x</name></network>", false},
      {"not XML", "<filter", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ManagedFilterDocument(c.xml, kFilter), c.managed) << c.what;
  }
}

// ---- firmware variables files ----

TEST(ManagedNVRAMArtifactNamesTest, LowerCaseFirstAndTheGivenFormWhenItDiffers) {
  // The uuid is already lower case, so the list has one entry and no duplicate.
  EXPECT_EQ(ManagedNVRAMArtifactNames(kUuid), std::vector<std::string>{std::string(kUuid) + "_VARS.fd"});
  EXPECT_EQ(ManagedNVRAMArtifactNames(kUpperUuid),
            (std::vector<std::string>{std::string(kUuid) + "_VARS.fd", std::string(kUpperUuid) + "_VARS.fd"}));
}

// Gives each test its own empty directory, so files left by one test cannot change the presence
// answers of another.
class NVRAMFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. The path is read from it only after the call has succeeded.
    char pattern[] = "/tmp/zarn-nvram-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path PathOf(const std::string& uuid) const { return directory_ / (uuid + "_VARS.fd"); }
  void Write(const fs::path& path) { std::ofstream(path) << "vars"; }

  fs::path directory_;
};

// Both files exist at the start, so a removal that stopped after the lower-case name would leave
// the second one behind and fail here.
TEST_F(NVRAMFilesTest, RemovesBothNamesOfAnUpperCaseUuidAndProvesAbsence) {
  Write(PathOf(kUuid));
  Write(PathOf(kUpperUuid));
  EXPECT_EQ(Answer(ManagedNVRAMArtifactAbsent(directory_.string(), kUpperUuid)), "false");
  ASSERT_TRUE(RemoveManagedNVRAMArtifacts(directory_.string(), kUpperUuid).has_value());
  EXPECT_FALSE(fs::exists(PathOf(kUuid)));
  EXPECT_FALSE(fs::exists(PathOf(kUpperUuid)));
  EXPECT_EQ(Answer(ManagedNVRAMArtifactAbsent(directory_.string(), kUpperUuid)), "true");
  // A second removal finds nothing and succeeds.
  EXPECT_TRUE(RemoveManagedNVRAMArtifacts(directory_.string(), kUpperUuid).has_value());
}

// The caller passes the upper-case uuid while only the lower-case file exists. Looking up just the
// given spelling would wrongly report absence.
TEST_F(NVRAMFilesTest, TheLowerCaseNameAloneIsPresentForAnUpperCaseUuid) {
  Write(PathOf(kUuid));
  EXPECT_EQ(Answer(ManagedNVRAMArtifactAbsent(directory_.string(), kUpperUuid)), "false");
}

// Puts first a link and then a directory under the managed name. Each must be reported as present,
// or refused for removal, and must still be there afterwards.
TEST_F(NVRAMFilesTest, NeverRemovesThroughASymbolicLinkOrADirectory) {
  const fs::path target = directory_ / "elsewhere.fd";
  Write(target);
  fs::create_symlink(target, PathOf(kUuid));
  EXPECT_EQ(Answer(ManagedNVRAMArtifactAbsent(directory_.string(), kUuid)), "false");
  Result<void> removed = RemoveManagedNVRAMArtifacts(directory_.string(), kUuid);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(Is(removed.error(), NVRAMArtifactNotRegularFile()));
  EXPECT_TRUE(fs::is_symlink(PathOf(kUuid)));
  // The link's target has to survive too, which shows that the refusal came before anything was
  // deleted.
  EXPECT_TRUE(fs::exists(target));

  // The link must go first, because the directory is created under the same name.
  fs::remove(PathOf(kUuid));
  fs::create_directory(PathOf(kUuid));
  removed = RemoveManagedNVRAMArtifacts(directory_.string(), kUuid);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(Is(removed.error(), NVRAMArtifactNotRegularFile()));
  EXPECT_TRUE(fs::is_directory(PathOf(kUuid)));
}

TEST_F(NVRAMFilesTest, AnUninspectableDirectoryIsAnErrorNotAbsence) {
  // A regular file where the directory should be: lstat fails with ENOTDIR.
  const fs::path not_a_directory = directory_ / "file";
  Write(not_a_directory);
  // Absence may be reported only on ENOENT. Treating ENOTDIR the same way would answer "true" for
  // a path that was never inspected.
  EXPECT_TRUE(Answer(ManagedNVRAMArtifactAbsent(not_a_directory.string(), kUuid)).starts_with("error: "));
  EXPECT_FALSE(RemoveManagedNVRAMArtifacts(not_a_directory.string(), kUuid).has_value());
}

// ---- disk targets and block jobs ----

std::string DomainWithDevices(const std::string& devices) {
  return "<domain type='kvm'><name>vm</name><devices>" + devices + "</devices></domain>";
}

std::string Disk(const std::string& target) {
  return "<disk type='file' device='disk'><source file='/x'/>" + target + "</disk>";
}

// The input lists vdb, sda, vdb, so the result shows both the sorting and the removal of the
// duplicate.
TEST(CleanupDiskTargetsTest, DistinctSortedTargetsOrTheFixedErrors) {
  Result<std::vector<std::string>> targets = CleanupDiskTargets(DomainWithDevices(
      Disk("<target dev='vdb'/>") + Disk("<target dev='sda' bus='sata'/>") + Disk("<target dev='vdb'/>")));
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(*targets, (std::vector<std::string>{"sda", "vdb"}));
  Result<std::vector<std::string>> none = CleanupDiskTargets(DomainWithDevices("<interface type='network'/>"));
  ASSERT_TRUE(none.has_value());
  // A domain without disks is valid and gives an empty list; only a missing devices element is an
  // error.
  EXPECT_TRUE(none->empty());

  struct Case {
    const char* what;
    std::string xml;
    const Error* error;
  };
  // The first three cases fail on the document as a whole, the last three on a single disk, and
  // the two groups must yield different errors.
  const std::vector<Case> cases = {
      {"not XML", "<domain>", &DomainDiskEvidenceInvalid()},
      {"no devices", "<domain type='kvm'><name>vm</name></domain>", &DomainDiskEvidenceInvalid()},
      {"another document", "<network><devices/></network>", &DomainDiskEvidenceInvalid()},
      {"a disk without target", DomainWithDevices(Disk("")), &DomainDiskTargetEvidenceIncomplete()},
      {"a target without dev", DomainWithDevices(Disk("<target bus='virtio'/>")),
       &DomainDiskTargetEvidenceIncomplete()},
      {"an empty dev", DomainWithDevices(Disk("<target dev=''/>")), &DomainDiskTargetEvidenceIncomplete()},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> result = CleanupDiskTargets(c.xml);
    ASSERT_FALSE(result.has_value()) << c.what;
    // Compares with the shared error object and not with its text, which is how callers tell the
    // two errors apart.
    EXPECT_TRUE(result.error().SameAs(*c.error)) << c.what << ": " << result.error().message();
  }
}

// Each record sets one field and leaves the rest at 0, so dropping any of the four comparisons
// makes one of these expectations fail.
TEST(BlockJobInfoAbsentTest, OnlyASuccessfulAllZeroRecord) {
  EXPECT_TRUE(BlockJobInfoAbsent(virDomainBlockJobInfo{}));
  virDomainBlockJobInfo copy{};
  copy.type = VIR_DOMAIN_BLOCK_JOB_TYPE_COPY;
  EXPECT_FALSE(BlockJobInfoAbsent(copy));
  virDomainBlockJobInfo moving{};
  moving.cur = 1;
  EXPECT_FALSE(BlockJobInfoAbsent(moving));
  virDomainBlockJobInfo throttled{};
  throttled.bandwidth = 10;
  EXPECT_FALSE(BlockJobInfoAbsent(throttled));
  virDomainBlockJobInfo ending{};
  ending.end = 5;
  EXPECT_FALSE(BlockJobInfoAbsent(ending));
  // A failed query must not read as "no job", otherwise a libvirt error would allow the cleanup.
  EXPECT_FALSE(BlockJobInfoAbsent(Fail(MakeLibvirtError("virDomainGetBlockJobInfo", 38, 10, "cut off"))));
}

// A domain whose answers are set by the test; records the calls made.
class FakeJobDomain : public CleanupJobDomain {
 public:
  Result<virDomainBlockJobInfo> GetBlockJobInfo(const std::string& disk, unsigned int flags) override {
    calls.push_back("block-job " + disk + " " + std::to_string(flags));
    // A disk without an entry answers with the zeroed record, so a test names only the disks that
    // should look busy or unreadable.
    if (auto found = block_jobs.find(disk); found != block_jobs.end()) return found->second;
    return virDomainBlockJobInfo{};
  }
  Result<int> GetJobStats(unsigned int flags) override {
    calls.push_back("job-stats " + std::to_string(flags));
    return job_type;
  }
  Result<std::string> GetXMLDesc(unsigned int flags) override {
    calls.push_back("xml " + std::to_string(flags));
    // The log keeps the raw flags, while the answer depends on them: the inactive flag selects the
    // persistent text and 0 the live one.
    if (flags == VIR_DOMAIN_XML_INACTIVE) return inactive_xml;
    return live_xml;
  }
  Result<bool> IsActive() override {
    calls.push_back("is-active");
    return active;
  }

  // The defaults describe an inactive, idle domain, and each test changes only what it needs.
  Result<bool> active = false;
  Result<int> job_type = VIR_DOMAIN_JOB_NONE;
  // The live XML has two disks in descending order and the inactive XML has one. The listed
  // targets therefore reveal which document was read and whether they were sorted.
  Result<std::string> live_xml = DomainWithDevices(Disk("<target dev='vdb'/>") + Disk("<target dev='vda'/>"));
  Result<std::string> inactive_xml = DomainWithDevices(Disk("<target dev='vda'/>"));
  std::map<std::string, Result<virDomainBlockJobInfo>> block_jobs;
  std::vector<std::string> calls;
};

Error LibvirtFailure() { return MakeLibvirtError("call", 1, 10, "internal error"); }

TEST(InspectCleanupJobEvidenceTest, InactiveDomainQueriesNoJob) {
  FakeJobDomain domain;
  std::optional<std::vector<std::string>> evidence = InspectCleanupJobEvidence(domain);
  ASSERT_TRUE(evidence.has_value());
  EXPECT_EQ(*evidence, (std::vector<std::string>{"domain-runtime:inactive",
                                                 "domain-xml:" + Sha256Hex(*domain.inactive_xml), "disk-target:vda"}));
  // Neither job-stats nor block-job appears, since an inactive domain is asked for no jobs. The
  // log is compared before the next call, which inspects again and would add entries.
  EXPECT_EQ(domain.calls, (std::vector<std::string>{"is-active", "xml 2"}));
  EXPECT_TRUE(EnsureNoCleanupBlockingJobs(domain).has_value());
}

// vdb exists only in the live XML, so its presence shows that targets are taken from there. The
// live XML names vdb first, yet vda leads the evidence.
TEST(InspectCleanupJobEvidenceTest, IdleActiveDomainListsBothDocumentsAndEveryTarget) {
  FakeJobDomain domain;
  domain.active = true;
  std::optional<std::vector<std::string>> evidence = InspectCleanupJobEvidence(domain);
  ASSERT_TRUE(evidence.has_value());
  EXPECT_EQ(*evidence,
            (std::vector<std::string>{"domain-runtime:active:job-none", "domain-xml:" + Sha256Hex(*domain.live_xml),
                                      "persistent-domain-xml:" + Sha256Hex(*domain.inactive_xml), "disk-target:vda",
                                      "disk-target:vdb"}));
  // The job type is asked before any XML is read, and the block jobs come last because their disk
  // names are taken from the live XML.
  EXPECT_EQ(domain.calls, (std::vector<std::string>{"is-active", "job-stats 0", "xml 0", "xml 2", "block-job vda 0",
                                                    "block-job vdb 0"}));
}

// Each case spoils a single answer of an otherwise idle domain, so every refusal can be traced to
// one check.
TEST(InspectCleanupJobEvidenceTest, EveryBusyOrUnreadableStateRefusesTheCleanup) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*arrange)(FakeJobDomain&);
  };
  // All but the first and last cases make the domain active, because job type, live XML and block
  // jobs are read only then. The last one stays inactive and fails while its disk targets are
  // being collected.
  const std::vector<Case> cases = {
      {"activity unreadable", [](FakeJobDomain& d) { d.active = Fail(LibvirtFailure()); }},
      {"a domain job runs",
       [](FakeJobDomain& d) {
         d.active = true;
         d.job_type = VIR_DOMAIN_JOB_UNBOUNDED;
       }},
      {"job state unreadable",
       [](FakeJobDomain& d) {
         d.active = true;
         d.job_type = Fail(LibvirtFailure());
       }},
      {"a block copy runs on vdb",
       [](FakeJobDomain& d) {
         d.active = true;
         virDomainBlockJobInfo copy{};
         copy.type = VIR_DOMAIN_BLOCK_JOB_TYPE_COPY;
         copy.end = 100;
         // Only vdb is busy. The query for vda comes first and finds no job, so this also shows
         // that the loop does not stop at the first idle disk.
         d.block_jobs.emplace("vdb", copy);
       }},
      {"block job unreadable",
       [](FakeJobDomain& d) {
         d.active = true;
         d.block_jobs.emplace("vda", Fail(LibvirtFailure()));
       }},
      {"live XML unreadable",
       [](FakeJobDomain& d) {
         d.active = true;
         d.live_xml = Fail(LibvirtFailure());
       }},
      {"persistent XML unreadable",
       [](FakeJobDomain& d) {
         d.active = true;
         // The live XML is still readable here, so the refusal comes from the second XML read
         // alone.
         d.inactive_xml = Fail(LibvirtFailure());
       }},
      {"a disk without target", [](FakeJobDomain& d) { d.inactive_xml = DomainWithDevices(Disk("")); }},
  };
  for (const Case& c : cases) {
    // A fresh fake for each case keeps one arrangement from leaking into the next.
    FakeJobDomain domain;
    c.arrange(domain);
    EXPECT_FALSE(InspectCleanupJobEvidence(domain).has_value()) << c.what;
    // Inspects the same fake a second time. Its answers do not change between calls, so both
    // functions must agree.
    Result<void> idle = EnsureNoCleanupBlockingJobs(domain);
    ASSERT_FALSE(idle.has_value()) << c.what;
    EXPECT_EQ(CodeOf(idle.error()), "cleanup_job_not_idle") << c.what;
    EXPECT_TRUE(Is(idle.error(), ErrConflict()));
    // The public message is the same for all cases: it covers busy and unreadable states alike and
    // does not tell which query failed.
    EXPECT_EQ(FindHypervisorError(idle.error())->public_message(),
              "domain cleanup is blocked by active or unreadable job state");
  }
}

}  // namespace
}  // namespace zarn::hypervisor
