// Tests of the binding table, error capture, handles and lookups against a
// table of fake functions, so every libvirt error code can be produced.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"

namespace zarn::hypervisor {
namespace {

// State behind the fake functions (C function pointers cannot capture).
struct FakeLibvirt {
  virError last_error{};
  bool has_error = false;
  int pool_lookup_error = 0;    // 0: the lookup succeeds
  int volume_lookup_error = 0;  // 0: the lookup succeeds
  int filter_lookup_error = 0;  // 0: the lookup succeeds
  int pools_freed = 0;
  int volumes_freed = 0;
  int domains_freed = 0;
  int filters_freed = 0;
  char message[64] = "fake failure";
};

FakeLibvirt fake;
int fake_objects[8];  // addresses that stand for libvirt objects

template <class Pointer>
Pointer FakeObject(int index) {
  return reinterpret_cast<Pointer>(&fake_objects[index]);
}

void SetError(int code) {
  fake.last_error = virError{};
  fake.last_error.code = code;
  fake.last_error.domain = VIR_FROM_STORAGE;
  fake.last_error.message = fake.message;
  fake.has_error = true;
}

virErrorPtr FakeGetLastError() { return fake.has_error ? &fake.last_error : nullptr; }

virStoragePoolPtr FakePoolLookup(virConnectPtr, const char*) {
  if (fake.pool_lookup_error == 0) return FakeObject<virStoragePoolPtr>(0);
  SetError(fake.pool_lookup_error);
  return nullptr;
}
virStorageVolPtr FakeVolumeLookup(virStoragePoolPtr, const char*) {
  if (fake.volume_lookup_error == 0) return FakeObject<virStorageVolPtr>(1);
  SetError(fake.volume_lookup_error);
  return nullptr;
}
virNWFilterPtr FakeFilterLookup(virConnectPtr, const char*) {
  if (fake.filter_lookup_error == 0) return FakeObject<virNWFilterPtr>(2);
  SetError(fake.filter_lookup_error);
  return nullptr;
}
int FakePoolFree(virStoragePoolPtr) { return ++fake.pools_freed, 0; }
int FakeVolumeFree(virStorageVolPtr) { return ++fake.volumes_freed, 0; }
int FakeDomainFree(virDomainPtr) { return ++fake.domains_freed, 0; }
int FakeFilterFree(virNWFilterPtr) { return ++fake.filters_freed, 0; }

LibvirtApi FakeApi() {
  LibvirtApi api;
  api.virGetLastError = &FakeGetLastError;
  api.virStoragePoolLookupByName = &FakePoolLookup;
  api.virStorageVolLookupByName = &FakeVolumeLookup;
  api.virNWFilterLookupByName = &FakeFilterLookup;
  api.virStoragePoolFree = &FakePoolFree;
  api.virStorageVolFree = &FakeVolumeFree;
  api.virDomainFree = &FakeDomainFree;
  api.virNWFilterFree = &FakeFilterFree;
  return api;
}

class FakeLibvirtTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = FakeLibvirt{}; }
  const LibvirtApi api_ = FakeApi();
  virConnectPtr conn_ = FakeObject<virConnectPtr>(7);
};

// Runs first in this binary (tests run in declaration order).
TEST(LibvirtApiTest, LibvirtIsNotLinked) {
  EXPECT_EQ(dlopen(std::string(kLibvirtLibrary).c_str(), RTLD_NOLOAD | RTLD_LAZY), nullptr);
  EXPECT_EQ(dlopen(std::string(kLibvirtQemuLibrary).c_str(), RTLD_NOLOAD | RTLD_LAZY), nullptr);
}

TEST(LibvirtApiTest, MissingLibraryFailsClearly) {
  Result<LibvirtApi> api = LoadLibvirtApiFrom("libzarn-no-such-library.so.0", kLibvirtQemuLibrary);
  ASSERT_FALSE(api.has_value());
  EXPECT_TRUE(Is(api.error(), LibvirtLibraryUnavailable()));
  EXPECT_NE(api.error().message().find("libzarn-no-such-library.so.0"), std::string::npos) << api.error().message();
}

TEST(LibvirtApiTest, MissingSymbolFailsClearly) {
  Result<LibvirtApi> api = LoadLibvirtApiFrom("libc.so.6", "libc.so.6");
  ASSERT_FALSE(api.has_value());
  EXPECT_TRUE(Is(api.error(), LibvirtLibraryUnavailable()));
  EXPECT_EQ(api.error().message(), "libvirt library is unavailable: symbol virInitialize not found in libc.so.6");
}

TEST_F(FakeLibvirtTest, CaptureCopiesCodeDomainAndMessage) {
  SetError(VIR_ERR_NO_DOMAIN);
  const Error captured = CaptureLibvirtError(api_, "virDomainLookupByUUIDString");
  std::strcpy(fake.message, "overwritten");  // the capture owns its copy
  const LibvirtError* node = FindNode<LibvirtError>(captured);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->code(), VIR_ERR_NO_DOMAIN);
  EXPECT_EQ(node->domain(), VIR_FROM_STORAGE);
  EXPECT_EQ(node->libvirt_message(), "fake failure");
  EXPECT_EQ(captured.message(), "virDomainLookupByUUIDString: fake failure (libvirt error 42, domain 18)");
  EXPECT_EQ(LibvirtErrorCode(Wrap("lookup", captured)), 42);
}

