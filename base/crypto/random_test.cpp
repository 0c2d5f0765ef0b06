/*
 * Checks that RandomBytes returns the requested length, including 0, and that repeated draws
 * differ.
 */
#include "base/crypto/random.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(RandomBytesTest, GivesTheCountAskedFor) {
  for (size_t count : {0u, 1u, 16u, 4096u}) {
    Result<std::string> bytes = RandomBytes(count);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(bytes->size(), count);
  }
}

TEST(RandomBytesTest, DrawsDiffer) {
  std::set<std::string> seen;
  // With 128 bits per draw, a repeat among 100 is practically impossible.
  for (int i = 0; i < 100; ++i) seen.insert(RandomBytes(16).value());
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zarn
