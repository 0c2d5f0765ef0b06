// Test support (tests only): the libvirt table and a connection to the
// running system daemon ("qemu:///system") for tests against it, and a
// fixture for those that need a pool of their own and a scratch directory.
//
//   Result<SystemLibvirt> libvirt = testing::OpenSystemLibvirt();
//   ASSERT_TRUE(libvirt) << libvirt.error().message();
//   ... libvirt->api, libvirt->conn.get() ...
//
//   class StreamLiveTest : public testing::DirPoolLiveTest {
//    protected:
//     StreamLiveTest() : DirPoolLiveTest("zarn-test-stream") {}
//   };
//   TEST_F(StreamLiveTest, Uploads) { ... api_, conn_.get(), pool_->name(), files_ ... }
//
// DirPoolLiveTest loads the libvirt table and starts the event loop once per
// suite (storage streams need it before any connection opens); per test it
// opens a connection, makes a TestDirPool named after the prefix and a
// directory QEMU can reach ("<prefix>-files-XXXXXX"). Both go again after
// the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/records.h"
#include "base/error.h"

namespace zarn::hypervisor::testing {

struct SystemLibvirt {
  const LibvirtApi* api = nullptr;
  Connection conn;
};

// Loads the libvirt table and connects to qemu:///system.
inline Result<SystemLibvirt> OpenSystemLibvirt() {
  Result<const LibvirtApi*> api = LoadLibvirtApi();
  if (!api) return Fail(api.error());
  Result<Connection> conn = OpenLibvirtConnection(**api, "qemu:///system");
  if (!conn) return Fail(conn.error());
  return SystemLibvirt{.api = *api, .conn = std::move(*conn)};
}

// The five storage roles in reachable directories named after them under
// `root` ("<root>/managed", "<root>/template", ...).
inline StorageConfigurationRequest MakeStorageDirectories(const std::string& root) {
  StorageConfigurationRequest storage;
  storage.managed_directory = MakeReachableDir(root + "/managed");
  storage.template_directory = MakeReachableDir(root + "/template");
  storage.seed_directory = MakeReachableDir(root + "/seed");
  storage.user_iso_directory = MakeReachableDir(root + "/user_iso");
  storage.rescue_directory = MakeReachableDir(root + "/rescue");
  return storage;
}

class DirPoolLiveTest : public ::testing::Test {
 protected:
  explicit DirPoolLiveTest(std::string prefix) : prefix_(std::move(prefix)) {}

  static void SetUpTestSuite() {
    Result<const LibvirtApi*> loaded = LoadLibvirtApi();
    ASSERT_TRUE(loaded) << loaded.error().message();
    api_ = *loaded;
    Result<void> loop = StartLibvirtEventLoop(*api_);
    ASSERT_TRUE(loop) << loop.error().message();
  }

  void SetUp() override {
    ASSERT_NE(api_, nullptr);
    Result<Connection> conn = OpenLibvirtConnection(*api_, "qemu:///system");
    ASSERT_TRUE(conn) << conn.error().message();
    conn_ = std::move(*conn);
    Result<TestDirPool> pool = TestDirPool::Create(prefix_);
    ASSERT_TRUE(pool) << pool.error().message();
    pool_.emplace(std::move(*pool));
    Result<std::string> files = MakeReachableTempDir(prefix_ + "-files");
    ASSERT_TRUE(files) << files.error().message();
    files_ = *files;
  }

  void TearDown() override {
    pool_.reset();
    if (!files_.empty()) std::filesystem::remove_all(files_);
  }

  static inline const LibvirtApi* api_ = nullptr;
  Connection conn_;
  std::optional<TestDirPool> pool_;
  std::string files_;

 private:
  const std::string prefix_;
};

}  // namespace zarn::hypervisor::testing
