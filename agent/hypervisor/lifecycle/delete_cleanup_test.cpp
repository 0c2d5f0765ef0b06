// The clean-up and absence proof of a deleted VM against a table of fake
// libvirt functions over an in-memory host: removal order, removals that
// fail, refusals that leave later artifacts in place, and handle release.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/lifecycle/delete.h"
#include "agent/operation/failure.h"
#include "base/time/time.h"

namespace zarn::hypervisor {
namespace {

namespace fs = std::filesystem;
using testing::CodeOf;
using testing::MessageOf;

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kManaged = "zarn-cloud-managed";
constexpr const char* kSeeds = "zarn-cloud-seeds";

struct FakeVolume {
  std::string format = "qcow2";
  int delete_error = 0;                   // libvirt code of a failed delete; 0: succeeds
  bool gone_after_failed_delete = false;  // the failed delete removed it all the same
};

struct FakeHost {
  std::map<std::string, std::string> pool_directories;               // pool -> target path
  std::map<std::string, std::map<std::string, FakeVolume>> volumes;  // pool -> name -> volume
  std::map<std::string, std::string> filters;                        // name -> document
  int filter_undefine_error = 0;
  int filter_lookup_error = 0;  // a failure of every filter lookup once set
  std::vector<std::string> removed;
  int live_handles = 0;
  virError last_error{};
  bool has_error = false;
};

FakeHost host;

// Every handle is one of these; `owner` is the pool of a volume.
struct FakeHandle {
  std::string name;
  std::string owner;
};

template <class Pointer>
Pointer NewHandle(std::string name, std::string owner = {}) {
  ++host.live_handles;
  return reinterpret_cast<Pointer>(new FakeHandle{std::move(name), std::move(owner)});
}

template <class Pointer>
FakeHandle& HandleOf(Pointer pointer) {
  return *reinterpret_cast<FakeHandle*>(pointer);
}

template <class Pointer>
int FreeHandle(Pointer pointer) {
  --host.live_handles;
  delete reinterpret_cast<FakeHandle*>(pointer);
  return 0;
}

int Failed(int code) {
  host.has_error = true;
  host.last_error.code = code;
  host.last_error.domain = VIR_FROM_STORAGE;
  host.last_error.message = const_cast<char*>("fake failure");
  return -1;
}

template <class Pointer>
Pointer FailedHandle(int code) {
  Failed(code);
  return nullptr;
}

virErrorPtr GetLastError() { return host.has_error ? &host.last_error : nullptr; }

virStoragePoolPtr PoolLookup(virConnectPtr, const char* name) {
  if (!host.pool_directories.contains(name)) return FailedHandle<virStoragePoolPtr>(VIR_ERR_NO_STORAGE_POOL);
  return NewHandle<virStoragePoolPtr>(name);
}

int PoolListVolumes(virStoragePoolPtr pool, virStorageVolPtr** volumes, unsigned int) {
  const auto& listed = host.volumes[HandleOf(pool).name];
  *volumes = static_cast<virStorageVolPtr*>(std::calloc(listed.size() + 1, sizeof(virStorageVolPtr)));
  int count = 0;
  for (const auto& [name, volume] : listed)
    (*volumes)[count++] = NewHandle<virStorageVolPtr>(name, HandleOf(pool).name);
  return count;
}

int PoolRefresh(virStoragePoolPtr, unsigned int) { return 0; }

char* PoolXML(virStoragePoolPtr pool, unsigned int) {
  const std::string xml = "<pool type='dir'><name>" + HandleOf(pool).name + "</name><target><path>" +
                          host.pool_directories[HandleOf(pool).name] + "</path></target></pool>";
  return strdup(xml.c_str());
}

virStorageVolPtr VolumeLookup(virStoragePoolPtr pool, const char* name) {
  if (!host.volumes[HandleOf(pool).name].contains(name)) return FailedHandle<virStorageVolPtr>(VIR_ERR_NO_STORAGE_VOL);
  return NewHandle<virStorageVolPtr>(name, HandleOf(pool).name);
}

const char* VolumeName(virStorageVolPtr volume) { return HandleOf(volume).name.c_str(); }

FakeVolume* VolumeOf(virStorageVolPtr volume) {
  auto& pool = host.volumes[HandleOf(volume).owner];
  auto found = pool.find(HandleOf(volume).name);
  return found == pool.end() ? nullptr : &found->second;
}

char* VolumeXML(virStorageVolPtr volume, unsigned int) {
  const FakeVolume* fake = VolumeOf(volume);
  if (fake == nullptr) return FailedHandle<char*>(VIR_ERR_NO_STORAGE_VOL);
  const std::string xml = "<volume><name>" + HandleOf(volume).name + "</name><target><format type='" + fake->format +
                          "'/></target></volume>";
  return strdup(xml.c_str());
}

int VolumeInfo(virStorageVolPtr, virStorageVolInfoPtr info) {
  info->type = VIR_STORAGE_VOL_FILE;
  info->capacity = 1 << 20;
  info->allocation = 4096;
  return 0;
}

char* VolumePath(virStorageVolPtr volume) {
  return strdup((host.pool_directories[HandleOf(volume).owner] + "/" + HandleOf(volume).name).c_str());
}

int VolumeDelete(virStorageVolPtr volume, unsigned int) {
  FakeVolume* fake = VolumeOf(volume);
  if (fake == nullptr) return Failed(VIR_ERR_NO_STORAGE_VOL);
  if (fake->delete_error != 0) {
    const int code = fake->delete_error;
    if (fake->gone_after_failed_delete) host.volumes[HandleOf(volume).owner].erase(HandleOf(volume).name);
    return Failed(code);
  }
  host.removed.push_back("volume " + HandleOf(volume).owner + "/" + HandleOf(volume).name);
  host.volumes[HandleOf(volume).owner].erase(HandleOf(volume).name);
  return 0;
}

virNWFilterPtr FilterLookup(virConnectPtr, const char* name) {
  if (host.filter_lookup_error != 0) return FailedHandle<virNWFilterPtr>(host.filter_lookup_error);
  if (!host.filters.contains(name)) return FailedHandle<virNWFilterPtr>(VIR_ERR_NO_NWFILTER);
  return NewHandle<virNWFilterPtr>(name);
}

char* FilterXML(virNWFilterPtr filter, unsigned int) { return strdup(host.filters[HandleOf(filter).name].c_str()); }
const char* FilterName(virNWFilterPtr filter) { return HandleOf(filter).name.c_str(); }

int FilterUndefine(virNWFilterPtr filter) {
  if (host.filter_undefine_error != 0) {
    const int code = host.filter_undefine_error;
    host.filter_lookup_error = VIR_ERR_RPC;  // and the connection is gone
    return Failed(code);
  }
  host.removed.push_back("filter " + HandleOf(filter).name);
  host.filters.erase(HandleOf(filter).name);
  return 0;
}

int ListFilters(virConnectPtr, virNWFilterPtr** filters, unsigned int) {
  *filters = static_cast<virNWFilterPtr*>(std::calloc(host.filters.size() + 1, sizeof(virNWFilterPtr)));
  int count = 0;
  for (const auto& [name, xml] : host.filters) (*filters)[count++] = NewHandle<virNWFilterPtr>(name);
  return count;
}

int ListDomains(virConnectPtr, virDomainPtr** domains, unsigned int) {
  *domains = static_cast<virDomainPtr*>(std::calloc(1, sizeof(virDomainPtr)));
  return 0;
}

virDomainPtr DomainLookup(virConnectPtr, const char*) { return FailedHandle<virDomainPtr>(VIR_ERR_NO_DOMAIN); }

LibvirtApi FakeApi() {
  LibvirtApi api{};
  api.virGetLastError = &GetLastError;
  api.virStoragePoolLookupByName = &PoolLookup;
  api.virStoragePoolListAllVolumes = &PoolListVolumes;
  api.virStoragePoolRefresh = &PoolRefresh;
  api.virStoragePoolGetXMLDesc = &PoolXML;
  api.virStoragePoolFree = &FreeHandle<virStoragePoolPtr>;
  api.virStorageVolLookupByName = &VolumeLookup;
  api.virStorageVolGetName = &VolumeName;
  api.virStorageVolGetXMLDesc = &VolumeXML;
  api.virStorageVolGetInfo = &VolumeInfo;
  api.virStorageVolGetPath = &VolumePath;
  api.virStorageVolDelete = &VolumeDelete;
  api.virStorageVolFree = &FreeHandle<virStorageVolPtr>;
  api.virNWFilterLookupByName = &FilterLookup;
  api.virNWFilterGetXMLDesc = &FilterXML;
  api.virNWFilterGetName = &FilterName;
  api.virNWFilterUndefine = &FilterUndefine;
  api.virNWFilterFree = &FreeHandle<virNWFilterPtr>;
  api.virConnectListAllNWFilters = &ListFilters;
  api.virConnectListAllDomains = &ListDomains;
  api.virDomainLookupByUUIDString = &DomainLookup;
  api.virDomainFree = &FreeHandle<virDomainPtr>;
  return api;
}

virConnectPtr FakeConnection() {
  static char connection;
  return reinterpret_cast<virConnectPtr>(&connection);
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
    host = FakeHost{};
    host.pool_directories[kManaged] = (root_ / "managed").string();
    host.pool_directories[kSeeds] = (root_ / "seed").string();
    host.volumes[kManaged][RootVolumeName(kUuid)] = {};
    host.volumes[kManaged][snapshot_] = {};
    host.volumes[kManaged][other_root_] = {};
    host.volumes[kSeeds][SeedVolumeName(kUuid)] = {};
    host.filters[NetworkFilterName(kUuid)] = ManagedFilter();
    host.filters["clean-traffic"] = "<filter name='clean-traffic' chain='root'/>";

    local_.nvram_directory = (root_ / "nvram").string();
    std::ofstream(NVRAMFile()) << "vars";
    Result<std::unique_ptr<TrafficStore>> traffic = TrafficStore::Open((root_ / "traffic.json").string());
    ASSERT_TRUE(traffic.has_value()) << traffic.error().message();
    traffic_ = std::move(*traffic);
    ASSERT_TRUE(traffic_->Initialize(kUuid, SystemClock().Now()).has_value());
  }

