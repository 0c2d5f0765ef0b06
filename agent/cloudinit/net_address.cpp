/*
 * Turns address text into numbers and answers range questions about them. The IPv4 and prefix
 * parsers share one strict decimal reader, and the prefix functions share one host mask, from
 * which the network address, last address and containment all follow. The public-address test runs
 * containment over a fixed table.
 */
#include "agent/cloudinit/net_address.h"

#include "base/encoding/hex.h"

namespace zarn::cloudinit {
namespace {

// A decimal number of 1..3 digits without a leading zero (except "0" itself),
// at most `max`.
std::optional<int> ParseSmallDecimal(std::string_view text, int max) {
  // Three digits at most keep the value below 1000, so the sum cannot overflow.
  if (text.empty() || text.size() > 3) return std::nullopt;
  // Some parsers read "010" as octal 8, so such forms are refused.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Shifting a 32-bit value by 32 is undefined, so that length is handled apart. Length 24 gives
// 0xFF and length 0 gives all ones.
IPv4 HostMask(int length) { return length >= 32 ? 0 : (0xFFFFFFFFu >> length); }

struct PrefixEntry {
  IPv4 address;
  int length;
};

// Ranges that never hold a public host address.
constexpr IPv4 Quad(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return (a << 24) | (b << 16) | (c << 8) | d; }
constexpr PrefixEntry kNonPublicPrefixes[] = {
    {Quad(0, 0, 0, 0), 8},       {Quad(10, 0, 0, 0), 8},      {Quad(100, 64, 0, 0), 10},
    {Quad(127, 0, 0, 0), 8},     {Quad(169, 254, 0, 0), 16},  {Quad(172, 16, 0, 0), 12},
    {Quad(192, 0, 0, 0), 24},    {Quad(192, 0, 2, 0), 24},    {Quad(192, 168, 0, 0), 16},
    {Quad(198, 18, 0, 0), 15},   {Quad(198, 51, 100, 0), 24}, {Quad(203, 0, 113, 0), 24},
    {Quad(224, 0, 0, 0), 4},     {Quad(240, 0, 0, 0), 4},
};

}  // namespace

std::optional<IPv4> ParseIPv4(std::string_view text) {
  IPv4 address = 0;
  for (int octet_index = 0; octet_index < 4; ++octet_index) {
    size_t dot = text.find('.');
    bool last = octet_index == 3;
    // The first three octets need a dot after them and the fourth must have none: "1.2.3" fails at
    // the third octet and "1.2.3.4.5" at the fourth.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    std::optional<int> octet = ParseSmallDecimal(text.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    address = (address << 8) | static_cast<IPv4>(*octet);
    if (!last) text.remove_prefix(dot + 1);
  }
  return address;
}

std::optional<IPv4Prefix> ParseIPv4Prefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IPv4> address = ParseIPv4(text.substr(0, slash));
  // A second slash stays in this text and is refused as a non-digit.
  std::optional<int> length = ParseSmallDecimal(text.substr(slash + 1), 32);
  if (!address || !length) return std::nullopt;
  return IPv4Prefix{*address, *length};
}

std::optional<std::array<uint8_t, 6>> ParseMAC(std::string_view text) {
  std::array<uint8_t, 6> mac{};
  auto hex_byte = [](char high, char low) -> std::optional<uint8_t> {
    int h = HexDigitValue(high);
    int l = HexDigitValue(low);
    if (h < 0 || l < 0) return std::nullopt;
    return static_cast<uint8_t>(h * 16 + l);
  };
  if (text.size() == 17 && (text[2] == ':' || text[2] == '-')) {
    char separator = text[2];
    for (size_t i = 0; i < 6; ++i) {
      size_t at = i * 3;
      // The first separator found must be used throughout. The last byte starts at 15 with nothing
      // after it, so index 17 is not read.
      if (i < 5 && text[at + 2] != separator) return std::nullopt;
      std::optional<uint8_t> byte = hex_byte(text[at], text[at + 1]);
      if (!byte) return std::nullopt;
      mac[i] = *byte;
    }
    return mac;
  }
  if (text.size() == 14 && text[4] == '.' && text[9] == '.') {
    for (size_t group = 0; group < 3; ++group) {
      size_t at = group * 5;
      // Each group holds two bytes: group 1 starts at 5 and fills mac[2] and mac[3].
      for (size_t half = 0; half < 2; ++half) {
        std::optional<uint8_t> byte = hex_byte(text[at + half * 2], text[at + half * 2 + 1]);
        if (!byte) return std::nullopt;
        mac[group * 2 + half] = *byte;
      }
    }
    return mac;
  }
  return std::nullopt;
}

IPv4 NetworkAddress(const IPv4Prefix& prefix) { return prefix.address & ~HostMask(prefix.length); }

IPv4 LastAddress(const IPv4Prefix& prefix) { return prefix.address | HostMask(prefix.length); }

bool PrefixContains(const IPv4Prefix& prefix, IPv4 address) {
  return (address & ~HostMask(prefix.length)) == NetworkAddress(prefix);
}

bool IsPublicIPv4(IPv4 address) {
  for (const PrefixEntry& entry : kNonPublicPrefixes) {
    if (PrefixContains(IPv4Prefix{entry.address, entry.length}, address)) return false;
  }
  return true;
}

}  // namespace zarn::cloudinit
