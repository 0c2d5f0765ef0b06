// NetworkPrefix: an IP address with a prefix length, parsed from text such
// as "203.0.113.0/24" or "2001:db8::/32", with the address's canonical text.
//
// Unlike IpAddress (download_address.h), an IPv4 prefix and an IPv4-mapped
// IPv6 prefix ("::ffff:203.0.113.0/120") stay apart: the first is IPv4, the
// second IPv6. Parsing accepts dotted-decimal IPv4 without leading zeros
// and textual IPv6 without a zone; the length is decimal, without sign or
// leading zeros, at most 32 (IPv4) or 128 (IPv6).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::hypervisor {

struct NetworkPrefix {
  bool is_ipv4 = false;
  std::array<uint8_t, 16> address{};  // IPv4 uses the first 4 bytes
  int bits = 0;
  std::string zone;  // IPv6 zone of a bare address ("eth0" in "fe80::1%eth0")

  // Fails with a message naming the text and what is wrong with it.
  static Result<NetworkPrefix> Parse(std::string_view text);
  // A bare address (no "/"), held as a full-length prefix. With
  // `allow_zone`, an IPv6 address may carry a non-empty "%zone".
  static Result<NetworkPrefix> ParseAddress(std::string_view text, bool allow_zone = false);

  // The address masked to the prefix length.
  NetworkPrefix Masked() const;
  // True when `other` has the same family and its address lies inside.
  bool Contains(const NetworkPrefix& other) const;
  // Address classes; an IPv4-mapped IPv6 address is loopback or multicast
  // as its IPv4 address is, but only "::" is unspecified IPv6.
  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;

  // The address in canonical text form: dotted decimal for IPv4; for IPv6
  // lower-case hexadecimal groups without leading zeros, the longest run
  // (the first of equal runs) of two or more zero groups written "::", and
  // an IPv4-mapped address as "::ffff:a.b.c.d". The length is not part of it.
  std::string AddressText() const;

  // True when no address bit beyond the prefix length is set.
  bool IsMasked() const;
};

}  // namespace zarn::hypervisor
