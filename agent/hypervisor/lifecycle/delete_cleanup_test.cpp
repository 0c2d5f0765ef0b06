// The clean-up and absence proof of a deleted VM on the fake libvirt host:
// removal order, removals that fail, refusals that leave later artifacts in
// place, and handle release.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/lifecycle/delete.h"
#include "agent/operation/failure.h"
#include "base/time/time.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

namespace fs = std::filesystem;
using testing::CodeOf;
using testing::MessageOf;

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kManaged = "zarn-cloud-managed";
constexpr const char* kSeeds = "zarn-cloud-seeds";

using testing::FakeError;
using testing::FakeHost;

// The removals asked of the host, in order: "volume <pool>/<name>" and
// "filter <name>".
std::vector<std::string> Removals(const FakeHost& host) {
  std::vector<std::string> removals;
  for (const std::string& call : host.Calls()) {
    if (call.starts_with("virStorageVolDelete ")) removals.push_back("volume " + call.substr(20));
    if (call.starts_with("virNWFilterUndefine ")) removals.push_back("filter " + call.substr(20));
  }
  return removals;
}

std::string ManagedFilter() {
  return "<filter name='" + NetworkFilterName(kUuid) +
         "' chain='root'><filterref filter='clean-traffic'/><rule action='accept' direction='inout'/></filter>";
}

class DeleteCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarn-delete-cleanup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* name : {"managed", "seed", "nvram"}) fs::create_directory(root_ / name);
    host_.emplace();
    testing::FakePool& managed = host_->AddPool(kManaged, (root_ / "managed").string());
    testing::FakePool& seeds = host_->AddPool(kSeeds, (root_ / "seed").string());
    testing::FakeVolume qcow2;
    qcow2.format = "qcow2";
    qcow2.capacity = 1 << 20;
    qcow2.allocation = 4096;
    managed.volumes[RootVolumeName(kUuid)] = qcow2;
    managed.volumes[snapshot_] = qcow2;
    managed.volumes[other_root_] = qcow2;
    seeds.volumes[SeedVolumeName(kUuid)] = qcow2;
    host_->filters[NetworkFilterName(kUuid)] = ManagedFilter();
    host_->filters["clean-traffic"] = "<filter name='clean-traffic' chain='root'/>";

    local_.nvram_directory = (root_ / "nvram").string();
    std::ofstream(NVRAMFile()) << "vars";
    Result<std::unique_ptr<TrafficStore>> traffic = TrafficStore::Open((root_ / "traffic.json").string());
    ASSERT_TRUE(traffic.has_value()) << traffic.error().message();
    traffic_ = std::move(*traffic);
    ASSERT_TRUE(traffic_->Initialize(kUuid, SystemClock().Now()).has_value());
  }

  void TearDown() override {
    EXPECT_EQ(host_->LiveHandles(), 0) << "every libvirt handle is released";
    fs::remove_all(root_);
  }

  std::string NVRAMFile() const { return local_.nvram_directory + "/" + kUuid + "_VARS.fd"; }

  Result<void> Cleanup() {
    return CleanupDeletedVMArtifacts(Background(), host_->Api(), host_->Connection(), local_, traffic_.get(), kUuid);
  }

  // The volumes of `pool` on the host.
  std::map<std::string, testing::FakeVolume>& Volumes(const std::string& pool) { return host_->pools.at(pool).volumes; }

  std::optional<FakeHost> host_;
  fs::path root_;
  LocalConfig local_;
  std::unique_ptr<TrafficStore> traffic_;
  const std::string snapshot_ = "vsnap-0f8fad5bd9cb469fa16570867728950e-" + std::string(32, 'a') + ".qcow2";
  const std::string other_root_ = RootVolumeName("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
};

