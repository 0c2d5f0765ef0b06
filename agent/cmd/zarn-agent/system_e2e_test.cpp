// The whole system on one host, through the launcher's check mode
// (scripts/demo --check) with the binaries of this build:
//
//   stand-in panel --signed POST--> gateway 127.0.0.1:8001
//   zarn-agent --wss--> nginx (the launcher's CA) --> gateway /agent/connect
//   gateway --agent-auth, operation-completion--> stand-in panel
//
// The launcher asks health, configures storage in a worker process, waits
// for the completion at the panel and its acknowledgement at the agent,
// creates a VM from a generated template on a network of its own, shows its
// state and its console's VNC greeting through the gateway, deletes it
// (graceful "force_required", then forced), stops the agent, then stops it
// once more with SIGTERM while a second storage configuration runs and
// restarts it. This test runs it and then
// checks what the run left behind on its own: the panel's record of every
// call, the agent's log and journal, and that nothing keeps running.
//
// It also runs the demo (not the check) on a host whose fixed template pool
// points at another directory: the demo must refuse at once, naming the pool
// and the remedy, and leave the pool alone.

#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/operation/buckets.h"
#include "agent/operation/lmdb_store.h"
#include "base/json/tree.h"
#include "testing/e2e/answers.h"

namespace zarn::agent {
namespace {

using zarn::testing::Text;
using zarn::testing::Flag;
using ::testing::HasSubstr;

constexpr int kLauncherSkipped = 77;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

struct CommandResult {
  int exit_status = -1;
  std::string output;  // standard output and standard error
};

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, count);
  const int status = pclose(pipe);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

int Number(const json::Value& object, std::string_view name) {
  const json::Value* member = object.Find(name);
  return member != nullptr ? static_cast<int>(member->AsNumber().value_or(-1)) : -1;
}

// The panel's calls log: one JSON object a line.
std::vector<json::Value> PanelCalls(const std::string& path) {
  std::vector<json::Value> calls;
  std::istringstream lines(ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    Result<json::Value> call = json::ParseValue(line);
    EXPECT_TRUE(call.has_value()) << line;
    if (call) calls.push_back(std::move(*call));
  }
  return calls;
}

// Every entry of `bucket` in the journal at `path`, opened read-only.
std::map<std::string, std::string> JournalBucket(const std::string& path, std::string_view bucket) {
  std::map<std::string, std::string> entries;
  Result<std::unique_ptr<store::Store>> journal = store::OpenLmdb(path, {.read_only = true});
  EXPECT_TRUE(journal.has_value()) << journal.error().message();
  if (!journal) return entries;
  Result<void> read = (*journal)->View([&](store::Transaction& txn) -> Result<void> {
    Result<store::Bucket*> found = txn.FindBucket(bucket);
    if (!found) return Fail(found.error());
    if (*found == nullptr) return {};
    Result<store::Cursor*> cursor = (*found)->OpenCursor();
    if (!cursor) return Fail(cursor.error());
    for (Result<std::optional<store::Entry>> entry = (*cursor)->First(); entry && *entry;
         entry = (*cursor)->Next()) {
      entries[(*entry)->key] = (*entry)->value;
    }
    return {};
  });
  EXPECT_TRUE(read.has_value()) << read.error().message();
  (void)(*journal)->Close();
  return entries;
}

// Processes whose command line mentions `text`.
std::vector<std::string> ProcessesMentioning(const std::string& text) {
  std::vector<std::string> found;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", failure)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command_line = ReadFile(entry.path() / "cmdline");
    for (char& c : command_line) {
      if (c == '\0') c = ' ';
    }
    if (command_line.find(text) != std::string::npos) found.push_back(name + ": " + command_line);
  }
  return found;
}

class SystemEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the launcher runs as root";
    if (RunCommand("virsh -q -c qemu:///system version").exit_status != 0) {
      GTEST_SKIP() << "the libvirt daemon is not reachable";
    }
    char pattern[] = "/tmp/zarn-system-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    state_dir_ = pattern;
  }

  void TearDown() override {
    if (state_dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(state_dir_, ignored);
  }

  std::string state_dir_;
};

