#include "gateway/internal/server/connection_cap.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zarn::gateway::server {
namespace {

TEST(ConnectionCapTest, ReservesAsManyDescriptorsAsTheCapPlus256) {
  struct Case {
    uint64_t limit;
    size_t cap;
  };
  for (const Case& test : {
           Case{0, 32},  // hardly any descriptors: the floor
           Case{256, 32},
           Case{320, 32},
           Case{1024, 384},  // the usual soft limit
           Case{1025, 384},
           Case{8448, 4096},  // the ceiling is reached
           Case{8446, 4095},
           Case{524288, 4096},
           Case{UINT64_MAX, 4096},
      }) {
    EXPECT_EQ(ConnectionCap(test.limit), test.cap) << test.limit;
  }
}

}  // namespace
}  // namespace zarn::gateway::server
