/*
 * Checks that a release runs at most once through repeated calls, moves, re-entry and
 * ScopedRelease. The closures increment a local counter, so a final count of 0 shows a lost
 * release and 2 a doubled one. Where ownership moves, the old holder is called or destroyed first
 * and the count must still be 0.
 */
#include "base/sync/release.h"

#include <gtest/gtest.h>

#include <utility>

namespace zarn {
namespace {

TEST(ReleaseFuncTest, RunsAtMostOnce) {
  int runs = 0;
  ReleaseFunc release([&] { ++runs; });
  EXPECT_TRUE(release);
  release();
  release();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(release);
}

TEST(ReleaseFuncTest, EmptyAndMovedFromDoNothing) {
  ReleaseFunc empty;
  EXPECT_FALSE(empty);
  empty();

  int runs = 0;
  ReleaseFunc original([&] { ++runs; });
  ReleaseFunc moved = std::move(original);
  original();  // NOLINT(bugprone-use-after-move): moved-from must be inert
  EXPECT_EQ(runs, 0);
  ReleaseFunc assigned;
  assigned = std::move(moved);
  moved();  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(runs, 0);
  assigned();
  assigned();
  EXPECT_EQ(runs, 1);
}

TEST(ReleaseFuncTest, NotRunOnDestruction) {
  int runs = 0;
  {
    ReleaseFunc release([&] { ++runs; });
  }
  EXPECT_EQ(runs, 0);
}

TEST(ReleaseFuncTest, ReentrantCallRunsOnce) {
  int runs = 0;
  // Declared empty and assigned afterwards, so the closure can capture the very object that holds
  // it. The inner call finds that object already emptied and returns, which leaves runs at 1
  // instead of recursing without end.
  ReleaseFunc release;
  release = ReleaseFunc([&] {
    ++runs;
    release();
  });
  release();
  EXPECT_EQ(runs, 1);
}

TEST(ScopedReleaseTest, ReleasesOnceAtScopeEndOrEarlier) {
  int at_end = 0;
  {
    ScopedRelease scoped(ReleaseFunc([&] { ++at_end; }));
  }
  EXPECT_EQ(at_end, 1);

  int early = 0;
  {
    ScopedRelease scoped(ReleaseFunc([&] { ++early; }));
    scoped.ReleaseNow();
    EXPECT_EQ(early, 1);
  }
  EXPECT_EQ(early, 1);

  int dismissed = 0;
  ReleaseFunc kept;
  {
    ScopedRelease scoped(ReleaseFunc([&] { ++dismissed; }));
    // Dismiss empties the scoped object, so its destructor at the closing brace calls an empty
    // ReleaseFunc.
    kept = scoped.Dismiss();
  }
  EXPECT_EQ(dismissed, 0);
  kept();
  EXPECT_EQ(dismissed, 1);
}

}  // namespace
}  // namespace zarn
