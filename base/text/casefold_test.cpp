#include "base/text/casefold.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(FoldRuneTest, SimpleFoldings) {
  struct Case {
    char32_t rune;
    char32_t folded;
  } cases[] = {
      {U'A', U'a'},
      {U'z', U'z'},
      {U'0', U'0'},
      {U'\x212A', U'k'},       // KELVIN SIGN
      {U'\x17F', U's'},        // LATIN SMALL LETTER LONG S
      {U'\x3A3', U'\x3C3'},    // Σ
      {U'\x3C2', U'\x3C3'},    // final ς
      {U'\xC5', U'\xE5'},      // Å
      {U'\x212B', U'\xE5'},    // ANGSTROM SIGN
      {U'\x1E9E', U'\xDF'},    // capital sharp s (status S)
      {U'\xDF', U'\xDF'},      // ß only has a full folding ("ss"), not applied
      {U'\x130', U'\x130'},    // İ only has full and Turkic foldings
      {U'\x49', U'i'},         // plain I, never the Turkic dotless ı
      {U'\x10400', U'\x10428'},  // DESERET CAPITAL LONG I
      {U'\x1E921', U'\x1E943'},  // ADLAM, near the end of the table
      {U'\x10FFFF', U'\x10FFFF'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(FoldRune(c.rune)), static_cast<uint32_t>(c.folded))
        << std::hex << static_cast<uint32_t>(c.rune);
  }
}

TEST(FoldStringTest, FoldsEachRuneAndReplacesInvalidBytes) {
  EXPECT_EQ(FoldString(""), "");
  EXPECT_EQ(FoldString("Hello WORLD"), "hello world");
  EXPECT_EQ(FoldString("ΣΑΣ"), "σασ");
  EXPECT_EQ(FoldString("\xe2\x84\xaa"), "k");  // Kelvin: 3 bytes fold to 1
  EXPECT_EQ(FoldString("Straße"), "straße");
  EXPECT_EQ(FoldString("A\xff" "B"), "a\xef\xbf\xbd" "b");
}

TEST(EqualFoldTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "ABC", true},
      {"Go", "GO", true},
      {"ΣΑΣ", "σας", true},
      {"ΣΑΣ", "σασ", true},
      {"\xe2\x84\xaa", "k", true},  // Kelvin sign vs k: different byte lengths
      {"K", "\xe2\x84\xaa", true},
      {"\xc5\xbf", "S", true},      // long s
      {"straße", "STRASSE", false},  // full foldings are not applied
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"a\xff", "A\xfe", true},     // invalid bytes all fold to U+FFFD
      {"\xff", "\xef\xbf\xbd", true},
      {"i", "\xc4\xb0", false},     // İ
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    EXPECT_EQ(FoldString(c.a) == FoldString(c.b), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace zarn
