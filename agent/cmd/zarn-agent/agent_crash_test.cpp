// The built zarn-agent killed with SIGKILL while one of its worker processes
// runs a storage configuration, then started again on the same state:
//
//   - a worker that has not finished dies with its agent, and the restarted
//     agent fails the operation "result_unconfirmed" with its execution
//     fenced; the worker's directory stays;
//   - a worker that finished while its agent could no longer take note (the
//     agent was stopped with SIGSTOP) left evidence: its receipt, or only
//     its own journal when the receipt could not be published. The
//     restarted agent finishes the operation from that evidence, removes
//     the worker's directory and delivers the completion.
//
// The worker is held at a defined point without any hook in the agent: the
// configuration file is a FIFO. The agent reads it once at start-up; each
// worker opens it again and blocks there until the test writes the next
// copy, before it has opened its journal or touched libvirt.
//
// Needs the libvirt daemon; refuses to run when the host already has any of
// the fixed storage pools and removes them again afterwards.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/auth/actor.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/storage_pools.h"
#include "agent/operation/journal.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/json/tree.h"
#include "base/json/writer.h"
#include "base/time/time.h"
#include "testing/agent/agent_channel.h"
#include "testing/agent/signed_requests.h"
#include "testing/agent/worker_processes.h"
#include "testing/gateway/gateway_process.h"
#include "testing/panel/panel_process.h"
#include "testing/panel/trusted_certificates.h"
#include "wire/signing.h"

namespace zarn::agent {
namespace {

using namespace std::chrono_literals;
using hypervisor::testing::AnyFixedPoolDefined;
using hypervisor::testing::MakeReachableTempDir;
using hypervisor::testing::RemoveFixedPoolsUnder;
using hypervisor::testing::Virsh;
using zarn::testing::EventInt;
using zarn::testing::EventText;
using zarn::testing::JsonQuoted;
using zarn::testing::ReadTextFile;
using zarn::testing::SendOnConnection;
using zarn::testing::SignedRequestMessage;
using zarn::testing::SpawnAgent;
using zarn::testing::StandInGateway;
using zarn::testing::TakeAgentMessage;
using zarn::testing::TakeControlConnection;
using zarn::testing::WaitForWorkerOf;
using zarn::testing::WaitUntilEnded;
using zarn::testing::WaitUntilWaitingForFifoWriter;
using zarn::testing::WriteToFifoReader;

const std::string kSecret = "agent-crash-secret-0123456789abcdef012";
constexpr auto kWait = 30s;

std::string AsText(const json::Value& value) { return json::ToJson(value).value_or("?"); }

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

class AgentCrashTest : public zarn::testing::TrustedCertificatesTest {
 protected:
  void SetUp() override {
    if (!Virsh("version")) GTEST_SKIP() << "the libvirt daemon is not reachable";
    if (AnyFixedPoolDefined()) GTEST_SKIP() << "the host already has fixed storage pools";
    Result<std::string> root = MakeReachableTempDir("zarn-agent-crash");
    ASSERT_TRUE(root.has_value());
    root_ = *root;
    storage_body_ = "{";
    for (const char* role : {"managed", "template", "seed", "user_iso", "rescue"}) {
      const std::string path = root_ + "/" + role;
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      if (storage_body_.size() > 1) storage_body_ += ",";
      storage_body_ += JsonQuoted(std::string(role) + "_directory") + ":" + JsonQuoted(path);
    }
    storage_body_ += "}";
    ASSERT_EQ(mkfifo(ConfigPath().c_str(), 0600), 0);

    Result<std::unique_ptr<StandInGateway>> started =
        StandInGateway::Start(certificates_->server_certificate, certificates_->server_key);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    gateway_ = std::move(*started);
  }

  void TearDown() override {
    if (agent_pid_ > 0) {
      kill(agent_pid_, SIGKILL);
      waitpid(agent_pid_, nullptr, 0);
    }
    gateway_.reset();
    if (root_.empty()) return;
    RemoveFixedPoolsUnder(root_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string ConfigPath() const { return root_ + "/config.json"; }
  std::string JournalPath() const { return root_ + "/state/journal.db"; }
  std::string WorkerDir(const std::string& operation_id) const { return JournalPath() + ".workers/" + operation_id; }
  std::string LogPath() const { return root_ + "/agent-" + std::to_string(starts_) + ".log"; }

  // Writes one copy of the configuration into the FIFO as soon as a reader
  // (the agent, or a worker) has opened it; false when none does in time.
  bool FeedConfig(std::chrono::milliseconds timeout = kWait) {
    const std::string text = R"({
      "panel_url": )" + JsonQuoted(gateway_->Origin()) + R"(,
      "agent_id": "42",
      "agent_secret": )" + JsonQuoted(kSecret) + R"(,
      "journal_path": )" + JsonQuoted(JournalPath()) + R"(,
      "storage_path_roots": [)" + JsonQuoted(root_) + R"(],
      "firmware_loader": "/usr/share/seabios/bios-256k.bin",
      "firmware_nvram_template": )" + JsonQuoted(root_ + "/vars.fd") + R"(,
      "nvram_directory": )" + JsonQuoted(root_ + "/nvram") + R"(
    })";
    return WriteToFifoReader(ConfigPath(), text, timeout);
  }

