#include "base/text/quote.h"

#include <algorithm>
#include <iterator>

#include "base/text/utf8.h"

namespace zarn {
namespace {

struct RuneRange {
  char32_t first;
  char32_t last;  // inclusive
};

constexpr RuneRange kPrintableRanges[] = {
#include "base/text/printable_table.inc"
};

static_assert(std::ranges::is_sorted(kPrintableRanges, {}, &RuneRange::first));

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends `digits` lower-case hex digits of `value` after `prefix`.
void AppendHexEscape(std::string& out, const char* prefix, uint32_t value, int digits) {
  out.append(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHexDigits[(value >> shift) & 0xF]);
}

// The short escape of an ASCII byte, or nullptr.
const char* ShortEscape(char32_t rune) {
  switch (rune) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: return nullptr;
  }
}

void AppendQuotedRune(std::string& out, char32_t rune) {
  if (const char* escape = ShortEscape(rune)) {
    out.append(escape);
  } else if (IsPrintableRune(rune)) {
    AppendRune(out, rune);
  } else if (rune < 0x80) {
    AppendHexEscape(out, "\\x", rune, 2);  // other ASCII controls and DEL
  } else if (rune <= 0xFFFF) {
    AppendHexEscape(out, "\\u", rune, 4);
  } else {
    AppendHexEscape(out, "\\U", rune, 8);
  }
}

}  // namespace

bool IsPrintableRune(char32_t rune) {
  // The first range that ends at or after `rune`.
  const auto* range = std::ranges::lower_bound(kPrintableRanges, rune, {}, &RuneRange::last);
  return range != std::end(kPrintableRanges) && range->first <= rune;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t pos = 0; pos < s.size();) {
    const DecodedRune decoded = DecodeRune(s, pos);
    if (decoded.rune == kReplacementRune && decoded.size == 1) {
      // An invalid byte (a real U+FFFD takes three bytes).
      AppendHexEscape(out, "\\x", static_cast<uint8_t>(s[pos]), 2);
    } else {
      AppendQuotedRune(out, decoded.rune);
    }
    pos += decoded.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace zarn
