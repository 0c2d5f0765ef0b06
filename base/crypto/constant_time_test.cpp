/*
 * Runs ConstantTimeEqual over a table of matching, differing and unequal-length pairs; it checks
 * results, not timing.
 */
#include "base/crypto/constant_time.h"

#include <string>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(ConstantTimeEqualTest, Table) {
  struct Case {
    // Strings with an embedded NUL are built with an explicit length, since a plain literal would
    // stop at "a".
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"secret", "secreT", false},  // last byte
      {"secret", "Secret", false},  // first byte
      {"secret", "secre", false},   // prefix
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // after a NUL
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace zarn
