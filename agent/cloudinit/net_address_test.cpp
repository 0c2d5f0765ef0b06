/*
 * Pins down the strict text parsers for IPv4 addresses, IPv4 prefixes and MAC addresses, and the
 * rule that tells public addresses from the rest. Well-formed text is compared with an exact
 * value, while malformed text must give an empty optional. The address helpers are then run on
 * parsed values, so a parser failure shows up in their tests as well.
 */
#include "agent/cloudinit/net_address.h"

#include <gtest/gtest.h>

namespace zarn::cloudinit {
namespace {

TEST(ParseIPv4Test, AcceptsDottedQuadOnly) {
  // The first octet is the most significant byte: 203, 0, 113 and 7 are 0xCB, 0x00, 0x71 and 0x07.
  EXPECT_EQ(ParseIPv4("203.0.113.7"), std::optional<IPv4>(0xCB007107u));
  EXPECT_EQ(ParseIPv4("0.0.0.0"), std::optional<IPv4>(0u));
  EXPECT_EQ(ParseIPv4("255.255.255.255"), std::optional<IPv4>(0xFFFFFFFFu));
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "01.2.3.4", "1.2.3.4 ", "::ffff:1.2.3.4",
                               "1..2.3", "1.2.3.-4", "+1.2.3.4", "1.2.3.4/24"}) {
    EXPECT_FALSE(ParseIPv4(bad).has_value()) << bad;
  }
}

TEST(ParseIPv4PrefixTest, AddressAndLength) {
  std::optional<IPv4Prefix> prefix = ParseIPv4Prefix("198.51.100.77/24");
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->length, 24);
  // A /24 leaves eight host bits, so 77 becomes 0 for the network address and 255 for the last
  // address.
  EXPECT_EQ(NetworkAddress(*prefix), *ParseIPv4("198.51.100.0"));
  EXPECT_EQ(LastAddress(*prefix), *ParseIPv4("198.51.100.255"));
  EXPECT_TRUE(PrefixContains(*prefix, *ParseIPv4("198.51.100.1")));
  EXPECT_FALSE(PrefixContains(*prefix, *ParseIPv4("198.51.101.1")));
  for (std::string_view bad : {"1.2.3.4", "1.2.3.4/", "1.2.3.4/33", "1.2.3.4/024", "::ffff:1.2.3.4/120", "1.2.3.4/x"}) {
    EXPECT_FALSE(ParseIPv4Prefix(bad).has_value()) << bad;
  }
}

TEST(ParseMACTest, SixByteNotations) {
  std::array<uint8_t, 6> expected = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};
  for (std::string_view text : {"52:54:00:AB:CD:EF", "52-54-00-ab-cd-ef", "5254.00ab.cdef"}) {
    EXPECT_EQ(ParseMAC(text), std::optional(expected)) << text;
  }
  // Separators must not be mixed, and the eight-byte form is refused although its notation is
  // regular.
  for (std::string_view bad : {"52:54:00:ab:cd", "52:54:00:ab:cd:ef:01:02", "52:54-00:ab:cd:ef", "5254:00ab:cdef",
                               "52:54:00:ab:cd:eg", ""}) {
    EXPECT_FALSE(ParseMAC(bad).has_value()) << bad;
  }
}

TEST(IsPublicIPv4Test, NonPublicRangesAndTheirEdges) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},        {"0.1.2.3", false},        {"10.0.0.5", false},      {"100.63.255.255", true},
      {"100.64.0.1", false},    {"100.127.255.255", false}, {"100.128.0.0", true},    {"127.0.0.1", false},
      {"169.254.1.1", false},   {"172.15.255.255", true},  {"172.16.0.1", false},    {"172.31.255.255", false},
      {"172.32.0.0", true},     {"192.0.0.8", false},      {"192.0.2.1", false},     {"192.168.1.1", false},
      {"198.18.0.1", false},    {"198.19.255.255", false}, {"198.20.0.0", true},     {"198.51.100.1", false},
      {"203.0.113.1", false},   {"224.0.0.1", false},      {"240.0.0.1", false},     {"255.255.255.255", false},
      {"223.255.255.254", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPublicIPv4(*ParseIPv4(c.address)), c.is_public) << c.address;
  }
}

}  // namespace
}  // namespace zarn::cloudinit
