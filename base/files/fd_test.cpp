/*
 * Checks descriptor ownership against the kernel's view: the tests open /dev/null, note the raw
 * number, and probe it after a scope exit, release, reset or move. A freed number can be handed
 * out again by the next open, so a replacement descriptor is opened before the old one is closed.
 */
#include "base/files/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace zarn {
namespace {

// F_GETFD fails on a closed number and changes nothing, so the probe can be repeated.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int OpenDevNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, ClosesOnDestruction) {
  int raw = -1;
  {
    UniqueFd fd(OpenDevNull());
    raw = fd.get();
    ASSERT_TRUE(fd.valid());
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(UniqueFdTest, EmptyByDefault) {
  UniqueFd fd;
  EXPECT_EQ(fd.get(), -1);
  EXPECT_FALSE(fd);
  fd.reset();  // closing nothing is fine
}

TEST(UniqueFdTest, ReleaseGivesUpOwnership) {
  UniqueFd fd(OpenDevNull());
  const int raw = fd.release();
  EXPECT_EQ(fd.get(), -1);
  EXPECT_TRUE(IsOpen(raw));
  // The wrapper is empty after release and its destructor closes nothing, so the test closes the
  // number itself.
  close(raw);
}

TEST(UniqueFdTest, ResetClosesTheOldDescriptor) {
  UniqueFd fd(OpenDevNull());
  const int first = fd.get();
  const int second = OpenDevNull();
  fd.reset(second);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_EQ(fd.get(), second);
  fd.reset(second);  // resetting to the same descriptor keeps it open
  EXPECT_TRUE(IsOpen(second));
}

TEST(UniqueFdTest, MovesTransferOwnership) {
  UniqueFd first(OpenDevNull());
  const int raw = first.get();
  UniqueFd second(std::move(first));
  EXPECT_EQ(first.get(), -1);
  EXPECT_EQ(second.get(), raw);

  UniqueFd third(OpenDevNull());
  const int replaced = third.get();
  third = std::move(second);
  EXPECT_FALSE(IsOpen(replaced));
  EXPECT_EQ(third.get(), raw);
  EXPECT_TRUE(IsOpen(raw));
}

}  // namespace
}  // namespace zarn
