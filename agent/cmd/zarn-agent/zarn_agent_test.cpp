// Runs the built zarn-agent executable and checks its exit status and what
// it writes to standard error.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct RunResult {
  int exit_status = -1;
  std::string stderr_text;
};

RunResult RunAgent(std::vector<std::string> args) {
  args.insert(args.begin(), ZARN_AGENT_BINARY);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  RunResult result;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    result.stderr_text.append(buffer, static_cast<size_t>(count));
  }
  close(pipe_fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The message of a single log line "YYYY/MM/DD HH:MM:SS <message>\n", or a
// failure when the text is not exactly one such line.
std::string SingleLogLine(const std::string& text) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  EXPECT_GT(text.size(), kShape.size());
  if (text.size() <= kShape.size()) return "";
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    EXPECT_TRUE(kShape[i] == 'd' ? digit : text[i] == kShape[i]) << "bad log prefix: " << text;
  }
  EXPECT_TRUE(text.ends_with("\n")) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "more than one line: " << text;
  return text.substr(kShape.size(), text.size() - kShape.size() - 1);
}

class ZarnAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarn-agent-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }

  void TearDown() override {
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(directory_.c_str());
  }

  std::string WriteConfig(std::string_view contents) {
    const std::string path = directory_ + "/config-" + std::to_string(files_.size()) + ".json";
    std::ofstream(path) << contents;
    files_.push_back(path);
    return path;
  }

  std::string directory_;
  std::vector<std::string> files_;
};

TEST_F(ZarnAgentTest, UndefinedOptionExitsWithStatus2) {
  const RunResult result = RunAgent({"--bogus"});
  EXPECT_EQ(result.exit_status, 2);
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
    const RunResult result = RunAgent({"--config", directory_ + "/absent.json", option, "x"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(SingleLogLine(result.stderr_text), "worker paths require --operation-worker");
  }
}

TEST_F(ZarnAgentTest, MissingConfigurationFile) {
  const RunResult result = RunAgent({"--config=" + directory_ + "/absent.json"});
  EXPECT_EQ(result.exit_status, 1);
  const std::string message = SingleLogLine(result.stderr_text);
  EXPECT_TRUE(message.starts_with("load configuration: open agent config: ")) << message;
}

TEST_F(ZarnAgentTest, EveryCheckOfABadConfigurationOnOneLine) {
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
  EXPECT_EQ(checks, want);
  EXPECT_EQ(message.find("too short"), std::string::npos);
}

TEST_F(ZarnAgentTest, UndecodableConfiguration) {
  const std::string path = WriteConfig(R"({"agent_secret":"s3cr3t-value","unexpected":1})");
  const RunResult result = RunAgent({"--config", path});
  EXPECT_EQ(result.exit_status, 1);
  const std::string message = SingleLogLine(result.stderr_text);
  EXPECT_TRUE(message.starts_with("load configuration: decode agent config: json: unknown field")) << message;
  EXPECT_EQ(message.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(message.find("unexpected"), std::string::npos);
}

TEST_F(ZarnAgentTest, WorkerModeIsNotInThisBuild) {
  const RunResult result = RunAgent({"--operation-worker", "--config", directory_ + "/absent.json"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(SingleLogLine(result.stderr_text),
            "isolated mutation worker failed: isolated mutation worker is not available in this build");
}

TEST_F(ZarnAgentTest, AgentRuntimeIsNotInThisBuild) {
  const std::string path = WriteConfig(R"({
    "panel_url": "https://panel.example.com",
    "agent_id": "42",
    "agent_secret": "0123456789abcdef0123456789abcdef",
    "journal_path": "/var/lib/zarn-agent/journal.db",
    "storage_path_roots": ["/srv/zarn"],
    "firmware_loader": "/usr/share/OVMF/OVMF_CODE.fd",
    "firmware_nvram_template": "/usr/share/OVMF/OVMF_VARS.fd",
    "nvram_directory": "/var/lib/zarn-agent/nvram"
  })");
  const RunResult result = RunAgent({"--config", path});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(SingleLogLine(result.stderr_text), "zarn host agent runtime is not available in this build");
}

}  // namespace
