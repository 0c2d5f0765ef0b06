// Tests of the subprocess executor with real worker processes: the test
// child (worker_test_child.cpp) stands in for the agent's executable and
// behaves as its configuration path's last element says.
#include "agent/worker/executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/operation/test_support.h"
#include "agent/worker/recovery.h"
#include "agent/worker/test_journal.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::worker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives a test its own directory and removes the whole tree when it goes out of scope. The tests
// declare it before their executors, so it is destroyed last. The result of RemoveTree is dropped
// because a destructor has no way to report it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string and not a
    // literal.
    std::string pattern = "/tmp/zarn-worker-test-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { (void)RemoveTree(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A missing or unreadable file gives an empty string, not an error. ProcessEnded and WaitForFile
// depend on that.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The fingerprint covers method, target and body but not the operation id, so two calls with the
// same id describe the same request. A test that changes a field afterwards keeps the old
// fingerprint. The id is copied into the request first and moved into the actor last; swapping
// those two lines would leave the request's id moved-from.
Request MakeRequest(std::string operation_id) {
  Request request;
  request.method = "POST";
  request.request_target = "/v1/vms/0b7a4d5e/stop";
  request.body = R"({"force":false})";
  request.operation_id = operation_id;
  request.actor.user_id = 7;
  request.actor.can_manage = true;
  request.actor.operation_id = std::move(operation_id);
  request.fingerprint = Fingerprint(request.method, request.request_target, request.body);
  return request;
}

// The worker error of an outcome, or nullptr.
const WorkerError* FailureOf(const MutationOutcome& outcome) {
  // nullptr has two meanings here: the run succeeded, or it failed with an error that holds no
  // WorkerError. Tests that care about the difference also check outcome.failure.
  return outcome.failure ? FindNode<WorkerError>(*outcome.failure) : nullptr;
}

