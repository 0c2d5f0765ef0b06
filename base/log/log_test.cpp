/*
 * Tests the line format, the exception helper and the locking of the log by reading back what was
 * written. The fixture points the process-wide log at an unlinked temporary file and fixes the
 * time zone, and the tests that compare exact output also fix the clock. Since these settings are
 * global to the process, TearDown puts them back for whatever runs next.
 */
#include "base/log/log.h"

#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zarn {
namespace {

// Runs the test in a fixed time zone and sends the log to a temporary file.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old_tz = getenv("TZ");
    // Copied because the setenv in UseTimeZone may invalidate the pointer. An empty optional
    // records that TZ was unset, which differs from set but empty.
    if (old_tz != nullptr) saved_tz_ = old_tz;
    UseTimeZone("UTC0");
    char name[] = "/tmp/zarn_log_test.XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    // The open descriptor keeps the file alive without its name, so nothing is left on disk even
    // if a test crashes.
    unlink(name);
    SetLogDescriptorForTesting(fd_);
  }

  void TearDown() override {
    // The log must let go of fd_ before it is closed below.
    SetLogDescriptorForTesting(-1);
    SetLogClockForTesting(nullptr);
    if (saved_tz_) {
      UseTimeZone(saved_tz_->c_str());
    } else {
      unsetenv("TZ");
      tzset();
    }
    close(fd_);
  }

  static void UseTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r need not reread TZ by itself, so the change is applied here.
    tzset();
  }

  std::string Written() const {
    std::string text;
    char buffer[4096];
    ssize_t got;
    off_t offset = 0;
    // pread leaves the file offset alone, which the log's own writes advance through the same
    // descriptor.
    while ((got = pread(fd_, buffer, sizeof(buffer), offset)) > 0) {
      text.append(buffer, static_cast<size_t>(got));
      offset += got;
    }
    return text;
  }

  int fd_ = -1;
  std::optional<std::string> saved_tz_;
};

constexpr std::time_t kLeapDay = 1709211845;  // 2024-02-29 13:04:05 UTC

TEST_F(LogTest, PrefixIsLocalTime) {
  // A POSIX TZ offset is what is added to local time to get UTC, so its sign looks reversed:
  // <-14>14 takes 13:04:05 back 14 hours to 23:04:05 on the day before.
  struct Case {
    const char* tz;
    std::time_t when;
    const char* prefix;
  } cases[] = {
      {"UTC0", 0, "1970/01/01 00:00:00 "},
      {"UTC0", kLeapDay, "2024/02/29 13:04:05 "},
      {"UTC0", -1, "1969/12/31 23:59:59 "},
      {"<+0230>-2:30", kLeapDay, "2024/02/29 15:34:05 "},  // east of UTC
      {"<-10>10", kLeapDay, "2024/02/29 03:04:05 "},
      {"<-14>14", kLeapDay, "2024/02/28 23:04:05 "},       // previous day
  };
  for (const Case& c : cases) {
    UseTimeZone(c.tz);
    EXPECT_EQ(FormatLogLine(c.when, "message"), std::string(c.prefix) + "message\n") << c.tz;
  }
}

TEST_F(LogTest, WritesOneLinePerCall) {
  SetLogClockForTesting([] { return kLeapDay; });
  LogLine("first");
  LogLine("second\n");  // the trailing line feed is not doubled
  LogLine("");
  Logf("vm {} has {} disks", "web-1", 3);
  EXPECT_EQ(Written(),
            "2024/02/29 13:04:05 first\n"
            "2024/02/29 13:04:05 second\n"
            "2024/02/29 13:04:05 \n"
            "2024/02/29 13:04:05 vm web-1 has 3 disks\n");
}

TEST_F(LogTest, LogCurrentExceptionNamesWhereAndWhat) {
  SetLogClockForTesting([] { return kLeapDay; });
  try {
    throw std::runtime_error("no memory");
  } catch (...) {
    LogCurrentException("stream callback");
  }
  try {
    throw 7;
  } catch (...) {
    LogCurrentException("close callback");
  }
  EXPECT_EQ(Written(),
            "2024/02/29 13:04:05 stream callback: no memory\n"
            "2024/02/29 13:04:05 close callback: unknown exception\n");
}

TEST_F(LogTest, RealClockIsUsedByDefault) {
  // The second may tick over during the call, so the line may carry either time.
  const std::time_t before = std::time(nullptr);
  LogLine("now");
  const std::time_t after = std::time(nullptr);
  const std::string text = Written();
  EXPECT_TRUE(text == FormatLogLine(before, "now") || text == FormatLogLine(after, "now")) << text;
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  SetLogClockForTesting([] { return kLeapDay; });
  constexpr int kThreads = 16;
  constexpr int kLinesPerThread = 200;
  // Long lines make a torn or interleaved write easy to see.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Letter and length both identify the thread: thread 0 writes 1000 times a, thread 15 writes
      // 2500 times p.
      const std::string body(1000 + t * 100, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesPerThread; ++i) Logf("{} {} {}", t, i, body);
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::string text = Written();
  const std::string prefix = "2024/02/29 13:04:05 ";
  std::map<int, int> next_line_of_thread;
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lines;
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line.substr(0, 40);
    int thread = -1;
    int index = -1;
    int body_at = 0;
    // %n stores the number of characters consumed so far and does not count in the result, hence
    // 2. For "3 17 ddd" body_at becomes 5, the index of the first d.
    ASSERT_EQ(sscanf(line.c_str() + prefix.size(), "%d %d %n", &thread, &index, &body_at), 2);
    ASSERT_TRUE(thread >= 0 && thread < kThreads);
    const std::string body = line.substr(prefix.size() + static_cast<size_t>(body_at));
    EXPECT_EQ(body, std::string(1000 + thread * 100, static_cast<char>('a' + thread)));
    EXPECT_EQ(index, next_line_of_thread[thread]++);  // each thread's lines in order
  }
  // Together with the order check above, a total of 16 * 200 = 3200 means no line was lost or
  // repeated.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLinesPerThread));
}

}  // namespace
}  // namespace zarn
