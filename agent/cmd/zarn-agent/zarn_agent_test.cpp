// Runs the built zarn-agent executable and checks its exit status and what
// it writes to standard error. The agent runs against a journal in a
// temporary directory and a panel address where nothing listens, so its
// control channel keeps redialling; libvirt need not be reachable.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/worker/protocol.h"

namespace {

struct RunResult {
  // Also the value Wait() gives for a process ended by a signal, so -1 never stands for a normal
  // exit.
  int exit_status = -1;
  std::string stderr_text;
};

// A started agent process with its standard error on a pipe.
struct RunningAgent {
  pid_t pid = -1;
  int stderr_fd = -1;
  std::string stderr_text;

  // Reads standard error until `text` appears or `timeout` passes.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    // Fixed once, so a process that keeps writing other lines cannot stretch the timeout.
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    // Searches all the text gathered so far. A match split over two reads is still found, and text
    // that arrived in an earlier call counts at once.
    while (stderr_text.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready = {.fd = stderr_fd, .events = POLLIN, .revents = 0};
      // Zero means the time ran out and a negative value may be an interrupted call; either way
      // the loop goes back to the clock, which decides.
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t count = read(stderr_fd, buffer, sizeof buffer);
      // A count of 0 is the end of the pipe: the agent closed its standard error, normally by
      // exiting, and the text can no longer appear.
      if (count <= 0) return false;
      stderr_text.append(buffer, static_cast<size_t>(count));
    }
    return true;
  }

  // Reads standard error to its end and reaps the process.
  int Wait() {
    char buffer[4096];
    // Drains the pipe before waitpid. In the other order, an agent with more output than the pipe
    // holds would block on its write and never exit. The end comes only when no process holds the
    // write end, which is why StartAgent closes the parent's copy.
    for (ssize_t count; (count = read(stderr_fd, buffer, sizeof buffer)) > 0;) {
      stderr_text.append(buffer, static_cast<size_t>(count));
    }
    close(stderr_fd);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // Death by a signal gives -1, so a test that sends SIGTERM and expects 0 also shows that the
    // agent handled the signal and exited by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Starts the agent with `stdin_text` on standard input and standard output
// into `stdout_path` (/dev/null when empty).
RunningAgent StartAgent(std::vector<std::string> args, const std::string& stdin_text = "",
                        const std::string& stdout_path = "") {
  // Inserted before the pointers are taken, since inserting moves the strings and would leave
  // earlier pointers stale. It becomes argv[0] and the path execv runs.
  args.insert(args.begin(), ZARN_AGENT_BINARY);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);

  int err_fds[2];
  int in_fds[2];
  // The flag closes the original pipe ends at exec, while the copies made by dup2 do not carry it
  // and stay open as descriptors 0 and 2. Without it the agent would hold the write end of its own
  // standard input and never see its end.
  EXPECT_EQ(pipe2(err_fds, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(in_fds, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(err_fds[1], STDERR_FILENO);
    dup2(in_fds[0], STDIN_FILENO);
    const int out_fd = stdout_path.empty() ? open("/dev/null", O_WRONLY)
                                           : open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out_fd, STDOUT_FILENO);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test process; the 127 then shows up as the exit status.
    _exit(127);
  }
  // The child has its own copy. Keeping this one open would make Wait() read forever, as the pipe
  // would never reach its end.
  close(err_fds[1]);
  close(in_fds[0]);
  // A text larger than the pipe's buffer makes this write wait until the child reads, so the child
  // must already be running.
  EXPECT_EQ(write(in_fds[1], stdin_text.data(), stdin_text.size()), static_cast<ssize_t>(stdin_text.size()));
  // Gives the agent the end of its input; a worker reading its request would otherwise wait for
  // more.
  close(in_fds[1]);
  return RunningAgent{.pid = child, .stderr_fd = err_fds[0], .stderr_text = ""};
}

// Waits without a time limit, so it suits only invocations that end by themselves. A running agent
// needs StartAgent and a signal.
RunResult RunAgent(std::vector<std::string> args, const std::string& stdin_text = "",
                   const std::string& stdout_path = "") {
  RunningAgent agent = StartAgent(std::move(args), stdin_text, stdout_path);
  RunResult result;
  result.exit_status = agent.Wait();
  result.stderr_text = agent.stderr_text;
  return result;
}

// The message of a single log line "YYYY/MM/DD HH:MM:SS <message>\n", or a
// failure when the text is not exactly one such line.
std::string SingleLogLine(const std::string& text) {
  // A 'd' stands for one digit and other characters for themselves, 20 in all. For "2024/01/02
  // 03:04:05 x\n", 22 characters long, the function returns "x": 22 less the prefix and the
  // newline.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  EXPECT_GT(text.size(), kShape.size());
  // EXPECT_GT records a failure but does not stop the function; without this return the loop would
  // index past the end of a short text.
  if (text.size() <= kShape.size()) return "";
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    EXPECT_TRUE(kShape[i] == 'd' ? digit : text[i] == kShape[i]) << "bad log prefix: " << text;
  }
  EXPECT_TRUE(text.ends_with("\n")) << text;
  // The first newline must also be the last character, which rejects a second line.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "more than one line: " << text;
  return text.substr(kShape.size(), text.size() - kShape.size() - 1);
}

// Gives each test a fresh directory for its configurations, journal and worker files, and removes
// the whole tree afterwards, so tests share no state on disk.
class ZarnAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarn-agent-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // is copied only after the call.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }

