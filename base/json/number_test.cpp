/*
 * Tests the number conversions at the edges of their ranges, mostly through tables of text and
 * expected value. The double tests also feed written text back through the parser, so writer and
 * reader are checked against each other. Refused values must leave the output string as it was.
 */
#include "base/json/number.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json/errors.h"

namespace zarn::json {
namespace {

// Runs each text through both parsers, since the same text can suit one type and not the other:
// 9223372036854775808 is one past INT64_MAX but fits uint64_t. Comparing optionals keeps a parsed
// 0 distinct from a refusal.
TEST(ParseIntegerTest, AcceptsOnlyIntegerLiteralsInRange) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> as_int64;
    std::optional<uint64_t> as_uint64;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"-0", 0, std::nullopt},  // a sign is never an unsigned integer
      {"42", 42, 42},
      {"-1", -1, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"1E3", std::nullopt, std::nullopt},
      {"-0.5", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt64(c.text), c.as_int64) << c.text;
    EXPECT_EQ(ParseUint64(c.text), c.as_uint64) << c.text;
  }
}

// Overflow is tried with forms that reach it differently. "1000e306" has an exponent below 308 but
// is worth 1e309, and "1.7976931348623159e308" exceeds the largest double only in its last digit.
TEST(ParseDoubleTest, ReadsNearestAndRefusesOnlyOverflow) {
  EXPECT_EQ(ParseDouble("0"), 0.0);
  EXPECT_EQ(ParseDouble("-1.5e2"), -150.0);
  EXPECT_EQ(ParseDouble("0.1"), 0.1);
  EXPECT_EQ(ParseDouble("1.7976931348623157e308"), std::numeric_limits<double>::max());
  EXPECT_EQ(ParseDouble("5e-324"), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(ParseDouble("1e400"), std::nullopt);
  EXPECT_EQ(ParseDouble("-1e400"), std::nullopt);
  EXPECT_EQ(ParseDouble("1000e306"), std::nullopt);
  EXPECT_EQ(ParseDouble("1.7976931348623159e308"), std::nullopt);

  // Too small to represent reads as zero of the same sign.
  std::optional<double> tiny = ParseDouble("1e-400");
  // Stops the test here on failure, because the next lines dereference the optional.
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(*tiny, 0.0);
  // 0.0 and -0.0 compare equal, so the sign needs its own check.
  EXPECT_FALSE(std::signbit(*tiny));
  std::optional<double> negative_tiny = ParseDouble("-0.0001e-320");
  ASSERT_TRUE(negative_tiny.has_value());
  EXPECT_EQ(*negative_tiny, 0.0);
  EXPECT_TRUE(std::signbit(*negative_tiny));
  // Many digits before the point with a large negative exponent: still tiny.
  EXPECT_EQ(ParseDouble("123456789e-400"), 0.0);
}

// Covers both sides of the switches between layouts, at 1e-6 and 1e21. 9007199254740993 is 2^53 +
// 1, which no double holds, so the literal is already 9007199254740992 before it is written.
TEST(AppendDoubleTest, ShortestFormWithPlainAndExponentRanges) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {3.14159, "3.14159"},
      {12345.678, "12345.678"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},  // shortest digits, then zeros
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {1e-6, "0.000001"},
      {0.000123, "0.000123"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {1.23e-10, "1.23e-10"},
      {-1e-100, "-1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    // A fresh string for each case, since the writer appends.
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.value).has_value());
    EXPECT_EQ(out, c.text);
    // Reading the text back must give the same double. This comparison cannot see a lost sign on
    // -0.0; the text comparison above does.
    EXPECT_EQ(ParseDouble(out), c.value) << out;
  }
}

TEST(AppendDoubleTest, RefusesNanAndInfinity) {
  for (double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    // Starts non-empty so that the final check catches both stray output and a cleared string.
    std::string out = "x";
    Result<void> appended = AppendDouble(out, value);
    ASSERT_FALSE(appended.has_value());
    EXPECT_TRUE(Is(appended.error(), UnsupportedNumber()));
    EXPECT_EQ(out, "x");
  }
}

TEST(AppendIntegerTest, ExactAtTheExtremes) {
  // All three calls share one string, which also shows that each appends after what is already
  // there. The extremes are the longest texts the integer writers produce, 20 characters for
  // INT64_MIN and UINT64_MAX.
  std::string out;
  AppendInt64(out, INT64_MIN);
  out.push_back(' ');
  AppendInt64(out, INT64_MAX);
  out.push_back(' ');
  AppendUint64(out, UINT64_MAX);
  EXPECT_EQ(out, "-9223372036854775808 9223372036854775807 18446744073709551615");
}

}  // namespace
}  // namespace zarn::json