TEST_F(FakeLibvirtTest, CaptureWithoutRecordedErrorHasCodeZero) {
  const Error captured = CaptureLibvirtError(api_, "virConnectOpen");
  EXPECT_EQ(LibvirtErrorCode(captured), 0);
  EXPECT_EQ(captured.message(), "virConnectOpen: libvirt reported no error (libvirt error 0, domain 0)");
}

TEST_F(FakeLibvirtTest, HandlesReleaseOnceOnEveryWayOut) {
  {
    Domain domain = OwnDomain(api_, FakeObject<virDomainPtr>(3));
    Domain moved = std::move(domain);
    EXPECT_FALSE(domain);
    EXPECT_TRUE(moved);
  }
  EXPECT_EQ(fake.domains_freed, 1);
  {
    Domain kept = OwnDomain(api_, FakeObject<virDomainPtr>(3));
    virDomainPtr raw = kept.Release();
    EXPECT_EQ(raw, FakeObject<virDomainPtr>(3));
  }
  EXPECT_EQ(fake.domains_freed, 1);
  {
    Domain a = OwnDomain(api_, FakeObject<virDomainPtr>(3));
    Domain b = OwnDomain(api_, FakeObject<virDomainPtr>(4));
    a = std::move(b);  // releases a's old object
    EXPECT_EQ(fake.domains_freed, 2);
    Domain empty = OwnDomain(api_, nullptr);
    EXPECT_FALSE(empty);
  }
  EXPECT_EQ(fake.domains_freed, 3);
}

TEST_F(FakeLibvirtTest, ListsAreFreedElementByElement) {
  // An array as libvirt allocates it for the caller.
  auto* array = static_cast<virDomainPtr*>(std::malloc(3 * sizeof(virDomainPtr)));
  for (int i = 0; i < 3; ++i) array[i] = FakeObject<virDomainPtr>(i);
  {
    std::vector<Domain> domains = OwnList(array, 3, api_.virDomainFree);  // frees the array (ASan checks)
    ASSERT_EQ(domains.size(), 3u);
    EXPECT_EQ(domains[2].get(), FakeObject<virDomainPtr>(2));
  }
  EXPECT_EQ(fake.domains_freed, 3);
  EXPECT_TRUE(OwnList<virDomainPtr>(nullptr, -1, api_.virDomainFree).empty());

  char* text = static_cast<char*>(std::malloc(6));
  std::strcpy(text, "<xml>");
  EXPECT_EQ(TakeLibvirtString(text), "<xml>");
  EXPECT_EQ(TakeLibvirtString(nullptr), std::nullopt);
}

TEST_F(FakeLibvirtTest, OptionalVolumeLookup) {
  // Present: the pool is released, the volume handed over.
  {
    Result<StorageVolume> volume = LookupOptionalManagedVolume(api_, conn_, "zarn-cloud-managed", "v.qcow2");
    ASSERT_TRUE(volume.has_value());
    EXPECT_TRUE(*volume);
    EXPECT_EQ(fake.pools_freed, 1);
  }
  EXPECT_EQ(fake.volumes_freed, 1);

  // Absent volume: no handle, no error.
  fake.volume_lookup_error = VIR_ERR_NO_STORAGE_VOL;
  Result<StorageVolume> absent = LookupOptionalManagedVolume(api_, conn_, "zarn-cloud-managed", "v.qcow2");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(*absent);
  EXPECT_EQ(fake.pools_freed, 2);

  // Another volume failure is translated with the volume step.
  fake.volume_lookup_error = VIR_ERR_RPC;
  Result<StorageVolume> failed = LookupOptionalManagedVolume(api_, conn_, "zarn-cloud-managed", "v.qcow2");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "lookup managed storage volume failed");
  EXPECT_EQ(fake.pools_freed, 3);

  // A missing pool is never "absent".
  fake.pool_lookup_error = VIR_ERR_NO_STORAGE_POOL;
  Result<StorageVolume> no_pool = LookupOptionalManagedVolume(api_, conn_, "zarn-cloud-managed", "v.qcow2");
  ASSERT_FALSE(no_pool.has_value());
  const HypervisorError* node = FindHypervisorError(no_pool.error());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->code(), "storage_pool_unavailable");
  EXPECT_TRUE(Is(no_pool.error(), ErrUnavailable()));
  EXPECT_EQ(fake.pools_freed, 3);
}

TEST_F(FakeLibvirtTest, OptionalFilterLookup) {
  {
    Result<NetworkFilter> filter = LookupOptionalNetworkFilter(api_, conn_, "zarn-vm-x");
    ASSERT_TRUE(filter.has_value());
    EXPECT_TRUE(*filter);
  }
  EXPECT_EQ(fake.filters_freed, 1);

  fake.filter_lookup_error = VIR_ERR_NO_NWFILTER;
  Result<NetworkFilter> absent = LookupOptionalNetworkFilter(api_, conn_, "zarn-vm-x");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(*absent);

  fake.filter_lookup_error = VIR_ERR_OPERATION_INVALID;
  Result<NetworkFilter> failed = LookupOptionalNetworkFilter(api_, conn_, "zarn-vm-x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), ErrConflict()));
  EXPECT_EQ(failed.error().message(), "lookup VM network filter conflicts with current hypervisor state");
}

TEST(LibvirtVersionTest, SplitsTheNumber) {
  EXPECT_EQ(LibvirtVersion::FromNumber(9000000).ToString(), "9.0.0");
  EXPECT_EQ(LibvirtVersion::FromNumber(10002003).ToString(), "10.2.3");
  EXPECT_EQ(LibvirtVersion::FromNumber(7002000).ToString(), "7.2.0");
}

}  // namespace
}  // namespace zarn::hypervisor