  void TearDown() override {
    // Selects the overload that reports errors instead of throwing; a failed cleanup does not fail
    // the test.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  std::string WriteConfig(std::string_view contents) {
    // Numbered by the files written so far, config-0.json and then config-1.json, so a second
    // configuration in one test does not overwrite the first.
    const std::string path = directory_ + "/config-" + std::to_string(files_.size()) + ".json";
    std::ofstream(path) << contents;
    files_.push_back(path);
    return path;
  }

  // A configuration that passes validation, with its journal under the
  // test's directory and a panel where nothing listens.
  std::string WriteValidConfig() {
    return WriteConfig(R"({
      "panel_url": "https://127.0.0.1:9",
      "agent_id": "42",
      "agent_secret": "0123456789abcdef0123456789abcdef",
      "journal_path": ")" + JournalPath() + R"(",
      "storage_path_roots": [")" + directory_ + R"(/storage"],
      "firmware_loader": "/usr/share/OVMF/OVMF_CODE.fd",
      "firmware_nvram_template": "/usr/share/OVMF/OVMF_VARS.fd",
      "nvram_directory": ")" + directory_ + R"(/nvram"
    })");
  }

  // The fixture does not create the state directory. The test that starts a full agent expects the
  // journal there afterwards, so the agent has to make it.
  std::string JournalPath() const { return directory_ + "/state/journal.db"; }

  std::string directory_;
  std::vector<std::string> files_;
};

// False on any stat failure, for example an unreadable parent directory, not only for a missing
// file.
bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// A file that cannot be opened reads as an empty string, with no failure recorded here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The log lines of `text` without their time prefix.
std::vector<std::string> LogMessages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The prefix is cut by length alone, without the shape check of SingleLogLine. A line of 20
    // characters or fewer is kept whole, so it still shows up in a failed comparison.
    messages.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return messages;
}

TEST_F(ZarnAgentTest, UndefinedOptionExitsWithStatus2) {
  const RunResult result = RunAgent({"--bogus"});
  EXPECT_EQ(result.exit_status, 2);
  // The message names the option with one dash although it was given with two.
  EXPECT_TRUE(result.stderr_text.starts_with("flag provided but not defined: -bogus\nUsage of zarn-agent:\n"))
      << result.stderr_text;

  const RunResult missing_value = RunAgent({"--config"});
  EXPECT_EQ(missing_value.exit_status, 2);
  EXPECT_TRUE(missing_value.stderr_text.starts_with("flag needs an argument: -config\n")) << missing_value.stderr_text;
}

TEST_F(ZarnAgentTest, HelpExitsWithStatus0) {
  for (const char* help : {"--help", "-h"}) {
    const RunResult result = RunAgent({help});
    EXPECT_EQ(result.exit_status, 0) << help;
    EXPECT_TRUE(result.stderr_text.starts_with("Usage of zarn-agent:\n")) << result.stderr_text;
    EXPECT_NE(result.stderr_text.find("path to agent JSON configuration"), std::string::npos);
  }
}

