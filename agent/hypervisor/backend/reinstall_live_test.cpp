// The reinstall against the libvirt daemon with the real test guest
// (real_guest_live_fixture.h), imported as a template: a stopped VM and a
// running guest, which powers off on the ACPI button, get a fresh root disk
// of their current size and a rebuilt seed, read back without the system
// (qemu-img info, virsh, isoinfo, the guest's own boot report through its
// agent) and checked against libvirt's schema (virt-xml-validate).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include "agent/hypervisor/backend/real_guest_live_fixture.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/inspection/reinstall_evidence.h"
#include "agent/hypervisor/reconfigure/rescue_layout.h"
#include "agent/hypervisor/storage/volumes.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

namespace guest = ::zarn::testing;
using real_guest::ReadSeedVolume;
using real_guest::RealGuestLiveTest;
using real_guest::ReportedSeedDigests;
using real_guest::SeedReading;
using real_guest::Trimmed;
using testing::RunShell;
using testing::ShellQuote;
using testing::Virsh;

constexpr const char* kOperation = "op-reinstall-live-0001";
constexpr const char* kNewKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBw owner@example";

std::string Code(const Error& error) {
  const HypervisorError* found = FindHypervisorError(error);
  return found == nullptr ? "" : found->code();
}

class ReinstallLiveTest : public RealGuestLiveTest {
 protected:
  void TearDown() override {
    if (!uuid_.empty()) {
      (void)Virsh("destroy " + uuid_);
      (void)Virsh("vol-delete --pool " + std::string(kManagedPool) + " " + ReinstallVolumeName(uuid_, kOperation));
    }
    RealGuestLiveTest::TearDown();
  }

  ReinstallRequest Request() const {
    ReinstallRequest request;
    request.operation_id = kOperation;
    request.template_id = template_.id;
    request.template_revision = template_.revision;
    request.template_generation_token = template_.generation_token;
    request.root_password = "Reinstalled-Secret-2";
    request.ssh_public_key = kNewKey;
    return request;
  }

  std::string VolumePath(const std::string& name) {
    return Trimmed(Virsh("vol-path --pool " + std::string(kManagedPool) + " " + name).value_or(""));
  }

  // A volume's virtual size as qemu-img reads the file (shared, so a
  // running guest's image can be read).
  uint64_t VirtualSize(const std::string& path) {
    Result<std::string> info = RunShell("qemu-img info -U --output=json " + ShellQuote(path));
    EXPECT_TRUE(info) << info.error().message();
    Result<json::Value> parsed = json::ParseValue(info.value_or("{}"));
    const json::Value* size = parsed ? parsed->Find("virtual-size") : nullptr;
    return size != nullptr ? static_cast<uint64_t>(size->AsNumber().value_or(0)) : 0;
  }

  // `text` passes libvirt's schema check as a `schema` document.
  void ExpectValid(const std::string& text, const std::string& schema) {
    const std::string path = root_ + "/validate-" + schema + ".xml";
    std::ofstream(path) << text;
    Result<std::string> validated = RunShell("virt-xml-validate " + ShellQuote(path) + " " + schema + " 2>&1");
    EXPECT_TRUE(validated) << (validated ? "" : validated.error().message()) << "\n" << text;
  }

  // The root disk's file in the live definition of the running domain.
  std::string LiveRootSource() {
    const std::string xml = Virsh("dumpxml " + uuid_).value_or("");
    Result<xml::Document> document = xml::Document::Parse(xml);
    if (!document) return "";
    for (const xml::Element& disk : document->Root().FirstChild("devices")->Children("disk")) {
      std::optional<xml::Element> target = disk.FirstChild("target");
      std::optional<xml::Element> source = disk.FirstChild("source");
      if (target && source && target->AttributeOr("dev") == "vda") return source->AttributeOr("file");
    }
    return "";
  }

