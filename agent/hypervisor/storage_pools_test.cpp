/*
 * Pins the order of the roles and the pool of each, then checks that an unknown role yields the
 * empty name.
 */
#include "agent/hypervisor/storage_pools.h"

#include <gtest/gtest.h>

namespace zarn::hypervisor {
namespace {

TEST(StoragePoolsTest, RolesInOrderWithTheirPools) {
  std::span<const std::string_view> roles = StorageRoles();
  // Stops the test before the loop could index past the five expected entries.
  ASSERT_EQ(roles.size(), 5u);
  const char* pools[] = {"zarn-cloud-managed", "zarn-cloud-templates", "zarn-cloud-seeds", "zarn-cloud-user-isos",
                         "zarn-cloud-rescue-isos"};
  const char* names[] = {"managed", "template", "seed", "user_iso", "rescue"};
  for (size_t i = 0; i < roles.size(); ++i) {
    EXPECT_EQ(roles[i], names[i]);
    EXPECT_EQ(StoragePoolName(roles[i]), pools[i]);
  }
  EXPECT_EQ(StoragePoolName("snapshot"), "");
  // Matching is case-sensitive.
  EXPECT_EQ(StoragePoolName("Managed"), "");
}

}  // namespace
}  // namespace zarn::hypervisor
