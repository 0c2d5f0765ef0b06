/*
 * Table tests for purely lexical path handling: only strings are compared, so the paths need not
 * exist. The expected value of each CleanPath row is also fed back in, which checks that cleaning
 * twice changes nothing.
 */
#include "base/files/path.h"

#include <string>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* path;
    const char* clean;
  } cases[] = {
      // Already clean.
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"/abc/def", "/abc/def"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      // Trailing and doubled slashes.
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"//", "/"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"./", "."},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"..a/b", "..a/b"},
      {"a/..b", "a/..b"},
      {".../x", ".../x"},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  // The longest ".." row shows the rule: in "abc/def/../../../ghi/jkl/../../../mno" two ".."
  // cancel "def" and "abc" and the third stays; "jkl" and "ghi" go the same way and one more ".."
  // stays, giving "../../mno".
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(CleanPath(c.clean), c.clean) << c.clean;  // clean is a fixed point
  }
}

TEST(CleanAbsolutePathTest, Table) {
  struct Case {
    // A std::string, because two rows hold a NUL and need an explicit length; as a C string
    // "/a\0b" would be read as the clean path "/a".
    std::string path;
    bool clean;
  } cases[] = {
      {"/", true},
      {"/var/lib/x", true},
      {"/var/lib/.x", true},
      {"/var/..x", true},
      {"", false},
      {".", false},
      {"var/x", false},
      {"/var/", false},
      {"//", false},
      {"//var", false},
      {"/var//x", false},
      {"/var/./x", false},
      {"/var/.", false},
      {"/var/../x", false},
      {"/..", false},
      {std::string("/a\0b", 4), false},
      {std::string("/\0", 2), false},
  };
  // PrintToString keeps an embedded NUL visible in the failure text.
  for (const Case& c : cases) EXPECT_EQ(cleanAbsolutePath(c.path), c.clean) << testing::PrintToString(c.path);
}

}  // namespace
}  // namespace zarn