  // Stages the rescue boot in the persistent definition, as entering rescue
  // on a stopped VM would before its start.
  void StageRescue() {
    Domain domain = OwnDomain(*api_, api_->virDomainLookupByUUIDString(conn_.get(), uuid_.c_str()));
    ASSERT_TRUE(domain);
    std::optional<std::string> xml = TakeLibvirtString(
        api_->virDomainGetXMLDesc(domain.get(), VIR_DOMAIN_XML_INACTIVE | VIR_DOMAIN_XML_SECURE));
    ASSERT_TRUE(xml);
    Result<std::string> staged =
        MutateDomainDocument(*xml, [&](xml::Document& document, ManagedMetadata& metadata) -> Result<void> {
          metadata.rescue_template_id = std::string(32, 'd');
          return StageRescueBoot(document, root_ + "/rescue.iso");
        });
    ASSERT_TRUE(staged) << staged.error().message();
    Domain defined = OwnDomain(*api_, api_->virDomainDefineXML(conn_.get(), staged->c_str()));
    ASSERT_TRUE(defined);
  }

  // The inspection's evidence of the reinstall operation as the host shows it.
  EvidenceWithCleanup Evidence() {
    operation::Record record;
    record.operation_id = kOperation;
    record.resource_id = uuid_;
    record.action = "reinstall-vm";
    record.state = "failed";
    record.effect_may_have_applied = true;
    Domain domain = OwnDomain(*api_, api_->virDomainLookupByUUIDString(conn_.get(), uuid_.c_str()));
    if (!domain) return {};
    return InspectReinstallOperation(InspectionHost{*api_, conn_.get(), local_, traffic_.get()}, domain.get(),
                                     record);
  }

  // Waits for the guest agent and returns the guest's boot report.
  guest::GuestReport BootReport() {
    Result<double> answered = guest::WaitForGuestAgent(uuid_, 3 * real_guest::kAgentTargetSeconds);
    EXPECT_TRUE(answered) << answered.error().message();
    Result<std::string> text = guest::ReadGuestFile(uuid_, real_guest::kGuestReport);
    EXPECT_TRUE(text) << text.error().message();
    return guest::ParseGuestReport(text.value_or(""));
  }

  // What the guest reported of its boot matches the seed volume and the
  // network the VM had before.
  void ExpectBootedWithSeed(const guest::GuestReport& report, const SeedReading& seed,
                            const SeedReading& before) {
    EXPECT_EQ(report.Value("medium"), "disk");
    EXPECT_EQ(ReportedSeedDigests(report), seed.digests);
    EXPECT_EQ(report.Value("hostname"), before.hostname);
    EXPECT_EQ(report.Values("address"), before.addresses);
  }
};

