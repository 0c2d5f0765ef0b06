// The deletion cleanup plan on the fake libvirt host: what remains of a
// deleted VM, in which order, pinned down by which evidence, and the
// leftovers that refuse a plan.
#include "agent/hypervisor/inspection/cleanup_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/inspection/token_test_support.h"
#include "base/crypto/sha256.h"
#include "base/time/time.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

namespace fs = std::filesystem;
using testing::CodeOf;
using testing::FakeHost;

// The VM whose leftovers are inspected; kOtherUuid belongs to the one competing domain, defined in
// LeftoversThatRefuseAPlan.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherUuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Pool names that SetUp backs with temporary directories. The competing domain's XML spells the
// managed pool's name out, so a change here has to be made there too.
constexpr const char* kManaged = "zarn-cloud-managed";
constexpr const char* kSeeds = "zarn-cloud-seeds";

// Names the qcow2 format, for tests in which the format must not be what decides the result.
constexpr const char* kQcow2VolumeXml = "<volume><name>root</name><target><format type='qcow2'/></target></volume>";

// A filter document accepted as managed for kUuid: it needs the reference and the rule, since a
// bare filter of the same name is refused with "managed_filter_invalid".
std::string ManagedFilter() {
  return "<filter name='" + NetworkFilterName(kUuid) +
         "' chain='root'><filterref filter='clean-traffic'/><rule action='accept' direction='inout'/></filter>";
}

// Runs the inspection with no domain, against a fake libvirt host whose pool, firmware and traffic
// paths all lie in one temporary directory made anew by SetUp.
class DeleteCleanupPlanTest : public ::testing::Test {
 public:
  // LeftoversThatRefuseAPlan also calls this between its cases, so every member is replaced here
  // rather than assumed to be fresh.
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zarn-cleanup-plan-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Opening a std::ofstream creates no directories, so "nvram" must exist before a test can
    // write the firmware variables file.
    for (const char* name : {"managed", "seed", "nvram"}) fs::create_directory(root_ / name);
    host_.emplace();
    host_->AddPool(kManaged, (root_ / "managed").string());
    host_->AddPool(kSeeds, (root_ / "seed").string());
    // ManagedFilter refers to this filter by name, so the host has it defined.
    host_->filters["clean-traffic"] = "<filter name='clean-traffic' chain='root'/>";
    local_.nvram_directory = (root_ / "nvram").string();
    Result<std::unique_ptr<TrafficStore>> traffic = TrafficStore::Open((root_ / "traffic.json").string());
    ASSERT_TRUE(traffic.has_value()) << traffic.error().message();
    traffic_ = std::move(*traffic);
  }
  // GoogleTest runs TearDown even after a fatal failure in SetUp, when the host may not exist yet.
  // The handle count is taken before the host is destroyed and holds each test, including those
  // whose inspection fails, to releasing what it obtained.
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->LiveHandles(), 0);
    }
    host_.reset();
    fs::remove_all(root_);
  }

  // Built for each call, because SetUp replaces both the host and the traffic store and an older
  // value would point at destroyed objects.
  InspectionHost Host() { return InspectionHost{host_->Api(), host_->Connection(), local_, traffic_.get()}; }

  // Null domain and metadata stand for a domain that is already undefined, so no plan in these
  // tests holds "undefine_domain" or idle evidence.
  Result<CleanupInspection> Inspect() {
    return InspectDeleteCleanupSteps(Context(), Host(), kUuid, nullptr, nullptr);
  }

  // A qcow2 volume whose XML is `xml`; returns the evidence digest.
  std::string AddVolume(const std::string& pool, const std::string& name, const std::string& xml,
                        const std::string& format = "qcow2") {
    testing::FakeVolume volume;
    volume.format = format;
    volume.capacity = 1 << 20;
    volume.xml = xml;
    host_->pools[pool].volumes[name] = volume;
    // None of the callers' XML has an access time, so hashing it unchanged equals the inspection's
    // digest. XML with an <atime> element would need WithoutAccessTime first.
    return Sha256Hex(xml);
  }

  // A failed assertion here leaves only this helper; the calling test continues and fails at its
  // own checks.
  void AddTrafficEntry() { ASSERT_TRUE(traffic_->Initialize(kUuid, SystemClock().Now()).has_value()); }

  std::string NVRAMFile() const { return (root_ / "nvram" / (std::string(kUuid) + "_VARS.fd")).string(); }

  // Leaves every artifact of a deleted VM behind; returns the plan expected.
  CleanupInspection LeaveEverything() {
    const std::string root_xml = "<volume><name>root</name><target><format type='qcow2'/></target></volume>";
    const std::string seed_xml = "<volume><name>seed</name><target><format type='raw'/></target></volume>";
    const std::string root_digest = AddVolume(kManaged, RootVolumeName(kUuid), root_xml);
    const std::string seed_digest = AddVolume(kSeeds, SeedVolumeName(kUuid), seed_xml, "raw");
    host_->filters[NetworkFilterName(kUuid)] = ManagedFilter();
    // The temporary stream closes at the end of this statement, so the four bytes and the
    // modification time are settled before lstat reads them.
    std::ofstream(NVRAMFile()) << "vars";
    struct stat attributes {};
    EXPECT_EQ(::lstat(NVRAMFile().c_str(), &attributes), 0);
    // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
    const int64_t mtime = int64_t{attributes.st_mtim.tv_sec} * 1'000'000'000 + attributes.st_mtim.tv_nsec;
    AddTrafficEntry();
    CleanupInspection expected;
    expected.steps = {"delete_managed_volumes", "delete_seed_volume", "undefine_network_filter", "delete_nvram",
                      "remove_traffic_state"};
    // Evidence is sorted while steps keep plan order, so "nvram:" comes before "seed-volume:"
    // although the seed volume is deleted first. The 4 is the size of "vars".
    expected.evidence = {
        "managed-volume:" + RootVolumeName(kUuid) + ":" + root_digest,
        "network-filter:" + NetworkFilterName(kUuid) + ":" + Sha256Hex(ManagedFilter()),
        "nvram:" + std::string(kUuid) + "_VARS.fd:4:" + std::to_string(mtime),
        "seed-volume:" + SeedVolumeName(kUuid) + ":" + seed_digest,
        "traffic-state:" + std::string(kUuid) + ":present",
    };
    return expected;
  }

  fs::path root_;
  std::optional<FakeHost> host_;
  LocalConfig local_;
  std::unique_ptr<TrafficStore> traffic_;
};

