// Tests of the binding table, error capture, handles and lookups against the
// fake libvirt host, so every libvirt error code can be produced.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using testing::FakeError;

constexpr const char* kUuidA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUuidB = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr const char* kUuidC = "6fa459ea-ee8a-4ca4-894e-db77e160355e";

class FakeLibvirtTest : public ::testing::Test {
 protected:
  // Runs once the test body's locals are destroyed, so a handle still counted here has leaked. The
  // connection is not part of the count: it is still held at this point and zero is expected.
  void TearDown() override { EXPECT_EQ(host_.LiveHandles(), 0); }

  virDomainPtr LookupDomain(const char* uuid) { return api_.virDomainLookupByUUIDString(conn_, uuid); }

  // Must stay declared before api_ and conn_: members are initialized in declaration order and
  // both are taken from the host.
  testing::FakeHost host_;
  const LibvirtApi& api_ = host_.Api();
  virConnectPtr conn_ = host_.Connection();
};

// Runs first in this binary (tests run in declaration order).
TEST(LibvirtApiTest, LibvirtIsNotLinked) {
  // With RTLD_NOLOAD, dlopen returns a handle only for a library already in the process and loads
  // nothing itself, so null means it was not there.
  EXPECT_EQ(dlopen(std::string(kLibvirtLibrary).c_str(), RTLD_NOLOAD | RTLD_LAZY), nullptr);
  EXPECT_EQ(dlopen(std::string(kLibvirtQemuLibrary).c_str(), RTLD_NOLOAD | RTLD_LAZY), nullptr);
}

TEST(LibvirtApiTest, MissingLibraryFailsClearly) {
  // The core library is opened first, so the load fails before the QEMU name is tried and the test
  // needs no libvirt on the machine.
  Result<LibvirtApi> api = LoadLibvirtApiFrom("libzarn-no-such-library.so.0", kLibvirtQemuLibrary);
  ASSERT_FALSE(api.has_value());
  EXPECT_TRUE(Is(api.error(), LibvirtLibraryUnavailable()));
  EXPECT_NE(api.error().message().find("libzarn-no-such-library.so.0"), std::string::npos) << api.error().message();
}

TEST(LibvirtApiTest, MissingSymbolFailsClearly) {
  // libc opens but exports no libvirt function, so the load gets past dlopen and stops at
  // virInitialize, the first entry of the core list. Putting another function first would change
  // the expected message.
  Result<LibvirtApi> api = LoadLibvirtApiFrom("libc.so.6", "libc.so.6");
  ASSERT_FALSE(api.has_value());
  EXPECT_TRUE(Is(api.error(), LibvirtLibraryUnavailable()));
  EXPECT_EQ(api.error().message(), "libvirt library is unavailable: symbol virInitialize not found in libc.so.6");
}

TEST_F(FakeLibvirtTest, CaptureCopiesCodeDomainAndMessage) {
  host_.SetLastError(FakeError(VIR_ERR_NO_DOMAIN, VIR_FROM_STORAGE, "fake failure"));
  const Error captured = CaptureLibvirtError(api_, "virDomainLookupByUUIDString");
  host_.SetLastError(FakeError(VIR_ERR_NO_DOMAIN, VIR_FROM_STORAGE, "overwritten"));  // the capture owns its copy
  const LibvirtError* node = FindNode<LibvirtError>(captured);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->code(), VIR_ERR_NO_DOMAIN);
  EXPECT_EQ(node->domain(), VIR_FROM_STORAGE);
  EXPECT_EQ(node->libvirt_message(), "fake failure");
  // 42 and 18 are the numeric values of VIR_ERR_NO_DOMAIN and VIR_FROM_STORAGE set above.
  EXPECT_EQ(captured.message(), "virDomainLookupByUUIDString: fake failure (libvirt error 42, domain 18)");
  // The code must still be found after a caller has wrapped the error in more context.
  EXPECT_EQ(LibvirtErrorCode(Wrap("lookup", captured)), 42);
}

TEST_F(FakeLibvirtTest, CaptureWithoutRecordedErrorHasCodeZero) {
  // Nothing has failed on this new host, yet the capture still yields a usable error, with code 0,
  // instead of requiring a recorded one.
  const Error captured = CaptureLibvirtError(api_, "virConnectOpen");
  EXPECT_EQ(LibvirtErrorCode(captured), 0);
  EXPECT_EQ(captured.message(), "virConnectOpen: libvirt reported no error (libvirt error 0, domain 0)");
}

