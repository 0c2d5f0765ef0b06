/*
 * Checks the fixed table of hypervisor operations and the default backend that refuses its
 * operations. The table test guards size, order and modes; the backend test calls a sample of
 * methods through the Hypervisor interface and inspects the errors they return.
 */
#include "agent/hypervisor/hypervisor.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "agent/hypervisor/hypervisor_error.h"

namespace zarn::hypervisor {
namespace {

TEST(HypervisorOperationsTest, FortyTwoSortedOperationsWithTheirModes) {
  std::span<const OperationInfo> operations = HypervisorOperations();
  ASSERT_EQ(operations.size(), 42u);
  EXPECT_TRUE(std::is_sorted(operations.begin(), operations.end(),
                             [](const OperationInfo& a, const OperationInfo& b) { return a.name < b.name; }));
  auto count = [&](OperationMode mode) {
    return std::count_if(operations.begin(), operations.end(), [&](const OperationInfo& o) { return o.mode == mode; });
  };
  // 25 mutating and 16 reading operations leave one of the 42, which is Close with a mode of its
  // own.
  EXPECT_EQ(count(OperationMode::kMutating), 25);
  EXPECT_EQ(count(OperationMode::kReading), 16);
  // Spot checks at the first, fourth and last index show where a name added or removed has shifted
  // the sorted table.
  EXPECT_EQ(operations[0].name, "ApplyFirewall");
  EXPECT_EQ(operations[3].name, "Close");
  EXPECT_EQ(operations[3].mode, OperationMode::kClose);
  EXPECT_EQ(operations[41].name, "UpdateTemplate");
}

TEST(UnimplementedHypervisorTest, AnswersUnsupported) {
  UnimplementedHypervisor backend;
  Hypervisor& hypervisor = backend;
  const Context ctx = Background();

  Result<VMMetadata> created = hypervisor.CreateVM(ctx, CreateVMRequest{});
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(Is(created.error(), ErrUnsupported()));
  // The message names the refused method, while the kind and the code stay general.
  EXPECT_EQ(created.error().message(), "CreateVM is not supported by this backend");
  const HypervisorError* node = FindHypervisorError(created.error());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->code(), "unsupported");

  EXPECT_TRUE(Is(hypervisor.Ping(ctx).error(), ErrUnsupported()));
  EXPECT_TRUE(Is(hypervisor.ListVMs(ctx).error(), ErrUnsupported()));
  EXPECT_TRUE(Is(hypervisor.SetNetworkState(ctx, "u", true, NetworkStateRequest{}).error(), ErrUnsupported()));
  // Close is the exception: it succeeds, so a caller can shut down a backend that implements
  // nothing.
  EXPECT_TRUE(hypervisor.Close().has_value());
}

}  // namespace
}  // namespace zarn::hypervisor
