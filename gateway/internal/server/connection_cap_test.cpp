#include "gateway/internal/server/connection_cap.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zarn::gateway::server {
namespace {

TEST(ConnectionCapTest, KeepsTheReserveAndStaysWithinItsBounds) {
  struct Case {
    uint64_t limit;
    size_t cap;
  };
  for (const Case& test : {
           Case{0, 32},           // no descriptors to speak of: the floor
           Case{256, 32},         // the whole limit is reserve
           Case{288, 32},
           Case{512, 256},        // the reserve's floor, 256
           Case{1024, 768},       // a quarter: 256
           Case{1025, 769},
           Case{4096, 3072},      // a quarter: 1024
           Case{5461, 4096},      // 5461 - 1365
           Case{524288, 4096},    // the ceiling
           Case{UINT64_MAX, 4096},
       }) {
    EXPECT_EQ(ConnectionCap(test.limit), test.cap) << test.limit;
  }
}

}  // namespace
}  // namespace zarn::gateway::server