TEST_F(SystemEndToEndTest, LauncherCheckRunsTheMutationPathAndSurvivesSigtermMidRun) {
  const CommandResult run = RunCommand(std::string("bash ") + ZARN_DEMO_SCRIPT + " --check --skip-setup" +
                                       " --state-dir " + state_dir_ + " --agent-binary " + ZARN_AGENT_BINARY +
                                       " --gateway-binary " + ZARN_GATEWAY_BINARY);
  if (run.exit_status == kLauncherSkipped) GTEST_SKIP() << run.output;
  const std::string agent_log = ReadFile(state_dir_ + "/logs/agent.log");
  ASSERT_EQ(run.exit_status, 0) << run.output << "\n--- agent log\n" << agent_log;
  EXPECT_THAT(run.output, HasSubstr("\nSteps: 10 ran (health, storage, replay, create, state, console, delete, "
                                    "clean stop, stop mid-mutation, recovery), 0 skipped\n"));
  EXPECT_THAT(run.output, HasSubstr("\nCHECK PASSED\n"));
  // Three agent runs, each ended by SIGTERM with status 0; the second one
  // while its storage configuration was still running.
  EXPECT_EQ(CountOf(run.output, "agent stopped (exit status 0)"), 3u) << run.output;
  EXPECT_EQ(CountOf(agent_log, "zarn host agent 0.1.0 connecting to panel as Agent 1\n"), 3u) << agent_log;

  // Every call the panel received was signed correctly; each completion
  // arrived exactly once and was accepted.
  const std::vector<json::Value> calls = PanelCalls(state_dir_ + "/logs/panel-calls.jsonl");
  std::map<std::string, json::Value> completions;
  int agent_auth_calls = 0;
  for (const json::Value& call : calls) {
    EXPECT_TRUE(Flag(call, "verified")) << Text(call, "reason");
    EXPECT_EQ(Number(call, "answer_status"), 200);
    if (Text(call, "endpoint") == "agent-auth") ++agent_auth_calls;
    if (Text(call, "endpoint") != "operation-completion") continue;
    const json::Value* document = call.Find("document");
    ASSERT_NE(document, nullptr);
    const std::string operation_id = Text(*document, "operation_id");
    EXPECT_FALSE(completions.contains(operation_id)) << "delivered twice: " << operation_id;
    completions[operation_id] = *document;
  }
  EXPECT_GE(agent_auth_calls, 3);
  // The launcher names its operations "demo-storage-…", "demo-vm-create-…",
  // "demo-vm-delete-…", "demo-vm-force-delete-…" and "check-interrupted-…".
  ASSERT_EQ(completions.size(), 5u);
  std::map<std::string, json::Value> by_kind;
  for (const auto& [operation_id, document] : completions) {
    for (const char* kind : {"demo-storage-", "demo-vm-create-", "demo-vm-delete-", "demo-vm-force-delete-",
                             "check-interrupted-"}) {
      if (operation_id.starts_with(kind)) by_kind[kind] = document;
    }
  }
  ASSERT_EQ(by_kind.size(), 5u);
  const json::Value& configured = by_kind["demo-storage-"];
  const json::Value& interrupted = by_kind["check-interrupted-"];
  EXPECT_EQ(Text(configured, "action"), "configure-storage");
  EXPECT_EQ(Text(configured, "status"), "succeeded");
  const json::Value* result = configured.Find("result");
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(Flag(*result, "configured"));
  EXPECT_EQ(Text(interrupted, "status"), "failed");
  EXPECT_EQ(Text(interrupted, "error_code"), "result_unconfirmed");
  EXPECT_TRUE(Flag(interrupted, "effect_may_have_applied"));

  // The VM: created, graceful deletion refused with "force_required", forced.
  const json::Value& created = by_kind["demo-vm-create-"];
  const json::Value& graceful = by_kind["demo-vm-delete-"];
  const json::Value& forced = by_kind["demo-vm-force-delete-"];
  EXPECT_EQ(Text(created, "action"), "create-vm");
  EXPECT_EQ(Text(created, "status"), "succeeded");
  const std::string uuid = Text(created, "resource_id");
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(Text(graceful, "resource_id"), uuid);
  EXPECT_EQ(Text(graceful, "status"), "failed");
  EXPECT_EQ(Text(graceful, "error_code"), "force_required");
  EXPECT_EQ(Text(forced, "action"), "force-delete-vm");
  EXPECT_EQ(Text(forced, "resource_id"), uuid);
  EXPECT_EQ(Text(forced, "status"), "succeeded");
  const json::Value* deleted = forced.Find("result");
  ASSERT_NE(deleted, nullptr);
  EXPECT_TRUE(Flag(*deleted, "managed_artifacts_absent"));
  EXPECT_THAT(run.output, HasSubstr("the browser received: greeting b'RFB 003.008\\n'"));
  EXPECT_NE(RunCommand("virsh -q -c qemu:///system domstate " + uuid).exit_status, 0);
  EXPECT_NE(RunCommand("virsh -q -c qemu:///system net-info zarn-demo").exit_status, 0);

  const std::string configured_id = Text(configured, "operation_id");
  const std::string interrupted_id = Text(interrupted, "operation_id");
  for (const auto& [id, document] : completions) {
    EXPECT_THAT(agent_log, HasSubstr("completion_delivery phase=agent_ack_received operation_id=" + id + " "));
  }

  // The journal: every operation final, every completion acknowledged.
  const std::string journal = state_dir_ + "/agent/journal.db";
  EXPECT_TRUE(JournalBucket(journal, operation::bucket::kCompletionOutbox).empty());
  EXPECT_EQ(JournalBucket(journal, operation::bucket::kCompletionReceipts).size(), 5u);
  std::map<std::string, std::string> operations = JournalBucket(journal, operation::bucket::kOperations);
  ASSERT_TRUE(operations.contains(interrupted_id));
  Result<json::Value> stored = json::ParseValue(operations[interrupted_id]);
  ASSERT_TRUE(stored.has_value());
  const json::Value* record = stored->Find("record");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Text(*record, "status"), "failed");
  EXPECT_EQ(Text(*record, "cause_code"), "result_unconfirmed");
  EXPECT_TRUE(Flag(*record, "effect_may_have_applied"));
  // The finished worker's state directory went away with its delivery.
  EXPECT_FALSE(std::filesystem::exists(journal + ".workers/" + configured_id));

  // Everything was stopped, and the storage pools the check defined are gone.
  EXPECT_THAT(ProcessesMentioning(state_dir_), ::testing::IsEmpty());
  EXPECT_NE(RunCommand("virsh -q -c qemu:///system pool-info zarn-cloud-managed").exit_status, 0);
}

