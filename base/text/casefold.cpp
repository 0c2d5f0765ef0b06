/*
 * Folds case by looking up each decoded rune in a sorted table. FoldString and EqualFold both walk
 * UTF-8 rune by rune through FoldRune, so they agree on what counts as equal.
 */
#include "base/text/casefold.h"

#include <algorithm>
#include <iterator>

#include "base/text/utf8.h"

namespace zarn {
namespace {

struct Folding {
  char32_t from;
  char32_t to;
};

constexpr Folding kFoldings[] = {
#include "base/text/casefold_table.inc"
};

// FoldRune's binary search needs this order; an unsorted table fails to compile.
static_assert(std::ranges::is_sorted(kFoldings, {}, &Folding::from));

}  // namespace

char32_t FoldRune(char32_t r) {
  // Finds the first entry not below r, which may belong to a larger rune, hence the equality test
  // that follows.
  const auto* found = std::ranges::lower_bound(kFoldings, r, {}, &Folding::from);
  if (found != std::end(kFoldings) && found->from == r) return found->to;
  return r;
}

std::string FoldString(std::string_view s) {
  std::string folded;
  // Only an estimate: an invalid byte grows from 1 byte to 3.
  folded.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    const DecodedRune decoded = DecodeRune(s, pos);
    AppendRune(folded, FoldRune(decoded.rune));
    pos += decoded.size;
  }
  return folded;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding maps one rune to one rune, so comparing folded runes one by one
  // is the same as comparing the folded texts.
  size_t pos_a = 0;
  size_t pos_b = 0;
  while (pos_a < a.size() && pos_b < b.size()) {
    const DecodedRune rune_a = DecodeRune(a, pos_a);
    const DecodedRune rune_b = DecodeRune(b, pos_b);
    // Equal runes skip both table searches.
    if (rune_a.rune != rune_b.rune && FoldRune(rune_a.rune) != FoldRune(rune_b.rune)) return false;
    pos_a += rune_a.size;
    pos_b += rune_b.size;
  }
  return pos_a == a.size() && pos_b == b.size();
}

}  // namespace zarn
