/*
 * Checks the decoder and encoder at the edges where the encoded length or the validity of a rune
 * changes. Well-formed and malformed tables pin down DecodeRune's rune and size, and ValidUtf8 is
 * then tried on whole texts. The AppendRune tests feed its output back through DecodeRune or
 * compare exact bytes, so they lean on the decoding tests above them.
 */
#include "base/text/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(DecodeRuneTest, WellFormedSequences) {
  struct Case {
    std::string text;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"a", U'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},             // smallest two-byte rune
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},        // smallest three-byte rune
      {"\xed\x9f\xbf", 0xD7FF, 3},       // just below the surrogates
      {"\xee\x80\x80", 0xE000, 3},       // just above them
      {"\xef\xbf\xbd", 0xFFFD, 3},       // a real U+FFFD
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
  };
  for (const Case& c : cases) {
    // The appended tail shows that decoding stops after the sequence's own bytes and does not
    // depend on the text ending there.
    const DecodedRune decoded = DecodeRune(c.text + "tail", 0);
    EXPECT_EQ(decoded.rune, c.rune) << c.text;
    EXPECT_EQ(decoded.size, c.size) << c.text;
  }
}

TEST(DecodeRuneTest, MalformedSequencesGiveReplacementOfOneByte) {
  // Plain C strings will do because no case holds a NUL byte, which would end the view early.
  const char* cases[] = {
      "\x80",              // lone continuation byte
      "\xbf",
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong 0x7F
      "\xe0\x80\x80",      // overlong three-byte
      "\xe0\x9f\xbf",
      "\xf0\x80\x80\x80",  // overlong four-byte
      "\xf0\x8f\xbf\xbf",
      "\xed\xa0\x80",      // U+D800, a surrogate
      "\xed\xbf\xbf",      // U+DFFF
      "\xf4\x90\x80\x80",  // U+110000
      "\xf5\x80\x80\x80",
      "\xf8\x88\x80\x80\x80",
      "\xff",
      "\xc2",              // truncated
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\xc2" "a",          // continuation missing
      "\xe2\x28\xa1",
  };
  for (const char* text : cases) {
    const DecodedRune decoded = DecodeRune(text, 0);
    EXPECT_EQ(decoded.rune, kReplacementRune) << testing::PrintToString(text);
    EXPECT_EQ(decoded.size, 1u) << testing::PrintToString(text);
  }
}

TEST(DecodeRuneTest, PositionInsideAndPastTheEnd) {
  // The bytes are 'a' at 0, C3 A9 at 1 and 2, and 'z' at 3, so position 4 is exactly the end.
  const std::string text = "a\xc3\xa9z";
  EXPECT_EQ(DecodeRune(text, 1).rune, U'é');
  EXPECT_EQ(DecodeRune(text, 2).size, 1u);  // in the middle of "é"
  EXPECT_EQ(DecodeRune(text, 2).rune, kReplacementRune);
  EXPECT_EQ(DecodeRune(text, 4).size, 0u);
  EXPECT_EQ(DecodeRune(text, 99).size, 0u);
}

TEST(ValidUtf8Test, AcceptsOnlyWellFormedText) {
  EXPECT_TRUE(ValidUtf8(""));
  EXPECT_TRUE(ValidUtf8("plain ascii"));
  EXPECT_TRUE(ValidUtf8("Grüße, 世界 \xf0\x9f\x98\x80"));
  EXPECT_TRUE(ValidUtf8("\xef\xbf\xbd"));  // U+FFFD itself is valid
  // The explicit length 3 keeps the NUL and the 'b'; a bare literal would convert to just "a".
  EXPECT_TRUE(ValidUtf8(std::string("a\0b", 3)));
  EXPECT_FALSE(ValidUtf8("abc\xff"));
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));
  EXPECT_FALSE(ValidUtf8("\xc0\xaf"));
  EXPECT_FALSE(ValidUtf8("ends in \xe2\x82"));
}

TEST(AppendRuneTest, EncodesAndRoundTrips) {
  // The values sit on both sides of each length change: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
  // 0x10000.
  for (char32_t rune : {U'\0', U'a', U'\x7f', U'\x80', U'\x7ff', U'\x800', U'\xd7ff', U'\xe000', U'\xfffd',
                        U'\xffff', U'\x10000', U'\x10ffff'}) {
    std::string encoded;
    AppendRune(encoded, rune);
    const DecodedRune decoded = DecodeRune(encoded, 0);
    EXPECT_EQ(decoded.rune, rune);
    EXPECT_EQ(decoded.size, encoded.size());
  }
}

TEST(AppendRuneTest, InvalidRunesAppendReplacement) {
  for (char32_t rune : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    // Starting from "x" shows that existing content is kept.
    std::string out = "x";
    AppendRune(out, rune);
    EXPECT_EQ(out, "x\xef\xbf\xbd") << static_cast<uint32_t>(rune);
  }
}

}  // namespace
}  // namespace zarn
