#include "base/encoding/base64url.h"

#include <array>
#include <cstdint>

namespace zarn {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Character -> 6-bit value, or -1 for characters outside the alphabet.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();

}  // namespace

const Error& InvalidBase64Url() {
  static const Error error = NewError("invalid base64url encoding");
  return error;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t bits = 0;  // pending input bits, most significant first
  int bit_count = 0;
  for (char c : bytes) {
    bits = (bits << 8) | static_cast<uint8_t>(c);
    bit_count += 8;
    while (bit_count >= 6) {
      bit_count -= 6;
      text.push_back(kAlphabet[(bits >> bit_count) & 0x3F]);
    }
  }
  if (bit_count > 0) text.push_back(kAlphabet[(bits << (6 - bit_count)) & 0x3F]);
  return text;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // A final group of one character cannot hold a whole byte.
  if (text.size() % 4 == 1) return Fail(WithDetail(InvalidBase64Url(), "impossible length"));
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    const int8_t value = kDecodeTable[static_cast<uint8_t>(c)];
    if (value < 0) return Fail(WithDetail(InvalidBase64Url(), "invalid character"));
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  // The 2 or 4 leftover bits of a short final group must be zero, or two
  // texts would decode to the same bytes.
  if ((bits & ((1u << bit_count) - 1)) != 0) {
    return Fail(WithDetail(InvalidBase64Url(), "non-zero trailing bits"));
  }
  return bytes;
}

}  // namespace zarn