TEST_F(DeleteCleanupTest, RemovesEveryArtifactInOrderAndProvesAbsence) {
  ASSERT_TRUE(Cleanup().has_value());
  EXPECT_EQ(Removals(*host_), (std::vector<std::string>{
                              "volume zarn-cloud-managed/" + RootVolumeName(kUuid),
                              "volume zarn-cloud-managed/" + snapshot_,
                              "volume zarn-cloud-seeds/" + SeedVolumeName(kUuid),
                              "filter " + NetworkFilterName(kUuid),
                          }));
  EXPECT_TRUE(Volumes(kManaged).contains(other_root_));
  EXPECT_FALSE(fs::exists(NVRAMFile()));
  EXPECT_FALSE(traffic_->Contains(kUuid));

  Result<bool> absent = DeleteArtifactsAbsent(host_->Api(), host_->Connection(), local_, kUuid);
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_TRUE(*absent);

  // A second run finds nothing to do and succeeds.
  const size_t removals = Removals(*host_).size();
  ASSERT_TRUE(Cleanup().has_value());
  EXPECT_EQ(Removals(*host_).size(), removals);

  // The completion of a deletion whose domain is already gone.
  Result<DeleteVMResult> completed =
      CompleteDeletedVM(Background(), host_->Api(), host_->Connection(), local_, traffic_.get(), kUuid,
                        /*forced=*/true);
  ASSERT_TRUE(completed.has_value()) << completed.error().message();
  EXPECT_TRUE(completed->forced);
}

// A leftover of the VM listed after the first 1,024 names of a pool that
// also grows while the proof runs is still found: the VM is not absent.
TEST_F(DeleteCleanupTest, ALeftoverBeyondTheFirst1024VolumesIsNotAbsence) {
  Volumes(kManaged).erase(RootVolumeName(kUuid));
  for (int i = 0; i < 1500; ++i) Volumes(kManaged)["filler-" + std::to_string(10000 + i) + ".qcow2"];
  host_->BeforeCall("virStoragePoolListAllVolumes", [this] {
    for (int i = 1500; i < 1600; ++i) Volumes(kManaged)["filler-" + std::to_string(10000 + i) + ".qcow2"];
  });
  ASSERT_GT(Volumes(kManaged).size(), 1024u);
  ASSERT_EQ(std::prev(Volumes(kManaged).end())->first, snapshot_) << "the leftover sorts last";

  Result<bool> absent = DeleteArtifactsAbsent(host_->Api(), host_->Connection(), local_, kUuid);
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_FALSE(*absent);
}

// Two deletions at once: the other VM's domain and filter go away while
// this cleanup walks the domains and filters for references. Whichever read
// meets one gone, it is skipped and the cleanup ends as if it had not been
// listed.
TEST_F(DeleteCleanupTest, ADomainGoneWhileTheReferencesAreWalkedIsSkipped) {
  const std::string other = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  for (const char* read : {"virDomainIsPersistent", "virDomainGetXMLDesc", "virDomainHasManagedSaveImage",
                           "virDomainListAllSnapshots", "virDomainListAllCheckpoints"}) {
    SCOPED_TRACE(read);
    TearDown();
    SetUp();
    host_->AddDomain(other, "other", "<domain type='kvm'><name>other</name><uuid>" + other +
                                         "</uuid><devices/></domain>",
                     VIR_DOMAIN_RUNNING);
    // Gone at the second of its reads of this kind: one walk has seen it,
    // the next one meets it gone.
    auto reads = std::make_shared<int>(0);
    host_->BeforeCall(read, [this, other, reads] {
      if (++*reads == 2) host_->domains.erase(other);
    });
    Result<void> cleaned = Cleanup();
    ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message();
    EXPECT_FALSE(host_->filters.contains(NetworkFilterName(kUuid)));
    EXPECT_FALSE(traffic_->Contains(kUuid));
  }

  // The other VM's network filter, undefined between the filter listing
  // and its read, is skipped the same way.
  TearDown();
  SetUp();
  const std::string other_filter = NetworkFilterName(other);
  host_->filters[other_filter] = "<filter name='" + other_filter + "' chain='root'/>";
  host_->BeforeCall("virNWFilterGetXMLDesc", [this, other_filter] { host_->filters.erase(other_filter); });
  Result<void> cleaned = Cleanup();
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message();
  EXPECT_FALSE(host_->filters.contains(NetworkFilterName(kUuid)));
  EXPECT_FALSE(traffic_->Contains(kUuid));
}

