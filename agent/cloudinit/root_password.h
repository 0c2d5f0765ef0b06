// The rule for an acceptable root password: 12 to 128 bytes of printable
// ASCII without spaces (0x21-0x7E), with at least one upper-case letter, one
// lower-case letter, one digit and one other character. Callers report the
// problem in their own words.
#pragma once

#include <optional>
#include <string_view>

namespace zarn::cloudinit {

enum class RootPasswordProblem {
  kLength,        // fewer than 12 or more than 128 bytes
  kCharacter,     // a byte outside 0x21-0x7E
  kMissingClass,  // no upper-case letter, lower-case letter, digit or other character
};

// The first problem of `password` in the order above; nullopt when it is
// acceptable.
std::optional<RootPasswordProblem> FindRootPasswordProblem(std::string_view password);

}  // namespace zarn::cloudinit
