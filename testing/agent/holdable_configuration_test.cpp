#include "testing/agent/holdable_configuration.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/files.h"
#include "base/sync/thread.h"
#include "testing/agent/worker_processes.h"

namespace zarn::testing {
namespace {

using namespace std::chrono_literals;

const std::string kText = R"({"agent_id":"7","journal_path":"/var/lib/zarn/journal.db"})";

// What one reader of the configuration read, as a worker of the agent
// reads it: open, then (after `pause_after_open`) everything to the end.
class Reader {
 public:
  Reader(std::string path, std::chrono::milliseconds pause_after_open)
      : path_(std::move(path)), pause_(pause_after_open) {
    Result<std::thread> started = StartOwnedThread([this] { Read(); });
    EXPECT_TRUE(started.has_value());
    if (started) thread_ = std::move(*started);
  }
  ~Reader() { Join(); }

  // The reader's thread id once it runs (its /proc entry shows where it
  // waits).
  pid_t tid() {
    while (tid_.load() == 0) std::this_thread::sleep_for(1ms);
    return tid_.load();
  }
  bool opened() const { return opened_.load(); }
  // What it read, once it is done.
  const std::string& Join() {
    if (thread_.joinable()) thread_.join();
    return text_;
  }

 private:
  void Read() {
    tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    Result<UniqueFd> file = OpenForReading(path_);
    opened_.store(true);
    if (!file) {
      text_ = "open failed: " + file.error().message();
      return;
    }
    std::this_thread::sleep_for(pause_);
    Result<std::string> read = ReadAllBounded(file->get(), 1 << 20);
    text_ = read ? *read : "read failed: " + read.error().message();
  }

  std::string path_;
  std::chrono::milliseconds pause_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> opened_{false};
  std::string text_;
  std::thread thread_;
};

class HoldableConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "holdable-configuration-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    Result<std::unique_ptr<HoldableConfiguration>> created =
        HoldableConfiguration::Create(directory_, "agent.json", kText);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    configuration_ = std::move(*created);
  }

  void TearDown() override {
    configuration_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  // The names in the directory besides the configuration itself.
  std::vector<std::string> OtherEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      if (entry.path().filename() != "agent.json") names.push_back(entry.path().filename());
    }
    return names;
  }

  // True when the configuration is a regular file of mode 0600.
  bool RegularPrivateFile() const {
    struct stat status{};
    if (::lstat(configuration_->path().c_str(), &status) != 0) return false;
    return S_ISREG(status.st_mode) && (status.st_mode & 0777) == 0600;
  }

  std::string directory_;
  std::unique_ptr<HoldableConfiguration> configuration_;
};

// Unheld, the configuration is a plain file: readers read it at once,
// whatever their pace.
TEST_F(HoldableConfigurationTest, UnheldReadersReadThePlainFile) {
  EXPECT_TRUE(RegularPrivateFile());
  Reader quick(configuration_->path(), 0ms);
  Reader slow(configuration_->path(), 30ms);
  EXPECT_EQ(quick.Join(), kText);
  EXPECT_EQ(slow.Join(), kText);
  EXPECT_TRUE(OtherEntries().empty());
}

// A hold stops the next reader in open() before it has read anything;
// readers that come after the release read the file. The held reader gets
// exactly one copy even when it pauses between its open() and its reading
// while other readers come and go: a source that feeds the FIFO again
// whenever it has a reader would hand it two. A second hold works the same
// way, and nothing of a hold stays behind.
TEST_F(HoldableConfigurationTest, HeldReaderWaitsThenReadsExactlyOneCopy) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("hold " + std::to_string(round + 1));
    ASSERT_TRUE(configuration_->Hold().has_value());
    EXPECT_TRUE(configuration_->held());
    ASSERT_TRUE(configuration_->Hold().has_value()) << "a second hold changes nothing";

    Reader held(configuration_->path(), 100ms);
    ASSERT_TRUE(WaitUntilWaitingForFifoWriter(held.tid(), 10s));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(held.opened());

    ASSERT_TRUE(configuration_->Release().has_value());
    EXPECT_FALSE(configuration_->held());
    std::vector<std::unique_ptr<Reader>> later;
    for (int i = 0; i < 5; ++i) later.push_back(std::make_unique<Reader>(configuration_->path(), 0ms));
    for (auto& reader : later) EXPECT_EQ(reader->Join(), kText);
    EXPECT_EQ(held.Join(), kText);

    EXPECT_TRUE(RegularPrivateFile());
    EXPECT_TRUE(OtherEntries().empty());
    ASSERT_TRUE(configuration_->Release().has_value()) << "a second release changes nothing";
  }
}

// A release with no one waiting (the held worker was killed with its agent)
// neither blocks nor leaves the FIFO; the destructor releases a reader
// still held.
TEST_F(HoldableConfigurationTest, ReleaseWithoutReaderAndReleaseByDestructor) {
  ASSERT_TRUE(configuration_->Hold().has_value());
  ASSERT_TRUE(configuration_->Release().has_value());
  EXPECT_TRUE(RegularPrivateFile());
  EXPECT_TRUE(OtherEntries().empty());

  ASSERT_TRUE(configuration_->Hold().has_value());
  Reader held(configuration_->path(), 0ms);
  ASSERT_TRUE(WaitUntilWaitingForFifoWriter(held.tid(), 10s));
  const std::string path = configuration_->path();
  configuration_.reset();
  EXPECT_EQ(held.Join(), kText);
  Reader after(path, 0ms);
  EXPECT_EQ(after.Join(), kText);
}

}  // namespace
}  // namespace zarn::testing
