/*
 * Turns IP text into a family flag, 16 address bytes in network order and a prefix length, then
 * answers questions about them with byte and bit arithmetic. Both parsers share one address
 * reader, which settles the family; the family in turn decides the longest length and how many
 * bytes count. Parsing keeps address bits beyond the length, so callers that need a pure network
 * use the masking methods. Text output and the loopback and multicast tests look through
 * IPv4-mapped IPv6 addresses, while containment treats them as plain IPv6.
 */
#include "agent/hypervisor/network_prefix.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace zarn::hypervisor {
namespace {

Error PrefixError(std::string_view text, std::string_view problem) {
  return NewError(fmt::format("invalid IP prefix \"{}\": {}", text, problem));
}

// Decimal digits only, no leading zero unless the number is 0.
bool ParseBits(std::string_view text, int max_bits, int& bits) {
  // Three digits are enough for 128 and keep the value at 999 or less, so the sum below cannot
  // overflow.
  if (text.empty() || text.size() > 3) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > max_bits) return false;
  // Written only on success; a rejected text leaves the caller's value alone.
  bits = value;
  return true;
}

// Ten zero bytes and then ff ff mark a mapped address; the IPv4 address sits in bytes 12 to 15.
bool IsIPv4Mapped(const std::array<uint8_t, 16>& address) {
  for (int i = 0; i < 10; ++i) {
    if (address[i] != 0) return false;
  }
  return address[10] == 0xff && address[11] == 0xff;
}

std::string IPv6Text(const std::array<uint8_t, 16>& address) {
  if (IsIPv4Mapped(address)) {
    return fmt::format("::ffff:{}.{}.{}.{}", address[12], address[13], address[14], address[15]);
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  // The longest run of zero groups, at least two long; the first on a tie.
  int best_start = -1;
  // Starting at 1 with a strict comparison means a lone zero group is never shortened and a later
  // run of equal length does not replace the first.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      // The loop's own ++i makes the last step. For 2001:db8::1 the run starts at group 2 and is 5
      // long, so i becomes 6, then 7, and the final "1" is printed.
      i += best_length - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no second separator is added.
    if (!text.empty() && text.back() != ':') text += ':';
    text += fmt::format("{:x}", groups[i]);
  }
  return text;
}

// Expects a freshly made prefix: the IPv6 branch relies on is_ipv4 still being false, and the IPv4
// branch leaves the last 12 bytes at zero, which Contains needs when it compares whole arrays.
bool ParseBareAddress(const std::string& address_text, NetworkPrefix& prefix) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, address_text.c_str(), &v4) == 1) {
    prefix.is_ipv4 = true;
    std::memcpy(prefix.address.data(), &v4.s_addr, 4);
    return true;
  }
  if (inet_pton(AF_INET6, address_text.c_str(), &v6) == 1) {
    std::memcpy(prefix.address.data(), v6.s6_addr, 16);
    return true;
  }
  return false;
}

}  // namespace

Result<NetworkPrefix> NetworkPrefix::ParseAddress(std::string_view text, bool allow_zone) {
  std::string address_text(text);
  std::string zone;
  // inet_pton takes no zone, so it is cut off first. Without allow_zone the '%' stays in the text
  // and the address is rejected.
  if (const size_t percent = address_text.find('%'); allow_zone && percent != std::string::npos) {
    zone = address_text.substr(percent + 1);
    address_text.resize(percent);
    if (zone.empty()) return Fail(PrefixError(text, "empty zone"));
  }
  NetworkPrefix prefix;
  if (!ParseBareAddress(address_text, prefix)) {
    return Fail(NewError(fmt::format("invalid IP address \"{}\"", text)));
  }
  // The family is known only after parsing, so a zone on an IPv4 address is refused here.
  if (!zone.empty() && prefix.is_ipv4) return Fail(NewError(fmt::format("invalid IP address \"{}\"", text)));
  prefix.bits = prefix.is_ipv4 ? 32 : 128;
  prefix.zone = std::move(zone);
  return prefix;
}

Result<NetworkPrefix> NetworkPrefix::Parse(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Fail(PrefixError(text, "no '/'"));
  const std::string address_text(text.substr(0, slash));
  const std::string_view bits_text = text.substr(slash + 1);

  NetworkPrefix prefix;
  if (!ParseBareAddress(address_text, prefix)) return Fail(PrefixError(text, "bad address"));
  // Must follow the address, whose family sets the limit: 64 is valid for IPv6 but not for IPv4.
  if (!ParseBits(bits_text, prefix.is_ipv4 ? 32 : 128, prefix.bits)) {
    return Fail(PrefixError(text, "bad prefix length"));
  }
  return prefix;
}

std::string NetworkPrefix::AddressText() const {
  if (is_ipv4) return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
  return IPv6Text(address);
}

NetworkPrefix NetworkPrefix::Masked() const {
  NetworkPrefix masked = *this;
  const int total_bits = is_ipv4 ? 32 : 128;
  for (int bit = bits; bit < total_bits; ++bit) masked.address[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  return masked;
}

bool NetworkPrefix::Contains(const NetworkPrefix& other) const {
  if (other.is_ipv4 != is_ipv4) return false;
  NetworkPrefix inner = other;
  // Both sides are cut to this prefix's length; the other's own length and zone play no part, so a
  // wider prefix whose address lies inside also counts.
  inner.bits = bits;
  return inner.Masked().address == Masked().address;
}

bool NetworkPrefix::IsUnspecified() const {
  const size_t length = is_ipv4 ? 4 : 16;
  for (size_t i = 0; i < length; ++i) {
    if (address[i] != 0) return false;
  }
  return true;
}

bool NetworkPrefix::IsLoopback() const {
  if (is_ipv4) return address[0] == 127;
  if (IsIPv4Mapped(address)) return address[12] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (address[i] != 0) return false;
  }
  return address[15] == 1;
}

bool NetworkPrefix::IsMulticast() const {
  // The top four bits 1110 cover 224 to 239.
  if (is_ipv4) return (address[0] & 0xf0) == 0xe0;
  if (IsIPv4Mapped(address)) return (address[12] & 0xf0) == 0xe0;
  return address[0] == 0xff;
}

bool NetworkPrefix::IsMasked() const {
  const int total_bits = is_ipv4 ? 32 : 128;
  for (int bit = bits; bit < total_bits; ++bit) {
    if (address[bit / 8] & (0x80 >> (bit % 8))) return false;
  }
  return true;
}

}  // namespace zarn::hypervisor