TEST_F(ZarnAgentTest, WorkerPathsWithoutWorkerModeFailBeforeReadingTheConfiguration) {
  for (const char* option : {"--worker-receipt", "--worker-journal"}) {
    // The configuration file does not exist, so reading it before this check would produce an open
    // error instead of the expected message.
    const RunResult result = RunAgent({"--config", directory_ + "/absent.json", option, "x"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(SingleLogLine(result.stderr_text), "worker paths require --operation-worker");
  }
}

TEST_F(ZarnAgentTest, MissingConfigurationFile) {
  // Uses the joined --config=path form; the other tests pass the path as a separate argument.
  const RunResult result = RunAgent({"--config=" + directory_ + "/absent.json"});
  EXPECT_EQ(result.exit_status, 1);
  const std::string message = SingleLogLine(result.stderr_text);
  EXPECT_TRUE(message.starts_with("load configuration: open agent config: ")) << message;
}

TEST_F(ZarnAgentTest, EveryCheckOfABadConfigurationOnOneLine) {
  // Each of the 15 settings breaks a rule, and storage_path_roots breaks two: "/" is the root and
  // "/srv/a" appears twice. That makes 16 messages. The numbers lie outside the ranges quoted
  // below, such as a clock skew of 5 against a minimum of 30.
  const std::string path = WriteConfig(R"({
    "panel_url": "https://panel.example.com/path",
    "agent_id": "007",
    "agent_secret": "too short",
    "journal_path": "journal.db",
    "libvirt_uri": "qemu:///session",
    "max_body_bytes": 100,
    "clock_skew_seconds": 5,
    "nonce_ttl_seconds": 100000,
    "operation_timeout_seconds": 1000,
    "guest_agent_timeout_seconds": 1,
    "heavy_io_concurrency": 8,
    "storage_path_roots": ["/srv/a", "/", "/srv/a"],
    "firmware_loader": "firmware",
    "firmware_nvram_template": "/a//b",
    "nvram_directory": "/a/./b"
  })");
  const RunResult result = RunAgent({"--config", path});
  EXPECT_EQ(result.exit_status, 1);
  const std::string message = SingleLogLine(result.stderr_text);
  const std::string_view prefix = "load configuration: validate agent config: ";
  ASSERT_TRUE(message.starts_with(prefix)) << message;

  std::vector<std::string> checks;
  std::string_view rest = std::string_view(message).substr(prefix.size());
  // Cuts at each "; ", so "a; b" yields "a" here and leaves "b" for the append after the loop.
  // This works only while no message contains "; " itself.
  for (size_t separator; (separator = rest.find("; ")) != std::string_view::npos; rest.remove_prefix(separator + 2)) {
    checks.emplace_back(rest.substr(0, separator));
  }
  checks.emplace_back(rest);
  const std::vector<std::string> want = {
      "panel_url must be an HTTPS origin without credentials, path, query, or fragment",
      "agent_id must be a positive decimal host ID",
      "agent_secret must contain 32-256 non-space printable ASCII bytes",
      "journal_path must be a clean absolute path",
      "libvirt_uri must be qemu:///system",
      "max_body_bytes must be between 1024 and 1048576",
      "clock_skew_seconds must be between 30 and 3600",
      "nonce_ttl_seconds must be at least twice clock_skew_seconds and at most 86400",
      "operation_timeout_seconds must be between 5 and 840",
      "guest_agent_timeout_seconds must be between 5 and 120",
      "heavy_io_concurrency must be between 2 and 4",
      "storage_path_roots must contain only clean absolute non-root paths",
      "storage_path_roots must not contain duplicates",
      "firmware_loader must be a clean absolute path",
      "firmware_nvram_template must be a clean absolute path",
      "nvram_directory must be a clean absolute path",
  };
  // Compares whole vectors, so the order and the number of the messages are fixed as well as their
  // wording. A new check in the validation has to be added at its place in this list.
  EXPECT_EQ(checks, want);
  // The rejected agent_secret value must not reach the log.
  EXPECT_EQ(message.find("too short"), std::string::npos);
}

TEST_F(ZarnAgentTest, UndecodableConfiguration) {
  const std::string path = WriteConfig(R"({"agent_secret":"s3cr3t-value","unexpected":1})");
  const RunResult result = RunAgent({"--config", path});
  EXPECT_EQ(result.exit_status, 1);
  const std::string message = SingleLogLine(result.stderr_text);
  EXPECT_TRUE(message.starts_with("load configuration: decode agent config: json: unknown field")) << message;
  // Neither the secret nor the name of the unknown field may be echoed, even though the decoder
  // stopped on that field.
  EXPECT_EQ(message.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(message.find("unexpected"), std::string::npos);
}


// The 42 is the agent_id from WriteValidConfig; the two have to change together.
constexpr std::string_view kStartupLine = "zarn host agent 0.1.0 connecting to panel as Agent 42";
// Only an upper bound: WaitForOutput returns as soon as the line appears.
constexpr auto kStartupTimeout = std::chrono::seconds(60);

TEST_F(ZarnAgentTest, RunsUntilSigtermAndDrains) {
  const std::string config = WriteValidConfig();
  RunningAgent agent = StartAgent({"--config", config});
  ASSERT_TRUE(agent.WaitForOutput(kStartupLine, kStartupTimeout)) << agent.stderr_text;
  EXPECT_TRUE(Exists(JournalPath()));
  EXPECT_TRUE(Exists(JournalPath() + ".workers"));

  // A second agent cannot take the journal's lock and gives up after about 2 s.
  const auto start = std::chrono::steady_clock::now();
  // Uses the same configuration, and so the same journal, while the first agent is still running
  // and holds the lock.
  const RunResult second = RunAgent({"--config", config});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(second.exit_status, 1);
  const std::string message = SingleLogLine(second.stderr_text);
  EXPECT_TRUE(message.starts_with("open durable operation journal: ")) << message;
  // Set below the 2 s retry time to leave room for timing, yet high enough to catch an agent that
  // gives up at the first attempt.
  EXPECT_GE(waited, std::chrono::milliseconds(1500));

  ASSERT_EQ(kill(agent.pid, SIGTERM), 0);
  // Wait() also collects the rest of the output, so the checks below see everything the agent
  // logged from start to exit.
  EXPECT_EQ(agent.Wait(), 0) << agent.stderr_text;
  const std::vector<std::string> messages = LogMessages(agent.stderr_text);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), kStartupLine);
  // Nothing after the start-up line but the control channel's redials.
  for (size_t i = 1; i < messages.size(); ++i) {
    EXPECT_TRUE(messages[i].starts_with("Agent control connection closed: ")) << messages[i];
  }

  // The journal was closed: a new agent opens it at once.
  RunningAgent again = StartAgent({"--config", config});
  ASSERT_TRUE(again.WaitForOutput(kStartupLine, kStartupTimeout)) << again.stderr_text;
  // The other stop signal: SIGINT must lead to the same exit status 0 as SIGTERM above.
  ASSERT_EQ(kill(again.pid, SIGINT), 0);
  EXPECT_EQ(again.Wait(), 0) << again.stderr_text;
}

