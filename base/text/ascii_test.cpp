/*
 * Checks the case functions and character classes in two ways. Tables hold chosen strings,
 * including bytes next to the letter ranges, non-ASCII text and an embedded NUL. A sweep over all
 * 256 byte values then compares each class and conversion with its <cctype> counterpart.
 */
#include "base/text/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace zarn {
namespace {

TEST(AsciiTest, CaseChangesOnlyAsciiLetters) {
  struct Case {
    // Views carry their length, so the case with a NUL in the middle is compared over all 3 bytes
    // instead of ending at the first.
    std::string_view text;
    std::string_view lower;
    std::string_view upper;
  } cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"3F2504E0-4f89-11D3", "3f2504e0-4f89-11d3", "3F2504E0-4F89-11D3"},
      {"@[`{", "@[`{", "@[`{"},                                      // the bytes around 'A'-'Z' and 'a'-'z'
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},  // "Été": UTF-8 bytes are kept
      {"\xC9\xE9", "\xC9\xE9", "\xC9\xE9"},                          // Latin-1 letters are not ASCII
      {std::string_view("a\0B", 3), std::string_view("a\0b", 3), std::string_view("A\0B", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiLower(c.text), c.lower) << c.text;
    EXPECT_EQ(AsciiUpper(c.text), c.upper) << c.text;
  }
}

TEST(AsciiTest, EqualsAsciiIgnoreCase) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"X-Zarn-Signature", "x-zarn-signature", true},
      {"GET", "get", true},
      {"get", "gets", false},
      {"@", "`", false},          // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xC9", "\xE9", false},    // Latin-1 'É' and 'é'
      {"a-b", "a_b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsAsciiIgnoreCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // Repeated with the arguments swapped, since the result must not depend on their order.
    EXPECT_EQ(EqualsAsciiIgnoreCase(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(AsciiTest, ClassesMatchTheCLocaleOnEveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    // Bytes from 0x80 up must belong to no class, whatever <cctype> says about them.
    const bool ascii = byte < 0x80;
    // The library call gets the int, not c: where char is signed, byte 0xE9 would become -23, and
    // a negative argument other than EOF is undefined there.
    EXPECT_EQ(IsAsciiDigit(c), ascii && std::isdigit(byte) != 0) << byte;
    EXPECT_EQ(IsAsciiAlpha(c), ascii && std::isalpha(byte) != 0) << byte;
    EXPECT_EQ(IsAsciiAlnum(c), ascii && std::isalnum(byte) != 0) << byte;
    EXPECT_EQ(IsAsciiHexDigit(c), ascii && std::isxdigit(byte) != 0) << byte;
    EXPECT_EQ(IsAsciiSpace(c), ascii && std::isspace(byte) != 0) << byte;
    EXPECT_EQ(IsAsciiUpper(c), ascii && std::isupper(byte) != 0) << byte;
    EXPECT_EQ(IsAsciiLower(c), ascii && std::islower(byte) != 0) << byte;
    // Above 0x7F the expected result is the byte itself, so tolower is not consulted.
    EXPECT_EQ(AsciiLower(c), ascii ? static_cast<char>(std::tolower(byte)) : c) << byte;
    EXPECT_EQ(AsciiUpper(c), ascii ? static_cast<char>(std::toupper(byte)) : c) << byte;
  }
}

}  // namespace
}  // namespace zarn
