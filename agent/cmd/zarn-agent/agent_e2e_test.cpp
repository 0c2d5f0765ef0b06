// The built zarn-agent against the stand-in gateway (a test TLS origin) and
// the libvirt daemon: it connects, answers a signed health request through
// the control channel, refuses the same request replayed (the journal keeps
// the nonces), and ends with status 0 on SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/auth/actor.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/storage_pools.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/json/tree.h"
#include "base/json/writer.h"
#include "base/time/time.h"
#include "testing/agent/agent_channel.h"
#include "testing/agent/signed_requests.h"
#include "testing/gateway/gateway_process.h"
#include "testing/panel/panel_process.h"
#include "testing/panel/trusted_certificates.h"
#include "wire/signing.h"

namespace zarn::agent {
namespace {

using namespace std::chrono_literals;
using zarn::testing::EventInt;
using zarn::testing::EventText;
using zarn::testing::JsonQuoted;
using zarn::testing::ReadTextFile;
using zarn::testing::SendOnConnection;
using zarn::testing::SignedRequestMessage;
using zarn::testing::SpawnAgent;
using zarn::testing::SpawnAgentLoggingTo;
using zarn::testing::StandInGateway;
using zarn::testing::TakeAgentMessage;
using zarn::testing::TakeControlConnection;
using hypervisor::testing::AnyFixedPoolDefined;
using hypervisor::testing::MakeReachableTempDir;
using hypervisor::testing::RemoveFixedPools;
using hypervisor::testing::Virsh;

const std::string kSecret = "agent-e2e-secret-0123456789abcdef0123";
constexpr auto kWait = 30s;

std::string SignedGetMessage(const std::string& id, const std::string& target) {
  return SignedRequestMessage(kSecret, id, "GET", target, "", auth::Actor{.user_id = 5});
}

class AgentEndToEndTest : public zarn::testing::TrustedCertificatesTest {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarn-agent-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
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
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  // `storage_root`: the one storage path root (a directory under the test's
  // directory when empty). The log goes to LogPath(), or to `log_fd` when
  // one is given.
  void StartAgent(const std::string& storage_root = "", int log_fd = -1) {
    const std::string root = storage_root.empty() ? directory_ + "/storage" : storage_root;
    const std::string config = directory_ + "/config.json";
    std::ofstream(config) << R"({
      "panel_url": )" << JsonQuoted(gateway_->Origin()) << R"(,
      "agent_id": "42",
      "agent_secret": )" << JsonQuoted(kSecret) << R"(,
      "journal_path": ")" << directory_ << R"(/state/journal.db",
      "storage_path_roots": [")" << root << R"("],
      "firmware_loader": "/usr/share/OVMF/OVMF_CODE.fd",
      "firmware_nvram_template": "/usr/share/OVMF/OVMF_VARS.fd",
      "nvram_directory": ")" << directory_ << R"(/nvram"
    })";
    agent_pid_ = log_fd >= 0 ? SpawnAgentLoggingTo(ZARN_AGENT_BINARY, config, log_fd)
                             : SpawnAgent(ZARN_AGENT_BINARY, config, LogPath());
  }

  std::string LogPath() const { return directory_ + "/agent.log"; }

  int ControlConnection() {
    Result<int> conn = TakeControlConnection(*gateway_, kWait);
    EXPECT_TRUE(conn.has_value()) << conn.error().message() << ReadTextFile(LogPath());
    return conn.value_or(-1);
  }

  void Send(int conn, const std::string& text) { SendOnConnection(*gateway_, conn, text); }

  std::string JournalPath() const { return directory_ + "/state/journal.db"; }

  json::Value ResponseTo(const std::string& id) {
    Result<json::Value> response = TakeAgentMessage(*gateway_, "response", "id", id, kWait);
    if (!response) ADD_FAILURE() << "no response to " << id << ": " << response.error().message();
    return response.value_or(json::Value());
  }

