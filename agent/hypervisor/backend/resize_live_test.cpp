// The resource resize against the libvirt daemon with the real test guest
// (real_guest_live_fixture.h): a stopped VM and a running guest, which
// powers off on the ACPI button, get more vCPUs, memory, disk and
// bandwidth, read back without the system (qemu-img info, virsh dumpxml,
// domiftune, dominfo, the guest's own view through its agent) and checked
// against libvirt's schema (virt-xml-validate). A paused VM is refused, a
// guest that does not stop is given up at the operation's deadline, and
// the reconciliation judges the states the resize leaves and states
// changed from them with virsh.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "agent/hypervisor/backend/real_guest_live_fixture.h"
#include "agent/hypervisor/inspection/reconcile.h"
#include "agent/hypervisor/resource_resize.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/operation/expected_state.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

using namespace std::chrono_literals;
namespace guest = ::zarn::testing;
using real_guest::RealGuestLiveTest;
using real_guest::SecondsSince;
using real_guest::Trimmed;
using testing::RunShell;
using testing::ShellQuote;
using testing::Virsh;

// The fixture's VM: 2 vCPUs, 256 MiB, 1 GiB, 100 Mbit/s.
ResizeResourcesRequest GrowRequest(std::string operation_id) {
  ResizeResourcesRequest request;
  request.operation_id = std::move(operation_id);
  request.from_vcpu = 2;
  request.target_vcpu = 3;
  request.from_memory_mib = 256;
  request.target_memory_mib = 384;
  request.from_disk_gib = 1;
  request.target_disk_gib = 2;
  request.from_bandwidth_mbps = 100;
  request.target_bandwidth_mbps = 200;
  request.confirm_shutdown = true;
  return request;
}

operation::ExpectedState Descriptor(const ResizeResourcesRequest& request) {
  operation::ExpectedState state = ResizeExpectedState(request);
  state.transition_id = request.operation_id;
  return state;
}

std::string Code(const Error& error) {
  const HypervisorError* found = FindHypervisorError(error);
  return found == nullptr ? "" : found->code();
}

class ResizeLiveTest : public RealGuestLiveTest {
 protected:
  Result<ResizeResourcesResult> Resize(const ResizeResourcesRequest& request, const Context& parent = Background()) {
    return Backend().ResizeResources(operation::WithExpectedState(parent, Descriptor(request)), uuid_, request);
  }

  // The reconciler's verdict on the VM as the host shows it now.
  std::string Verdict(const ResizeResourcesRequest& request) {
    operation::Record record;
    record.operation_id = request.operation_id;
    record.resource_id = uuid_;
    record.action = "resize-vm";
    record.expected_state = Descriptor(request);
    Domain domain = OwnDomain(*api_, api_->virDomainLookupByUUIDString(conn_.get(), uuid_.c_str()));
    if (!domain) return "no domain";
    Result<std::optional<OperationEvidence>> evidence =
        InspectExpectedStateOperation(Background(), *api_, conn_.get(), domain.get(), record);
    if (!evidence) return "error: " + evidence.error().message();
    if (!*evidence || !(*evidence)->concluded) return "inconclusive";
    return (*evidence)->succeeded ? "succeeded" : "failed: " + (*evidence)->message;
  }

  // The root volume's virtual size as qemu-img reads the file (shared, so
  // a running guest's image can be read).
  uint64_t DiskVirtualSize() {
    const std::string path =
        Trimmed(Virsh("vol-path --pool " + std::string(kManagedPool) + " " + RootVolumeName(uuid_)).value_or(""));
    Result<std::string> info = RunShell("qemu-img info -U --output=json " + ShellQuote(path));
    EXPECT_TRUE(info) << info.error().message();
    Result<json::Value> parsed = json::ParseValue(info.value_or("{}"));
    const json::Value* size = parsed ? parsed->Find("virtual-size") : nullptr;
    return size != nullptr ? static_cast<uint64_t>(size->AsNumber().value_or(0)) : 0;
  }

  // The persistent definition passes libvirt's schema check.
  void ExpectDefinitionValidates() {
    const std::string path = root_ + "/resized-" + uuid_ + ".xml";
    ASSERT_TRUE(Virsh("dumpxml --inactive " + uuid_ + " > " + ShellQuote(path)));
    Result<std::string> validated = RunShell("virt-xml-validate " + ShellQuote(path) + " domain 2>&1");
    EXPECT_TRUE(validated) << (validated ? "" : validated.error().message());
  }

