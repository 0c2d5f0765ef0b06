/*
 * Runs SetServiceState against a fake libvirt host and checks the returned state, the host's own
 * records and the calls made. Hooks and injected failures on named libvirt calls stand for the
 * guest's reactions and for libvirt errors. The fixture serves the single scenarios, while the two
 * table tests build a new host for each case. Together they cover the end states, the refusals
 * before the autostart write and the failures after it.
 */
#include "agent/hypervisor/reconfigure/service_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/operation/expected_state.h"
#include "agent/operation/failure.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using managed_domain_testing::GoodDomain;
using managed_domain_testing::kUuid;
using operation::IsUncertain;

// The kind has to be the one CheckServiceStateRequest asks for, and the two flags are what it
// compares with the request.
operation::ExpectedState ServiceDescriptor(bool enabled, bool start_if_suspended = false) {
  operation::ExpectedState state;
  state.kind = "service-state";
  state.transition_id = "op-service-0001";
  state.enabled = enabled;
  state.start_if_suspended = start_if_suspended;
  return state;
}

// The host is a member, so hooks that capture `this` stay valid for the whole test. Seeding
// autostart through Domain lets a test start from the opposite of its target.
class ServiceStateTest : public ::testing::Test {
 protected:
  testing::FakeDomain& Domain(int state, bool autostart) {
    testing::FakeDomain& domain = host_.AddDomain(kUuid, "vm-1", GoodDomain(), state);
    domain.autostart = autostart;
    return domain;
  }
  // The guest powers off when it sees the ACPI power button.
  void GuestObeysPowerButton() {
    // Without this hook the fake guest keeps running after the shutdown call, and the suspension
    // ends in force_required once the wait is over.
    host_.AfterCall("virDomainShutdownFlags", [this] {
      host_.domains.at(kUuid).state = VIR_DOMAIN_SHUTOFF;
      host_.domains.at(kUuid).reason = VIR_DOMAIN_SHUTOFF_SHUTDOWN;
    });
  }
  // The descriptor is a parameter of its own, so it can differ from the request or be absent. The
  // wait is an upper bound for the power-off and plays no part in a resume.
  Result<VMState> Set(bool enabled, bool start_if_suspended, std::optional<operation::ExpectedState> descriptor,
                      std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const Context ctx = operation::WithExpectedState(Background(), descriptor);
    ServiceStateRequest request;
    request.start_if_suspended = start_if_suspended;
    return SetServiceState(ctx, host_.Api(), host_.Connection(), kUuid, enabled, request, wait);
  }
  // Builds the descriptor from the same two flags, so the request gets past the descriptor check.
  Result<VMState> Set(bool enabled, bool start_if_suspended = false) {
    return Set(enabled, start_if_suspended, ServiceDescriptor(enabled, start_if_suspended));
  }

  testing::FakeHost host_;
};

TEST_F(ServiceStateTest, SuspendTurnsAutostartOffAndPowersTheGuestOff) {
  Domain(VIR_DOMAIN_RUNNING, true);
  GuestObeysPowerButton();
  Result<VMState> state = Set(false);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_FALSE(host_.domains.at(kUuid).autostart);
  // A shutdown without this flag would let libvirt choose the method, so the flag is checked and
  // not just the call.
  EXPECT_EQ(host_.LastFlags("virDomainShutdownFlags"), unsigned{VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN});
  EXPECT_EQ(state->uuid, kUuid);
  EXPECT_EQ(state->name, "vm-1");
  EXPECT_EQ(state->state, "shutoff");
  EXPECT_EQ(state->reason, VIR_DOMAIN_SHUTOFF_SHUTDOWN);
  // The domain handle moves from the checks into SetServiceState; zero live handles shows it was
  // released at the end.
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST(ServiceStateEndStates, ByDirectionAndPowerState) {
  struct Case {
    std::string name;
    int state_before;
    bool enabled;
    bool start_if_suspended;
    std::string state_after;
    int starts;
    int shutdowns;
  };
  // The last two numbers are the expected start and shutdown calls. A resume with start makes one
  // start from shut off and none from running, because ResumeService returns as soon as it sees
  // the domain active.
  const std::vector<Case> cases = {
      {"suspend of a stopped domain sends no shutdown", VIR_DOMAIN_SHUTOFF, false, false, "shutoff", 0, 0},
      {"resume without start leaves it stopped", VIR_DOMAIN_SHUTOFF, true, false, "shutoff", 0, 0},
      {"resume with start starts it", VIR_DOMAIN_SHUTOFF, true, true, "running", 1, 0},
      {"resume with start of a running domain", VIR_DOMAIN_RUNNING, true, true, "running", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHost host;
    // Autostart begins as the opposite of the target, so the equality below can only hold if the
    // flag was written.
    host.AddDomain(kUuid, "vm-1", GoodDomain(), c.state_before).autostart = !c.enabled;
    const Context ctx = operation::WithExpectedState(Background(), ServiceDescriptor(c.enabled, c.start_if_suspended));
    ServiceStateRequest request;
    request.start_if_suspended = c.start_if_suspended;
    Result<VMState> state = SetServiceState(ctx, host.Api(), host.Connection(), kUuid, c.enabled, request);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->state, c.state_after);
    EXPECT_EQ(host.domains.at(kUuid).autostart, c.enabled);
    EXPECT_EQ(host.CallCount("virDomainCreate"), c.starts);
    EXPECT_EQ(host.CallCount("virDomainShutdownFlags"), c.shutdowns);
  }
}

TEST_F(ServiceStateTest, AStartReportedFailedWhileTheDomainRunsCountsAsStarted) {
  Domain(VIR_DOMAIN_SHUTOFF, false);
  host_.FailCall("virDomainCreate", testing::FakeError(VIR_ERR_OPERATION_TIMEOUT));
  // The hook runs although the call is made to fail, so virDomainCreate reports an error and the
  // second activity read still answers 1.
  host_.AfterCall("virDomainCreate", [this] { host_.domains.at(kUuid).state = VIR_DOMAIN_RUNNING; });
  Result<VMState> state = Set(true, true);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->state, "running");
}

