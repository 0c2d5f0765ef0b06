// A real guest created by the system: the tiny Linux test guest of
// scripts/guest-image placed as a template, a VM created from it through
// the backend's CreateVM, then run under QEMU's software emulation
// (testing/guest/software_emulation.h: this host's KVM cannot boot a Linux
// kernel). Checks that the guest boots and applies the seed the system
// wrote (hostname, addresses, the seed files' SHA-256 digests against an
// independent reading of the seed volume), that its guest agent answers,
// that freeze/thaw works, that the ACPI power button powers it off, and
// that the system's graceful deletion of the running guest succeeds and
// leaves no artifact.
//
// Needs the libvirt daemon, the fixed pools free (the tests configure them
// over a throw-away directory tree and skip when the host already has one),
// isoinfo, and the test guest images: they are built by scripts/guest-image
// when missing (scripts/test does it first); a failure to build them fails
// the tests. Figures measured: the guest agent's first answer after start
// (target 15 s) and the power-off after `virsh shutdown --mode acpi` (target
// 3 s); both are printed. On a loaded machine (1-minute load average above
// half the CPU count) the targets are raised by half, and the output says so.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/hypervisor/backend/real_guest_live_fixture.h"

namespace zarn::hypervisor {
namespace {

namespace fs = std::filesystem;
namespace guest = ::zarn::testing;
using real_guest::kAgentTargetSeconds;
using real_guest::kGuestReport;
using real_guest::kPowerOffTargetSeconds;
using real_guest::LoadAllowance;
using real_guest::ReadSeedVolume;
using real_guest::RealGuestLiveTest;
using real_guest::SecondsSince;
using real_guest::SeedReading;
using real_guest::StringMember;
using testing::RunShell;
using testing::Virsh;

TEST_F(RealGuestLiveTest, BootsWithItsSeedAnswersItsAgentFreezesAndPowersOffOnACPI) {
  ASSERT_NO_FATAL_FAILURE(CreateAndBootGuest());

  // The guest applied the seed the system wrote.
  Result<SeedReading> seed = ReadSeedVolume(uuid_, root_);
  ASSERT_TRUE(seed) << seed.error().message();
  Result<std::string> report_text = guest::ReadGuestFile(uuid_, kGuestReport);
  ASSERT_TRUE(report_text) << report_text.error().message();
  fmt::print("guest report:\n{}", *report_text);
  const guest::GuestReport report = guest::ParseGuestReport(*report_text);
  EXPECT_EQ(report.Values("error"), std::vector<std::string>{});
  EXPECT_EQ(report.Value("medium"), "disk");
  EXPECT_FALSE(seed->hostname.empty());
  EXPECT_EQ(report.Value("hostname"), seed->hostname);
  ASSERT_FALSE(seed->addresses.empty());
  EXPECT_EQ(seed->addresses.front(), request_.public_ip_cidr);
  EXPECT_EQ(report.Values("address"), seed->addresses);
  std::map<std::string, std::string> reported_digests;
  for (const std::string& line : report.Values("seed-file")) {
    const size_t space = line.find(' ');
    reported_digests[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  EXPECT_TRUE(seed->digests.contains("meta-data") && seed->digests.contains("network-config"));
  EXPECT_EQ(reported_digests, seed->digests);

  // The agent answers; its host name is the seed's.
  Result<json::Value> host = guest::GuestAgentCommand(uuid_, R"({"execute":"guest-get-host-name"})");
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(StringMember(*host, "host-name"), seed->hostname);
  EXPECT_TRUE(guest::GuestAgentCommand(uuid_, R"({"execute":"guest-ping"})"));

  // Freeze and thaw through virsh (not quiet: it names what it froze), with
  // the agent's own view of each.
  Result<std::string> frozen = RunShell("virsh -c qemu:///system domfsfreeze " + uuid_ + " 2>&1");
  ASSERT_TRUE(frozen) << frozen.error().message();
  EXPECT_NE(frozen->find("Froze 1 filesystem"), std::string::npos) << *frozen;
  EXPECT_EQ(FreezeStatus(), "frozen");
  Result<std::string> thawed = RunShell("virsh -c qemu:///system domfsthaw " + uuid_ + " 2>&1");
  ASSERT_TRUE(thawed) << thawed.error().message();
  EXPECT_NE(thawed->find("Thawed 1 filesystem"), std::string::npos) << *thawed;
  EXPECT_EQ(FreezeStatus(), "thawed");

  // The power button, pressed through virsh: the guest powers itself off
  // within the target. The state is polled through the libvirt table (no
  // process per poll): the guest has powered off when libvirt no longer
  // shows it running (QEMU reported the guest's power-off: state "in
  // shutdown"); libvirt then ends QEMU and tears the domain down, which adds
  // the host's own seconds before "shut off".
  const double limit = kPowerOffTargetSeconds * LoadAllowance();
  Domain domain = OwnDomain(*api_, api_->virDomainLookupByUUIDString(conn_.get(), uuid_.c_str()));
  ASSERT_TRUE(domain);
  int state = 0;
  int reason = 0;
  auto running = [&] {
    return api_->virDomainGetState(domain.get(), &state, &reason, 0) == 0 && state == VIR_DOMAIN_RUNNING;
  };
  const auto requested = std::chrono::steady_clock::now();
  ASSERT_TRUE(Virsh("shutdown --mode acpi " + uuid_));
  const double request_seconds = SecondsSince(requested);
  while (running() && SecondsSince(requested) < limit + 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double powered_off = SecondsSince(requested);
  while (api_->virDomainIsActive(domain.get()) == 1 && SecondsSince(requested) < limit + 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double shut_off = SecondsSince(requested);
  fmt::print("ACPI power-off: the guest powered off {:.2f} s after the request, shut off at {:.2f} s (virsh returned "
             "after {:.2f} s; target {:.1f} s)\n",
             powered_off, shut_off, request_seconds, limit);
  EXPECT_EQ(DomainState(), "shut off");
  EXPECT_LE(powered_off, limit);
}

TEST_F(RealGuestLiveTest, GracefulDeleteOfARunningGuestSucceedsAndLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(CreateAndBootGuest());
  const std::string nvram = local_.nvram_directory + "/" + uuid_ + "_VARS.fd";
  ASSERT_TRUE(fs::exists(nvram));

  DeleteVMRequest request;
  request.operation_id = "op-delete-guest-" + std::to_string(getpid());
  request.remove_managed_disks = true;
  const auto requested = std::chrono::steady_clock::now();
  Result<DeleteVMResult> deleted = Backend().DeleteVM(Background(), uuid_, request);
  ASSERT_TRUE(deleted) << deleted.error().message();
  fmt::print("graceful deletion took {:.2f} s\n", SecondsSince(requested));
  EXPECT_TRUE(deleted->deleted);
  EXPECT_TRUE(deleted->managed_artifacts_absent);
  EXPECT_FALSE(deleted->forced);

  // Every artifact is gone, by libvirt's word and on disk.
  EXPECT_FALSE(Virsh("dominfo " + uuid_));
  EXPECT_FALSE(Virsh("vol-info --pool " + std::string(kManagedPool) + " " + RootVolumeName(uuid_)));
  EXPECT_FALSE(Virsh("vol-info --pool " + std::string(kSeedPool) + " " + SeedVolumeName(uuid_)));
  EXPECT_FALSE(fs::exists(root_ + "/managed/" + RootVolumeName(uuid_)));
  EXPECT_FALSE(fs::exists(root_ + "/seed/" + SeedVolumeName(uuid_)));
  EXPECT_FALSE(Virsh("nwfilter-dumpxml " + NetworkFilterName(uuid_)));
  EXPECT_FALSE(fs::exists(nvram));
  EXPECT_FALSE(traffic_->Contains(uuid_));
  EXPECT_EQ(DeleteArtifactsAbsent(*api_, conn_.get(), local_, uuid_).value_or(false), true);
  EXPECT_EQ(DeleteDomainAbsent(Background(), *api_, conn_.get(), uuid_).value_or(false), true);
}

}  // namespace
}  // namespace zarn::hypervisor