TEST_F(FakeLibvirtTest, HandlesReleaseOnceOnEveryWayOut) {
  host_.AddDomain(kUuidA, "a", "<domain/>");
  host_.AddDomain(kUuidB, "b", "<domain/>");
  {
    Domain domain = OwnDomain(api_, LookupDomain(kUuidA));
    Domain moved = std::move(domain);
    // The moved-from owner tests false and has nothing left to free, which keeps the two
    // destructors from releasing one domain twice.
    EXPECT_FALSE(domain);
    EXPECT_TRUE(moved);
    EXPECT_EQ(host_.LiveHandles(), 1);
  }
  EXPECT_EQ(host_.LiveHandles(), 0);
  virDomainPtr handed_over = LookupDomain(kUuidA);
  {
    Domain kept = OwnDomain(api_, handed_over);
    // Release() gives the pointer back and leaves `kept` without a duty to free it; the count of 1
    // after the block shows that its destructor did nothing.
    virDomainPtr raw = kept.Release();
    EXPECT_EQ(raw, handed_over);
  }
  EXPECT_EQ(host_.LiveHandles(), 1);  // the caller holds it now
  // No owner is left for this handle, so it is freed by hand; otherwise the count at the end would
  // not reach zero.
  api_.virDomainFree(handed_over);
  {
    Domain a = OwnDomain(api_, LookupDomain(kUuidA));
    Domain b = OwnDomain(api_, LookupDomain(kUuidB));
    // Two handles are live before the assignment and one after: the target frees its own domain,
    // then takes over b's.
    a = std::move(b);  // releases a's old object
    EXPECT_EQ(host_.LiveHandles(), 1);
    Domain empty = OwnDomain(api_, nullptr);
    EXPECT_FALSE(empty);
  }
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(FakeLibvirtTest, ListsAreFreedElementByElement) {
  for (const char* uuid : {kUuidA, kUuidB, kUuidC}) host_.AddDomain(uuid, uuid, "<domain/>");
  // An array as libvirt allocates it for the caller.
  virDomainPtr* array = nullptr;
  const int count = api_.virConnectListAllDomains(conn_, &array, 0);
  ASSERT_EQ(count, 3);
  // Read before OwnList takes the array, because the array is freed there and array[2] would be
  // gone. The value shows later that order is kept.
  virDomainPtr third = array[2];
  {
    std::vector<Domain> domains = OwnList(array, count, api_.virDomainFree);  // frees the array (ASan checks)
    ASSERT_EQ(domains.size(), 3u);
    EXPECT_EQ(domains[2].get(), third);
    EXPECT_EQ(host_.LiveHandles(), 3);
  }
  EXPECT_EQ(host_.LiveHandles(), 0);
  // A null array with count -1 is what a failed libvirt listing leaves behind; it becomes an empty
  // vector, so callers must check the count themselves to notice the failure.
  EXPECT_TRUE(OwnList<virDomainPtr>(nullptr, -1, api_.virDomainFree).empty());

  // libvirt returns strings from the C heap for the caller to free, so the sample uses malloc:
  // five characters and the terminator make 6 bytes.
  char* text = static_cast<char*>(std::malloc(6));
  std::strcpy(text, "<xml>");
  EXPECT_EQ(TakeLibvirtString(text), "<xml>");
  // Null maps to no value, which keeps "no string" distinct from an empty one.
  EXPECT_EQ(TakeLibvirtString(nullptr), std::nullopt);
}

TEST_F(FakeLibvirtTest, OptionalVolumeLookup) {
  host_.AddPool("zarn-cloud-managed", "/var/lib/zarn/managed").volumes["v.qcow2"] = {};
  // Present: the pool is released, the volume handed over.
  {
    Result<StorageVolume> volume = LookupOptionalManagedVolume(api_, conn_, "zarn-cloud-managed", "v.qcow2");
    ASSERT_TRUE(volume.has_value());
    EXPECT_TRUE(*volume);
    EXPECT_EQ(host_.LiveHandles(), 1);
  }
  EXPECT_EQ(host_.LiveHandles(), 0);

  // Absent volume: no handle, no error.
  host_.pools.at("zarn-cloud-managed").volumes.clear();
  Result<StorageVolume> absent = LookupOptionalManagedVolume(api_, conn_, "zarn-cloud-managed", "v.qcow2");
  ASSERT_TRUE(absent.has_value());
  // Two layers must be tested: the Result holds a value because the lookup worked, while the
  // handle inside is empty because the volume does not exist.
  EXPECT_FALSE(*absent);
  EXPECT_EQ(host_.LiveHandles(), 0);

  // Another volume failure is translated with the volume step.
  host_.FailCall("virStorageVolLookupByName", FakeError(VIR_ERR_RPC, VIR_FROM_STORAGE));
  Result<StorageVolume> failed = LookupOptionalManagedVolume(api_, conn_, "zarn-cloud-managed", "v.qcow2");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "lookup managed storage volume failed");
  // The pool was already opened when the volume lookup failed, so this error path has to release
  // it too.
  EXPECT_EQ(host_.LiveHandles(), 0);

  // A missing pool is never "absent".
  host_.pools.clear();
  Result<StorageVolume> no_pool = LookupOptionalManagedVolume(api_, conn_, "zarn-cloud-managed", "v.qcow2");
  ASSERT_FALSE(no_pool.has_value());
  const HypervisorError* node = FindHypervisorError(no_pool.error());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->code(), "storage_pool_unavailable");
  // One error answers to both the specific code and the broader unavailable class, so callers can
  // test for either.
  EXPECT_TRUE(Is(no_pool.error(), ErrUnavailable()));
  // The present, absent and failing lookups above made one call each, the injected failure
  // included; the fourth stopped at the pool.
  EXPECT_EQ(host_.CallCount("virStorageVolLookupByName"), 3);  // not asked without a pool
}

