// Rescue mode against the libvirt daemon (real_guest_live_fixture.h), with a
// rescue ISO made by genisoimage and imported through the catalog: a blank
// guest (no operating system: it ignores the ACPI button) and the real test
// guest (it powers off on the button) enter rescue, are force-started into
// it and leave it with their network cut off or connected. What the backend
// reports is checked against virsh's own view, and every definition the
// rescue mode writes passes libvirt's schema check (virt-xml-validate).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "agent/hypervisor/backend/real_guest_live_fixture.h"
#include "agent/hypervisor/catalog/import.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/reconfigure/rescue.h"
#include "testing/catalog/fake_image_source.h"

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

class RescueLiveTest : public RealGuestLiveTest {
 protected:
  void TearDown() override {
    if (!rescue_id_.empty()) {
      (void)Virsh("destroy " + uuid_);
      (void)Virsh("vol-delete --pool " + std::string(kRescuePool) + " " + RescueImageVolumeName(rescue_id_));
      (void)Virsh("vol-delete --pool " + std::string(kRescuePool) + " " + RescueMetadataVolumeName(rescue_id_));
    }
    RealGuestLiveTest::TearDown();
  }

  // A small bootable ISO (an El Torito record and a payload), imported as
  // a rescue image through the catalog.
  void ImportRescueImage() {
    const std::string tree = testing::MakeReachableDir(root_ + "/rescue-tree");
    std::ofstream(tree + "/payload.bin", std::ios::binary) << std::string(1 << 20, 'r');
    std::ofstream(tree + "/boot.img", std::ios::binary) << std::string(2048, '\xeb');
    const std::string iso = root_ + "/rescue.iso";
    ASSERT_TRUE(RunShell("genisoimage -quiet -o " + iso + " -b boot.img -c boot.cat -no-emul-boot " +
                         "-boot-load-size 4 " + tree + " 2>&1"));
    std::ifstream in(iso, std::ios::binary);
    testing::FakeImageSource source;
    source.Serve(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    ImportRescueTemplateRequest request;
    request.name = "Rescue";
    request.source_url = "https://images.example.com/rescue.iso";
    Result<RescueTemplate> imported = ImportRescueTemplate(Background(), *api_, conn_.get(), source, request);
    ASSERT_TRUE(imported) << imported.error().message();
    rescue_id_ = imported->id;
  }

  std::string State(const RescueState& s) {
    return fmt::format("active={} staged={} pending={} template={} suspended={}", s.active, s.staged,
                       s.pending_manual_restart, s.template_id.empty() ? "-" : "rescue", s.network_suspended);
  }
  std::string StateNow() {
    Result<RescueState> state = Backend().GetRescue(Background(), uuid_);
    EXPECT_TRUE(state) << state.error().message();
    return state ? State(*state) : "unreadable";
  }

  std::string DumpXml(const std::string& flags) {
    Result<std::string> xml = Virsh("dumpxml " + flags + " " + uuid_);
    EXPECT_TRUE(xml) << xml.error().message();
    return xml.value_or("");
  }

  // The persistent definition passes libvirt's schema check.
  void ExpectDefinitionValidates(const std::string& name) {
    const std::string path = root_ + "/" + name + ".xml";
    std::ofstream(path) << DumpXml("--inactive");
    Result<std::string> validated = RunShell("virt-xml-validate " + ShellQuote(path) + " domain 2>&1");
    EXPECT_TRUE(validated) << name << ": " << (validated ? "" : validated.error().message());
  }

  // The rescue CD-ROM boots first and the root disk second, as virsh shows
  // the definition (`flags` "" for the live one).
  void ExpectRescueBootOrder(const std::string& flags) {
    const std::string xml = DumpXml(flags);
    const size_t sdb = xml.find("<target dev='sdb' bus='sata'/>");
    ASSERT_NE(sdb, std::string::npos) << xml;
    const size_t disk_start = xml.rfind("<disk", sdb);
    const std::string rescue_disk = xml.substr(disk_start, xml.find("</disk>", sdb) - disk_start);
    EXPECT_NE(rescue_disk.find("<boot order='1'/>"), std::string::npos) << rescue_disk;
    EXPECT_NE(rescue_disk.find(RescueImageVolumeName(rescue_id_)), std::string::npos) << rescue_disk;
    EXPECT_NE(rescue_disk.find("<readonly/>"), std::string::npos) << rescue_disk;
    const size_t vda = xml.find("<target dev='vda'");
    ASSERT_NE(vda, std::string::npos);
    const size_t root_start = xml.rfind("<disk", vda);
    EXPECT_NE(xml.substr(root_start, xml.find("</disk>", vda) - root_start).find("<boot order='2'/>"),
              std::string::npos);
  }

  void ExpectNormalBoot() {
    const std::string xml = DumpXml("--inactive");
    EXPECT_EQ(xml.find("dev='sdb'"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("<boot order="), std::string::npos) << xml;
    EXPECT_NE(xml.find("<boot dev='hd'/>"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("rescue-template-id"), std::string::npos) << xml;
  }

  bool Autostart() { return Virsh("dominfo " + uuid_).value_or("").find("enable") != std::string::npos; }
  // Running or otherwise started (a blank KVM guest that boots the rescue
  // CD-ROM's dummy boot code may stop in an emulation error).
  bool Active() { return Trimmed(Virsh("domstate " + uuid_).value_or("shut off")) != "shut off"; }

  // The link state of the running domain's interface, as virsh reads it.
  std::string LiveLink() {
    Result<std::string> list = Virsh("domiflist " + uuid_);
    std::istringstream lines(list.value_or(""));
    std::string line;
    std::string target;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string first;
      fields >> first;
      if (first.starts_with("vnet") || first.starts_with("tap")) target = first;
    }
    return Trimmed(Virsh("domif-getlink " + uuid_ + " " + target).value_or(""));
  }

  Result<RescueState> Enter(std::chrono::steady_clock::duration wait = kRescueShutdownWait) {
    return EnterRescue(Background(), *api_, conn_.get(), uuid_,
                       RescueRequest{.operation_id = "op-rescue-enter-1", .template_id = rescue_id_}, wait);
  }
  Result<RescueState> ForceStart() {
    return Backend().ForceStartRescue(Background(), uuid_,
                                      ForceRescueStartRequest{.operation_id = "op-rescue-force-1", .ack_data_loss = true});
  }
  Result<RescueState> Exit(bool suspended) {
    return Backend().ExitRescue(
        Background(), uuid_,
        ExitRescueRequest{.operation_id = "op-rescue-exit-1", .network_suspended = suspended, .ack_data_loss = true});
  }

  std::string rescue_id_;
};

// The blank guest runs but has no system to answer the ACPI button: entry
// stages the rescue boot and reports the pending restart; the force start
// boots the CD-ROM; the exit with the network suspended brings the normal
// boot back with its link down. Then, stopped, it enters rescue at once
// and leaves it connected.
TEST_F(RescueLiveTest, ABlankGuestIsStagedForcedIntoRescueAndBroughtBack) {
  ASSERT_NO_FATAL_FAILURE(ImportRescueImage());
  ASSERT_NO_FATAL_FAILURE(CreateGuest());
  ASSERT_TRUE(Virsh("autostart " + uuid_));
  ASSERT_TRUE(Active());
  EXPECT_EQ(StateNow(), "active=false staged=false pending=false template=- suspended=false");

  const auto started = std::chrono::steady_clock::now();
  Result<RescueState> staged = Enter(3s);
  ASSERT_TRUE(staged) << staged.error().message();
  fmt::print("entry gave up waiting for the blank guest after {:.1f} s (wait 3 s)\n", SecondsSince(started));
  EXPECT_EQ(State(*staged), "active=false staged=true pending=true template=rescue suspended=false");
  EXPECT_EQ(staged->warning, kRescueShutdownWarning);
  EXPECT_TRUE(Active());
  EXPECT_TRUE(Autostart());
  EXPECT_EQ(StateNow(), "active=false staged=true pending=true template=rescue suspended=false");
  ExpectRescueBootOrder("--inactive");
  ExpectDefinitionValidates("staged");

  Result<RescueState> forced = ForceStart();
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(State(*forced), "active=true staged=false pending=false template=rescue suspended=false");
  EXPECT_TRUE(Active());
  EXPECT_TRUE(Autostart());
  ExpectRescueBootOrder("");
  EXPECT_EQ(StateNow(), "active=true staged=false pending=false template=rescue suspended=false");

  Result<RescueState> cut_off = Exit(/*suspended=*/true);
  ASSERT_TRUE(cut_off) << cut_off.error().message();
  EXPECT_EQ(State(*cut_off), "active=false staged=false pending=false template=- suspended=true");
  EXPECT_TRUE(Active());
  EXPECT_TRUE(Autostart());
  EXPECT_NE(LiveLink().find("down"), std::string::npos) << LiveLink();
  ExpectNormalBoot();
  ExpectDefinitionValidates("normal-suspended");

  // Stopped: entry boots the rescue at once.
  ASSERT_TRUE(Virsh("destroy " + uuid_));
  EXPECT_EQ(StateNow(), "active=false staged=false pending=false template=- suspended=true");
  Result<RescueState> entered = Enter();
  ASSERT_TRUE(entered) << entered.error().message();
  EXPECT_EQ(State(*entered), "active=true staged=false pending=false template=rescue suspended=true");
  EXPECT_TRUE(entered->warning.empty());
  ExpectRescueBootOrder("");
  ExpectDefinitionValidates("active");
  EXPECT_TRUE(Autostart());

  // A second entry changes nothing.
  Result<RescueState> again = Enter();
  ASSERT_FALSE(again);
  EXPECT_EQ(FindHypervisorError(again.error())->code(), "rescue_already_active");

  Result<RescueState> connected = Exit(/*suspended=*/false);
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(State(*connected), "active=false staged=false pending=false template=- suspended=false");
  EXPECT_NE(LiveLink().find("up"), std::string::npos) << LiveLink();
  ExpectNormalBoot();
  ExpectDefinitionValidates("normal-connected");
}

// Staged while the normal guest runs, the exit only redefines the normal
// boot and sets the links live, without a restart; staged and stopped, the
// force start boots the rescue without a destroy.
TEST_F(RescueLiveTest, AStagedRescueLeftLiveAndAStoppedOneForceStarted) {
  ASSERT_NO_FATAL_FAILURE(ImportRescueImage());
  ASSERT_NO_FATAL_FAILURE(CreateGuest());
  ASSERT_TRUE(Enter(2s).value_or(RescueState{}).staged);
  const std::string domain_id = Trimmed(Virsh("domid " + uuid_).value_or(""));
  Result<RescueState> left = Exit(/*suspended=*/true);
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_EQ(State(*left), "active=false staged=false pending=false template=- suspended=true");
  EXPECT_EQ(Trimmed(Virsh("domid " + uuid_).value_or("")), domain_id) << "the guest must not restart";
  EXPECT_NE(LiveLink().find("down"), std::string::npos) << LiveLink();
  ExpectNormalBoot();
  ExpectDefinitionValidates("normal-live");

  ASSERT_TRUE(Enter(2s).value_or(RescueState{}).staged);
  ASSERT_TRUE(Virsh("destroy " + uuid_));
  EXPECT_EQ(StateNow(), "active=false staged=true pending=true template=rescue suspended=true");
  Result<RescueState> forced = ForceStart();
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(State(*forced), "active=true staged=false pending=false template=rescue suspended=true");
  ExpectRescueBootOrder("");
  Result<RescueState> refused = ForceStart();
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindHypervisorError(refused.error())->code(), "rescue_not_staged");
}

// The real guest powers off on the button: entry boots the rescue CD-ROM;
// the exit restores the normal boot, and the guest's own agent answers
// again from its system disk.
TEST_F(RescueLiveTest, ARealGuestPowersOffIntoRescueAndBootsItsSystemAfterwards) {
  ASSERT_NO_FATAL_FAILURE(ImportRescueImage());
  ASSERT_NO_FATAL_FAILURE(CreateAndBootGuest());
  const auto started = std::chrono::steady_clock::now();
  Result<RescueState> entered = Backend().EnterRescue(
      Background(), uuid_, RescueRequest{.operation_id = "op-rescue-enter-2", .template_id = rescue_id_});
  ASSERT_TRUE(entered) << entered.error().message();
  fmt::print("rescue entry with the guest's power-off took {:.1f} s\n", SecondsSince(started));
  EXPECT_EQ(State(*entered), "active=true staged=false pending=false template=rescue suspended=false");
  EXPECT_TRUE(entered->warning.empty());
  ExpectRescueBootOrder("");
  EXPECT_NE(DumpXml("--inactive").find("rescue-was-running>true<"), std::string::npos);

  Result<RescueState> exited = Exit(/*suspended=*/false);
  ASSERT_TRUE(exited) << exited.error().message();
  EXPECT_EQ(State(*exited), "active=false staged=false pending=false template=- suspended=false");
  ExpectNormalBoot();
  const double limit = real_guest::kAgentTargetSeconds * real_guest::LoadAllowance();
  Result<double> answered = guest::WaitForGuestAgent(uuid_, limit);
  ASSERT_TRUE(answered) << answered.error().message();
  fmt::print("guest agent answered {:.1f} s after the rescue exit (target {:.1f} s)\n", *answered, limit);
}

}  // namespace
}  // namespace zarn::hypervisor
