// Quoting a string for logs and error texts, in the style of Go's
// strconv.Quote (fmt's %q):
//
//   "\"" and "\\"                        escaped with a backslash
//   \a \b \f \n \r \t \v                 short escapes
//   other ASCII controls and DEL         \x00 .. \x1f, \x7f
//   each byte of invalid UTF-8           \xNN
//   valid runes that are not printable   \u00ad, or \U0001xxxx above U+FFFF
//   (C1 controls, format and separator characters, unassigned code points,
//    private use, noncharacters)
//   everything else                      itself
//
// Hex digits are lower case. The result is always valid UTF-8 and holds no
// control characters, so it is safe to embed in a log line.
#pragma once

#include <string>
#include <string_view>

namespace zarn {

std::string Quote(std::string_view s);

// True when Quote writes `rune` as itself (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrintableRune(char32_t rune);

}  // namespace zarn
