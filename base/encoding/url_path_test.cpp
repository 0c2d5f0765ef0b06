/*
 * Checks path escaping, the test for valid encoded paths, unescaping, and the choice between raw
 * and escaped forms. Most cases are tables of input and expected text. Many of the EscapedPath
 * rows differ in whether the raw form is absent, invalid, broken or at odds with the decoded path,
 * since that decides which form is returned.
 */
#include "base/encoding/url_path.h"

#include <string>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(EscapePathTest, Table) {
  struct Case {
    std::string path;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"/v1/vms/abc-123_x.y~z", "/v1/vms/abc-123_x.y~z"},
      {"/$&+,/:;=@", "/$&+,/:;=@"},
      {"/a b", "/a%20b"},
      {"/what?", "/what%3F"},
      {"/a#b", "/a%23b"},
      {"/100%", "/100%25"},
      {"/!'()*[]", "/%21%27%28%29%2A%5B%5D"},
      {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {std::string("/\x00\x1f\x7f\xff", 5), "/%00%1F%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapePath(c.path), c.escaped) << c.path;
}

TEST(ValidEncodedPathTest, Table) {
  EXPECT_TRUE(ValidEncodedPath(""));
  EXPECT_TRUE(ValidEncodedPath("/a%2Fb/c%zz"));  // escapes are not checked here
  EXPECT_TRUE(ValidEncodedPath("/!$&'()*+,;=:@[]-._~"));
  // Each text holds a byte that is neither kept by EscapePath nor on the extra list, so one such
  // byte is enough to refuse the whole path.
  for (const char* raw : {"/a b", "/a?b", "/a#b", "/a\"b", "/a<b", "/a{b", "/a|b", "/a\\b", "/caf\xc3\xa9",
                          "/a\tb"}) {
    EXPECT_FALSE(ValidEncodedPath(raw)) << raw;
  }
}

TEST(UnescapePathTest, DecodesEscapesAndKeepsPlus) {
  // Once decoded, an escaped slash can't be told from a real one, which is why EscapedPath takes
  // the raw form as well.
  EXPECT_EQ(UnescapePath("/a%2Fb%2fc").value(), "/a/b/c");
  EXPECT_EQ(UnescapePath("/a+b%20c").value(), "/a+b c");
  // Decoding works on single bytes: the two bytes of a UTF-8 letter come from separate escapes,
  // and "%00" yields a real NUL, hence the explicit length.
  EXPECT_EQ(UnescapePath("%C3%A9%00").value(), std::string("\xc3\xa9\0", 3));
  EXPECT_EQ(UnescapePath("").value(), "");
}

TEST(UnescapePathTest, RejectsBrokenEscapesWithoutQuotingInput) {
  // Covers escapes cut short by the end of the text and a bad digit in either position. In "%%41"
  // the second "%" stands where the first one needs a digit.
  for (const char* raw : {"%", "/a%", "/a%2", "/a%zz", "/a%2g", "/a%g2", "%%41"}) {
    Result<std::string> decoded = UnescapePath(raw);
    ASSERT_FALSE(decoded) << raw;
    EXPECT_TRUE(Is(decoded.error(), InvalidUrlEscape()));
    // Exact equality shows that neither the input nor a detail has been added to the fixed text.
    EXPECT_EQ(decoded.error().message(), "invalid URL escape");
  }
}

TEST(EscapedPathTest, Table) {
  // `decoded` is the path's meaning, `raw` the form it arrived in, and `wire` the expected result.
  struct Case {
    const char* name;
    std::string decoded;
    std::string raw;
    std::string wire;
  } cases[] = {
      {"no raw form", "/v1/vms/a", "", "/v1/vms/a"},
      {"raw escape kept", "/a/b", "/a%2Fb", "/a%2Fb"},
      {"lower-case raw escape kept", "/a/b", "/a%2fb", "/a%2fb"},
      {"needless raw escape kept", "/ab", "/%61b", "/%61b"},
      {"raw sub-delims kept", "/a!b", "/a!b", "/a!b"},
      {"raw with a space re-escaped", "/a b", "/a b", "/a%20b"},
      {"raw that means another path", "/a/c", "/a%2Fb", "/a/c"},
      {"broken raw escape", "/a%zz", "/a%zz", "/a%25zz"},
      {"question mark escaped", "/what?", "", "/what%3F"},
      {"question mark in raw is not valid", "/what?", "/what?", "/what%3F"},
      {"non-ASCII escaped", "/caf\xc3\xa9", "", "/caf%C3%A9"},
      {"non-ASCII raw not valid", "/caf\xc3\xa9", "/caf\xc3\xa9", "/caf%C3%A9"},
      {"asterisk", "*", "", "*"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapedPath(c.decoded, c.raw), c.wire) << c.name;
}

}  // namespace
}  // namespace zarn
