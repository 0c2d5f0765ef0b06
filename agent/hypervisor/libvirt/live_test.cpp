// Talks to the running libvirt daemon ("qemu:///system") through the
// loaded table. Needs the daemon: scripts/setup starts it.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"

namespace zarn::hypervisor {
namespace {

// Gives the tests the loaded table as a plain reference. The function returns a value, so it can't
// use ASSERT_TRUE; the EXPECT records the message and the abort keeps a failed load from being
// dereferenced.
const LibvirtApi& Api() {
  Result<const LibvirtApi*> api = LoadLibvirtApi();
  EXPECT_TRUE(api.has_value()) << api.error().message();
  if (!api) std::abort();
  return **api;
}

// Comparing the two pointers, not the tables' contents, shows that a second load hands out the
// same table.
TEST(LibvirtLiveTest, LoadsEveryEntryOnce) {
  Result<const LibvirtApi*> first = LoadLibvirtApi();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  Result<const LibvirtApi*> second = LoadLibvirtApi();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
// The function-list macros apply this to each name they hold, giving one check per table entry;
// `#name` puts the entry's name in the message when its pointer is null.
#define ZARN_EXPECT_LOADED(name) EXPECT_NE((*first)->name, nullptr) << #name;
  ZARN_LIBVIRT_CORE_FUNCTIONS(ZARN_EXPECT_LOADED)
  ZARN_LIBVIRT_QEMU_FUNCTIONS(ZARN_EXPECT_LOADED)
#undef ZARN_EXPECT_LOADED
}

TEST(LibvirtLiveTest, ReadsTheVersionOverARealConnection) {
  const LibvirtApi& api = Api();
  Result<Connection> conn = OpenLibvirtConnection(api, "qemu:///system");
  ASSERT_TRUE(conn.has_value()) << conn.error().message();

  Result<LibvirtVersion> version = ConnectionLibraryVersion(api, conn->get());
  ASSERT_TRUE(version.has_value()) << version.error().message();
  EXPECT_GE(version->major, 9u) << version->ToString();

  // The daemon runs the same release as the client library on this host.
  unsigned long client = 0;
  // Only the client library's own number is wanted, so the hypervisor type and its version are
  // passed as null.
  ASSERT_EQ(api.virGetVersion(&client, nullptr, nullptr), 0);
  EXPECT_EQ(LibvirtVersion::FromNumber(client).ToString(), version->ToString());
}

TEST(LibvirtLiveTest, RealFailuresAreCapturedAndTranslated) {
  const LibvirtApi& api = Api();
  Result<Connection> conn = OpenLibvirtConnection(api, "qemu:///system");
  ASSERT_TRUE(conn.has_value()) << conn.error().message();

  // libvirt's default printer would write the failure to standard error.
  ::testing::internal::CaptureStderr();
  // The UUID is well formed, so the call gets past parsing and fails because no such domain
  // exists.
  Domain domain = OwnDomain(api, api.virDomainLookupByUUIDString(conn->get(), "00000000-0000-4000-8000-000000000000"));
  // Captured directly after the lookup, because a later libvirt call could replace the thread's
  // last error.
  const Error failure = CaptureLibvirtError(api, "virDomainLookupByUUIDString");
  // Ends the capture before the ASSERT below, which may leave the test early and would otherwise
  // keep standard error redirected.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(domain);
  EXPECT_EQ(LibvirtErrorCode(failure), VIR_ERR_NO_DOMAIN) << failure.message();
  const Error translated = TranslateLibvirtError("lookup domain by UUID", failure);
  EXPECT_TRUE(Is(translated, ErrNotFound()));
  EXPECT_EQ(translated.message(), "virtual machine was not found");

  // Absence here is a success that holds an empty handle, so the result and the handle are checked
  // separately.
  Result<NetworkFilter> filter = LookupOptionalNetworkFilter(api, conn->get(), "zarn-no-such-filter");
  ASSERT_TRUE(filter.has_value()) << filter.error().message();
  EXPECT_FALSE(*filter);

  // The pool lookup fails first, so the volume name is never looked up. A missing pool is an
  // error, unlike a missing volume.
  Result<StorageVolume> volume = LookupOptionalManagedVolume(api, conn->get(), "zarn-no-such-pool", "v.qcow2");
  ASSERT_FALSE(volume.has_value());
  EXPECT_EQ(FindHypervisorError(volume.error())->code(), "storage_pool_unavailable");
}

// The daemon answers the volume listing with every volume of a pool that
// holds more than 1,024.
TEST(LibvirtLiveTest, VolumeNamesOfAPoolOfMoreThan1024Volumes) {
  const LibvirtApi& api = Api();
  Result<Connection> conn = OpenLibvirtConnection(api, "qemu:///system");
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  Result<testing::TestDirPool> pool = testing::TestDirPool::Create("zarn-test-listing");
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  constexpr int kVolumes = 1100;
  // Each temporary stream creates an empty file and closes it at once. Starting at 10000 keeps all
  // numbers five digits long, so text order equals numeric order: v10000.raw to v11099.raw.
  for (int i = 0; i < kVolumes; ++i) std::ofstream(pool->directory() + "/v" + std::to_string(10000 + i) + ".raw");
  // libvirt learns of files made directly in the directory only when the pool is refreshed;
  // without this the listing would miss them.
  ASSERT_TRUE(testing::Virsh("pool-refresh " + testing::ShellQuote(pool->name())));

  StoragePool handle = OwnStoragePool(api, api.virStoragePoolLookupByName(conn->get(), pool->name().c_str()));
  ASSERT_TRUE(handle) << CaptureLibvirtError(api, "virStoragePoolLookupByName").message();
  Result<std::vector<std::string>> names = ListAllVolumeNames(api, handle.get(), "list test volumes");
  ASSERT_TRUE(names.has_value()) << names.error().message();
  ASSERT_EQ(names->size(), static_cast<size_t>(kVolumes));
  // The listing promises no sorted order. Sorting makes front() and back() meaningful and is
  // required by the binary_search below.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(names->front(), "v10000.raw");
  EXPECT_EQ(names->back(), "v" + std::to_string(10000 + kVolumes - 1) + ".raw");

  // The bounded listing of the catalog sees the first 1,024 of them.
  Result<std::vector<std::string>> first = ListFirstVolumeNames(api, handle.get(), 1024, "list test volumes");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->size(), 1024u);
  // Which 1,024 names come back is up to libvirt, so the test only asks that each also appears in
  // the full listing.
  for (const std::string& name : *first) EXPECT_TRUE(std::binary_search(names->begin(), names->end(), name)) << name;
}

TEST(LibvirtLiveTest, UnknownUriFailsWithCapturedError) {
  const LibvirtApi& api = Api();
  Result<Connection> conn = OpenLibvirtConnection(api, "zarn-bogus:///nowhere");
  ASSERT_FALSE(conn.has_value());
  // A missing code would mean the error did not come from libvirt, and 0 is libvirt's "no error"
  // value, so both are ruled out.
  EXPECT_NE(LibvirtErrorCode(conn.error()), std::nullopt);
  EXPECT_NE(LibvirtErrorCode(conn.error()), 0);
}

}  // namespace
}  // namespace zarn::hypervisor
