// UTF-8 decoding and encoding.
//
// DecodeRune reads one rune at a byte position. Anything that is not a
// well-formed, shortest-form encoding of a Unicode scalar value (a truncated
// or invalid sequence, an overlong form, a surrogate, a value above
// U+10FFFF) decodes as {U+FFFD, 1}, so a caller always advances by at least
// one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn {

inline constexpr char32_t kReplacementRune = U'\uFFFD';
inline constexpr char32_t kMaxRune = U'\U0010FFFF';

struct DecodedRune {
  char32_t rune;  // the decoded rune, or U+FFFD
  size_t size;    // bytes consumed: 1..4 (1 for an error; 0 only at or past the end)
};

// Decodes the rune starting at s[pos]. At or past the end of `s` it returns
// {U+FFFD, 0}.
DecodedRune DecodeRune(std::string_view s, size_t pos);

// True when every byte of `s` belongs to a well-formed rune.
bool ValidUtf8(std::string_view s);

// True for a Unicode scalar value (0..U+10FFFF, surrogates excluded).
bool ValidRune(char32_t rune);

// Appends the UTF-8 encoding of `rune`; invalid runes append U+FFFD.
void AppendRune(std::string& out, char32_t rune);

}  // namespace zarn
