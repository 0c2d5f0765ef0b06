/*
 * Decides whether an address is a public unicast one by holding IPv4 and IPv6 in the same 16-byte
 * form and comparing leading bits. IpAddress::Parse stores dotted IPv4 behind the mapped prefix,
 * so the one loop in IpPrefix::Contains serves both families. RemoteAddressAllowed tests the named
 * address classes first and the fixed blocked list last, and one match refuses. The class helpers
 * parse their prefix literals on each call, while the blocked list is parsed once and shared.
 */
#include "agent/hypervisor/download_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace zarn::hypervisor {
namespace {

constexpr std::array<uint8_t, 12> kIPv4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Each entry has to parse, because Prefix dereferences the parse result without a check. Callers
// see this order through BlockedDownloadPrefixes.
constexpr const char* kBlockedPrefixTexts[] = {
    "0.0.0.0/8",       "100.64.0.0/10",  "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "198.18.0.0/15",
    "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",  "64:ff9b::/96", "64:ff9b:1::/48", "100::/64",
    "2001:2::/48",     "2001:db8::/32",  "2001:10::/28", "2001:20::/28", "2002::/16",
};

// The prefix from a trusted constant.
IpPrefix Prefix(std::string_view text) { return *IpPrefix::Parse(text); }

bool InAny(const IpAddress& address, std::initializer_list<const char*> prefixes) {
  for (const char* text : prefixes) {
    if (Prefix(text).Contains(address)) return true;
  }
  return false;
}

bool IsUnspecified(const IpAddress& a) { return a == IpAddress{} || a == IpAddress::FromIPv4(0, 0, 0, 0); }

bool IsLoopback(const IpAddress& a) { return InAny(a, {"127.0.0.0/8", "::1/128"}); }
bool IsMulticast(const IpAddress& a) { return InAny(a, {"224.0.0.0/4", "ff00::/8"}); }
bool IsLinkLocalUnicast(const IpAddress& a) { return InAny(a, {"169.254.0.0/16", "fe80::/10"}); }
bool IsLinkLocalMulticast(const IpAddress& a) {
  // IPv6: ff02::/16 and every other flag nibble with scope 2 (ffX2::/16).
  if (!a.IsIPv4() && a.bytes[0] == 0xff && (a.bytes[1] & 0x0f) == 0x02) return true;
  return InAny(a, {"224.0.0.0/24"});
}
bool IsPrivate(const IpAddress& a) { return InAny(a, {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}); }
bool IsLimitedBroadcast(const IpAddress& a) { return a == IpAddress::FromIPv4(255, 255, 255, 255); }

bool IsGlobalUnicast(const IpAddress& a) {
  return !IsUnspecified(a) && !IsLoopback(a) && !IsMulticast(a) && !IsLinkLocalUnicast(a) && !IsLimitedBroadcast(a);
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view such as the part before a slash does
  // not have.
  const std::string terminated(text);
  IpAddress address;
  in_addr v4{};
  if (inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
    std::copy(kIPv4MappedPrefix.begin(), kIPv4MappedPrefix.end(), address.bytes.begin());
    // s_addr is in network byte order, so the first octet lands in bytes[12], as in FromIPv4.
    std::memcpy(address.bytes.data() + 12, &v4.s_addr, 4);
    return address;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, terminated.c_str(), &v6) == 1) {
    std::memcpy(address.bytes.data(), v6.s6_addr, 16);
    return address;
  }
  return std::nullopt;
}

IpAddress IpAddress::FromIPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress address;
  std::copy(kIPv4MappedPrefix.begin(), kIPv4MappedPrefix.end(), address.bytes.begin());
  address.bytes[12] = a;
  address.bytes[13] = b;
  address.bytes[14] = c;
  address.bytes[15] = d;
  return address;
}

bool IpAddress::IsIPv4() const { return std::equal(kIPv4MappedPrefix.begin(), kIPv4MappedPrefix.end(), bytes.begin()); }

std::optional<IpPrefix> IpPrefix::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IpAddress> address = IpAddress::Parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  const std::string_view length_text = text.substr(slash + 1);
  int length = -1;
  auto [end, error] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  if (error != std::errc() || end != length_text.data() + length_text.size() || length_text.empty()) {
    return std::nullopt;
  }
  const bool v4 = address->IsIPv4() && text.substr(0, slash).find(':') == std::string_view::npos;
  const int max_length = v4 ? 32 : 128;
  if (length < 0 || length > max_length) return std::nullopt;
  return IpPrefix{*address, v4 ? length + 96 : length};
}

bool IpPrefix::Contains(const IpAddress& candidate) const {
  int remaining = bits;
  for (size_t i = 0; i < 16 && remaining > 0; ++i, remaining -= 8) {
    const uint8_t mask = remaining >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - remaining));
    if ((address.bytes[i] & mask) != (candidate.bytes[i] & mask)) return false;
  }
  return true;
}

std::span<const IpPrefix> BlockedDownloadPrefixes() {
  // Built on the first call and never deleted, so the returned span stays valid until the process
  // ends, even while static objects are being destroyed.
  static const std::vector<IpPrefix>* const prefixes = [] {
    auto* list = new std::vector<IpPrefix>();
    for (const char* text : kBlockedPrefixTexts) list->push_back(Prefix(text));
    return list;
  }();
  return *prefixes;
}

bool RemoteAddressAllowed(const IpAddress& address) {
  if (IsUnspecified(address) || !IsGlobalUnicast(address)) return false;
  if (IsPrivate(address) || IsLoopback(address) || IsLinkLocalUnicast(address) || IsLinkLocalMulticast(address) ||
      IsMulticast(address)) {
    return false;
  }
  for (const IpPrefix& prefix : BlockedDownloadPrefixes()) {
    if (prefix.Contains(address)) return false;
  }
  return true;
}

}  // namespace zarn::hypervisor