// Waits up to 5 s for a file the child writes.
std::string WaitForFile(const std::string& path) {
  // 500 rounds of 10 ms make the 5 s. If the time runs out, the read below gives an empty string.
  for (int i = 0; i < 500 && !Exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ReadFile(path);
}

// True once `pid` is gone or a zombie (its parent may not reap it).
bool ProcessEnded(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The process name stands in parentheses and may itself contain ')', so the search runs from the
  // end. In "4321 (child) Z 1" the last ')' is at index 11, the space at 12 and the state letter
  // at 13, hence close + 2.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// For processes that are not children of the test and so cannot be waited for: it polls /proc for
// about 5 s and returns false if the process is still running then.
bool WaitUntilEnded(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (ProcessEnded(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Executors made within one test share a state directory, so separate runs in a test need
// different operation ids; a repeated id would find the earlier directory and start no child.
class ExecutorTest : public ::testing::Test {
 protected:
  // An executor whose children behave as `behaviour`.
  std::unique_ptr<SubprocessExecutor> ExecutorFor(const std::string& behaviour) {
    // Nothing creates the config directory or file: New accepts a path that does not exist, and
    // the path serves just to carry the behaviour's name to the child.
    Result<std::unique_ptr<SubprocessExecutor>> executor =
        SubprocessExecutor::New(WORKER_TEST_CHILD, dir_.path() + "/config/" + behaviour, StateDir());
    // EXPECT is used because ASSERT needs a function returning void. The streamed message is
    // evaluated only on failure, so error() is not called on a good result.
    EXPECT_TRUE(executor.has_value()) << executor.error().message();
    return std::move(*executor);
  }
  std::string StateDir() const { return dir_.path() + "/journal.db.workers"; }
  std::string OperationDir(const std::string& id) const { return StateDir() + "/" + id; }

  TempDir dir_;
};

TEST_F(ExecutorTest, RunsTheWorkerWithExactArgumentsAndReturnsItsResult) {
  auto executor = ExecutorFor("succeed");
  MutationOutcome outcome = executor->Execute(Context(), MakeRequest("op-success1"));
  ASSERT_FALSE(outcome.failure) << outcome.failure->message();
  EXPECT_EQ(outcome.result, R"({"ok":true})");

  const std::string dir = OperationDir("op-success1");
  // The child records its argument vector one per line, program name first, so comparing the whole
  // text catches an extra, missing or reordered argument. The file can still be read because
  // Execute leaves the directory in place once a child has run.
  EXPECT_EQ(ReadFile(dir + "/argv.txt"),
            std::string(WORKER_TEST_CHILD) + "\n--config\n" + dir_.path() + "/config/succeed\n" +
                "--operation-worker\n--worker-journal\n" + dir + "/journal.db\n--worker-receipt\n" + dir +
                "/completion.json\n");
  // The identity was published before the child ran, and both files are 0600.
  Result<RequestIdentity> identity = ReadRequestIdentity(dir + "/request-identity.json");
  ASSERT_TRUE(identity.has_value()) << identity.error().message();
  EXPECT_EQ(identity->operation_id, "op-success1");
  EXPECT_EQ(identity->actor_user_id, 7);
  for (const char* name : {"/request-identity.json", "/completion.json"}) {
    struct stat status{};
    ASSERT_EQ(::stat((dir + name).c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries, so a regular file's 0100600
    // compares as 0600.
    EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
  }
  struct stat status{};
  ASSERT_EQ(::stat(dir.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(ExecutorTest, OutcomeFollowsTheReceiptThenTheExitStatus) {
  {
    // A matching failed receipt wins over exit status 1.
    MutationOutcome outcome = ExecutorFor("fail-exit1")->Execute(Context(), MakeRequest("op-receipt1"));
    const WorkerError* failure = FailureOf(outcome);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->code(), "backend_error");
    EXPECT_EQ(outcome.failure->message(), "boom");
    EXPECT_TRUE(failure->effect_may_have_applied());
    EXPECT_FALSE(failure->execution_fenced());
    // A failed receipt still delivers its result text, so the caller gets the partial result
    // together with the error.
    EXPECT_EQ(outcome.result, R"({"partial":1})");
  }
  {
    // Exit 0 with a receipt for another request.
    MutationOutcome outcome = ExecutorFor("wrong-fp-exit0")->Execute(Context(), MakeRequest("op-wrongfp1"));
    ASSERT_TRUE(outcome.failure);
    // Exit status 0 does not make up for a receipt with the wrong fingerprint. The run is neither
    // a success nor a failure reported by the worker, so the error carries no WorkerError.
    EXPECT_TRUE(Is(*outcome.failure, NoValidReceipt()));
    EXPECT_EQ(FailureOf(outcome), nullptr);
  }
  {
    // A failure status without a receipt.
    MutationOutcome outcome = ExecutorFor("exit3")->Execute(Context(), MakeRequest("op-noreceipt"));
    ASSERT_NE(FailureOf(outcome), nullptr);
    EXPECT_EQ(FailureOf(outcome)->code(), "result_unconfirmed");
    // Status 3 alone does not show how far the worker got, so the mutation has to be reported as
    // possibly applied.
    EXPECT_TRUE(FailureOf(outcome)->effect_may_have_applied());
    EXPECT_TRUE(Exists(OperationDir("op-noreceipt")));  // stays for recovery to judge
  }
}

TEST_F(ExecutorTest, ExistingDirectoryStartsNoSecondChild) {
  // The executable does not exist: starting it would fail differently.
  auto executor = SubprocessExecutor::New("/nonexistent/zarn-agent", "/etc/zarn.json", StateDir()).value();
  // Stands in for an earlier Execute of the same id. New must have run before this, since it
  // creates the parent directory.
  ASSERT_EQ(::mkdir(OperationDir("op-present1").c_str(), 0700), 0);
  MutationOutcome outcome = executor->Execute(Context(), MakeRequest("op-present1"));
  ASSERT_NE(FailureOf(outcome), nullptr);
  // An attempt to start the missing executable would give "worker_start_failed", as in
  // StartFailureRemovesTheDirectory, so this code shows that no start was tried.
  EXPECT_EQ(FailureOf(outcome)->code(), "result_unconfirmed");

  // With a receipt of the same request there, its outcome.
  Response receipt;
  receipt.operation_id = "op-present1";
  receipt.fingerprint = MakeRequest("op-present1").fingerprint;
  receipt.status = "succeeded";
  receipt.result.text = "[1]";
  ASSERT_TRUE(WriteReceipt(OperationDir("op-present1") + "/completion.json", receipt).has_value());
  outcome = executor->Execute(Context(), MakeRequest("op-present1"));
  EXPECT_FALSE(outcome.failure);
  EXPECT_EQ(outcome.result, "[1]");
}

TEST_F(ExecutorTest, StartFailureRemovesTheDirectory) {
  auto executor = SubprocessExecutor::New("/nonexistent/zarn-agent", "/etc/zarn.json", StateDir()).value();
  MutationOutcome outcome = executor->Execute(Context(), MakeRequest("op-nostart1"));
  ASSERT_NE(FailureOf(outcome), nullptr);
  EXPECT_EQ(FailureOf(outcome)->code(), "worker_start_failed");
  EXPECT_FALSE(FailureOf(outcome)->effect_may_have_applied());
  EXPECT_TRUE(FailureOf(outcome)->resubmit_allowed());
  // No child ran, so a retry with the same id is allowed. A directory left behind would make that
  // retry end as "result_unconfirmed" without starting anything.
  EXPECT_FALSE(Exists(OperationDir("op-nostart1")));
}

TEST_F(ExecutorTest, InvalidRequestIsRefusedBeforeAnythingIsMade) {
  Request request = MakeRequest("op-invalid1");
  request.method = "GET";
  MutationOutcome outcome = ExecutorFor("succeed")->Execute(Context(), request);
  ASSERT_TRUE(outcome.failure);
  EXPECT_TRUE(Is(*outcome.failure, RequestNotMutation()));
  EXPECT_FALSE(Exists(OperationDir("op-invalid1")));
}

TEST_F(ExecutorTest, CancelSendsSigtermThenSigkill) {
  struct Case {
    const char* behaviour;
    const char* operation_id;
    const char* want_code;
    bool want_kill;  // only SIGKILL ends it
  };
  // The first two children leave no receipt, so their outcome stays unconfirmed. The third leaves
  // a failed receipt when stopped, and its code wins even though the run was cancelled.
  for (const Case& test : {Case{"sleep", "op-cancel-sleep", "result_unconfirmed", false},
                           Case{"ignore-term", "op-cancel-ignore", "result_unconfirmed", true},
                           Case{"receipt-on-term", "op-cancel-receipt", "backend_error", false}}) {
    SCOPED_TRACE(test.behaviour);
    auto executor = ExecutorFor(test.behaviour);
    auto [ctx, cancel] = WithCancel(Context());
    // Execute blocks this thread, so the cancel has to come from another one. Waiting for the pid
    // file makes sure a running child is cancelled, not one still being started. If the file does
    // not appear, the cancel comes after 5 s anyway and the test does not hang.
    std::thread canceller([&, id = std::string(test.operation_id)] {
      WaitForFile(OperationDir(id) + "/pid");
      cancel();
    });
    MutationOutcome outcome;
    auto started = std::chrono::steady_clock::now();
    outcome = executor->Execute(ctx, MakeRequest(test.operation_id));
    // The join must come before the first ASSERT: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the program.
    canceller.join();
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_NE(FailureOf(outcome), nullptr);
    EXPECT_EQ(FailureOf(outcome)->code(), test.want_code);
    // The child was reaped within the grace periods, so the operation is not given up as
    // "worker_reap_unconfirmed", the case that fences it.
    EXPECT_FALSE(FailureOf(outcome)->execution_fenced());
    pid_t pid = std::stoi(ReadFile(OperationDir(test.operation_id) + "/pid"));
    EXPECT_TRUE(ProcessEnded(pid));
    if (test.want_kill) {
      // SIGTERM is sent after the clock started, so a child that ignores it cannot end before
      // kTerminateGrace, 500 ms, has passed. The upper bound is 500 + 2000 ms, both grace periods
      // together.
      EXPECT_GE(elapsed, std::chrono::milliseconds(500));
      EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    } else {
      EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
    }
  }
}

TEST_F(ExecutorTest, ChildInheritsOnlyItsThreeStreams) {
  // A descriptor the agent opened without close-on-exec still stays behind.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto executor = ExecutorFor("sleep");
  auto [ctx, cancel] = WithCancel(Context());
  std::vector<std::string> descriptors;
  std::thread inspector([&] {
    std::string pid = WaitForFile(OperationDir("op-fdcheck1") + "/pid");
    if (DIR* listing = ::opendir(("/proc/" + pid + "/fd").c_str())) {
      while (dirent* entry = ::readdir(listing)) {
        // Skips "." and ".."; the other entries are named after the descriptor numbers.
        if (entry->d_name[0] != '.') descriptors.emplace_back(entry->d_name);
      }
      ::closedir(listing);
    }
    // Placed outside the if so that it also runs when /proc cannot be listed; otherwise Execute
    // would go on waiting for a sleeping child.
    cancel();
  });
  executor->Execute(ctx, MakeRequest("op-fdcheck1"));
  // Besides ending the thread, the join makes its writes to descriptors visible here before they
  // are sorted and compared.
  inspector.join();
  ::close(leaky);
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_THAT(descriptors, ElementsAre("0", "1", "2"));
}

TEST_F(ExecutorTest, LargeStandardErrorDoesNotBlock) {
  // A child whose standard error pipe is not drained blocks in write once the pipe is full and
  // does not get to its receipt. This context has no cancel, so such a fault would show as a
  // hanging test, not as a failed check.
  MutationOutcome outcome = ExecutorFor("stderr-flood")->Execute(Context(), MakeRequest("op-stderr01"));
  EXPECT_FALSE(outcome.failure);
  EXPECT_EQ(outcome.result, R"({"ok":true})");
}

TEST_F(ExecutorTest, WorkerDiesWithItsParent) {
  const std::string agent_state = dir_.path() + "/agent.workers";
  ProcessOptions options;
  options.executable = WORKER_TEST_CHILD;
  // With --agent the test child plays the agent and starts a worker of its own, which makes the
  // worker a grandchild of this test. The operation id "op-parent-death" is not passed here; the
  // child chooses it, and the paths below must match it.
  options.arguments = {"--agent", agent_state, dir_.path() + "/config/sleep"};
  options.standard_output = std::make_shared<LimitedBuffer>(4096);
  options.standard_error = std::make_shared<LimitedBuffer>(4096);
  Result<std::shared_ptr<ChildProcess>> agent = ChildProcess::Start(options);
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  std::string worker_pid = WaitForFile(agent_state + "/op-parent-death/pid");
  ASSERT_FALSE(worker_pid.empty());
  pid_t worker = std::stoi(worker_pid);
  // Shows that the worker was alive before the kill. Had it already ended, the last check would
  // pass without proving anything.
  EXPECT_FALSE(ProcessEnded(worker));

  ::kill((*agent)->pid(), SIGKILL);
  // SIGKILL leaves the agent no chance to run any code, so the worker's end cannot come from the
  // agent's own cancellation steps.
  ASSERT_TRUE((*agent)->WaitFor(std::chrono::seconds(5)).has_value());
  EXPECT_TRUE(WaitUntilEnded(worker));
}

// The agent is killed while its worker runs; a restarted agent recovers the
// operation from what the worker left behind.
TEST_F(ExecutorTest, AgentKilledMidRunThenRecovered) {
  struct Case {
    const char* behaviour;
    bool receipt_published;
  };
  for (const Case& test : {Case{"sleep", false}, Case{"receipt-then-sleep", true}}) {
    SCOPED_TRACE(test.behaviour);
    // Both cases use the same operation id and the first one leaves its directory behind, so they
    // need separate state directories.
    const std::string agent_state = dir_.path() + "/" + test.behaviour + ".workers";
    ProcessOptions options;
    options.executable = WORKER_TEST_CHILD;
    options.arguments = {"--agent", agent_state, dir_.path() + "/config/" + test.behaviour};
    options.standard_output = std::make_shared<LimitedBuffer>(4096);
    options.standard_error = std::make_shared<LimitedBuffer>(4096);
    std::shared_ptr<ChildProcess> agent = ChildProcess::Start(options).value();
    const std::string op_dir = agent_state + "/op-parent-death";
    pid_t worker = std::stoi(WaitForFile(op_dir + "/pid"));
    ::kill(agent->pid(), SIGKILL);
    ASSERT_TRUE(agent->WaitFor(std::chrono::seconds(5)).has_value());
    // Recovery may begin only after the worker is gone; a live one could still publish a receipt
    // while its directory is being judged.
    ASSERT_TRUE(WaitUntilEnded(worker));

    // The restarted agent: its journal still says "dispatching".
    operation::Record dispatching = operation::testing::MakeRecord("op-parent-death", operation::kStateDispatching);
    // Must be the fingerprint of the request that the child sends as agent, which is not the one
    // MakeRequest builds. With another value the receipt would not belong to this record.
    dispatching.fingerprint = Fingerprint("POST", "/v1/vms/x/stop", "{}");
    auto journal = testing::JournalWith(dir_.path() + "/" + test.behaviour + ".db", {dispatching});
    auto executor = SubprocessExecutor::New(WORKER_TEST_CHILD, "/etc/zarn.json", agent_state).value();
    ASSERT_TRUE(RecoverInterruptedWorkerState(*journal, *executor).has_value());

    operation::Record recovered = journal->Get("op-parent-death").value();
    if (test.receipt_published) {
      EXPECT_EQ(recovered.state, "succeeded");
      EXPECT_EQ(recovered.result, R"({"ok":true})");
      // The journal now holds the receipt's result, so the directory has served its purpose.
      EXPECT_FALSE(Exists(op_dir));
    } else {
      EXPECT_EQ(recovered.state, "failed");
      EXPECT_EQ(recovered.error->code, "result_unconfirmed");
      // Unlike a cancelled run, which ends with the same code but unfenced, an operation whose
      // agent died without a receipt is fenced, and its directory stays as evidence.
      EXPECT_TRUE(recovered.execution_fenced);
      EXPECT_TRUE(Exists(op_dir));
    }
  }
}

TEST(SubprocessExecutorNewTest, PathsMustBeCleanAndAbsolute) {
  TempDir dir;
  const std::string state = dir.path() + "/w";
  struct Case {
    std::string executable, config, state;
    const char* named;
  };
  // Each case spoils one path and keeps the other two valid, so the message must name that one.
  // The faults are a relative path, a trailing slash, a blank string and a ".." element.
  for (const Case& test : {Case{"/bin/agent", "agent.json", state, "config path"},
                           Case{"/bin/agent", "/etc/agent.json", state + "/", "state directory"},
                           Case{"bin/agent", "/etc/agent.json", state, "executable"},
                           Case{"  ", "/etc/agent.json", state, "executable"},
                           Case{"/bin/../agent", "/etc/agent.json", state, "executable"}}) {
    Result<std::unique_ptr<SubprocessExecutor>> made = SubprocessExecutor::New(test.executable, test.config, test.state);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), std::string("worker ") + test.named + " must be a clean absolute path");
  }
  // All three paths are checked before anything is created, so even a bad executable leaves no
  // state directory.
  EXPECT_FALSE(Exists(state));
}

TEST(SubprocessExecutorNewTest, StateDirectoryIsMadePrivate) {
  TempDir dir;
  const std::string state = dir.path() + "/journal.db.workers";
  // The umask can take bits away from mkdir's mode; under 077 the directory would already be 0700
  // and the test would prove nothing. The chmod that follows sets 0755 exactly.
  ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
  ::chmod(state.c_str(), 0755);
  ASSERT_TRUE(SubprocessExecutor::New("/bin/agent", "/etc/agent.json", state).has_value());
  struct stat status{};
  ASSERT_EQ(::stat(state.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(SubprocessExecutorCleanupTest, CompletedOnlyForItsOwnReceipt) {
  TempDir dir;
  auto executor = SubprocessExecutor::New("/bin/agent", "/etc/agent.json", dir.path() + "/w").value();
  const std::string op_dir = dir.path() + "/w/op-cleanup1";
  ASSERT_EQ(::mkdir(op_dir.c_str(), 0700), 0);
  const std::string fingerprint(64, 'c');

  // A fingerprint is 64 lowercase hex digits. Upper case is refused as malformed, before any
  // receipt matters.
  Result<void> upper = executor->CleanupCompleted("op-cleanup1", std::string(64, 'C'));
  ASSERT_FALSE(upper.has_value());
  EXPECT_TRUE(Is(upper.error(), InvalidCompletedWorkerIdentity()));
  // No receipt: nothing removed, nothing failed.
  EXPECT_TRUE(executor->CleanupCompleted("op-cleanup1", fingerprint).has_value());
  EXPECT_TRUE(Exists(op_dir));

  Response receipt;
  receipt.operation_id = "op-cleanup1";
  receipt.fingerprint = fingerprint;
  receipt.status = "succeeded";
  ASSERT_TRUE(WriteReceipt(op_dir + "/completion.json", receipt).has_value());
  // A well-formed fingerprint of another request is not an error: the call succeeds and keeps the
  // directory. Success therefore does not tell a caller that something was removed.
  EXPECT_TRUE(executor->CleanupCompleted("op-cleanup1", std::string(64, 'd')).has_value());
  EXPECT_TRUE(Exists(op_dir));
  EXPECT_TRUE(executor->CleanupCompleted("op-cleanup1", fingerprint).has_value());
  EXPECT_FALSE(Exists(op_dir));

  EXPECT_TRUE(executor->Cleanup("op-cleanup1").has_value());  // already gone: fine
  // Joined to the state directory, this id would point outside it, so the id pattern has to be
  // checked before a path is built.
  Result<void> bad = executor->Cleanup("../etc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), InvalidOperationIDForCleanup()));
}

TEST(LimitedBufferTest, KeepsThePrefixAndReportsEverythingWritten) {
  LimitedBuffer buffer(5);
  EXPECT_EQ(buffer.Write("abc"), 3u);
  EXPECT_FALSE(buffer.overflow());
  // With a limit of 5 and "abc" stored, "de" still fits and "fg" is dropped, yet the call returns
  // 4. Reporting the full length lets a writer carry on instead of treating the limit as a short
  // write. The later "h" returns 1 and stores nothing.
  EXPECT_EQ(buffer.Write("defg"), 4u);
  EXPECT_TRUE(buffer.overflow());
  EXPECT_EQ(buffer.Write("h"), 1u);
  EXPECT_EQ(buffer.Contents(), "abcde");
}

}  // namespace
}  // namespace zarn::worker