// The deletion of an absent VM on a host without its pools cannot prove
// the leftovers absent. No deadline passed, so the recorded message names
// the missing pool and not a deadline.
TEST_F(DeleteCleanupTest, AnUnprovableAbsenceSaysWhyAndNamesNoDeadline) {
  host_->pools.clear();
  DeleteVMRequest request;
  request.operation_id = "op-delete-absent";
  request.remove_managed_disks = true;
  Result<DeleteVMResult> deleted =
      DeleteVM(Background(), host_->Api(), host_->Connection(), local_, traffic_.get(), kUuid, request);
  ASSERT_FALSE(deleted.has_value());
  ASSERT_TRUE(operation::IsUncertain(deleted.error()));
  const operation::FailureOutcome outcome = operation::ClassifyFailure(deleted.error());
  EXPECT_EQ(outcome.error.code, "result_unconfirmed");
  EXPECT_EQ(outcome.error.message, "operation result could not be confirmed: configured storage pool was not found");
  EXPECT_EQ(outcome.cause_code, "storage_pool_unavailable");
}

TEST_F(DeleteCleanupTest, AFailedDeleteOfAVolumeThatIsGoneCountsAsDone) {
  // The delete fails, yet the volume is gone all the same.
  host_->BeforeCall("virStorageVolDelete", [this] { Volumes(kManaged).erase(RootVolumeName(kUuid)); });
  host_->FailCall("virStorageVolDelete", FakeError(VIR_ERR_RPC, VIR_FROM_STORAGE), /*first=*/1, /*times=*/1);
  ASSERT_TRUE(Cleanup().has_value());
  EXPECT_FALSE(Volumes(kManaged).contains(RootVolumeName(kUuid)));
  EXPECT_FALSE(traffic_->Contains(kUuid));
}

TEST_F(DeleteCleanupTest, AFailedDeleteOfAVolumeStillPresentIsUncertainAndStops) {
  host_->FailCall("virStorageVolDelete", FakeError(VIR_ERR_OPERATION_FAILED, VIR_FROM_STORAGE));
  Result<void> result = Cleanup();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(operation::IsUncertain(result.error()));
  EXPECT_EQ(MessageOf(result.error()), "delete managed VM cleanup volume " + RootVolumeName(kUuid) + " failed");
  // Only the failed delete was asked for, and the volume stays.
  EXPECT_EQ(Removals(*host_), std::vector<std::string>{"volume zarn-cloud-managed/" + RootVolumeName(kUuid)});
  EXPECT_TRUE(Volumes(kManaged).contains(RootVolumeName(kUuid)));
  EXPECT_TRUE(Volumes(kSeeds).contains(SeedVolumeName(kUuid)));
  EXPECT_TRUE(host_->filters.contains(NetworkFilterName(kUuid)));
  EXPECT_TRUE(fs::exists(NVRAMFile()));
  EXPECT_TRUE(traffic_->Contains(kUuid));

  Result<bool> absent = DeleteArtifactsAbsent(host_->Api(), host_->Connection(), local_, kUuid);
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_FALSE(*absent);
}

TEST_F(DeleteCleanupTest, ASnapshotVolumeThatIsNotQcow2StopsTheCleanup) {
  Volumes(kManaged)[snapshot_].format = "raw";
  Result<void> result = Cleanup();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(CodeOf(result.error()), "invalid_qcow2_volume");
  // The root volume sorts first and is gone; nothing after the snapshot is touched.
  EXPECT_EQ(Removals(*host_), std::vector<std::string>{"volume zarn-cloud-managed/" + RootVolumeName(kUuid)});
  EXPECT_TRUE(Volumes(kSeeds).contains(SeedVolumeName(kUuid)));
  EXPECT_TRUE(traffic_->Contains(kUuid));
}

