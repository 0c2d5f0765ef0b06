// ASCII letters, digits and case for protocol text: header names, identifiers,
// UUIDs, hex digests, schemes. Only 'A'-'Z' and 'a'-'z' change case; every other
// byte (including UTF-8 and the upper half of Latin-1) is left as it is, whatever
// the process locale says.
#pragma once

#include <string>
#include <string_view>

namespace zarn {

constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAsciiAlpha(char c) { return IsAsciiUpper(c) || IsAsciiLower(c); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
// '0'-'9', 'a'-'f' and 'A'-'F'.
constexpr bool IsAsciiHexDigit(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// ' ', '\t', '\n', '\v', '\f' and '\r'.
constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr char AsciiLower(char c) { return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return IsAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// `text` with every ASCII letter lowered (raised); other bytes are copied.
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// True when `a` and `b` have the same length and differ at most in the case of
// ASCII letters.
bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b);

}  // namespace zarn
