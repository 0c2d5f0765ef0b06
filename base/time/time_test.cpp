/*
 * Exercises time text, Unix conversions and both clocks against fixed values. Formatting is tested
 * first, with each row also parsed back, and the offset test then uses the formatter to compare
 * its results in UTC. The rejection test checks three things for a bad text: that it fails, that
 * the error has the common root, and that the message does not contain the input. The clock tests
 * cover the real clock by bracketing it and the fake one by moving it, including from several
 * threads.
 */
#include "base/time/time.h"

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zarn {
namespace {

using std::chrono::nanoseconds;

TEST(FormatRfc3339Test, Table) {
  struct Case {
    int64_t unix_nanos;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {500'000'000, "1970-01-01T00:00:00.5Z"},
      {120'000'000, "1970-01-01T00:00:00.12Z"},
      {999'999'999, "1970-01-01T00:00:00.999999999Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1'000'000'000, "1969-12-31T23:59:59Z"},
      {-500'000'000, "1969-12-31T23:59:59.5Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z"},      // leap day of a 400-year leap year
      {1'709'211'845'123'000'000, "2024-02-29T13:04:05.123Z"},
      {4'102'444'799'000'000'000, "2099-12-31T23:59:59Z"},
      {-2'208'988'800'000'000'000, "1900-01-01T00:00:00Z"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
  };
  // Every row runs in both directions, so the extreme int64 values also show that the parser
  // accepts the first and last representable nanosecond.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRfc3339(FromUnixNanos(c.unix_nanos)), c.text) << c.unix_nanos;
    Result<Time> parsed = ParseRfc3339(c.text);
    // The streamed message is evaluated only on failure, so error() is not asked of a successful
    // result. ASSERT rather than EXPECT leaves the test before *parsed is read from a failed one.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(UnixNanos(*parsed), c.unix_nanos) << c.text;
  }
}

TEST(ParseRfc3339Test, OffsetsAndFractions) {
  struct Case {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2024-02-29T13:04:05+02:00", "2024-02-29T11:04:05Z"},
      {"2024-02-29T13:04:05-05:30", "2024-02-29T18:34:05Z"},
      {"2024-03-01T01:00:00+02:00", "2024-02-29T23:00:00Z"},  // crosses a leap day
      {"2023-12-31T23:30:00-01:00", "2024-01-01T00:30:00Z"},  // crosses a year
      {"2024-02-29T13:04:05+00:00", "2024-02-29T13:04:05Z"},
      {"2024-02-29T13:04:05-00:00", "2024-02-29T13:04:05Z"},
      {"2024-02-29T13:04:05+23:59", "2024-02-28T13:05:05Z"},
      {"2024-02-29T13:04:05.1Z", "2024-02-29T13:04:05.1Z"},
      {"2024-02-29T13:04:05.100000000Z", "2024-02-29T13:04:05.1Z"},
      {"2024-02-29T13:04:05.000000000Z", "2024-02-29T13:04:05Z"},
      {"2024-02-29T13:04:05.000000001+01:00", "2024-02-29T12:04:05.000000001Z"},
  };
  // In the "+23:59" row, taking away 23 hours 59 minutes from 13:04:05 lands on the previous day
  // at 13:05:05.
  for (const Case& c : cases) {
    Result<Time> parsed = ParseRfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(FormatRfc3339(*parsed), c.utc) << c.text;
  }
}

TEST(ParseRfc3339Test, RejectsWithoutQuotingInput) {
  const char* cases[] = {
      "",
      "2024-02-29",
      "2024-02-29T13:04:05",           // no zone
      "2024-02-29 13:04:05Z",          // blank separator
      "2024-02-29t13:04:05Z",
      "2024-02-29T13:04:05z",
      "2024-2-29T13:04:05Z",           // short field
      "+2024-02-29T13:04:05Z",
      "2024-00-10T00:00:00Z",          // month
      "2024-13-10T00:00:00Z",
      "2024-01-00T00:00:00Z",          // day
      "2024-01-32T00:00:00Z",
      "2023-02-29T00:00:00Z",          // not a leap year
      "1900-02-29T00:00:00Z",          // century, not a leap year
      "2024-04-31T00:00:00Z",
      "2024-02-29T24:00:00Z",          // hour
      "2024-02-29T23:60:00Z",          // minute
      "2024-02-29T23:59:60Z",          // no leap seconds
      "2024-02-29T13:04:05.Z",         // empty fraction
      "2024-02-29T13:04:05.1234567891Z",  // ten fraction digits
      "2024-02-29T13:04:05,5Z",
      "2024-02-29T13:04:05+0200",      // offset without colon
      "2024-02-29T13:04:05+02",
      "2024-02-29T13:04:05+24:00",     // offset hours
      "2024-02-29T13:04:05+02:60",     // offset minutes
      "2024-02-29T13:04:05Z ",         // trailing text
      "2024-02-29T13:04:05ZZ",
      "2024-02-29T13:04:05+02:00Z",
      "2263-01-01T00:00:00Z",          // outside Time's range
      "1677-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
      "0000-01-01T00:00:00Z",
  };
  for (const char* text : cases) {
    Result<Time> parsed = ParseRfc3339(text);
    // Here the roles are reversed: *parsed is formatted only when parsing unexpectedly succeeded.
    ASSERT_FALSE(parsed) << text << " gave " << FormatRfc3339(*parsed);
    EXPECT_TRUE(Is(parsed.error(), InvalidRfc3339Time())) << text;
    // Searching for an empty string finds it at position 0 in any message, so the empty case
    // cannot take this check.
    if (*text != '\0') {
      EXPECT_EQ(parsed.error().message().find(text), std::string::npos) << parsed.error().message();
    }
  }
}

TEST(UnixTest, SecondsRoundDownAndConversionsRoundTrip) {
  EXPECT_EQ(UnixSeconds(FromUnixNanos(1'999'999'999)), 1);
  EXPECT_EQ(UnixSeconds(FromUnixNanos(-1)), -1);
  EXPECT_EQ(UnixSeconds(FromUnixNanos(-1'000'000'000)), -1);
  // This is -1.000000001 s, which rounds down to -2; truncation would give -1, the same as the
  // line above.
  EXPECT_EQ(UnixSeconds(FromUnixNanos(-1'000'000'001)), -2);
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(1'709'211'845)), 1'709'211'845);
  EXPECT_EQ(UnixNanos(FromUnixSeconds(-3)), -3'000'000'000);
  // The product does not fit in int64, so the result is pinned to the end of the range on the
  // input's side.
  EXPECT_EQ(UnixNanos(FromUnixSeconds(std::numeric_limits<int64_t>::max())),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(UnixNanos(FromUnixSeconds(std::numeric_limits<int64_t>::min())),
            std::numeric_limits<int64_t>::min());
}

TEST(ClockTest, SystemClockIsNearTheRealTime) {
  // Reading the same clock before and after gives exact bounds, so no tolerance has to be chosen.
  // All three values have the same nanosecond unit.
  const Time before = std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  const Time now = SystemClock().Now();
  const Time after = std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(FakeClockTest, StandsStillUntilMoved) {
  FakeClock clock(FromUnixSeconds(100));
  EXPECT_EQ(UnixSeconds(clock.Now()), 100);
  EXPECT_EQ(UnixSeconds(clock.Now()), 100);
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(UnixSeconds(clock.Now()), 105);
  clock.Set(FromUnixNanos(7));
  EXPECT_EQ(UnixNanos(clock.Now()), 7);
  // Through the base reference the call is dispatched virtually, as it is for code that takes a
  // Clock.
  const Clock& as_clock = clock;
  EXPECT_EQ(UnixNanos(as_clock.Now()), 7);
}

TEST(FakeClockTest, ConcurrentAdvancesAllCount) {
  // The default start is the epoch, so the final nanosecond count equals the number of advances.
  FakeClock clock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Capturing by reference is possible because the threads are joined before clock leaves scope.
    // The reads are mixed in so that Now runs alongside Advance.
    threads.emplace_back([&clock] {
      for (int i = 0; i < 1000; ++i) {
        clock.Advance(nanoseconds(1));
        (void)clock.Now();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 threads times 1000 steps of 1 ns make 8000; a lost update would leave less.
  EXPECT_EQ(UnixNanos(clock.Now()), 8000);
}

}  // namespace
}  // namespace zarn
