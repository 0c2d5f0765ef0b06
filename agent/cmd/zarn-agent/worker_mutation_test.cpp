// One mutation the way the agent runs it: the subprocess executor starts
// the built zarn-agent in worker mode, which configures the host's storage
// pools on the real libvirt daemon and leaves its receipt. The test refuses
// to run when the host already has any of the fixed pools (they would
// belong to someone else) and removes them again afterwards.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/storage_pools.h"
#include "agent/worker/executor.h"
#include "agent/worker/protocol.h"

namespace zarn::agent {
namespace {

using hypervisor::testing::AnyFixedPoolDefined;
using hypervisor::testing::MakeReachableTempDir;
using hypervisor::testing::RemoveFixedPools;
using hypervisor::testing::Virsh;

class WorkerMutationTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Virsh("version")) GTEST_SKIP() << "the libvirt daemon is not reachable";
    if (AnyFixedPoolDefined()) GTEST_SKIP() << "the host already has fixed storage pools";
    Result<std::string> root = MakeReachableTempDir("zarn-agent-worker-test");
    ASSERT_TRUE(root.has_value());
    root_ = *root;
  }

  void TearDown() override {
    if (root_.empty()) return;
    RemoveFixedPools();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string MakeDir(const std::string& name) {
    const std::string path = root_ + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    return path;
  }

  std::string WriteConfig() {
    const std::string path = root_ + "/config.json";
    std::ofstream(path) << R"({
      "panel_url": "https://127.0.0.1:9",
      "agent_id": "42",
      "agent_secret": "0123456789abcdef0123456789abcdef",
      "journal_path": ")" + root_ + R"(/state/journal.db",
      "storage_path_roots": [")" + root_ + R"("],
      "firmware_loader": "/usr/share/seabios/bios-256k.bin",
      "firmware_nvram_template": ")" + root_ + R"(/vars.fd",
      "nvram_directory": ")" + root_ + R"(/nvram"
    })";
    return path;
  }

  std::string root_;
};

TEST_F(WorkerMutationTest, StorageConfigurationRunsInAWorkerProcess) {
  const std::string body = R"({"managed_directory":")" + MakeDir("managed") + R"(","template_directory":")" +
                           MakeDir("templates") + R"(","seed_directory":")" + MakeDir("seeds") +
                           R"(","user_iso_directory":")" + MakeDir("isos") + R"(","rescue_directory":")" +
                           MakeDir("rescue") + R"("})";
  const std::string state_dir = root_ + "/state/journal.db.workers";
  Result<std::unique_ptr<worker::SubprocessExecutor>> executor =
      worker::SubprocessExecutor::New(ZARN_AGENT_BINARY, WriteConfig(), state_dir);
  ASSERT_TRUE(executor.has_value()) << executor.error().message();

  worker::Request request;
  request.method = "POST";
  request.request_target = "/v1/storage/configuration";
  request.body = body;
  request.operation_id = "op-storage01";
  request.actor.user_id = 1;
  request.actor.is_admin = true;
  request.actor.is_super_admin = true;
  request.actor.can_manage = true;
  request.actor.operation_id = request.operation_id;
  request.fingerprint = worker::Fingerprint(request.method, request.request_target, request.body);

  const worker::MutationOutcome outcome = (*executor)->Execute(Background(), request);
  ASSERT_FALSE(outcome.failure.has_value()) << outcome.failure->message();
  EXPECT_TRUE(outcome.result.starts_with("{")) << outcome.result;

  Result<worker::Response> receipt = worker::ReadReceipt(state_dir + "/op-storage01/completion.json");
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_EQ(receipt->status, "succeeded");
  EXPECT_EQ(receipt->fingerprint, request.fingerprint);
  // The worker's own journal lies beside its receipt; the pool exists.
  EXPECT_TRUE(std::filesystem::exists(state_dir + "/op-storage01/journal.db"));
  EXPECT_TRUE(Virsh("pool-info " + std::string(hypervisor::StoragePoolName("managed"))).has_value());
}

}  // namespace
}  // namespace zarn::agent