  // Ends the agent with SIGTERM; its exit status, or -1.
  int Terminate() {
    EXPECT_EQ(kill(agent_pid_, SIGTERM), 0);
    int status = 0;
    EXPECT_EQ(waitpid(agent_pid_, &status, 0), agent_pid_);
    agent_pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string directory_;
  std::unique_ptr<StandInGateway> gateway_;
  pid_t agent_pid_ = -1;
};

TEST_F(AgentEndToEndTest, AnswersSignedRequestsAndStopsOnSigterm) {
  StartAgent();
  const int conn = ControlConnection();
  ASSERT_GT(conn, 0);

  const std::string health = SignedGetMessage("health-0001", "/v1/health");
  Send(conn, health);
  const json::Value answer = ResponseTo("health-0001");
  EXPECT_EQ(EventInt(answer, "status"), 200) << EventText(answer, "body");
  EXPECT_NE(EventText(answer, "body").find(R"("status":"ok")"), std::string::npos) << EventText(answer, "body");

  // The same signed request again: its nonce is in the journal.
  std::string replay = health;
  replay.replace(replay.find("health-0001"), 11, "health-0002");
  Send(conn, replay);
  const json::Value replayed = ResponseTo("health-0002");
  EXPECT_EQ(EventInt(replayed, "status"), 401);
  EXPECT_NE(EventText(replayed, "body").find("replayed_request"), std::string::npos) << EventText(replayed, "body");

  EXPECT_EQ(Terminate(), 0);
  const std::string log = ReadTextFile(LogPath());
  EXPECT_NE(log.find("zarn host agent 0.1.0 connecting to panel as Agent 42\n"), std::string::npos) << log;
  Result<json::Value> closed = gateway_->Take("closed", kWait, conn);
  EXPECT_TRUE(closed.has_value());
}

// Nobody reads the agent's log any more (`zarn-agent ... 2>&1 | head -1`):
// its next lines fail to be written, and the agent goes on. When the gateway
// ends the control channel the agent logs it, redials and answers a signed
// request on the new channel.
TEST_F(AgentEndToEndTest, ClosedLogPipeDoesNotStopTheAgent) {
  int log_pipe[2];
  ASSERT_EQ(pipe2(log_pipe, O_CLOEXEC), 0);
  StartAgent("", log_pipe[1]);
  close(log_pipe[1]);
  const int conn = ControlConnection();
  ASSERT_GT(conn, 0);
  // The reader takes the first line, then goes away.
  std::string first_line;
  char byte = 0;
  while (first_line.find('\n') == std::string::npos && read(log_pipe[0], &byte, 1) == 1) first_line.push_back(byte);
  EXPECT_NE(first_line.find("connecting to panel as Agent 42"), std::string::npos) << first_line;
  close(log_pipe[0]);

  gateway_->Command(R"({"cmd":"close","conn":)" + std::to_string(conn) + R"(,"code":1000,"reason":""})");
  const int redialled = ControlConnection();
  ASSERT_GT(redialled, 0);
  Send(redialled, SignedGetMessage("health-0001", "/v1/health"));
  EXPECT_EQ(EventInt(ResponseTo("health-0001"), "status"), 200);
  EXPECT_EQ(Terminate(), 0);
}

// The first mutation end to end: a signed storage configuration through the
// control channel runs in a worker process against the libvirt daemon, and
// its completion reaches the gateway and is acknowledged.
TEST_F(AgentEndToEndTest, StorageConfigurationCompletesThroughAWorker) {
  if (!Virsh("version")) GTEST_SKIP() << "the libvirt daemon is not reachable";
  if (AnyFixedPoolDefined()) GTEST_SKIP() << "the host already has fixed storage pools";
  Result<std::string> root = MakeReachableTempDir("zarn-agent-e2e-storage");
  ASSERT_TRUE(root.has_value());
  struct Cleanup {
    std::string root;
    ~Cleanup() {
      RemoveFixedPools();
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
  } cleanup{*root};
  std::string body = "{";
  for (const char* role : {"managed", "template", "seed", "user_iso", "rescue"}) {
    const std::string path = *root + "/" + role;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    if (body.size() > 1) body += ",";
    body += JsonQuoted(std::string(role) + "_directory") + ":" + JsonQuoted(path);
  }
  body += "}";

  StartAgent(*root);
  const int conn = ControlConnection();
  ASSERT_GT(conn, 0);
  const std::string operation_id = "op-e2e-storage-0001";
  const auth::Actor actor{.user_id = 1, .is_admin = true, .is_super_admin = true, .can_manage = true,
                          .operation_id = operation_id};
  Send(conn, SignedRequestMessage(kSecret, "storage-0001", "POST", "/v1/storage/configuration", body, actor));
  const json::Value answer = ResponseTo("storage-0001");
  const int status = EventInt(answer, "status");
  EXPECT_TRUE(status == 202 || status == 200) << status << " " << EventText(answer, "body");

  Result<json::Value> completion = gateway_->TakeIf(
      [](const json::Value& e) {
        if (EventText(e, "event") != "message") return false;
        Result<json::Value> message = json::ParseValue(EventText(e, "data"));
        return message && EventText(*message, "type") == "completion";
      },
      60s);
  ASSERT_TRUE(completion.has_value()) << completion.error().message() << ReadTextFile(LogPath());
  const std::string data = EventText(*completion, "data");
  EXPECT_NE(data.find(operation_id), std::string::npos) << data;
  EXPECT_NE(data.find(R"("succeeded")"), std::string::npos) << data;
  const std::string event_id = EventText(*json::ParseValue(data), "id");
  Send(conn, R"({"type":"completion_ack","id":)" + JsonQuoted(event_id) + "}");

  // The finished worker's directory goes away once its completion is
  // claimed for delivery.
  const std::string worker_dir = JournalPath() + ".workers/" + operation_id;
  for (int i = 0; i < 200 && std::filesystem::exists(worker_dir); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(std::filesystem::exists(worker_dir));
  EXPECT_TRUE(Virsh("pool-info " + std::string(hypervisor::StoragePoolName("managed"))).has_value());

  EXPECT_EQ(Terminate(), 0) << ReadTextFile(LogPath());
}

}  // namespace
}  // namespace zarn::agent
