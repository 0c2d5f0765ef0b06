// White space as Go's unicode.IsSpace sees it, and trimming by it.
#pragma once

#include <string_view>

namespace zarn {

// '\t', '\n', '\v', '\f', '\r', ' ', U+0085, U+00A0 and the other Unicode
// White_Space runes.
bool IsSpaceRune(char32_t rune);

// `text` without leading and trailing white space runes (as strings.TrimSpace).
std::string_view TrimSpace(std::string_view text);

}  // namespace zarn
