#include "base/text/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"Grüße 世界", R"("Grüße 世界")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // emoji stays
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD stays
      {"a\xff" "b", R"("a\xffb")"},                   // invalid byte
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated: byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},      // C1 controls
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"soft\xc2\xad" "hyphen", R"("soft\u00adhyphen")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xae", R"("\u202e")"},                // right-to-left override
      {"\xef\xbb\xbf", R"("\ufeff")"},                // byte order mark
      {"\xef\xbf\xbe\xef\xbf\xbf", R"("\ufffe\uffff")"},
      {"\xef\xb7\x90", R"("\ufdd0")"},                // noncharacter
      {"\xee\x80\x80", R"("\ue000")"},                // private use
      {"\xf0\x9f\xbf\xbe", R"("\U0001fffe")"},        // noncharacter above U+FFFF
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag (format)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(QuoteTest, PrintableRunes) {
  EXPECT_TRUE(IsPrintableRune(U' '));
  EXPECT_TRUE(IsPrintableRune(U'~'));
  EXPECT_TRUE(IsPrintableRune(U'\x301'));  // combining acute accent (a mark)
  EXPECT_FALSE(IsPrintableRune(U'\t'));
  EXPECT_FALSE(IsPrintableRune(U'\x3000'));  // ideographic space
  EXPECT_FALSE(IsPrintableRune(U'\x200B'));  // zero-width space
  EXPECT_FALSE(IsPrintableRune(U'\x378'));   // unassigned
  EXPECT_FALSE(IsPrintableRune(char32_t{0x110000}));
}

}  // namespace
}  // namespace zarn