TEST_F(ZarnAgentTest, WorkerRefusesBadPathsBeforeReadingItsRequest) {
  const std::string dir = directory_ + "/journal.db.workers/op-worker001";
  struct Case {
    std::string journal, receipt;
  };
  // In order: both paths empty, two different directories, a trailing slash, a ".." that leads
  // back to the same directory, relative paths, and a wrong journal file name. The fourth shows
  // that paths are judged as written, not after resolving them.
  for (const Case& test : {Case{"", ""},
                           Case{dir + "/journal.db", directory_ + "/other/completion.json"},
                           Case{dir + "/journal.db/", dir + "/completion.json"},
                           Case{dir + "/../op-worker001/journal.db", dir + "/completion.json"},
                           Case{"op-worker001/journal.db", "op-worker001/completion.json"},
                           Case{dir + "/journal.mdb", dir + "/completion.json"}}) {
    // The configuration is absent and the input is no request, so reading either one before the
    // path check would give a different message.
    const RunResult result = RunAgent({"--operation-worker", "--config", directory_ + "/absent.json",
                                       "--worker-journal", test.journal, "--worker-receipt", test.receipt},
                                      "not a request");
    EXPECT_EQ(result.exit_status, 1) << test.journal;
    EXPECT_EQ(SingleLogLine(result.stderr_text), "isolated mutation worker failed: invalid isolated worker paths")
        << test.journal;
  }
}

zarn::worker::Request WorkerRequest(const std::string& operation_id, std::string body) {
  zarn::worker::Request request;
  request.method = "POST";
  request.request_target = "/v1/storage/configuration";
  request.body = std::move(body);
  request.operation_id = operation_id;
  request.actor.user_id = 1;
  request.actor.is_admin = true;
  request.actor.operation_id = operation_id;
  // Computed last and from request.body, because the body parameter has been moved from by then.
  // Changing the method, target or body afterwards would leave the fingerprint out of step with
  // the request.
  request.fingerprint = zarn::worker::Fingerprint(request.method, request.request_target, request.body);
  return request;
}

