/*
 * Converts between UTF-8 bytes and runes. The lead byte fixes the sequence length, and every
 * continuation byte then adds six bits to the rune. ValidUtf8 walks a text by DecodeRune's sizes,
 * while AppendRune shares ValidRune with the decoder, so what it writes decodes again without an
 * error.
 */
#include "base/text/utf8.h"

#include <cstdint>

namespace zarn {
namespace {

constexpr DecodedRune kInvalid{kReplacementRune, 1};

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kReplacementRune, 0};
  const auto byte_at = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
  const uint8_t lead = byte_at(0);
  if (lead < 0x80) return {lead, 1};

  // The length of the sequence and the smallest rune it may encode (a
  // smaller one would be an overlong form).
  size_t size;
  char32_t rune;
  char32_t min_rune;
  if ((lead & 0xE0) == 0xC0) {
    size = 2;
    rune = lead & 0x1F;
    min_rune = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3;
    rune = lead & 0x0F;
    min_rune = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4;
    rune = lead & 0x07;
    min_rune = 0x10000;
  } else {
    return kInvalid;  // a continuation byte or 0xF8..0xFF
  }
  // pos is below s.size() here, so the subtraction cannot wrap; the check keeps byte_at inside the
  // text.
  if (s.size() - pos < size) return kInvalid;
  for (size_t i = 1; i < size; ++i) {
    const uint8_t byte = byte_at(i);
    if (!IsContinuation(byte)) return kInvalid;
    // C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    rune = (rune << 6) | (byte & 0x3F);
  }
  // C0 80 assembles to 0, below the two-byte minimum 0x80; ED A0 80 assembles to the surrogate
  // 0xD800.
  if (rune < min_rune || !ValidRune(rune)) return kInvalid;
  return {rune, size};
}

bool ValidUtf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const DecodedRune decoded = DecodeRune(s, pos);
    // An encoded U+FFFD takes three bytes, so size 1 marks an error.
    if (decoded.rune == kReplacementRune && decoded.size == 1) return false;
    pos += decoded.size;
  }
  return true;
}

bool ValidRune(char32_t rune) {
  return rune <= kMaxRune && !(rune >= 0xD800 && rune <= 0xDFFF);
}

void AppendRune(std::string& out, char32_t rune) {
  if (!ValidRune(rune)) rune = kReplacementRune;
  const auto append = [&out](uint32_t byte) { out.push_back(static_cast<char>(byte)); };
  if (rune < 0x80) {
    append(rune);
  } else if (rune < 0x800) {
    append(0xC0 | (rune >> 6));
    append(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    append(0xE0 | (rune >> 12));
    append(0x80 | ((rune >> 6) & 0x3F));
    append(0x80 | (rune & 0x3F));
  } else {
    append(0xF0 | (rune >> 18));
    append(0x80 | ((rune >> 12) & 0x3F));
    append(0x80 | ((rune >> 6) & 0x3F));
    append(0x80 | (rune & 0x3F));
  }
}

}  // namespace zarn