TEST_F(DeleteCleanupTest, FilterRefusalsLeaveTheFirmwareAndTrafficState) {
  struct Case {
    const char* what;
    void (*arrange)(FakeHost&);
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not the managed document",
       [](FakeHost& host) {
         host.filters[NetworkFilterName(kUuid)] = "<filter name='" + NetworkFilterName(kUuid) +
                                                  "' chain='ipv4'><filterref filter='clean-traffic'/></filter>";
       },
       "managed_filter_invalid", "network filter cannot be confirmed as panel managed"},
      {"included by another filter",
       [](FakeHost& host) {
         host.filters["zarn-other"] =
             "<filter name='zarn-other'><filterref filter='" + NetworkFilterName(kUuid) + "'/></filter>";
       },
       "managed_filter_shared", "managed VM network filter is referenced by a domain"},
      {"another filter cannot be read", [](FakeHost& host) { host.filters["zarn-broken"] = "<filter"; },
       "network_filter_xml_invalid", "network filter dependencies could not be inspected"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_);
    SetUp();
    c.arrange(*host_);
    Result<void> result = Cleanup();
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(CodeOf(result.error()), c.code) << c.what;
    EXPECT_EQ(MessageOf(result.error()), c.message) << c.what;
    EXPECT_FALSE(operation::IsUncertain(result.error())) << c.what;
    EXPECT_TRUE(host_->filters.contains(NetworkFilterName(kUuid))) << c.what;
    EXPECT_TRUE(fs::exists(NVRAMFile())) << c.what;
    EXPECT_TRUE(traffic_->Contains(kUuid)) << c.what;
    EXPECT_EQ(host_->LiveHandles(), 0) << c.what;
  }
}

TEST_F(DeleteCleanupTest, AFailedFilterUndefineThatCannotBeCheckedIsUncertain) {
  // The undefine fails and takes the connection with it: the second filter
  // lookup, the check after the undefine, fails too.
  host_->FailCall("virNWFilterUndefine", FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_NWFILTER));
  host_->FailCall("virNWFilterLookupByName", FakeError(VIR_ERR_RPC, VIR_FROM_RPC), /*first=*/2);
  Result<void> result = Cleanup();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(operation::IsUncertain(result.error()));
  EXPECT_EQ(MessageOf(result.error()), "undefine VM cleanup network filter failed");
  EXPECT_EQ(LibvirtErrorCode(result.error()), VIR_ERR_INTERNAL_ERROR);
  // The failed second lookup is joined in.
  EXPECT_NE(result.error().message().find("lookup VM network filter failed"), std::string::npos)
      << result.error().message();
  EXPECT_TRUE(fs::exists(NVRAMFile()));
}

TEST_F(DeleteCleanupTest, AFirmwareFileThatIsNotRegularIsLeftAndReported) {
  fs::remove(NVRAMFile());
  fs::create_symlink(root_ / "elsewhere", NVRAMFile());
  Result<void> result = Cleanup();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(CodeOf(result.error()), "nvram_cleanup_pending");
  EXPECT_EQ(MessageOf(result.error()), "managed VM firmware cleanup is incomplete");
  EXPECT_TRUE(fs::is_symlink(NVRAMFile()));
  EXPECT_TRUE(traffic_->Contains(kUuid));

  Result<bool> absent = DeleteArtifactsAbsent(host_->Api(), host_->Connection(), local_, kUuid);
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_FALSE(*absent);  // the link counts as present
}

TEST_F(DeleteCleanupTest, AnEndedContextRemovesNothing) {
  CancelableContext cancelled = WithCancel(Background());
  cancelled.cancel();
  Result<void> result =
      CleanupDeletedVMArtifacts(cancelled.context, host_->Api(), host_->Connection(), local_, traffic_.get(), kUuid);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), Canceled()));
  EXPECT_TRUE(Removals(*host_).empty());
}

}  // namespace
}  // namespace zarn::hypervisor
