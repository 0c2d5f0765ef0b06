/*
 * Converts bytes to lower-case hex text and back. Decoding checks the length first, then reads the
 * digits in pairs through HexDigitValue and stops at the first bad pair.
 */
#include "base/encoding/hex.h"

#include <cstdint>

namespace zarn {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";


}  // namespace

const Error& InvalidHex() {
  static const Error error = NewError("invalid hex encoding");
  return error;
}

std::string HexLower(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xff would otherwise shift to a negative index.
    const auto byte = static_cast<uint8_t>(c);
    text.push_back(kLowerDigits[byte >> 4]);
    text.push_back(kLowerDigits[byte & 0xF]);
  }
  return text;
}

Result<std::string> HexDecode(std::string_view text) {
  // An even length is what keeps text[i + 1] in range below.
  if (text.size() % 2 != 0) return Fail(WithDetail(InvalidHex(), "odd length"));
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigitValue(text[i]);
    const int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return Fail(WithDetail(InvalidHex(), "invalid character"));
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

}  // namespace zarn