// Goes from no leftovers to a traffic entry alone and then to a seed volume alone, to show what
// each one adds to the plan.
TEST_F(DeleteCleanupPlanTest, SmallLeftovers) {
  Result<CleanupInspection> nothing = Inspect();
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message();
  EXPECT_TRUE(nothing->empty());

  AddTrafficEntry();
  Result<CleanupInspection> traffic_only = Inspect();
  ASSERT_TRUE(traffic_only.has_value());
  EXPECT_EQ(traffic_only->steps, std::vector<std::string>{"remove_traffic_state"});
  EXPECT_EQ(traffic_only->evidence, std::vector<std::string>{"traffic-state:" + std::string(kUuid) + ":present"});

  // With the entry removed, the seed volume still brings "remove_traffic_state" along, and the
  // evidence then ends in ":rewrite" instead of ":present".
  ASSERT_TRUE(traffic_->Remove(kUuid).has_value());
  const std::string digest = AddVolume(kSeeds, SeedVolumeName(kUuid), "<volume>seed</volume>", "raw");
  Result<CleanupInspection> seed_only = Inspect();
  ASSERT_TRUE(seed_only.has_value()) << seed_only.error().message();
  EXPECT_EQ(seed_only->steps, (std::vector<std::string>{"delete_seed_volume", "remove_traffic_state"}));
  // Sorted: "seed-volume:" before "traffic-state:".
  EXPECT_EQ(seed_only->evidence, (std::vector<std::string>{"seed-volume:" + SeedVolumeName(kUuid) + ":" + digest,
                                                           "traffic-state:" + std::string(kUuid) + ":rewrite"}));
}

TEST_F(DeleteCleanupPlanTest, EveryLeftoverGivesTheExactPlanAndAStablePlanId) {
  const CleanupInspection expected = LeaveEverything();
  Result<CleanupInspection> plan = Inspect();
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->steps, expected.steps);
  EXPECT_EQ(plan->evidence, expected.evidence);

  // The token is computed from the record as well as the evidence, so one record serves all
  // comparisons and a differing id can come only from the plan.
  operation::Record record;
  record.operation_id = "op-delete-leftovers";
  record.resource_id = kUuid;
  record.action = "delete-vm";
  record.fingerprint = "fp";
  const std::string plan_id = OperationInspectionToken(kInspectionKindCleanup, TokenEvidence(*plan), record);
  Result<CleanupInspection> again = Inspect();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(OperationInspectionToken(kInspectionKindCleanup, TokenEvidence(*again), record), plan_id);
  // Compared only where the interpreter exists, so the test also passes on a host without it.
  if (fs::exists("/usr/bin/python3")) {
    EXPECT_EQ(testing::PythonPlanId(record, *plan), plan_id);
  }

  // One byte more in the root volume's XML changes its evidence and the id.
  host_->FindVolume(kManaged, RootVolumeName(kUuid))->xml += " ";
  Result<CleanupInspection> changed = Inspect();
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->evidence, plan->evidence);
  EXPECT_NE(OperationInspectionToken(kInspectionKindCleanup, TokenEvidence(*changed), record), plan_id);
}

