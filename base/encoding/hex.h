// Hexadecimal encoding of bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn {

// Two lower-case hex digits per byte.
std::string HexLower(std::string_view bytes);

// Decodes pairs of hex digits (either case). An odd length or any other
// character fails with InvalidHex(); the message never quotes the input.
Result<std::string> HexDecode(std::string_view text);

// The value of one hexadecimal digit of either case, or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The fixed error of HexDecode: "invalid hex encoding".
const Error& InvalidHex();

}  // namespace zarn
