/*
 * Checks the resize rules by starting from one valid request, altering it and looking at the
 * outcome. A table covers the refusal codes and the order of the rules, and a second test fixes
 * three of the messages. The descriptor builder is not exercised here.
 */
#include "agent/hypervisor/resource_resize.h"

#include <functional>

#include <gtest/gtest.h>

#include "agent/hypervisor/hypervisor_error.h"

namespace zarn::hypervisor {
namespace {

// A valid request that grows every resource.
ResizeResourcesRequest Grow() {
  // Each target is twice its from value and well inside the bounds, so a case can change one field
  // and know which rule it triggers.
  ResizeResourcesRequest r;
  r.operation_id = "op-12345678";
  r.from_vcpu = 2;
  r.target_vcpu = 4;
  r.from_memory_mib = 2048;
  r.target_memory_mib = 4096;
  r.from_disk_gib = 20;
  r.target_disk_gib = 40;
  r.from_bandwidth_mbps = 100;
  r.target_bandwidth_mbps = 200;
  r.confirm_shutdown = true;
  return r;
}

struct ResizeCase {
  const char* name;
  // Edits a fresh request in place before it is validated.
  std::function<void(ResizeResourcesRequest&)> change;
  const char* code;  // nullptr: accepted
};

TEST(ValidateResizeResourcesTest, RulesInOrder) {
  const ResizeCase cases[] = {
      {"valid growth", [](auto&) {}, nullptr},
      {"no confirmation wins over everything",
       [](auto& r) {
         // Drops the confirmation and also sets a disk target above 4096; getting the confirmation
         // code shows that this rule is checked before the ranges.
         r = ResizeResourcesRequest{};
         r.target_disk_gib = 99999;
       },
       "shutdown_confirmation_required"},
      {"zero from vcpu", [](auto& r) { r.from_vcpu = 0; }, "invalid_vcpus"},
      {"target vcpu 513", [](auto& r) { r.target_vcpu = 513; }, "invalid_vcpus"},
      {"memory 127", [](auto& r) { r.from_memory_mib = 127; }, "invalid_memory"},
      {"memory at the top bound", [](auto& r) { r.target_memory_mib = 16777216; }, nullptr},
      {"memory above the top bound", [](auto& r) { r.target_memory_mib = 16777217; }, "invalid_memory"},
      {"disk 0", [](auto& r) { r.from_disk_gib = 0; }, "invalid_disk"},
      {"disk 4097", [](auto& r) { r.target_disk_gib = 4097; }, "invalid_disk"},
      {"bandwidth 0", [](auto& r) { r.target_bandwidth_mbps = 0; }, "invalid_bandwidth"},
      {"bandwidth 100001", [](auto& r) { r.target_bandwidth_mbps = 100001; }, "invalid_bandwidth"},
      {"grow disk shrink bandwidth",
       [](auto& r) {
         // Both values are within bounds and the other three resources still grow, so only the
         // drop from 300 to 200 can cause the refusal.
         r.from_bandwidth_mbps = 300;
         r.target_bandwidth_mbps = 200;
       },
       "resource_shrink_forbidden"},
      {"everything unchanged",
       [](auto& r) {
         r.target_vcpu = r.from_vcpu;
         r.target_memory_mib = r.from_memory_mib;
         r.target_disk_gib = r.from_disk_gib;
         r.target_bandwidth_mbps = r.from_bandwidth_mbps;
       },
       "resources_unchanged"},
      {"only bandwidth grows",
       [](auto& r) {
         // Leaves bandwidth, 100 to 200, as the single increase, which is enough to be accepted.
         r.target_vcpu = r.from_vcpu;
         r.target_memory_mib = r.from_memory_mib;
         r.target_disk_gib = r.from_disk_gib;
       },
       nullptr},
  };
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that edits do not add up.
    ResizeResourcesRequest request = Grow();
    c.change(request);
    Result<void> validated = ValidateResizeResources(request);
    if (c.code == nullptr) {
      EXPECT_TRUE(validated.has_value()) << validated.error().message();
      continue;
    }
    // Ends the whole test, later cases included, since error() below may only be read on a
    // refusal.
    ASSERT_FALSE(validated.has_value());
    const HypervisorError* node = FindHypervisorError(validated.error());
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->kind().SameAs(ErrInvalidRequest()));
    EXPECT_EQ(node->code(), c.code);
    // A refusal comes from the rule itself and wraps no other error.
    EXPECT_FALSE(node->cause().has_value());
  }
}

TEST(ValidateResizeResourcesTest, MessagesAreFixed) {
  ResizeResourcesRequest request = Grow();
  request.confirm_shutdown = false;
  EXPECT_EQ(ValidateResizeResources(request).error().message(), "confirm_shutdown must be true");
  request = Grow();
  // 1 is still a legal count, so the range rule passes and the shrink from 2 is what gets
  // reported.
  request.target_vcpu = 1;
  EXPECT_EQ(ValidateResizeResources(request).error().message(),
            "resource resize may only increase CPU, memory, disk, and bandwidth");
  request = Grow();
  // Only the from value is below 128; the target stays 4096, and the message still names both
  // fields.
  request.from_memory_mib = 1;
  EXPECT_EQ(ValidateResizeResources(request).error().message(),
            "from_memory_mib and target_memory_mib must be between 128 and 16777216");
}

}  // namespace
}  // namespace zarn::hypervisor
