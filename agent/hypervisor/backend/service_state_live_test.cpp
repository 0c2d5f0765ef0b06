// Service suspension and resumption of a real guest created by the system:
// the suspension turns autostart off and the guest powers itself off on the
// ACPI power button; the resumption turns autostart on and starts it again,
// its guest agent answering. The reconciliation agrees with each, and tells
// host states changed behind its back with virsh.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/hypervisor/backend/real_guest_live_fixture.h"
#include "agent/hypervisor/inspection/reconcile_test_support.h"
#include "agent/operation/expected_state.h"

namespace zarn::hypervisor {
namespace {

using real_guest::SecondsSince;
using real_guest::Trimmed;
using testing::Virsh;

operation::ExpectedState ServiceState(bool enabled, bool start_if_suspended) {
  operation::ExpectedState state;
  state.kind = "service-state";
  state.transition_id = enabled ? "op-service-resume-1" : "op-service-suspend-1";
  state.enabled = enabled;
  state.start_if_suspended = start_if_suspended;
  return state;
}

class ServiceStateLiveTest : public real_guest::RealGuestLiveTest {
 protected:
  Result<VMState> Set(bool enabled, bool start_if_suspended) {
    const Context ctx = operation::WithExpectedState(Background(), ServiceState(enabled, start_if_suspended));
    ServiceStateRequest request;
    request.start_if_suspended = start_if_suspended;
    return Backend().SetServiceState(ctx, uuid_, enabled, request);
  }
  std::string Verdict(bool enabled, bool start_if_suspended) {
    operation::Record record;
    record.operation_id = ServiceState(enabled, start_if_suspended).transition_id;
    record.resource_id = uuid_;
    record.action = enabled ? "service-resume" : "service-suspend";
    record.state = std::string(operation::kStateDispatching);
    record.expected_state = ServiceState(enabled, start_if_suspended);
    return testing::ExpectedStateVerdict(*api_, conn_.get(), uuid_, record);
  }
  // "enable" or "disable", as virsh reads the autostart flag.
  std::string Autostart() {
    const std::string info = Virsh("dominfo " + uuid_).value_or("");
    const size_t line = info.find("Autostart:");
    if (line == std::string::npos) return "";
    return Trimmed(info.substr(info.find_first_not_of(' ', line + 10), 7));
  }
  std::string VMStateResult(std::string_view state) {
    return fmt::format(R"(succeeded {{"uuid":"{}","name":"{}","state":"{}")", uuid_, request_.domain_name, state);
  }
};

TEST_F(ServiceStateLiveTest, SuspendShutsTheGuestDownAndResumeStartsItAgain) {
  ASSERT_NO_FATAL_FAILURE(CreateAndBootGuest());
  EXPECT_EQ(Autostart(), "enable");

  const auto asked = std::chrono::steady_clock::now();
  Result<VMState> suspended = Set(false, false);
  ASSERT_TRUE(suspended) << suspended.error().message();
  fmt::print("service suspension took {:.2f} s\n", SecondsSince(asked));
  EXPECT_EQ(suspended->state, "shutoff");
  EXPECT_EQ(suspended->name, request_.domain_name);
  EXPECT_EQ(DomainState(), "shut off");
  EXPECT_EQ(Autostart(), "disable");
  EXPECT_EQ(Verdict(false, false).substr(0, VMStateResult("shutoff").size()), VMStateResult("shutoff"));

  // Autostart turned on again with virsh: the suspension no longer holds.
  ASSERT_TRUE(Virsh("autostart " + uuid_));
  EXPECT_EQ(Verdict(false, false), "failed service_state_not_applied");
  ASSERT_TRUE(Virsh("autostart --disable " + uuid_));

  Result<VMState> resumed = Set(true, true);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->state, "running");
  EXPECT_EQ(Autostart(), "enable");
  Result<double> answered = ::zarn::testing::WaitForGuestAgent(uuid_, 60);
  EXPECT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(Verdict(true, true).substr(0, VMStateResult("running").size()), VMStateResult("running"));

  // A suspension still in flight while the guest runs proves nothing yet.
  EXPECT_EQ(Verdict(false, false), "inconclusive");
}

}  // namespace
}  // namespace zarn::hypervisor
