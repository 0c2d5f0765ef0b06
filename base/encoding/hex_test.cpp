/*
 * Checks hex encoding, decoding in either case, and the exact messages of refused texts. Encoding
 * and decoding share one byte sample that includes 0x00 and 0xff, so both ends of the byte range
 * are covered.
 */
#include "base/encoding/hex.h"

#include <string>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(HexTest, EncodesLowerCase) {
  EXPECT_EQ(HexLower(""), "");
  // The sample starts with a NUL, so its length is given; otherwise the string would be empty.
  EXPECT_EQ(HexLower(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
}

TEST(HexTest, DecodesEitherCase) {
  EXPECT_EQ(HexDecode("").value(), "");
  EXPECT_EQ(HexDecode("00017f80abff").value(), std::string("\x00\x01\x7f\x80\xab\xff", 6));
  EXPECT_EQ(HexDecode("ABcdEF").value(), "\xab\xcd\xef");
}

TEST(HexTest, RejectsBadTextWithoutQuotingIt) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"a", "invalid hex encoding: odd length"},
      {"abc", "invalid hex encoding: odd length"},
      {"zz", "invalid hex encoding: invalid character"},
      {"0g", "invalid hex encoding: invalid character"},
      {"g0", "invalid hex encoding: invalid character"},
      {" 00", "invalid hex encoding: odd length"},
      {"00 0", "invalid hex encoding: invalid character"},
      {"0x00", "invalid hex encoding: invalid character"},
      {"+1", "invalid hex encoding: invalid character"},
      {"\xc3\xa9", "invalid hex encoding: invalid character"},
  };
  for (const Case& c : cases) {
    Result<std::string> decoded = HexDecode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_TRUE(Is(decoded.error(), InvalidHex())) << c.text;
    // Comparing the whole message proves that no input is quoted. It also fixes the order of
    // checks: " 00" has three characters, so it reports the odd length and not the blank.
    EXPECT_EQ(decoded.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace zarn