// Defines the fixed template pool at a directory for the lifetime of the
// guard (not started: the demo reads only its definition).
class ForeignTemplatePool {
 public:
  explicit ForeignTemplatePool(const std::string& directory)
      : defined_(RunCommand("virsh -q -c qemu:///system pool-define-as zarn-cloud-templates dir --target " +
                            directory)
                     .exit_status == 0) {}
  ~ForeignTemplatePool() {
    if (defined_) RunCommand("virsh -q -c qemu:///system pool-undefine zarn-cloud-templates");
  }
  ForeignTemplatePool(const ForeignTemplatePool&) = delete;
  ForeignTemplatePool& operator=(const ForeignTemplatePool&) = delete;

  bool defined() const { return defined_; }

 private:
  bool defined_;
};

TEST_F(SystemEndToEndTest, DemoRefusesAFixedPoolAtAnotherDirectoryBeforeStartingAnything) {
  for (const char* pool : {"zarn-cloud-managed", "zarn-cloud-templates", "zarn-cloud-seeds", "zarn-cloud-user-isos",
                           "zarn-cloud-rescue-isos"}) {
    if (RunCommand(std::string("virsh -q -c qemu:///system pool-info ") + pool).exit_status == 0) {
      GTEST_SKIP() << "the host already has the storage pool " << pool;
    }
  }
  const std::string demo_state_dir = state_dir_ + "/demo";
  const std::string remove_it =
      "remove it (virsh pool-destroy zarn-cloud-templates; virsh pool-undefine zarn-cloud-templates)";
  struct Case {
    std::string pool_directory;
    std::string remedy;  // a pool left by a demo with another state directory names it
  };
  const std::vector<Case> cases = {
      {state_dir_ + "/elsewhere/templates", remove_it},
      {state_dir_ + "/earlier/storage/template", remove_it + " or run with --state-dir " + state_dir_ + "/earlier"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.pool_directory);
    ForeignTemplatePool pool(each.pool_directory);
    ASSERT_TRUE(pool.defined());
    const CommandResult run =
        RunCommand(std::string("bash ") + ZARN_DEMO_SCRIPT + " --skip-setup --state-dir " + demo_state_dir +
                   " --agent-binary " + ZARN_AGENT_BINARY + " --gateway-binary " + ZARN_GATEWAY_BINARY);
    EXPECT_EQ(run.exit_status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr("\nFAILED: storage pool zarn-cloud-templates points at " + each.pool_directory +
                                      ", not into " + demo_state_dir + "/storage/: " + each.remedy + "\n"));
    EXPECT_THAT(run.output, ::testing::Not(HasSubstr("Running.")));
    EXPECT_THAT(run.output, ::testing::Not(HasSubstr("==> Starting")));
    EXPECT_EQ(RunCommand("virsh -q -c qemu:///system pool-dumpxml zarn-cloud-templates --xpath "
                         "'/pool/target/path/text()'")
                  .output,
              each.pool_directory + "\n");
    EXPECT_THAT(ProcessesMentioning(demo_state_dir), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace zarn::agent
