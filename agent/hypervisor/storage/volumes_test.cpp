// Tests of the small-volume helpers: the size-checked download on the fake
// libvirt host, with faults injected where a call is to fail, and the
// volume definition document.
#include "agent/hypervisor/storage/volumes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/hypervisor/domain/test_errors.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using ::testing::HasSubstr;
using testing::CodeOf;
using testing::FakeError;
using testing::FakeHost;
using testing::MessageOf;

constexpr const char* kPool = "zarn-cloud-managed";
constexpr const char* kVolume = "small.raw";

// Gives each test a fresh fake host, and makes the teardown double as a check that no libvirt
// handle was leaked, including those opened inside the code under test.
class VolumesTest : public ::testing::Test {
 protected:
  // A host with a pool holding one small volume; the fixture holds a handle
  // of the volume.
  void SetUp() override {
    // Replaces any earlier host, so a test can call SetUp again and start with no recorded calls
    // or injected faults.
    host_.emplace();
    conn_ = host_->Connection();
    host_->AddPool(kPool, "/var/lib/zarn/managed").volumes[kVolume].capacity = 1024;
    virStoragePoolPtr pool = api().virStoragePoolLookupByName(conn_, kPool);
    volume_ = api().virStorageVolLookupByName(pool, kVolume);
    // The pool handle was needed only for the lookup. Keeping it would make the live handle count
    // in TearDown nonzero.
    api().virStoragePoolFree(pool);
    ASSERT_NE(volume_, nullptr);
  }

  void TearDown() override {
    api().virStorageVolFree(volume_);
    EXPECT_EQ(host_->LiveHandles(), 0) << "every libvirt handle is released";
  }

  const LibvirtApi& api() const { return host_->Api(); }

  std::optional<FakeHost> host_;
  virConnectPtr conn_ = nullptr;
  virStorageVolPtr volume_ = nullptr;
};

TEST_F(VolumesTest, ReadsTheWholeVolume) {
  // Refers to the host's own record, so the edits below are seen through the volume_ handle that
  // SetUp opened earlier.
  testing::FakeVolume& small = *host_->FindVolume(kPool, kVolume);
  small.bytes = R"({"id":"debian-12"})";
  // The download asks for as many bytes as the capacity states, so the 1024 from SetUp must give
  // way to the real length.
  small.capacity = small.bytes.size();
  Result<std::string> read = DownloadSmallVolume(Background(), api(), conn_, volume_, small.bytes.size());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, small.bytes);
}

TEST_F(VolumesTest, SmallVolumeSizeIsCheckedBeforeDownloading) {
  testing::FakeVolume& small = *host_->FindVolume(kPool, kVolume);
  // The two values lie just outside the accepted range of 1 to 65536.
  for (int capacity : {0, 65537}) {
    small.capacity = capacity;
    Result<std::string> bytes = DownloadSmallVolume(Background(), api(), conn_, volume_, 65536);
    ASSERT_FALSE(bytes) << capacity;
    EXPECT_EQ(CodeOf(bytes.error()), "invalid_volume_size");
    EXPECT_EQ(MessageOf(bytes.error()), "managed volume has an invalid size");
  }
  // No stream was created, so both refusals came before the transfer began.
  EXPECT_EQ(host_->CallCount("virStreamNew"), 0);

  // The handle outlives its volume here, which makes the size query itself fail. The reference
  // small dangles from this point and must not be used.
  host_->pools.at(kPool).volumes.erase(kVolume);
  Result<std::string> missing = DownloadSmallVolume(Background(), api(), conn_, volume_, 65536);
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), "storage_volume_not_found");
  EXPECT_EQ(MessageOf(missing.error()), "storage volume was not found");

  // At the limit the download starts; its failure is translated.
  TearDown();
  // The old handle has to be freed before this call overwrites volume_. The new host also counts
  // calls from zero, so the single virStreamNew expected below belongs to this download alone.
  SetUp();
  host_->FindVolume(kPool, kVolume)->capacity = 65536;
  host_->FailCall("virStreamNew", FakeError(VIR_ERR_RPC, VIR_FROM_STREAMS));
  Result<std::string> failed = DownloadSmallVolume(Background(), api(), conn_, volume_, 65536);
  ASSERT_FALSE(failed);
  EXPECT_EQ(host_->CallCount("virStreamNew"), 1);
  EXPECT_EQ(CodeOf(failed.error()), "libvirt_error");
  EXPECT_EQ(MessageOf(failed.error()), "download storage volume failed");
}

TEST(StorageVolumeXMLTest, WritesNameCapacityAndFormat) {
  Result<std::string> xml = StorageVolumeXML("zarn-template-debian-12.json", 321, "raw");
  ASSERT_TRUE(xml) << xml.error().message();
  // The whole text is compared, which pins element order, indentation and the final newline.
  EXPECT_EQ(*xml,
            "<volume>\n  <name>zarn-template-debian-12.json</name>\n  <capacity unit=\"bytes\">321</capacity>\n"
            "  <target>\n    <format type=\"raw\"/>\n  </target>\n</volume>\n");
  // The capacity is the largest 64-bit unsigned value, which would show up as -1 or be cut short
  // if it passed through a signed or narrower type.
  Result<std::string> escaped = StorageVolumeXML("a<&>b", 18446744073709551615ULL, "qcow2");
  ASSERT_TRUE(escaped);
  EXPECT_THAT(*escaped, HasSubstr("<name>a&lt;&amp;&gt;b</name>"));
  EXPECT_THAT(*escaped, HasSubstr(">18446744073709551615<"));
  // XML 1.0 has no way to write 0x02, not even as a character reference, so an error is expected
  // instead of escaping.
  EXPECT_FALSE(StorageVolumeXML(std::string("a\x02", 2), 1, "raw"));
}

}  // namespace
}  // namespace zarn::hypervisor
