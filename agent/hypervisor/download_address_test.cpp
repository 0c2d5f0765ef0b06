/*
 * Checks the download address rule from text to verdict: addresses are parsed, then judged by
 * RemoteAddressAllowed. The samples cover both families, the mapped form of IPv4 and the edges of
 * several ranges. Separate tests fix the size of the blocked list and the syntax that the two
 * parsers refuse.
 */
#include "agent/hypervisor/download_address.h"

#include <string>

#include <gtest/gtest.h>

namespace zarn::hypervisor {
namespace {

// A text that does not parse yields false, which would look like a refusal; the EXPECT_TRUE makes
// the test fail in that case, so a typing error in a sample cannot pass unnoticed.
bool Allowed(const std::string& text) {
  std::optional<IpAddress> address = IpAddress::Parse(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address && RemoteAddressAllowed(*address);
}

TEST(RemoteAddressAllowedTest, PublicUnicastOnly) {
  const char* allowed[] = {"8.8.8.8",        "1.1.1.1",        "151.101.1.69", "2a00:1450:4001:80b::200e",
                           "::ffff:8.8.8.8", "100.63.255.255", "100.128.0.0",  "198.20.0.1",
                           "2001:4860::8888"};
  for (const char* text : allowed) EXPECT_TRUE(Allowed(text)) << text;

  const char* refused[] = {
      "0.0.0.0",          "::",  // unspecified
      "0.1.2.3",                 // 0.0.0.0/8
      "127.0.0.1",        "::1",
      "::ffff:127.0.0.1",  // loopback, also mapped
      "10.1.2.3",         "172.16.0.1",
      "172.31.255.255",   "192.168.1.1",
      "fd00::1",          "::ffff:10.0.0.1",  // private
      "169.254.169.254",  "fe80::1",          // link-local unicast
      "224.0.0.1",        "239.1.1.1",
      "ff02::1",          "ff0e::1",          // multicast
      "255.255.255.255",                      // limited broadcast
      "100.64.0.1",       "100.127.255.255",  // shared address space
      "192.0.0.8",        "192.0.2.1",
      "192.88.99.1",      "198.18.0.1",
      "198.19.255.255",   "198.51.100.7",
      "203.0.113.9",      "240.0.0.1",
      "250.1.2.3",        "64:ff9b::808:808",
      "64:ff9b:1::1",     "100::1",
      "2001:2::1",        "2001:db8::1",
      "2001:10::1",       "2001:20::1",
      "2002:808:808::1",
  };
  for (const char* text : refused) EXPECT_FALSE(Allowed(text)) << text;
}

// Every refused IPv4 range stays refused in its IPv4-mapped IPv6 form, as
// a resolver or a URL may give it.
TEST(RemoteAddressAllowedTest, MappedFormsOfRefusedIPv4) {
  const char* refused[] = {
      "::ffff:0.0.0.0",       "::ffff:0.1.2.3",      "::ffff:172.16.0.1",   "::ffff:192.168.1.1",
      "::ffff:169.254.1.1",   "::ffff:224.0.0.1",    "::ffff:255.255.255.255", "::ffff:100.64.0.1",
      "::ffff:192.0.0.8",     "::ffff:192.0.2.1",    "::ffff:192.88.99.1",  "::ffff:198.18.0.1",
      "::ffff:198.51.100.7",  "::ffff:203.0.113.9",  "::ffff:240.0.0.1",
  };
  for (const char* text : refused) EXPECT_FALSE(Allowed(text)) << text;
  // Shows that the mapped form alone is no reason to refuse: the IPv4 address inside it decides.
  EXPECT_TRUE(Allowed("::ffff:1.1.1.1"));
}

TEST(RemoteAddressAllowedTest, SeventeenPrefixesInOrder) {
  std::span<const IpPrefix> prefixes = BlockedDownloadPrefixes();
  // Fatal on purpose: with fewer entries, the index 16 below would be out of range.
  ASSERT_EQ(prefixes.size(), 17u);
  EXPECT_EQ(prefixes[0].bits, 8 + 96);
  EXPECT_EQ(prefixes[16].bits, 16);
}

TEST(IpPrefixTest, ParsesAndRefuses) {
  EXPECT_TRUE(IpPrefix::Parse("10.0.0.0/8").has_value());
  EXPECT_TRUE(IpPrefix::Parse("::/0").has_value());
  // The limit follows the family: 33 exceeds the 32 bits of IPv4, and 129 below exceeds the 128 of
  // IPv6.
  EXPECT_FALSE(IpPrefix::Parse("10.0.0.0/33").has_value());
  EXPECT_FALSE(IpPrefix::Parse("10.0.0.0").has_value());
  EXPECT_FALSE(IpPrefix::Parse("10.0.0.0/").has_value());
  EXPECT_FALSE(IpPrefix::Parse("10.0.0.0/8x").has_value());
  EXPECT_FALSE(IpPrefix::Parse("2001:db8::/129").has_value());
  EXPECT_FALSE(IpAddress::Parse("1.2.3").has_value());
  EXPECT_FALSE(IpAddress::Parse("fe80::1%eth0").has_value());
}

}  // namespace
}  // namespace zarn::hypervisor