TEST_F(ZarnAgentTest, WorkerRequestChecks) {
  const std::string dir = directory_ + "/journal.db.workers/op-worker001";
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  // The paths are valid and their directory exists, so the cases get past the path check and fail
  // on their input. The configuration is absent on purpose, for the last case.
  const std::vector<std::string> paths = {"--operation-worker", "--config",      directory_ + "/absent.json",
                                          "--worker-journal",   dir + "/journal.db", "--worker-receipt",
                                          dir + "/completion.json"};
  // Well formed in itself, but its operation id differs from the directory name op-worker001.
  const std::string other = *zarn::worker::EncodeRequest(WorkerRequest("op-other0001", R"({"paths":[]})"));
  const std::string valid = *zarn::worker::EncodeRequest(WorkerRequest("op-worker001", R"({"paths":[]})"));
  struct Case {
    std::string input, message;
  };
  // The long input is one byte over 2 MiB (2,097,152). It is all spaces, which hold no request
  // either, so only the message tells the size check from the decoding failure of the empty input.
  for (const Case& test : {
           Case{"", "decode isolated worker request"},
           Case{"{\"version\":1,\"unknown\":true}", "decode isolated worker request"},
           Case{valid + " {}", "isolated worker request contains trailing data"},
           Case{other, "isolated worker directory does not match operation"},
           Case{std::string(2'097'153, ' '), "read bounded isolated worker request"},
           // The configuration is read only after the request checked out.
           Case{valid, "load worker configuration: open agent config: "},
       }) {
    const RunResult result = RunAgent(paths, test.input);
    EXPECT_EQ(result.exit_status, 1) << test.message;
    // Compares only the start, since the configuration error goes on with the reason the file
    // could not be opened.
    EXPECT_TRUE(SingleLogLine(result.stderr_text).starts_with("isolated mutation worker failed: " + test.message))
        << result.stderr_text;
    // A worker that fails this early must leave its directory empty: no journal and no receipt.
    EXPECT_FALSE(Exists(dir + "/journal.db")) << test.message;
    EXPECT_FALSE(Exists(dir + "/completion.json")) << test.message;
  }
}

TEST_F(ZarnAgentTest, WorkerTurnsARefusedRequestIntoAFailedReceipt) {
  const std::string config = WriteValidConfig();
  const std::string dir = JournalPath() + ".workers/op-worker001";
  // The worker is started directly here, without the subprocess executor, so the test makes the
  // operation's directory itself.
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  const std::string stdout_path = directory_ + "/worker.out";
  // A body the storage route refuses before it reaches the worker's journal.
  const zarn::worker::Request request = WorkerRequest("op-worker001", R"({"unexpected":true})");
  const RunResult result = RunAgent({"--operation-worker", "--config", config, "--worker-journal",
                                     dir + "/journal.db", "--worker-receipt", dir + "/completion.json"},
                                    *zarn::worker::EncodeRequest(request), stdout_path);
  // The worker ran to its end, so the status is 0 although the operation was refused; the refusal
  // is in the receipt. ASSERT stops here because without a receipt the checks below mean nothing.
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;

  zarn::Result<zarn::worker::Response> receipt = zarn::worker::ReadReceipt(dir + "/completion.json");
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_EQ(receipt->operation_id, "op-worker001");
  // Ties the receipt to the exact request sent, not just to its operation id.
  EXPECT_EQ(receipt->fingerprint, request.fingerprint);
  EXPECT_EQ(receipt->status, "failed");
  EXPECT_FALSE(receipt->error_code.empty());
  // The body was refused before any work began, so the outcome is known: the receipt has to carry
  // a definite error, report no possible effect and allow the request to be sent again.
  EXPECT_NE(receipt->error_code, "result_unconfirmed");
  EXPECT_FALSE(receipt->effect_may_have_applied);
  EXPECT_TRUE(receipt->safe_to_resubmit);
  // Both copies of the receipt must match byte for byte, apart from the newline that ends the line
  // on standard output.
  EXPECT_EQ(ReadFile(stdout_path), ReadFile(dir + "/completion.json") + "\n");
}

}  // namespace
