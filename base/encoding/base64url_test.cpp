/*
 * Checks unpadded base64url in both directions: fixed vectors, a round trip over growing inputs,
 * and texts the strict decoder has to refuse. Refusals are tested by the identity of the error,
 * not by its detail text.
 */
#include "base/encoding/base64url.h"

#include <string>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(Base64UrlTest, KnownVectors) {
  // RFC 4648 section 10, without the padding.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},  // the two URL-safe characters
      {std::string("\x00\x00", 2), "AAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text);
    Result<std::string> decoded = Base64UrlDecode(c.text);
    // Stops the test on a failed decode, since the next line dereferences the result.
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64UrlTest, RoundTripsEveryByteAndLength) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    // 37 is odd, so the first 256 steps produce each byte value once. The string grows by one byte
    // per round, which covers all three remainders modulo 3 and so each size of final group.
    bytes.push_back(static_cast<char>(i * 37));
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(bytes)).value(), bytes);
  }
}

TEST(Base64UrlTest, StrictDecodingRefuses) {
  const char* cases[] = {
      "Zg==",      // padding
      "Zm8=",
      "Zg=",
      "=",
      "Z",         // length 1 mod 4
      "Zm9vY",
      "Zm9v\nYg",  // line break
      "Zm9v\r\n",
      "Zm 9v",     // blank
      " Zm9v",
      "Zm9v+g",    // standard alphabet
      "Zm9v/g",
      "Zm9v.g",
      "Zh",        // "f" with a non-zero unused bit
      "Zm9",       // "fo" with non-zero unused bits
      "Zm_",
  };
  for (const char* text : cases) {
    Result<std::string> decoded = Base64UrlDecode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_TRUE(Is(decoded.error(), InvalidBase64Url())) << text;
  }
}

TEST(Base64UrlTest, RejectsNul) {
  // The explicit length keeps the NUL in the string; without it the text would end at "Zm9v".
  EXPECT_FALSE(Base64UrlDecode(std::string("Zm9v\0", 5)));
}

}  // namespace
}  // namespace zarn