  void TearDown() override {
    EXPECT_EQ(host.live_handles, 0) << "every libvirt handle is released";
    fs::remove_all(root_);
  }

  std::string NVRAMFile() const { return local_.nvram_directory + "/" + kUuid + "_VARS.fd"; }

  Result<void> Cleanup() {
    return CleanupDeletedVMArtifacts(Background(), api_, FakeConnection(), local_, traffic_.get(), kUuid);
  }

  const LibvirtApi api_ = FakeApi();
  fs::path root_;
  LocalConfig local_;
  std::unique_ptr<TrafficStore> traffic_;
  const std::string snapshot_ = "vsnap-0f8fad5bd9cb469fa16570867728950e-" + std::string(32, 'a') + ".qcow2";
  const std::string other_root_ = RootVolumeName("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
};

TEST_F(DeleteCleanupTest, RemovesEveryArtifactInOrderAndProvesAbsence) {
  ASSERT_TRUE(Cleanup().has_value());
  EXPECT_EQ(host.removed, (std::vector<std::string>{
                              "volume zarn-cloud-managed/" + RootVolumeName(kUuid),
                              "volume zarn-cloud-managed/" + snapshot_,
                              "volume zarn-cloud-seeds/" + SeedVolumeName(kUuid),
                              "filter " + NetworkFilterName(kUuid),
                          }));
  EXPECT_TRUE(host.volumes[kManaged].contains(other_root_));
  EXPECT_FALSE(fs::exists(NVRAMFile()));
  EXPECT_FALSE(traffic_->Contains(kUuid));

  Result<bool> absent = DeleteArtifactsAbsent(api_, FakeConnection(), local_, kUuid);
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_TRUE(*absent);

  // A second run finds nothing to do and succeeds.
  host.removed.clear();
  ASSERT_TRUE(Cleanup().has_value());
  EXPECT_TRUE(host.removed.empty());

  // The completion of a deletion whose domain is already gone.
  Result<DeleteVMResult> completed =
      CompleteDeletedVM(Background(), api_, FakeConnection(), local_, traffic_.get(), kUuid, /*forced=*/true);
  ASSERT_TRUE(completed.has_value()) << completed.error().message();
  EXPECT_TRUE(completed->forced);
}

TEST_F(DeleteCleanupTest, AFailedDeleteOfAVolumeThatIsGoneCountsAsDone) {
  host.volumes[kManaged][RootVolumeName(kUuid)].delete_error = VIR_ERR_RPC;
  host.volumes[kManaged][RootVolumeName(kUuid)].gone_after_failed_delete = true;
  ASSERT_TRUE(Cleanup().has_value());
  EXPECT_FALSE(host.volumes[kManaged].contains(RootVolumeName(kUuid)));
  EXPECT_FALSE(traffic_->Contains(kUuid));
}

TEST_F(DeleteCleanupTest, AFailedDeleteOfAVolumeStillPresentIsUncertainAndStops) {
  host.volumes[kManaged][RootVolumeName(kUuid)].delete_error = VIR_ERR_OPERATION_FAILED;
  Result<void> result = Cleanup();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(operation::IsUncertain(result.error()));
  EXPECT_EQ(MessageOf(result.error()), "delete managed VM cleanup volume " + RootVolumeName(kUuid) + " failed");
  EXPECT_TRUE(host.removed.empty());
  EXPECT_TRUE(host.volumes[kSeeds].contains(SeedVolumeName(kUuid)));
  EXPECT_TRUE(host.filters.contains(NetworkFilterName(kUuid)));
  EXPECT_TRUE(fs::exists(NVRAMFile()));
  EXPECT_TRUE(traffic_->Contains(kUuid));

  Result<bool> absent = DeleteArtifactsAbsent(api_, FakeConnection(), local_, kUuid);
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_FALSE(*absent);
}

TEST_F(DeleteCleanupTest, ASnapshotVolumeThatIsNotQcow2StopsTheCleanup) {
  host.volumes[kManaged][snapshot_].format = "raw";
  Result<void> result = Cleanup();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(CodeOf(result.error()), "invalid_qcow2_volume");
  // The root volume sorts first and is gone; nothing after the snapshot is touched.
  EXPECT_EQ(host.removed, std::vector<std::string>{"volume zarn-cloud-managed/" + RootVolumeName(kUuid)});
  EXPECT_TRUE(host.volumes[kSeeds].contains(SeedVolumeName(kUuid)));
  EXPECT_TRUE(traffic_->Contains(kUuid));
}

TEST_F(DeleteCleanupTest, FilterRefusalsLeaveTheFirmwareAndTrafficState) {
  struct Case {
    const char* what;
    void (*arrange)();
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not the managed document",
       [] {
         host.filters[NetworkFilterName(kUuid)] = "<filter name='" + NetworkFilterName(kUuid) +
                                                  "' chain='ipv4'><filterref filter='clean-traffic'/></filter>";
       },
       "managed_filter_invalid", "network filter cannot be confirmed as panel managed"},
      {"included by another filter",
       [] {
         host.filters["zarn-other"] =
             "<filter name='zarn-other'><filterref filter='" + NetworkFilterName(kUuid) + "'/></filter>";
       },
       "managed_filter_shared", "managed VM network filter is referenced by a domain"},
      {"another filter cannot be read", [] { host.filters["zarn-broken"] = "<filter"; }, "network_filter_xml_invalid",
       "network filter dependencies could not be inspected"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_);
    SetUp();
    c.arrange();
    Result<void> result = Cleanup();
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(CodeOf(result.error()), c.code) << c.what;
    EXPECT_EQ(MessageOf(result.error()), c.message) << c.what;
    EXPECT_FALSE(operation::IsUncertain(result.error())) << c.what;
    EXPECT_TRUE(host.filters.contains(NetworkFilterName(kUuid))) << c.what;
    EXPECT_TRUE(fs::exists(NVRAMFile())) << c.what;
    EXPECT_TRUE(traffic_->Contains(kUuid)) << c.what;
    EXPECT_EQ(host.live_handles, 0) << c.what;
  }
}

TEST_F(DeleteCleanupTest, AFailedFilterUndefineThatCannotBeCheckedIsUncertain) {
  host.filter_undefine_error = VIR_ERR_INTERNAL_ERROR;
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

  Result<bool> absent = DeleteArtifactsAbsent(api_, FakeConnection(), local_, kUuid);
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_FALSE(*absent);  // the link counts as present
}

TEST_F(DeleteCleanupTest, AnEndedContextRemovesNothing) {
  CancelableContext cancelled = WithCancel(Background());
  cancelled.cancel();
  Result<void> result =
      CleanupDeletedVMArtifacts(cancelled.context, api_, FakeConnection(), local_, traffic_.get(), kUuid);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), Canceled()));
  EXPECT_TRUE(host.removed.empty());
}

}  // namespace
}  // namespace zarn::hypervisor
