/*
 * Checks the crypt wrapper against a known answer and against settings it must refuse, then checks
 * that generated hashes differ between calls and can be verified.
 */
#include "agent/cloudinit/password_hash.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

namespace zarn::cloudinit {
namespace {

TEST(CryptSha512Test, KnownAnswerWithExplicitRounds) {
  // The salt given has 20 characters and crypt uses the first 16, so the expected hash carries
  // "saltstringsaltst".
  Result<std::string> hashed = CryptSha512("Hello world!", "$6$rounds=10000$saltstringsaltstring");
  ASSERT_TRUE(hashed.has_value()) << hashed.error().message();
  EXPECT_EQ(*hashed,
            "$6$rounds=10000$saltstringsaltst$OW1/O6BYHV6BcXZu8QVeXbDWra3Oeqh0sbHbbMCVNSnCM/"
            "UrjmM0Dp8vOuZeHBy/YTBmSK6H9qs/y3RnOaw5v.");
}

TEST(CryptSha512Test, RefusedSettingsAreErrors) {
  // libxcrypt answers "*0"/"*1" for these instead of a hash.
  for (std::string_view setting : {"", "*", "$6$rounds=abc$salt$", "$99$salt$"}) {
    EXPECT_FALSE(CryptSha512("Hello world!", setting).has_value()) << setting;
  }
  // The explicit length of 11 keeps the embedded NUL in the view; a plain literal would end at
  // "Hello".
  EXPECT_FALSE(CryptSha512(std::string_view("Hello\0world", 11), "$6$rounds=10000$salt$").has_value());
}

TEST(HashPasswordTest, FreshSaltEveryCallAndHashVerifies) {
  Result<std::string> first = HashPassword("Correct-Horse-9");
  Result<std::string> second = HashPassword("Correct-Horse-9");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(RE2::FullMatch(*first, R"(\$6\$rounds=100000\$[0-9a-f]{16}\$[./0-9A-Za-z]{86})")) << *first;
  // The first 34 characters are the 17 of "$6$rounds=100000$", the 16 of the salt and the closing
  // "$", so this compares salts.
  EXPECT_NE(first->substr(0, 34), second->substr(0, 34));
  // Hashing again with the stored hash as setting reproduces it.
  Result<std::string> again = CryptSha512("Correct-Horse-9", *first);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
}

}  // namespace
}  // namespace zarn::cloudinit
