#include "base/time/expiring_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

const Time kT0 = FromUnixSeconds(1'700'000'000);

// Keys inserted out of expiry order (some sharing an expiry) leave in expiry
// order; a key whose expiry equals `now` is gone, one a nanosecond later
// stays.
TEST(ExpiringKeysTest, RemovesInExpiryOrderUpToAndIncludingNow) {
  ExpiringKeys keys;
  ASSERT_TRUE(keys.Insert("late", kT0 + seconds(30)));
  ASSERT_TRUE(keys.Insert("tie-b", kT0 + seconds(10)));
  ASSERT_TRUE(keys.Insert("early", kT0 + seconds(5)));
  ASSERT_TRUE(keys.Insert("tie-a", kT0 + seconds(10)));
  ASSERT_TRUE(keys.Insert("just-after", kT0 + seconds(10) + nanoseconds(1)));

  struct Step {
    Time now;
    size_t removed;
    std::vector<std::string> left;
  } steps[] = {
      {kT0 + seconds(5) - nanoseconds(1), 0, {"early", "tie-a", "tie-b", "just-after", "late"}},
      {kT0 + seconds(5), 1, {"tie-a", "tie-b", "just-after", "late"}},
      {kT0 + seconds(10), 2, {"just-after", "late"}},  // both keys of the shared expiry at once
      {kT0 + seconds(10), 0, {"just-after", "late"}},
      {kT0 + seconds(10) + nanoseconds(1), 1, {"late"}},
      {kT0 + seconds(3600), 1, {}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(keys.RemoveExpired(step.now), step.removed) << FormatRfc3339(step.now);
    EXPECT_EQ(keys.Size(), step.left.size()) << FormatRfc3339(step.now);
    for (const std::string& key : step.left) EXPECT_TRUE(keys.Contains(key)) << key;
  }
}

// A held key is not inserted again, not even with a later expiry, so the
// first expiry is the one that counts; once removed the key can return.
TEST(ExpiringKeysTest, HeldKeyKeepsItsFirstExpiry) {
  ExpiringKeys keys;
  ASSERT_TRUE(keys.Insert("n", kT0 + seconds(1)));
  EXPECT_FALSE(keys.Insert("n", kT0 + seconds(100)));
  EXPECT_EQ(keys.RemoveExpired(kT0 + seconds(1)), 1u);
  EXPECT_FALSE(keys.Contains("n"));
  EXPECT_TRUE(keys.Insert("n", kT0 + seconds(2)));
  EXPECT_EQ(keys.RemoveExpired(kT0 + seconds(1)), 0u);
  EXPECT_EQ(keys.RemoveExpired(kT0 + seconds(2)), 1u);
  EXPECT_EQ(keys.Size(), 0u);
}

}  // namespace
}  // namespace zarn
