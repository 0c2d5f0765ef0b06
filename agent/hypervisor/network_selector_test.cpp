/*
 * Table tests for ParseNetworkSelector, one table of accepted selectors and one of refused ones.
 * Accepted entries check that the text splits at the colon into kind and name. Refused entries
 * look up the HypervisorError node in the returned error and compare its kind, code, message and
 * missing cause, so a caller cannot tell the refusals apart.
 */
#include "agent/hypervisor/network_selector.h"

#include <string>

#include <gtest/gtest.h>

#include "agent/hypervisor/hypervisor_error.h"

namespace zarn::hypervisor {
namespace {

TEST(ParseNetworkSelectorTest, AcceptsBridgesAndNetworks) {
  // The two repeated-letter names sit exactly on the limits, 15 bytes for a bridge and 64
  // characters for a network; the refused table holds 16 and 65.
  const struct {
    std::string selector;
    const char* kind;
    std::string name;
  } cases[] = {
      {"bridge:br0", "bridge", "br0"},
      {"network:default", "network", "default"},
      {"bridge:" + std::string(15, 'b'), "bridge", std::string(15, 'b')},
      {"network:" + std::string(64, 'n'), "network", std::string(64, 'n')},
      {"network:9a_b.c-d", "network", "9a_b.c-d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    Result<NetworkSelector> parsed = ParseNetworkSelector(c.selector);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->name, c.name);
  }
}

TEST(ParseNetworkSelectorTest, RefusesEveryMalformedSelectorTheSameWay) {
  // The NUL entry passes its length, 10, because "bridge:br" is 9 characters and a plain literal
  // would end there and be valid.
  const std::string refused[] = {
      "Bridge:br0",                       // kind is case sensitive
      "br0",                              // no colon
      "bridge:",                          // empty name
      "bridge:-br0",                      // name starts with "-"
      "network:a:b",                      // second colon
      "network:my net",                   // blank
      "bridge:" + std::string(16, 'b'),   // bridge name over 15 bytes
      "network:" + std::string(65, 'n'),  // name over 64
      "vlan:br0",                         // unknown kind
      ":br0",                             // empty kind
      "",
      std::string("bridge:br\0", 10),  // NUL
  };
  for (const std::string& selector : refused) {
    SCOPED_TRACE(selector);
    Result<NetworkSelector> parsed = ParseNetworkSelector(selector);
    ASSERT_FALSE(parsed.has_value());
    const HypervisorError* node = FindHypervisorError(parsed.error());
    // Fatal, since the expectations below dereference the node.
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->kind().SameAs(ErrInvalidRequest()));
    EXPECT_EQ(node->code(), "invalid_network");
    EXPECT_EQ(node->public_message(), "network selector is invalid");
    EXPECT_FALSE(node->cause().has_value());
  }
}

}  // namespace
}  // namespace zarn::hypervisor
