// The expected state an operation carries travels from the journal to the
// virtualization backend's mutation through the run's context: the journal
// (agent/operation) puts it there, the backend's managed-domain helpers read
// it. This test joins the two sides; it lives above both.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/operation/journal.h"
#include "agent/operation/test_support.h"

namespace zarn::hypervisor {
namespace {

// The state comes from the journal: a run sees its operation's descriptor.
TEST(ExpectedMutationStateTest, ReadsTheDescriptorTheJournalHandsToTheRun) {
  operation::testing::TempDir dir;
  Result<std::unique_ptr<operation::Journal>> journal =
      operation::Journal::OpenWithHeavyIOConcurrency(dir.path() + "/journal.db", 1, {});
  ASSERT_TRUE(journal.has_value()) << journal.error().message();
  operation::Spec spec;
  spec.operation_id = "op-00000001";
  spec.resource_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  spec.action = "update-settings";
  spec.fingerprint = std::string(64, 'a');
  operation::ExpectedState expected;
  expected.kind = "update-settings";
  expected.transition_id = spec.operation_id;
  expected.hostname_changed = true;
  expected.hostname = "web-1";
  spec.expected_state = expected;

  std::optional<Result<operation::ExpectedState>> wanted;
  std::optional<Result<operation::ExpectedState>> other;
  operation::OperationAnswer answer = (*journal)->Execute(
      Background(),
      [&](const Context& ctx) {
        wanted = ExpectedMutationState(ctx, "update-settings");
        other = ExpectedMutationState(ctx, "change-network");
        return operation::RunOutcome{"", std::nullopt};
      },
      spec);
  ASSERT_FALSE(answer.error) << answer.error->message();
  ASSERT_TRUE(wanted.has_value() && other.has_value());
  ASSERT_TRUE(wanted->has_value()) << wanted->error().message();
  EXPECT_EQ(**wanted, expected);
  ASSERT_FALSE(other->has_value());
  EXPECT_EQ(FindHypervisorError(other->error())->code(), "reconciliation_descriptor_missing");
  ASSERT_TRUE((*journal)->Close().has_value());
}

}  // namespace
}  // namespace zarn::hypervisor