  // The definition (inactive or live) shows the request's targets as virsh prints them.
  void ExpectTargetsIn(const std::string& xml, const ResizeResourcesRequest& request) {
    const std::string rate = std::to_string(BandwidthKiBPerSecond(request.target_bandwidth_mbps));
    EXPECT_NE(xml.find(fmt::format(">{}</vcpu>", request.target_vcpu)), std::string::npos) << xml;
    EXPECT_NE(xml.find(fmt::format("<memory unit='KiB'>{}</memory>", request.target_memory_mib * 1024)),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find(fmt::format("<inbound average='{0}' peak='{0}'/>", rate)), std::string::npos) << xml;
    EXPECT_NE(xml.find(fmt::format("<outbound average='{0}' peak='{0}'/>", rate)), std::string::npos) << xml;
    EXPECT_NE(xml.find(request.operation_id), std::string::npos) << xml;
  }

  // The interface's target name (vnetN) of the running domain.
  std::string InterfaceTarget() {
    Result<std::string> list = Virsh("domiflist " + uuid_);
    if (!list) return "";
    std::istringstream lines(*list);
    std::string name;
    lines >> name;
    return name;
  }
};

TEST_F(ResizeLiveTest, AStoppedVMIsResizedAndJudged) {
  ASSERT_NO_FATAL_FAILURE(CreateGuest());
  ASSERT_TRUE(Virsh("destroy " + uuid_));
  const ResizeResourcesRequest request = GrowRequest(fmt::format("op-resize-stopped-{}", getpid()));
  EXPECT_EQ(Verdict(request), "inconclusive");

  Result<ResizeResourcesResult> resized = Resize(request);
  ASSERT_TRUE(resized) << resized.error().message();
  EXPECT_EQ(resized->status, "shutoff");
  EXPECT_FALSE(resized->originally_running);
  EXPECT_EQ(DomainState(), "shut off");
  EXPECT_EQ(DiskVirtualSize(), 2ULL << 30);
  ExpectTargetsIn(Virsh("dumpxml --inactive " + uuid_).value_or(""), request);
  ASSERT_NO_FATAL_FAILURE(ExpectDefinitionValidates());
  EXPECT_EQ(Verdict(request), "succeeded");

  // States changed with virsh after the resize (creation turned autostart on).
  ASSERT_TRUE(Virsh("autostart --disable " + uuid_));
  EXPECT_EQ(Verdict(request), "failed: persistent resources committed but domain autostart was not preserved");
  ASSERT_TRUE(Virsh("autostart " + uuid_));
  ASSERT_TRUE(Virsh("start " + uuid_));
  EXPECT_EQ(Verdict(request),
            "failed: persistent resources committed but the originally stopped domain became active");
  ASSERT_TRUE(Virsh("destroy " + uuid_));
  EXPECT_EQ(Verdict(request), "succeeded");
  ASSERT_TRUE(Virsh("vol-resize --pool " + std::string(kManagedPool) + " " + RootVolumeName(uuid_) + " 3G"));
  EXPECT_EQ(Verdict(request), "failed: host evidence shows a partial or conflicting resource resize");
}

