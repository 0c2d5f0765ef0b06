#include "base/text/space.h"

#include "base/text/utf8.h"

namespace zarn {

bool IsSpaceRune(char32_t rune) {
  switch (rune) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return rune >= U'\u2000' && rune <= U'\u200A';
  }
}

namespace {

// The start of the rune that ends at the end of `text`.
size_t LastRuneStart(std::string_view text) {
  size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  // Bytes that do not form one rune up to the end count one by one.
  if (start + DecodeRune(text, start).size != text.size()) return text.size() - 1;
  return start;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune first = DecodeRune(text, 0);
    if (!IsSpaceRune(first.rune)) break;
    text.remove_prefix(first.size);
  }
  while (!text.empty()) {
    const size_t start = LastRuneStart(text);
    if (!IsSpaceRune(DecodeRune(text, start).rune)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace zarn
