// RemoteAddressAllowed: whether an image download may connect to an address.
//
// A download may reach only public unicast addresses. Refused are: the
// unspecified address; anything that is not global unicast (loopback,
// multicast, link-local, the IPv4 limited broadcast address); private
// ranges (RFC 1918, RFC 4193 unique local); and the 17 special-purpose
// prefixes of BlockedDownloadPrefixes(). An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) is judged as its IPv4 address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zarn::hypervisor {

// An IP address in 16-byte form; IPv4 addresses are held IPv4-mapped.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};

  // Parses dotted IPv4 or textual IPv6 (no zone, no brackets).
  static std::optional<IpAddress> Parse(std::string_view text);
  static IpAddress FromIPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  bool IsIPv4() const;  // IPv4 or IPv4-mapped IPv6
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An address prefix: the address and the number of leading bits that count
// (counted in the 16-byte form, so IPv4 prefixes add 96).
struct IpPrefix {
  IpAddress address;
  int bits = 0;

  // Parses "address/length"; std::nullopt when malformed.
  static std::optional<IpPrefix> Parse(std::string_view text);
  bool Contains(const IpAddress& address) const;
};

// The blocked prefixes, in their fixed order.
std::span<const IpPrefix> BlockedDownloadPrefixes();

bool RemoteAddressAllowed(const IpAddress& address);

}  // namespace zarn::hypervisor
