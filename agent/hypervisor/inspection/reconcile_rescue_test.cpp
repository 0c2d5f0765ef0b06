// The rescue reconciler on states the real rescue mutations leave on the
// fake libvirt host: each row of the action and the state it finds.
#include "agent/hypervisor/inspection/reconcile_rescue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/reconfigure/rescue_host_fixture.h"

namespace zarn::hypervisor {
namespace {

using rescue_testing::kUuid;

class ReconcileRescueTest : public rescue_testing::RescueHostTest {
 public:
  // Runs the reconciler against the fixture's current host. The record carries only the resource
  // id and the action, and the action is the one field ReconcileRescue reads.
  OperationEvidence Reconcile(const std::string& action) {
    operation::Record record;
    record.resource_id = kUuid;
    record.action = action;
    // The owning handle lives until the function returns, since the reconciler only borrows the
    // raw pointer.
    Domain domain = OwnDomain(host_->Api(), host_->Api().virDomainLookupByUUIDString(host_->Connection(), kUuid));
    return ReconcileRescue(Background(), host_->Api(), host_->Connection(), domain.get(), record);
  }
};

// "inconclusive", "failed <code>" or "succeeded <result>".
std::string Verdict(const OperationEvidence& evidence) {
  // Checked before the verdict is formed, so an evidence that carries an error fails the row even
  // if its text would match.
  EXPECT_FALSE(evidence.error);
  if (!evidence.concluded) return "inconclusive";
  if (!evidence.succeeded) return "failed " + evidence.error_code;
  return "succeeded " + evidence.result;
}

// Table test in which each row arranges a host state, reconciles one action and compares the whole
// verdict text. Successes are compared with their full JSON, so a missing, added or reordered
// member fails the row.
TEST_F(ReconcileRescueTest, EveryActionAgainstEveryState) {
  // The quote just before the raw string's closing parenthesis is part of the text: it opens the
  // template_id value, which the next raw string closes.
  const std::string active = R"(succeeded {"active":true,"staged":false,"template_id":")" +
                             std::string(rescue_testing::kTemplateId) + R"(","network_suspended":false})";
  // Unlike the active document, this one also holds pending_manual_restart.
  const std::string staged = R"(succeeded {"active":false,"staged":true,"pending_manual_restart":true,"template_id":")" +
                             std::string(rescue_testing::kTemplateId) + R"(","network_suspended":false})";
  // After an exit the document has no template_id, and network_suspended tells the two exits
  // apart.
  const std::string connected = R"(succeeded {"active":false,"staged":false,"network_suspended":false})";
  const std::string suspended = R"(succeeded {"active":false,"staged":false,"network_suspended":true})";
  using Arrange = std::function<void(ReconcileRescueTest&)>;
  const Arrange normal_stopped = [](ReconcileRescueTest&) {};
  const Arrange staged_stopped = [](ReconcileRescueTest& t) { t.StageStopped(); };
  // ASSERT_TRUE leaves only the lambda, so after a failed arrangement the loop still reconciles
  // and compares that row.
  const Arrange rescue_active = [](ReconcileRescueTest& t) { ASSERT_TRUE(t.Enter()); };
  const Arrange exited_connected = [](ReconcileRescueTest& t) {
    ASSERT_TRUE(t.Enter());
    ASSERT_TRUE(t.Exit(false));
  };
  const Arrange exited_suspended = [](ReconcileRescueTest& t) {
    ASSERT_TRUE(t.Enter());
    ASSERT_TRUE(t.Exit(true));
  };
  const Arrange exited_then_stopped = [](ReconcileRescueTest& t) {
    ASSERT_TRUE(t.Enter());
    ASSERT_TRUE(t.Exit(false));
    // Set directly on the fake, so the exit's persistent result stays and only the activity check
    // in ExitReached can turn the verdict inconclusive.
    t.VM().state = VIR_DOMAIN_SHUTOFF;
  };
  const Arrange unreadable = [](ReconcileRescueTest& t) {
    ASSERT_TRUE(t.Enter());
    // Injected after a successful entry: rescue really is active, yet the expected verdict is
    // inconclusive, because a state that cannot be read must prove nothing.
    t.host_->FailCall("virStorageVolGetPath", testing::FakeError(VIR_ERR_INTERNAL_ERROR));
  };
  struct Case {
    std::string name;
    Arrange arrange;
    std::string action;
    std::string verdict;
  } cases[] = {
      {"entry left nothing", normal_stopped, "enter-rescue", "failed rescue_not_committed"},
      {"entry staged", staged_stopped, "enter-rescue", staged},
      {"entry active", rescue_active, "enter-rescue", active},
      {"force start active", rescue_active, "force-start-rescue", active},
      {"force start still staged", staged_stopped, "force-start-rescue", "failed rescue_force_start_incomplete"},
      {"force start without rescue", normal_stopped, "force-start-rescue", "inconclusive"},
      {"exit still active", rescue_active, "exit-rescue:connected", "failed rescue_exit_incomplete"},
      {"exit still staged", staged_stopped, "exit-rescue:suspended", "failed rescue_exit_incomplete"},
      {"exit connected", exited_connected, "exit-rescue:connected", connected},
      {"exit suspended", exited_suspended, "exit-rescue:suspended", suspended},
      {"connected asked, links down", exited_suspended, "exit-rescue:connected", "inconclusive"},
      {"suspended asked, links up", exited_connected, "exit-rescue:suspended", "inconclusive"},
      {"exit done but the guest is off", exited_then_stopped, "exit-rescue:connected", "inconclusive"},
      {"state unreadable", unreadable, "enter-rescue", "inconclusive"},
  };
  for (const Case& c : cases) {
    // The rows share one test body, so the host is rebuilt for each; otherwise links, rescue state
    // or an injected failure would leak into the next row. TearDown goes first because the
    // framework has already run SetUp once, and the last SetUp is matched by the framework's own
    // TearDown.
    TearDown();
    SetUp();
    c.arrange(*this);
    EXPECT_EQ(Verdict(Reconcile(c.action)), c.verdict) << c.name;
  }
}

}  // namespace
}  // namespace zarn::hypervisor
