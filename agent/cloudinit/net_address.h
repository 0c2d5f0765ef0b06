// IPv4 addresses, IPv4 prefixes and Ethernet MAC addresses as the seed
// builder reads them from a request.
//
// Parsing is strict: dotted-quad IPv4 only (four decimal octets, no leading
// zeros, no IPv6 or IPv4-mapped IPv6 forms), prefix lengths in decimal
// without leading zeros, and MAC addresses of exactly six bytes written as
// "xx:xx:xx:xx:xx:xx", "xx-xx-xx-xx-xx-xx" or "xxxx.xxxx.xxxx" (hex digits of
// either case). Each parser answers std::nullopt for anything else.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn::cloudinit {

// An IPv4 address as a host-order 32-bit number.
using IPv4 = uint32_t;

struct IPv4Prefix {
  IPv4 address = 0;  // the address as written (host bits kept)
  int length = 0;    // 0..32
};

std::optional<IPv4> ParseIPv4(std::string_view text);
std::optional<IPv4Prefix> ParseIPv4Prefix(std::string_view text);
std::optional<std::array<uint8_t, 6>> ParseMAC(std::string_view text);

// The subnet's first address (all host bits clear) and last address (all host
// bits set).
IPv4 NetworkAddress(const IPv4Prefix& prefix);
IPv4 LastAddress(const IPv4Prefix& prefix);
bool PrefixContains(const IPv4Prefix& prefix, IPv4 address);

// True for a global unicast address outside every non-public range
// (private, shared, loopback, link-local, documentation, benchmarking,
// multicast, reserved and "this network").
bool IsPublicIPv4(IPv4 address);

}  // namespace zarn::cloudinit