  // Starts the agent (its log in a file of its own per start) and hands it
  // its configuration.
  void StartAgent() {
    ++starts_;
    const std::string log_path = LogPath();
    const std::string config = ConfigPath();
    agent_pid_ = SpawnAgent(ZARN_AGENT_BINARY, config, log_path);
    ASSERT_GT(agent_pid_, 0);
    ASSERT_TRUE(FeedConfig()) << "the agent did not read its configuration";
  }

  void KillAgent() {
    ASSERT_EQ(kill(agent_pid_, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(agent_pid_, &status, 0), agent_pid_);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    agent_pid_ = -1;
  }

  // Ends the agent with SIGTERM; its exit status, or -1.
  int Terminate() {
    EXPECT_EQ(kill(agent_pid_, SIGTERM), 0);
    int status = 0;
    EXPECT_EQ(waitpid(agent_pid_, &status, 0), agent_pid_);
    agent_pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The next control connection the agent opened; -1 when none came.
  int ControlConnection() {
    Result<int> conn = TakeControlConnection(*gateway_, kWait);
    EXPECT_TRUE(conn.has_value()) << conn.error().message() << ReadTextFile(LogPath());
    return conn.value_or(-1);
  }

  void Send(int conn, const std::string& text) { SendOnConnection(*gateway_, conn, text); }

  // The agent's answer to the control request `id` (a null value when none).
  json::Value ResponseTo(const std::string& id) {
    Result<json::Value> response = TakeAgentMessage(*gateway_, "response", "id", id, kWait);
    if (!response) ADD_FAILURE() << "no response to " << id << ": " << response.error().message();
    return response.value_or(json::Value());
  }

  // The completion message of `operation_id` (a null value when none came).
  json::Value CompletionOf(const std::string& operation_id) {
    Result<json::Value> completion = TakeAgentMessage(*gateway_, "completion", "operation_id", operation_id, kWait);
    if (!completion) {
      ADD_FAILURE() << "no completion of " << operation_id << ": " << completion.error().message()
                    << ReadTextFile(LogPath());
    }
    return completion.value_or(json::Value());
  }

  // Starts the agent, sends it a storage configuration and waits until its
  // worker process waits in front of the configuration FIFO. The worker's
  // pid, or -1.
  pid_t StartWorkerAndHoldIt(const std::string& operation_id) {
    StartAgent();
    const int conn = ControlConnection();
    if (conn <= 0) return -1;
    const auth::Actor actor{.user_id = 1, .is_admin = true, .is_super_admin = true, .can_manage = true,
                            .operation_id = operation_id};
    Send(conn, SignedRequestMessage(kSecret, "request-" + operation_id, "POST", "/v1/storage/configuration",
                                    storage_body_, actor));
    const json::Value answer = ResponseTo("request-" + operation_id);
    EXPECT_EQ(EventInt(answer, "status"), 202) << EventText(answer, "body");
    const pid_t worker = WaitForWorkerOf(agent_pid_, kWait);
    EXPECT_GT(worker, 0) << ReadTextFile(LogPath());
    if (worker <= 0) return -1;
    // Only there has the worker read its whole request, which the agent
    // feeds it: from then on the agent may be stopped.
    if (!WaitUntilWaitingForFifoWriter(worker, kWait)) {
      ADD_FAILURE() << "the worker never opened its configuration";
      return -1;
    }
    // The executor published the identity before it started the worker.
    EXPECT_TRUE(Exists(WorkerDir(operation_id) + "/request-identity.json"));
    return worker;
  }

  // The agent journal's record of `operation_id`, read with no agent running.
  operation::Record RecordOf(const std::string& operation_id) {
    Result<std::unique_ptr<operation::Journal>> journal =
        operation::Journal::OpenWithHeavyIOConcurrency(JournalPath(), 2);
    EXPECT_TRUE(journal.has_value()) << journal.error().message();
    if (!journal) return {};
    Result<operation::Record> record = (*journal)->Get(operation_id);
    EXPECT_TRUE(record.has_value()) << record.error().message();
    EXPECT_TRUE((*journal)->Close().has_value());
    return record ? *record : operation::Record{};
  }

  std::string root_;
  std::string storage_body_;
  std::unique_ptr<StandInGateway> gateway_;
  pid_t agent_pid_ = -1;
  int starts_ = 0;
};

TEST_F(AgentCrashTest, UnfinishedWorkerDiesWithTheAgentAndTheRestartFencesItsOperation) {
  const std::string operation_id = "op-crash-fenced-01";
  const pid_t worker = StartWorkerAndHoldIt(operation_id);
  ASSERT_GT(worker, 0);

  KillAgent();
  EXPECT_TRUE(WaitUntilEnded(worker, 5s)) << "the worker outlived its agent";

  StartAgent();
  ASSERT_GT(ControlConnection(), 0);
  // The restarted agent reports the operation as unconfirmed.
  const json::Value completion = CompletionOf(operation_id);
  EXPECT_EQ(EventText(completion, "status"), "failed") << AsText(completion);
  EXPECT_EQ(EventText(completion, "error_code"), "result_unconfirmed");
  // Without a receipt of its own, the worker's directory stays (also once
  // the completion has been claimed for delivery).
  EXPECT_TRUE(Exists(WorkerDir(operation_id) + "/request-identity.json"));
  EXPECT_FALSE(Exists(WorkerDir(operation_id) + "/completion.json"));
  // The worker died before it opened its journal, let alone libvirt.
  EXPECT_FALSE(Exists(WorkerDir(operation_id) + "/journal.db"));
  EXPECT_EQ(Terminate(), 0) << ReadTextFile(LogPath());

  const operation::Record record = RecordOf(operation_id);
  EXPECT_EQ(record.state, "failed");
  ASSERT_TRUE(record.error.has_value());
  EXPECT_EQ(record.error->code, "result_unconfirmed");
  EXPECT_TRUE(record.effect_may_have_applied);
  EXPECT_TRUE(record.execution_fenced);
}

// The agent is stopped, so that its worker finishes unobserved, and then
// killed. The worker either published its receipt, or, with the receipt's
// name taken by a directory, failed to publish it after its own journal had
// recorded the final state.
TEST_F(AgentCrashTest, RestartFinishesTheOperationFromTheWorkersEvidence) {
  struct Case {
    const char* name;
    const char* operation_id;
    bool receipt_blocked;
  };
  for (const Case& test : {Case{"receipt", "op-crash-receipt-01", false},
                           Case{"worker journal", "op-crash-journal-01", true}}) {
    SCOPED_TRACE(test.name);
    const std::string worker_dir = WorkerDir(test.operation_id);
    const pid_t worker = StartWorkerAndHoldIt(test.operation_id);
    ASSERT_GT(worker, 0);
    if (test.receipt_blocked) {
      ASSERT_EQ(mkdir((worker_dir + "/completion.json").c_str(), 0700), 0);
    }

    ASSERT_EQ(kill(agent_pid_, SIGSTOP), 0);
    ASSERT_TRUE(FeedConfig()) << "the worker did not read its configuration";
    ASSERT_TRUE(WaitUntilEnded(worker, 60s)) << "the worker did not finish";
    // The evidence left behind: the worker journal, and a receipt unless
    // its name was taken.
    EXPECT_TRUE(Exists(worker_dir + "/journal.db"));
    EXPECT_EQ(std::filesystem::is_regular_file(worker_dir + "/completion.json"), !test.receipt_blocked);
    KillAgent();

    StartAgent();
    ASSERT_GT(ControlConnection(), 0);
    // Recovery ran before the control channel: the directory is gone.
    EXPECT_FALSE(Exists(worker_dir)) << ReadTextFile(LogPath());
    const json::Value completion = CompletionOf(test.operation_id);
    EXPECT_EQ(EventText(completion, "status"), "succeeded") << AsText(completion);
    EXPECT_EQ(Terminate(), 0) << ReadTextFile(LogPath());

    const operation::Record record = RecordOf(test.operation_id);
    EXPECT_EQ(record.state, "succeeded");
    EXPECT_FALSE(record.error.has_value());
    EXPECT_FALSE(record.execution_fenced);
    EXPECT_TRUE(Virsh("pool-info " + std::string(hypervisor::StoragePoolName("managed"))).has_value());
    RemoveFixedPoolsUnder(root_);
  }
}

}  // namespace
}  // namespace zarn::agent
