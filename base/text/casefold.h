// Unicode simple case folding (CaseFolding.txt statuses C and S).
//
// The table is generated once from Unicode's data by gen_casefold.py and
// checked in as casefold_table.inc, so folded keys that are stored somewhere
// never change with a library or system upgrade. Full foldings (status F,
// e.g. "ß" -> "ss") and Turkic ones (status T) are deliberately not applied:
// a rune always folds to exactly one rune.
#pragma once

#include <string>
#include <string_view>

namespace zarn {

// The simple case folding of `r`; `r` itself when it has none.
char32_t FoldRune(char32_t r);

// Every rune of `s` folded; invalid UTF-8 bytes become U+FFFD each.
std::string FoldString(std::string_view s);

// True when `a` and `b` fold to the same text.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace zarn
