#include "base/text/space.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(SpaceTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  key  ", "key"},
      {"\xC2\x85key\xC2\xA0", "key"},           // U+0085, U+00A0
      {"\xE3\x80\x80key\xE2\x80\x8A", "key"},   // U+3000, U+200A
      {"\xE2\x80\x8Bkey", "\xE2\x80\x8Bkey"},   // U+200B is not white space
      {"key\xFF", "key\xFF"},                   // an invalid byte is kept
      {"a b", "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace zarn