// The stopped VM has its rescue boot staged: the reinstall brings back the
// normal boot in the same definition change.
TEST_F(ReinstallLiveTest, AStoppedVMGetsAFreshRootOfItsSizeAndBootsIt) {
  ASSERT_NO_FATAL_FAILURE(CreateGuest());
  Result<void> converted = guest::ConvertToSoftwareEmulation(*api_, conn_.get(), uuid_);
  ASSERT_TRUE(converted) << converted.error().message();
  ASSERT_TRUE(Virsh("destroy " + uuid_));
  ASSERT_NO_FATAL_FAILURE(StageRescue());
  const EvidenceWithCleanup not_yet = Evidence();
  EXPECT_EQ(not_yet.evidence.error_code, "reinstall_not_committed");
  const std::string old_root = RootVolumeName(uuid_);
  const uint64_t old_size = VirtualSize(VolumePath(old_root));
  Result<SeedReading> before = ReadSeedVolume(uuid_, root_);
  ASSERT_TRUE(before) << before.error().message();
  const uint64_t template_size = template_.virtual_size_bytes;
  fmt::print("root {} bytes, template {} bytes\n", old_size, template_size);
  ASSERT_LT(template_size, old_size) << "the clone would already have the root's size";

  Result<VMMetadata> done = Backend().Reinstall(Background(), uuid_, Request());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->status, "shutoff");
  EXPECT_TRUE(done->reinstall_committed);
  EXPECT_EQ(Trimmed(Virsh("domstate " + uuid_).value_or("")), "shut off");

  // The new root: the VM's size, not the template's; the old one is gone.
  const std::string new_root = ReinstallVolumeName(uuid_, kOperation);
  const std::string new_path = VolumePath(new_root);
  ASSERT_FALSE(new_path.empty());
  EXPECT_EQ(VirtualSize(new_path), old_size);
  EXPECT_FALSE(Virsh("vol-info --pool " + std::string(kManagedPool) + " " + old_root));
  const std::string definition = Virsh("dumpxml --inactive " + uuid_).value_or("");
  EXPECT_NE(definition.find("<source file='" + new_path + "'/>"), std::string::npos) << definition;
  EXPECT_EQ(definition.find("sdb"), std::string::npos) << definition;
  EXPECT_EQ(definition.find("<boot order"), std::string::npos) << definition;
  EXPECT_NE(definition.find("<boot dev='hd'/>"), std::string::npos) << definition;
  EXPECT_EQ(definition.find("rescue"), std::string::npos) << definition;
  const EvidenceWithCleanup committed = Evidence();
  EXPECT_TRUE(committed.evidence.succeeded) << committed.evidence.error_code;
  ExpectValid(definition, "domain");
  ExpectValid(StorageVolumeXML(new_root, old_size, "qcow2").value(), "storagevol");

  // The seed: new credentials, the same hostname and network.
  Result<SeedReading> after = ReadSeedVolume(uuid_, root_);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->hostname, before->hostname);
  EXPECT_EQ(after->addresses, before->addresses);
  EXPECT_NE(after->digests.at("user-data"), before->digests.at("user-data"));

  // A repeat under the same operation finds its own volume and stops there.
  Result<VMMetadata> repeated = Backend().Reinstall(Background(), uuid_, Request());
  ASSERT_FALSE(repeated);
  EXPECT_EQ(Code(repeated.error()), "reinstall_volume_exists");
  EXPECT_TRUE(operation::IsUncertain(repeated.error()));
  EXPECT_EQ(Virsh("dumpxml --inactive " + uuid_).value_or(""), definition);

  // The guest boots the new disk and reports the new seed.
  ASSERT_TRUE(Virsh("start " + uuid_));
  const guest::GuestReport report = BootReport();
  ExpectBootedWithSeed(report, *after, *before);
  EXPECT_EQ(LiveRootSource(), new_path);
}

TEST_F(ReinstallLiveTest, ARunningGuestIsRestartedOnTheNewDisk) {
  ASSERT_NO_FATAL_FAILURE(CreateAndBootGuest());
  Result<SeedReading> before = ReadSeedVolume(uuid_, root_);
  ASSERT_TRUE(before) << before.error().message();
  // A file on the old root: the guest's power button syncs before it powers
  // off, so the file is on the old disk when the reinstall switches.
  const std::string marker = "/data/before-reinstall";
  const guest::GuestReport first_boot =
      guest::ParseGuestReport(guest::ReadGuestFile(uuid_, real_guest::kGuestReport).value_or(""));
  ASSERT_EQ(first_boot.Value("data"), "/data");
  ASSERT_TRUE(guest::WriteGuestFile(uuid_, marker, "old disk"));
  ASSERT_TRUE(guest::ReadGuestFile(uuid_, marker));

  Result<VMMetadata> done = Backend().Reinstall(Background(), uuid_, Request());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->status, "running");
  EXPECT_TRUE(done->reinstall_committed);
  const std::string new_path = VolumePath(ReinstallVolumeName(uuid_, kOperation));
  EXPECT_EQ(LiveRootSource(), new_path);
  EXPECT_FALSE(Virsh("vol-info --pool " + std::string(kManagedPool) + " " + RootVolumeName(uuid_)));
  ExpectValid(Virsh("dumpxml --inactive " + uuid_).value_or(""), "domain");

  Result<SeedReading> after = ReadSeedVolume(uuid_, root_);
  ASSERT_TRUE(after) << after.error().message();
  const guest::GuestReport report = BootReport();
  ExpectBootedWithSeed(report, *after, *before);
  EXPECT_FALSE(guest::ReadGuestFile(uuid_, marker)) << "the old disk's file is still there";
}

}  // namespace
}  // namespace zarn::hypervisor