TEST_F(FakeLibvirtTest, OptionalFilterLookup) {
  host_.filters["zarn-vm-x"] = "<filter name='zarn-vm-x'/>";
  {
    Result<NetworkFilter> filter = LookupOptionalNetworkFilter(api_, conn_, "zarn-vm-x");
    ASSERT_TRUE(filter.has_value());
    EXPECT_TRUE(*filter);
  }
  EXPECT_EQ(host_.LiveHandles(), 0);

  host_.filters.clear();
  Result<NetworkFilter> absent = LookupOptionalNetworkFilter(api_, conn_, "zarn-vm-x");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(*absent);

  // Unlike the RPC error in the volume test, which ends as a plain "failed", an invalid-operation
  // error is translated to a conflict.
  host_.FailCall("virNWFilterLookupByName", FakeError(VIR_ERR_OPERATION_INVALID, VIR_FROM_STORAGE));
  Result<NetworkFilter> failed = LookupOptionalNetworkFilter(api_, conn_, "zarn-vm-x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), ErrConflict()));
  EXPECT_EQ(failed.error().message(), "lookup VM network filter conflicts with current hypervisor state");
}

// Evidence of absence rests on this listing: it must hold every name of a
// pool of more than 1,024 volumes, also one that grew after it was looked up.
TEST_F(FakeLibvirtTest, VolumeNamesListEveryVolumeOfALargeGrowingPool) {
  testing::FakePool& pool = host_.AddPool("zarn-cloud-managed", "/var/lib/zarn/managed");
  std::vector<std::string> expected;
  // Padding to five digits makes byte order equal numeric order, so filler-00999 precedes
  // filler-01000 and `expected` matches the order of the map holding the volumes.
  for (int i = 0; i < 1500; ++i) expected.push_back(fmt::format("filler-{:05}.qcow2", i));
  for (const std::string& name : expected) pool.volumes[name] = {};
  const std::string late = "vm-late.qcow2";  // sorts after every filler
  // The hook fires as the listing call starts, after the pool handle below was obtained, so the
  // pool grows from 1500 to 1601 volumes in between. It captures locals by reference and must not
  // fire after this test body ends.
  host_.BeforeCall("virStoragePoolListAllVolumes", [&] {
    std::map<std::string, testing::FakeVolume>& volumes = host_.pools.at("zarn-cloud-managed").volumes;
    // Indexing the map is enough to insert a default volume under each name.
    for (int i = 1500; i < 1600; ++i) volumes[fmt::format("filler-{:05}.qcow2", i)];
    volumes[late];
  });
  for (int i = 1500; i < 1600; ++i) expected.push_back(fmt::format("filler-{:05}.qcow2", i));
  expected.push_back(late);

  StoragePool handle = OwnStoragePool(api_, api_.virStoragePoolLookupByName(conn_, "zarn-cloud-managed"));
  ASSERT_TRUE(handle);
  Result<std::vector<std::string>> names = ListAllVolumeNames(api_, handle.get(), "list managed volumes");
  ASSERT_TRUE(names.has_value()) << names.error().message();
  // Compares all 1601 names in order, so a listing cut off at the earlier size or at a fixed limit
  // fails here.
  EXPECT_EQ(*names, expected);
  EXPECT_EQ(host_.LiveHandles(), 1);  // only the pool the test holds

  // A failed listing must surface as an error: an empty or partial list would read as proof that a
  // volume is absent.
  host_.FailCall("virStoragePoolListAllVolumes", FakeError(VIR_ERR_RPC, VIR_FROM_STORAGE));
  Result<std::vector<std::string>> failed = ListAllVolumeNames(api_, handle.get(), "list managed volumes");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "list managed volumes failed");
}

TEST(LibvirtVersionTest, SplitsTheNumber) {
  // The number is major * 1,000,000 + minor * 1,000 + release, so 10002003 splits into 10, 2 and
  // 3.
  EXPECT_EQ(LibvirtVersion::FromNumber(9000000).ToString(), "9.0.0");
  EXPECT_EQ(LibvirtVersion::FromNumber(10002003).ToString(), "10.2.3");
  EXPECT_EQ(LibvirtVersion::FromNumber(7002000).ToString(), "7.2.0");
}

}  // namespace
}  // namespace zarn::hypervisor
