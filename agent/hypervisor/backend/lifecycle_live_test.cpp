// The VM queries, power actions and console against the running libvirt
// daemon ("qemu:///system"): a managed blank guest (a qcow2 disk without an
// operating system, booted by SeaBIOS) and an unmanaged domain beside it.
// Needs the daemon and KVM: scripts/setup starts the daemon.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/backend/libvirt_backend.h"
#include "agent/hypervisor/domain/blank_guest_live_fixture.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/lifecycle/adapter.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

using testing::CodeOf;
using testing::FreshUuid;

// Runs the command through the shell with its error output folded into the same pipe. The result
// is -1 when the pipe cannot be opened, and otherwise the wait status from pclose, not the plain
// exit code: an exit with 1 arrives as 256 on Linux. Callers should therefore compare it with 0
// only.
int RunCommand(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t read = 0;
  while ((read = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    // The pipe is drained even when the caller wants no output, so the command cannot block on a
    // full pipe while pclose waits for it to end.
    if (output != nullptr) output->append(buffer, read);
  }
  return pclose(pipe);
}

PowerRequest Action(std::string action) {
  PowerRequest request;
  request.action = std::move(action);
  return request;
}

// The first bytes a VNC server sends on the console address.
std::string VncGreeting(const std::string& address) {
  const size_t colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  const int port = std::stoi(address.substr(colon + 1));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  // Without this limit a server that accepts the connection but stays silent would hang the test.
  // After ten seconds recv returns -1 and the loop below ends with what has arrived so far.
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &server.sin_addr);
  std::string greeting;
  // A refused connection leaves the greeting empty, so the caller's comparison fails there instead
  // of an error being raised here.
  if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0) {
    char buffer[12];
    ssize_t got = 0;
    // TCP may deliver the greeting in pieces, so the loop asks for just the bytes still missing.
    // The RFB version line is twelve bytes long with its newline: after a first piece of 5 bytes,
    // the next call asks for 7.
    while (greeting.size() < sizeof(buffer) && (got = recv(fd, buffer, sizeof(buffer) - greeting.size(), 0)) > 0) {
      greeting.append(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  return greeting;
}

class LibvirtAdapterLiveTest : public testing::BlankGuestLiveTest {
 protected:
  LibvirtAdapterLiveTest()
      : BlankGuestLiveTest({.name = "adapter-live", .owner_id = 77, .unmanaged_metadata = "", .start_event_loop = false}) {}

  // Drives the managed domain alone. The test of the unmanaged domain calls PowerVM itself, with
  // the other UUID.
  Result<VMState> Power(const std::string& action) {
    return PowerVM(ctx_, *api_, conn_.get(), managed_uuid_, Action(action));
  }

  Context ctx_;
};

TEST_F(LibvirtAdapterLiveTest, CapabilityReportAgreesWithVirsh) {
  // The two zeros are the library and daemon versions the backend is told of. They would read as
  // "0.0.0", so the versions compared below must have been asked of the connection.
  LibvirtBackend backend(*api_, conn_.get(), LocalConfig{}, nullptr, 0, 0);
  Result<Capabilities> report = backend.Capabilities(ctx_);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  std::string versions;
  ASSERT_EQ(RunCommand("virsh -c qemu:///system version", &versions), 0) << versions;
  // The newline closes the match, so a reported "7.2.1" does not pass when virsh prints "7.2.10".
  EXPECT_NE(versions.find("Running hypervisor: QEMU " + report->qemu_version + "\n"), std::string::npos)
      << report->qemu_version << " not in " << versions;
  EXPECT_NE(versions.find("libvirt " + report->libvirt_version + "\n"), std::string::npos)
      << report->libvirt_version << " not in " << versions;
  EXPECT_EQ(report->backend, "libvirt");
  EXPECT_EQ(report->power_actions, (std::vector<std::string>{"start", "shutdown", "reboot", "reset", "destroy"}));
  // The number of checks is fixed here, so adding or removing a probe in the report means changing
  // this line too.
  EXPECT_EQ(report->checks.size(), 14u);
  // Without configured firmware there is no UEFI to offer.
  EXPECT_FALSE(report->features.uefi);
  EXPECT_FALSE(report->firmware.has_value());
}

TEST_F(LibvirtAdapterLiveTest, ListsAndQueriesOnlyTheManagedDomain) {
  Result<std::vector<VMMetadata>> vms = ListManagedVMs(ctx_, *api_, conn_.get());
  ASSERT_TRUE(vms.has_value()) << vms.error().message();
  // The host may hold other managed domains, so the length of the list proves nothing. Counting
  // the fixture's own UUID shows that it is neither missed nor listed twice.
  int managed_seen = 0;
  for (const VMMetadata& vm : *vms) {
    EXPECT_NE(vm.uuid, unmanaged_uuid_);
    if (vm.uuid == managed_uuid_) {
      ++managed_seen;
      EXPECT_EQ(vm.name, "adapter-live");
      EXPECT_EQ(vm.memory_mib, 128u);
    }
  }
  EXPECT_EQ(managed_seen, 1);

  Result<VMState> state = ReadVMState(ctx_, *api_, conn_.get(), managed_uuid_);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(state->state, "shutoff");
  EXPECT_EQ(state->name, managed_name_);

  Result<VMMetadata> metadata = ReadVMMetadata(ctx_, *api_, conn_.get(), managed_uuid_);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
  EXPECT_EQ(metadata->uuid, managed_uuid_);
  EXPECT_EQ(metadata->template_id, "debian-12");
  EXPECT_EQ(metadata->public_ip_cidr, "198.51.100.7/24");

  // The unmanaged domain exists, so it is refused for its lack of metadata, while the fresh UUID
  // at the end matches no domain and gives a different code.
  EXPECT_EQ(CodeOf(ReadVMState(ctx_, *api_, conn_.get(), unmanaged_uuid_).error()), "managed_metadata_missing");
  EXPECT_EQ(CodeOf(ReadVMMetadata(ctx_, *api_, conn_.get(), unmanaged_uuid_).error()), "managed_metadata_missing");
  EXPECT_EQ(CodeOf(FindVMConsole(ctx_, *api_, conn_.get(), unmanaged_uuid_).error()), "managed_metadata_missing");
  EXPECT_EQ(CodeOf(ReadVMState(ctx_, *api_, conn_.get(), FreshUuid()).error()), "vm_not_found");
}

// libvirt's answer to an action the domain's state rules out, as the
// journal records it.
void ExpectRefusedForState(const Error& refused, std::string_view action) {
  // The same refusal is checked at three levels: libvirt's own code kept inside the error, the
  // hypervisor code with its public message, and the outcome that the failure classification
  // derives from them.
  EXPECT_EQ(LibvirtErrorCode(refused), VIR_ERR_OPERATION_INVALID) << action << ": " << refused.message();
  EXPECT_EQ(CodeOf(refused), "libvirt_conflict") << action;
  EXPECT_EQ(FindHypervisorError(refused)->public_message(),
            "perform power action conflicts with current hypervisor state")
      << action;
  EXPECT_FALSE(operation::IsUncertain(refused)) << action;
  const operation::FailureOutcome outcome = operation::ClassifyFailure(refused);
  EXPECT_FALSE(outcome.effect_may_have_applied) << action;
  EXPECT_TRUE(outcome.safe_to_resubmit) << action;
  EXPECT_EQ(outcome.error.code, "libvirt_conflict") << action;
}

// One domain is taken from shut off to running and back, and each step relies on the state the
// step before it left. Moving a step changes which answers are right.
TEST_F(LibvirtAdapterLiveTest, PowerCycleAndConsole) {
  // Shut off: no console.
  EXPECT_EQ(CodeOf(FindVMConsole(ctx_, *api_, conn_.get(), managed_uuid_).error()), "console_not_available");

  Result<VMState> started = Power("start");
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->state, "running");
  EXPECT_TRUE(started->command_accepted);
  EXPECT_TRUE(started->effect_confirmed);

  Result<ConsoleSession> console = FindVMConsole(ctx_, *api_, conn_.get(), managed_uuid_);
  ASSERT_TRUE(console.has_value()) << console.error().message();
  EXPECT_EQ(console->protocol, "vnc");
  EXPECT_TRUE(console->address.starts_with("127.0.0.1:")) << console->address;
  // Finding the port in the domain's XML does not show that anything listens there. Reading the
  // greeting proves that the address leads to a live VNC server.
  EXPECT_EQ(VncGreeting(console->address), "RFB 003.008\n");

  // Starting a running domain is refused by libvirt before it acts
  // ("operation invalid"): failed, not applied, free to resubmit.
  Result<VMState> again = Power("start");
  ASSERT_FALSE(again);
  ExpectRefusedForState(again.error(), "start");
  EXPECT_EQ(ReadVMState(ctx_, *api_, conn_.get(), managed_uuid_).value().state, "running");

  // The blank guest ignores the power button: accepted, still running.
  for (const char* action : {"shutdown", "reboot", "reset"}) {
    // A reset leaves the domain running, so the state read afterwards cannot show that it took
    // place. It is reported like the two button presses: accepted but unconfirmed.
    Result<VMState> accepted = Power(action);
    ASSERT_TRUE(accepted.has_value()) << action << ": " << accepted.error().message();
    EXPECT_TRUE(accepted->command_accepted) << action;
    EXPECT_FALSE(accepted->effect_confirmed) << action;
    EXPECT_EQ(accepted->state, "running") << action;
  }

  // Destroying needs no help from the guest, so here the target state can be confirmed even with a
  // guest that ignores the power button.
  Result<VMState> destroyed = Power("destroy");
  ASSERT_TRUE(destroyed.has_value()) << destroyed.error().message();
  EXPECT_EQ(destroyed->state, "shutoff");
  EXPECT_TRUE(destroyed->effect_confirmed);
  EXPECT_EQ(ReadVMState(ctx_, *api_, conn_.get(), managed_uuid_).value().state, "shutoff");

  // Shut off already: every action but start is refused the same way.
  for (const char* action : {"shutdown", "reboot", "reset", "destroy"}) {
    Result<VMState> refused = Power(action);
    ASSERT_FALSE(refused) << action;
    ExpectRefusedForState(refused.error(), action);
  }
  EXPECT_EQ(ReadVMState(ctx_, *api_, conn_.get(), managed_uuid_).value().state, "shutoff");
}

TEST_F(LibvirtAdapterLiveTest, PowerOfAnUnmanagedDomainIsRefusedAndNotApplied) {
  // Starting is an action that a shut-off domain would accept, so finding the domain inactive
  // afterwards shows that the refusal came before any start.
  Result<VMState> refused = PowerVM(ctx_, *api_, conn_.get(), unmanaged_uuid_, Action("start"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "managed_metadata_missing");
  EXPECT_EQ(FindHypervisorError(refused.error())->public_message(), "domain is not managed by Zarn Cloud");
  EXPECT_FALSE(operation::ClassifyFailure(refused.error()).effect_may_have_applied);

  // Nothing was started.
  Domain domain = OwnDomain(*api_, api_->virDomainLookupByUUIDString(conn_.get(), unmanaged_uuid_.c_str()));
  ASSERT_TRUE(domain);
  // libvirt is asked directly because ReadVMState refuses unmanaged domains. The call gives 1 for
  // active, 0 for inactive and -1 for a failure, so comparing with 0 also rejects a query that
  // failed.
  EXPECT_EQ(api_->virDomainIsActive(domain.get()), 0);
}

}  // namespace
}  // namespace zarn::hypervisor