TEST_F(ServiceStateTest, AFailedStartIsUncertainWithAutostartAlreadyOn) {
  Domain(VIR_DOMAIN_SHUTOFF, false);
  // No hook brings the domain up here, so the second activity read answers 0 and the start failure
  // stands. Autostart was written before the start and is not taken back.
  host_.FailCall("virDomainCreate", testing::FakeError(VIR_ERR_OPERATION_FAILED));
  Result<VMState> state = Set(true, true);
  ASSERT_FALSE(state);
  EXPECT_TRUE(IsUncertain(state.error()));
  EXPECT_NE(state.error().message().find("start service-resumed domain"), std::string::npos);
  EXPECT_TRUE(host_.domains.at(kUuid).autostart);
}

TEST_F(ServiceStateTest, AGuestIgnoringThePowerButtonIsForceRequiredWithAutostartOff) {
  Domain(VIR_DOMAIN_RUNNING, true);
  // No hook obeys the power button, so the whole wait runs out; 600 ms keeps the test short. The
  // result is neither uncertain nor not applied: the outcome is known, but autostart has already
  // changed.
  Result<VMState> state = Set(false, false, ServiceDescriptor(false), std::chrono::milliseconds(600));
  ASSERT_FALSE(state);
  EXPECT_EQ(testing::CodeOf(state.error()), "force_required");
  EXPECT_FALSE(IsUncertain(state.error()));
  EXPECT_FALSE(testing::NotApplied(state.error()));
  EXPECT_FALSE(host_.domains.at(kUuid).autostart);
  EXPECT_EQ(host_.domains.at(kUuid).state, VIR_DOMAIN_RUNNING);
}

TEST_F(ServiceStateTest, AnUnconfirmedTargetIsUncertain) {
  Domain(VIR_DOMAIN_SHUTOFF, false);
  // Something turns autostart off again behind the resume.
  host_.AfterCall("virDomainIsActive", [this] { host_.domains.at(kUuid).autostart = false; });
  Result<VMState> state = Set(true);
  ASSERT_FALSE(state);
  EXPECT_EQ(testing::CodeOf(state.error()), "service_state_unconfirmed");
  EXPECT_TRUE(IsUncertain(state.error()));
}

TEST(ServiceStateRefusals, BeforeTheAutostartWriteAreNotApplied) {
  struct Case {
    std::string name;
    bool persistent;
    std::optional<operation::ExpectedState> descriptor;
    std::string code;
    std::string message;
  };
  // Each case asks for a resume without start. The first descriptor therefore differs in direction
  // alone and the second in start_if_suspended alone, while the transient domain gets a matching
  // one so that it reaches the persistence check.
  const std::vector<Case> cases = {
      {"other direction", true, ServiceDescriptor(false), "reconciliation_descriptor_mismatch",
       "service state does not match its durable reconciliation descriptor"},
      {"other start_if_suspended", true, ServiceDescriptor(true, true), "reconciliation_descriptor_mismatch",
       "service state does not match its durable reconciliation descriptor"},
      {"no descriptor", true, std::nullopt, "reconciliation_descriptor_missing",
       "durable mutation reconciliation descriptor is missing"},
      {"transient domain", false, ServiceDescriptor(true), "persistent_vm_required",
       "service state can only be changed for a persistent VM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHost host;
    host.AddDomain(kUuid, "vm-1", GoodDomain()).persistent = c.persistent;
    const Context ctx = operation::WithExpectedState(Background(), c.descriptor);
    Result<VMState> state = SetServiceState(ctx, host.Api(), host.Connection(), kUuid, true, ServiceStateRequest{});
    ASSERT_FALSE(state);
    EXPECT_EQ(testing::CodeOf(state.error()), c.code);
    EXPECT_EQ(testing::MessageOf(state.error()), c.message);
    EXPECT_TRUE(testing::NotApplied(state.error()));
    // Backs up the not-applied mark with the host's own count: the first write of the change never
    // happened.
    EXPECT_EQ(host.CallCount("virDomainSetAutostart"), 0);
  }
}

}  // namespace
}  // namespace zarn::hypervisor