TEST(StorageVolumeInspectionDigestTest, AccessTimeIsLeftOut) {
  const std::string read_before =
      "<volume type='file'><name>v</name><timestamps>\n<atime>1797564041.8</atime>\n<mtime>1797564041.8</mtime>"
      "</timestamps></volume>";
  std::string read_after = read_before;
  // The search text includes the closing tag, so only the access time changes, from 1797564041.8
  // to 1797564046.5.
  read_after.replace(read_after.find("041.8</atime>"), 5, "046.5");
  EXPECT_EQ(WithoutAccessTime(read_before), WithoutAccessTime(read_after));
  // The line breaks on both sides of the removed element stay, which leaves an empty line; the
  // digest depends on this exact text.
  EXPECT_EQ(WithoutAccessTime(read_before),
            "<volume type='file'><name>v</name><timestamps>\n\n<mtime>1797564041.8</mtime></timestamps></volume>");
  std::string written = read_before;
  // The same change to the modification time stands for a real write and has to show in the hashed
  // text.
  written.replace(written.find("041.8</mtime>"), 5, "046.5");
  EXPECT_NE(WithoutAccessTime(read_before), WithoutAccessTime(written));
  EXPECT_EQ(WithoutAccessTime("<volume/>"), "<volume/>");
}

// The hook empties the pool just before the lookup by name, after the listing has reported the
// volume. A volume that vanishes there counts as already deleted, not as a failed read, and with
// no traffic entry nothing is left to plan.
TEST_F(DeleteCleanupPlanTest, VolumeGoneBetweenListingAndLookupIsSkipped) {
  AddVolume(kManaged, RootVolumeName(kUuid), kQcow2VolumeXml);
  host_->BeforeCall("virStorageVolLookupByName", [&] { host_->pools[kManaged].volumes.clear(); });
  Result<CleanupInspection> plan = Inspect();
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_TRUE(plan->empty());
}

// Each row leaves a single artifact that must fail the inspection, and the expected code tells
// which check refused it.
TEST_F(DeleteCleanupPlanTest, LeftoversThatRefuseAPlan) {
  struct Case {
    std::string name;
    std::function<void(DeleteCleanupPlanTest&)> arrange;
    std::string code;
  };
  // This domain refers to the root volume by pool and volume name rather than by a file path.
  const std::string other_domain_uses_root =
      std::string("<domain type='kvm'><name>other</name><uuid>") + kOtherUuid +
      "</uuid><devices><disk type='volume' device='disk'><source pool='zarn-cloud-managed' volume='" +
      RootVolumeName(kUuid) + "'/><target dev='vda'/></disk></devices></domain>";
  const Case cases[] = {
      {"symlinked firmware variables file",
       [](DeleteCleanupPlanTest& t) {
         // The link's target exists and holds the same bytes as an ordinary variables file, so the
         // refusal is due to the link itself and not to a missing file.
         std::ofstream(t.root_ / "elsewhere") << "vars";
         fs::create_symlink(t.root_ / "elsewhere", t.NVRAMFile());
       },
       "managed_nvram_invalid"},
      {"firmware variables path is a directory",
       [](DeleteCleanupPlanTest& t) { fs::create_directory(t.NVRAMFile()); }, "managed_nvram_invalid"},
      {"volume another domain uses",
       [&](DeleteCleanupPlanTest& t) {
         // The volume is qcow2, so its use by the other domain is the only reason left to refuse.
         t.AddVolume(kManaged, RootVolumeName(kUuid), kQcow2VolumeXml);
         t.host_->AddDomain(kOtherUuid, "other", other_domain_uses_root);
       },
       "managed_disk_shared"},
      {"filter that is not the managed document",
       [](DeleteCleanupPlanTest& t) {
         t.host_->filters[NetworkFilterName(kUuid)] = "<filter name='" + NetworkFilterName(kUuid) + "' chain='root'/>";
       },
       "managed_filter_invalid"},
      {"managed volume that is not qcow2",
       [](DeleteCleanupPlanTest& t) { t.AddVolume(kManaged, RootVolumeName(kUuid), "<volume>root</volume>", "raw"); },
       "invalid_qcow2_volume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already called SetUp once, so the first pass discards an unused fixture.
    // Later passes check the previous case for leaked handles, and the framework's own TearDown
    // checks the last one.
    TearDown();
    SetUp();
    c.arrange(*this);
    Result<CleanupInspection> plan = Inspect();
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(CodeOf(plan.error()), c.code) << plan.error().message();
  }
}

}  // namespace
}  // namespace zarn::hypervisor
