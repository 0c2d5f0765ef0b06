/*
 * Finds the first reason to refuse a root password, checking length, then characters, then the
 * four character classes.
 */
#include "agent/cloudinit/root_password.h"

#include "base/text/ascii.h"

namespace zarn::cloudinit {

std::optional<RootPasswordProblem> FindRootPasswordProblem(std::string_view password) {
  if (password.size() < 12 || password.size() > 128) return RootPasswordProblem::kLength;
  bool upper = false, lower = false, digit = false, other = false;
  for (char c : password) {
    // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x21) or unsigned
    // (above 0x7E).
    if (c < 0x21 || c > 0x7E) return RootPasswordProblem::kCharacter;
    if (IsAsciiUpper(c)) {
      upper = true;
    } else if (IsAsciiLower(c)) {
      lower = true;
    } else if (IsAsciiDigit(c)) {
      digit = true;
    } else {
      other = true;
    }
  }
  if (!(upper && lower && digit && other)) return RootPasswordProblem::kMissingClass;
  return std::nullopt;
}

}  // namespace zarn::cloudinit