TEST_F(ResizeLiveTest, ARunningGuestStopsOnTheButtonAndComesBackWithTheTargets) {
  ASSERT_NO_FATAL_FAILURE(CreateAndBootGuest());
  const ResizeResourcesRequest request = GrowRequest(fmt::format("op-resize-running-{}", getpid()));
  EXPECT_EQ(Verdict(request), "inconclusive");

  const auto started = std::chrono::steady_clock::now();
  Result<ResizeResourcesResult> resized = Resize(request);
  ASSERT_TRUE(resized) << resized.error().message();
  fmt::print("resize of the running guest took {:.2f} s\n", SecondsSince(started));
  EXPECT_EQ(resized->status, "running");
  EXPECT_TRUE(resized->originally_running);
  EXPECT_EQ(DomainState(), "running");
  EXPECT_EQ(DiskVirtualSize(), 2ULL << 30);
  ExpectTargetsIn(Virsh("dumpxml " + uuid_).value_or(""), request);
  ASSERT_NO_FATAL_FAILURE(ExpectDefinitionValidates());

  // libvirt's view of the running domain.
  Result<std::string> info = Virsh("dominfo " + uuid_);
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("CPU(s):         3"), std::string::npos) << *info;
  EXPECT_NE(info->find(fmt::format("Max memory:     {} KiB", 384 * 1024)), std::string::npos) << *info;
  const std::string target = InterfaceTarget();
  ASSERT_FALSE(target.empty());
  Result<std::string> tune = Virsh("domiftune " + uuid_ + " " + target);
  ASSERT_TRUE(tune) << tune.error().message();
  EXPECT_NE(tune->find(fmt::format("inbound.average: {}", BandwidthKiBPerSecond(200))), std::string::npos) << *tune;
  EXPECT_NE(tune->find(fmt::format("outbound.average: {}", BandwidthKiBPerSecond(200))), std::string::npos) << *tune;

  // The guest's own view once it is up again.
  Result<double> answered = guest::WaitForGuestAgent(uuid_, 3 * real_guest::kAgentTargetSeconds);
  ASSERT_TRUE(answered) << answered.error().message();
  Result<json::Value> vcpus = guest::GuestAgentCommand(uuid_, R"({"execute":"guest-get-vcpus"})");
  ASSERT_TRUE(vcpus) << vcpus.error().message();
  ASSERT_NE(vcpus->AsArray(), nullptr);
  EXPECT_EQ(vcpus->AsArray()->size(), 3u);
  Result<std::string> sectors = guest::ReadGuestFile(uuid_, "/sys/block/vda/size");
  ASSERT_TRUE(sectors) << sectors.error().message();
  EXPECT_EQ(Trimmed(*sectors), std::to_string((2ULL << 30) / 512));
  Result<std::string> meminfo = guest::ReadGuestFile(uuid_, "/proc/meminfo");
  ASSERT_TRUE(meminfo) << meminfo.error().message();
  uint64_t total_kib = 0;
  std::sscanf(meminfo->c_str(), "MemTotal: %lu kB", &total_kib);
  EXPECT_GT(total_kib, 256u * 1024) << *meminfo;

  EXPECT_EQ(Verdict(request), "succeeded");
  ASSERT_TRUE(Virsh("destroy " + uuid_));
  EXPECT_EQ(Verdict(request),
            "failed: persistent resources committed but the required cold restart has not completed");
}

// The guest as creation starts it under KVM does not boot here and ignores
// the power button (it spins or pauses itself): the wait ends at the
// operation's deadline, long before its 600 s. Paused, the VM is refused
// without a change.
TEST_F(ResizeLiveTest, AGuestThatDoesNotStopAndAPausedVM) {
  ASSERT_NO_FATAL_FAILURE(CreateGuest());
  const ResizeResourcesRequest request = GrowRequest(fmt::format("op-resize-stuck-{}", getpid()));
  const std::string before = Virsh("dumpxml --inactive " + uuid_).value_or("");
  if (DomainState() == "running") {
    auto [ctx, cancel] = WithTimeout(Background(), 4s);
    const auto started = std::chrono::steady_clock::now();
    Result<ResizeResourcesResult> stuck = Resize(request, ctx);
    const double waited = SecondsSince(started);
    cancel();
    ASSERT_FALSE(stuck);
    EXPECT_EQ(Code(stuck.error()), "upgrade_shutdown_ambiguous") << stuck.error().message();
    EXPECT_TRUE(operation::IsUncertain(stuck.error()));
    EXPECT_LT(waited, 10.0);
    // Neither forced off nor resized (such a guest may pause itself).
    EXPECT_NE(DomainState(), "shut off");
    EXPECT_EQ(Virsh("dumpxml --inactive " + uuid_).value_or(""), before);
    EXPECT_EQ(DiskVirtualSize(), 1ULL << 30);
    EXPECT_EQ(Verdict(request), "inconclusive");
  }
  if (DomainState() == "running") {
    ASSERT_TRUE(Virsh("suspend " + uuid_));
  }
  ASSERT_EQ(DomainState(), "paused");
  Result<ResizeResourcesResult> paused = Resize(request);
  ASSERT_FALSE(paused);
  EXPECT_EQ(Code(paused.error()), "vm_state_not_upgradeable");
  EXPECT_FALSE(operation::IsUncertain(paused.error()));
  EXPECT_EQ(DomainState(), "paused");
  EXPECT_EQ(Virsh("dumpxml --inactive " + uuid_).value_or(""), before);
  EXPECT_EQ(DiskVirtualSize(), 1ULL << 30);
}

}  // namespace
}  // namespace zarn::hypervisor
