/*
 * Checks the raw and hex forms of HMAC-SHA-256 against known vectors, then the case where both
 * inputs are empty.
 */
#include "base/crypto/hmac.h"

#include <string>

#include <gtest/gtest.h>

#include "base/encoding/hex.h"

namespace zarn {
namespace {

TEST(HmacSha256Test, Rfc4231Vectors) {
  struct Case {
    const char* name;
    // Lengths of 20, 4 and 131 bytes fall on both sides of SHA-256's 64-byte block.
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      {"test case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"test case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"test case 6 (key longer than a block)", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HmacSha256Hex(c.key, c.data), c.mac) << c.name;
    // Encodes the raw digest through HexLower, a different route from the DigestHex call inside
    // HmacSha256Hex.
    EXPECT_EQ(HexLower(std::string(reinterpret_cast<const char*>(HmacSha256(c.key, c.data).data()), 32)), c.mac)
        << c.name;
  }
}

TEST(HmacSha256Test, EmptyKeyAndData) {
  // Reaches the branch that passes a substitute pointer for an empty key.
  EXPECT_EQ(HmacSha256Hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace zarn
