/*
 * Checks, by comparing data pointers, that given-back buffers are reused up to the kept count and
 * that one more is not.
 */
#include "base/sync/spare_buffers.h"

#include <gtest/gtest.h>

#include <set>

namespace zarn {
namespace {

TEST(SpareBuffersTest, GivenBackMemoryIsTakenAgainUpToTheKeptCount) {
  SpareBuffers buffers(2);
  std::string first = buffers.Take(65536);
  std::string second = buffers.Take(65536);
  std::string third = buffers.Take(65536);
  ASSERT_EQ(first.size(), 65536u);
  const std::set<const char*> kept = {first.data(), second.data()};
  first.resize(10);  // a short piece keeps its memory
  buffers.GiveBack(std::move(first));
  buffers.GiveBack(std::move(second));
  buffers.GiveBack(std::move(third));  // one more than kept: freed

  std::string again = buffers.Take(65536);
  // The last buffer given back comes out first, so this is the one cut to 10 bytes. Growing it to
  // 32768 fits its old capacity, which keeps the pointer.
  std::string again_too = buffers.Take(32768);
  EXPECT_EQ(again.size(), 65536u);
  EXPECT_EQ(again_too.size(), 32768u);
  EXPECT_EQ((std::set<const char*>{again.data(), again_too.data()}), kept);
  std::string fresh = buffers.Take(100);
  EXPECT_EQ(fresh.size(), 100u);
  EXPECT_FALSE(kept.contains(fresh.data()));
}

}  // namespace
}  // namespace zarn
