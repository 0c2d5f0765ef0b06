// The volume absence proof against a real directory pool.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/live_test_support.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/storage/evidence.h"

namespace zarn::hypervisor {
namespace {

// "absent", "present" or "error: <text>", for readable comparisons.
std::string Verdict(const Result<bool>& absent) {
  if (!absent) return "error: " + absent.error().message();
  return *absent ? "absent" : "present";
}

// Opens a system libvirt connection and a new test pool for each test, so a volume or FIFO made by
// one test is not carried into the next. The ASSERT checks in SetUp stop the test body from
// running with a null api_ or an empty handle_.
class DirPoolAbsenceLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testing::SystemLibvirt> libvirt = testing::OpenSystemLibvirt();
    ASSERT_TRUE(libvirt) << libvirt.error().message();
    api_ = libvirt->api;
    conn_ = std::move(libvirt->conn);
    Result<testing::TestDirPool> pool = testing::TestDirPool::Create("zarn-test-absence");
    ASSERT_TRUE(pool) << pool.error().message();
    pool_.emplace(std::move(*pool));
    handle_ = OwnStoragePool(*api_, api_->virStoragePoolLookupByName(conn_.get(), pool_->name().c_str()));
    ASSERT_TRUE(handle_);
  }

  void TearDown() override {
    // The looked-up handle is released while its connection is open and before the test pool it
    // refers to is dropped.
    handle_.Reset();
    pool_.reset();
  }

  Result<bool> Absent(const std::string& name) { return DirPoolVolumeAbsent(*api_, handle_.get(), name); }

  const LibvirtApi* api_ = nullptr;
  Connection conn_;
  std::optional<testing::TestDirPool> pool_;
  StoragePool handle_;
};

TEST_F(DirPoolAbsenceLiveTest, Verdicts) {
  EXPECT_EQ(Verdict(Absent("never-made.raw")), "absent");

  ASSERT_TRUE(pool_->CreateRawVolume("listed.raw", 4096));
  EXPECT_EQ(Verdict(Absent("listed.raw")), "present");

  // Files that libvirt's refresh skips, so it never lists them.
  std::filesystem::create_symlink(pool_->directory() + "/nowhere", pool_->directory() + "/dangling.raw");
  // Neither file holds data: the link's target does not exist and the FIFO is only a directory
  // entry, so the proof must judge by the entry itself.
  ASSERT_EQ(mkfifo((pool_->directory() + "/fifo.raw").c_str(), 0600), 0);
  for (const char* name : {"dangling.raw", "fifo.raw"}) {
    StorageVolume volume = OwnStorageVolume(*api_, api_->virStorageVolLookupByName(handle_.get(), name));
    // If libvirt listed the name, "present" would come from the listing and the look at the
    // directory would go untested.
    EXPECT_FALSE(volume) << name << " is listed by libvirt; the case proves nothing";
    EXPECT_EQ(Verdict(Absent(name)), "present") << name;
  }
}

TEST_F(DirPoolAbsenceLiveTest, UnsafeNameIsUnconfirmed) {
  Result<bool> absent = Absent("../escape.raw");
  ASSERT_FALSE(absent);
  const HypervisorError* error = FindHypervisorError(absent.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), "storage_absence_unconfirmed");
  EXPECT_EQ(error->public_message(), "storage volume absence could not be confirmed");
  // Both checks must hold on one error: its outer category is unavailable, while the name refusal
  // can still be found as its cause.
  EXPECT_TRUE(Is(absent.error(), ErrUnavailable()));
  EXPECT_TRUE(Is(absent.error(), UnsafeVolumeName()));
}

TEST_F(DirPoolAbsenceLiveTest, InactivePoolIsUnconfirmed) {
  // Virsh pool-destroy stops the pool but keeps its definition and directory, so handle_ still
  // names a known pool. No such file exists, yet the answer must be an error and not "absent".
  ASSERT_TRUE(testing::Virsh("pool-destroy " + pool_->name()));
  Result<bool> absent = Absent("never-made.raw");
  ASSERT_FALSE(absent);
  EXPECT_EQ(FindHypervisorError(absent.error())->code(), "storage_absence_unconfirmed");
}

}  // namespace
}  // namespace zarn::hypervisor
