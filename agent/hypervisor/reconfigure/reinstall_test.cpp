/*
 * Runs a VM reinstall against a fake libvirt host and checks what it leaves behind: definition,
 * seed, volumes, power state and open handles. The fixture lays out a stopped VM with a 20 GiB
 * root, a 10 GiB template and a seed. A test then alters that host or plants a failing call, runs
 * the reinstall once and compares the outcome with the saved old definition and seed bytes. Three
 * parameterised suites sort failures by when they strike: before the clone, between clone and
 * switch, and after the switch. The last test checks the name lookup alone.
 */
#include "agent/hypervisor/reconfigure/reinstall.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/reconfigure/rescue_layout.h"
#include "agent/hypervisor/reconfigure/seed_host_fixture.h"
#include "agent/hypervisor/reconfigure/seed_mutation.h"
#include "agent/hypervisor/snapshot/root_context.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

using operation::IsUncertain;
using seed_testing::kUuid;
using testing::CodeOf;
using testing::FakeError;
using testing::MessageOf;

// Feeds both the request and NewRoot, so the tests look for the clone under the very id the
// reinstall was given.
constexpr const char* kOperation = "op-reinstall-0001";
constexpr const char* kTemplateId = "debian-12";
constexpr const char* kToken = "gen_token-0123456789";
// Twice the template's capacity, so a clone left at 10 GiB can be told from one grown to the
// current root's 20 GiB.
constexpr unsigned long long kRootCapacity = 20ULL << 30;
constexpr unsigned long long kTemplateCapacity = 10ULL << 30;
constexpr const char* kNewKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBw owner@example";

// Allocation equals capacity, so the fake volume counts as fully allocated.
testing::FakeVolume Qcow2(unsigned long long capacity) {
  testing::FakeVolume volume;
  volume.format = "qcow2";
  volume.capacity = capacity;
  volume.allocation = capacity;
  return volume;
}

// The capacity goes into the catalog entry and, through PutTemplate, into the image volume, so the
// two agree when a test asks for a larger template.
ImageTemplate TemplateEntry(unsigned long long capacity = kTemplateCapacity) {
  return ImageTemplate{.id = kTemplateId,
                       .name = "Debian 12",
                       .os_family = "debian",
                       .version = "12",
                       .architecture = "x86_64",
                       .size_bytes = 2097152,
                       .virtual_size_bytes = capacity,
                       .sha256 = std::string(64, 'a'),
                       .revision = 3,
                       .generation_token = kToken,
                       .created_at = "2026-12-01T10:00:00Z"};
}

// The revision differs from the catalog's on purpose: only the generation
// token is compared.
ReinstallRequest Request() {
  ReinstallRequest request;
  request.operation_id = kOperation;
  request.template_id = kTemplateId;
  request.template_revision = 9;
  request.template_generation_token = kToken;
  request.ssh_public_key = kNewKey;
  return request;
}

// Gtest builds a new fixture object for each test and SetUp lays the volumes out again, so a test
// may delete volumes or plant failures without affecting the next one. The helpers are public
// because the case tables below reach them from plain lambdas.
class ReinstallTest : public seed_testing::SeedHostTest {
 public:
  void SetUp() override {
    // The base fixture has to be ready first: the lines below use its host, VM and seed volume.
    SeedHostTest::SetUp();
    host_.AddPool(std::string(kManagedPool), "/var/lib/zarn/managed").volumes[RootVolumeName(kUuid)] =
        Qcow2(kRootCapacity);
    host_.AddPool(std::string(kTemplatePool), "/var/lib/zarn/templates");
    PutTemplate(TemplateEntry());
    // The old seed also ran a startup script, which a reinstall drops.
    cloudinit::SeedRequest seed = OldSeedRequest();
    seed.StartupScript = "#!/bin/sh\necho first boot\n";
    // Kept apart from the volume, so the original bytes are still there to compare with after the
    // reinstall has rewritten the seed.
    old_seed_ = cloudinit::BuildISO(seed).value();
    SeedVolume().bytes = old_seed_;
    // Changed together with the bytes, so that the volume's size and its content agree.
    SeedVolume().capacity = old_seed_.size();
    // On here and switched off in the running VM's test, so both values are shown to survive a
    // reinstall.
    VM().autostart = true;
    // libvirt's clone keeps the template's virtual size, whatever the
    // volume document asks for.
    host_.AfterCall("virStorageVolCreateXMLFrom", [this] {
      // The hook also runs after a clone call that was made to fail, when there is no such volume,
      // hence the null check.
      if (testing::FakeVolume* clone = Managed(NewRoot())) clone->capacity = kTemplateCapacity;
    });
  }

  static cloudinit::SeedRequest OldSeedRequest() {
    cloudinit::SeedRequest request;
    request.UUID = kUuid;
    request.Name = "web-1";
    request.Hostname = "web-1";
    request.RootPassword = "Sturdy-Passw0rd";
    // Upper case on purpose: the address read back from the seed is expected in lower case.
    request.MACAddress = "52:54:00:AB:CD:EF";
    request.PublicIPCIDR = seed_testing::kOldAddress;
    request.Gateway = "45.67.89.1";
    request.DNSServers = {"1.1.1.1", "8.8.8.8"};
    return request;
  }

  // Stores a template as its two volumes, the JSON catalog document and the image. Both are keyed
  // by the template id, so a second call with the same id replaces the entry made in SetUp.
  void PutTemplate(const ImageTemplate& entry) {
    testing::FakePool& pool = host_.pools.at(std::string(kTemplatePool));
    testing::FakeVolume document;
    document.bytes = json::Encode(entry).value();
    document.capacity = document.allocation = document.bytes.size();
    pool.volumes[TemplateMetadataVolumeName(entry.id)] = document;
    pool.volumes[TemplateVolumeName(entry.id)] = Qcow2(entry.virtual_size_bytes);
  }

  // The background context carries no deadline, so the shutdown wait of a running VM ends only
  // when the fake domain goes down.
  Result<VMMetadata> Run(const ReinstallRequest& request = Request()) {
    return Reinstall(Background(), host_.Api(), host_.Connection(), kUuid, request);
  }
  // Uses the production naming function, so the tests depend on the name being repeatable for a VM
  // and operation, not on how it is spelled.
  static std::string NewRoot(const std::string& operation_id = kOperation) {
    return ReinstallVolumeName(kUuid, operation_id);
  }
  // The seed volume's content; empty when there is none.
  std::string SeedBytes() {
    const testing::FakeVolume* seed = host_.FindVolume(std::string(kSeedPool), SeedVolumeName(kUuid));
    return seed == nullptr ? "" : seed->bytes;
  }
  // Null when the pool has no volume of that name, which is how the tests check that a root or
  // clone is gone.
  testing::FakeVolume* Managed(const std::string& name) { return host_.FindVolume(std::string(kManagedPool), name); }
  std::string ManagedPath(const std::string& name) const { return host_.VolumePath(std::string(kManagedPool), name); }
  // Parses the VM's present definition on each call, so it shows what the last define left and not
  // a saved value.
  std::string RootSource() {
    xml::Document document = xml::Document::Parse(VM().xml).value();
    return ManagedRootDisk(document).value().FirstChild("source")->AttributeOr("file");
  }
  // Moves old_xml_ along with the definition, so a later check for an unchanged VM compares with
  // the arranged state and not with the one from SetUp.
  void RedefineVM(const ManagedMetadata& metadata) {
    VM().xml = seed_testing::VMXml(metadata, seed_testing::Interface());
    old_xml_ = VM().xml;
  }
  // A domain outside the agent's management whose disk is `path`.
  void AddOtherDomain(const std::string& path) {
    host_.AddDomain("6fa459ea-ee8a-3ca4-894e-db77e160355e", "other",
                    "<domain type='kvm'><name>other</name><uuid>6fa459ea-ee8a-3ca4-894e-db77e160355e</uuid><devices>"
                    "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" +
                        path + "'/><target dev='vda' bus='virtio'/></disk></devices></domain>");
  }
};

// Follows the whole path with the VM off: clone, resize, seed, switch and cleanup happen, while no
// shutdown or start is issued.
TEST_F(ReinstallTest, AStoppedVMGetsANewRootOfItsCurrentSizeAndARebuiltSeedAndStaysStopped) {
  Result<VMMetadata> done = Run();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->uuid, kUuid);
  EXPECT_EQ(done->status, "shutoff");
  EXPECT_TRUE(done->reinstall_committed);
  EXPECT_FALSE(done->cleanup_pending);
  EXPECT_EQ(done->template_id, kTemplateId);

  // The clone came out at the template's size and was brought to the
  // current root's.
  const testing::FakeVolume* root = Managed(NewRoot());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->format, "qcow2");
  // The hook in SetUp set the clone to 10 GiB, so finding 20 GiB here proves that the resize took
  // place.
  EXPECT_EQ(root->capacity, kRootCapacity);
  EXPECT_EQ(host_.LastFlags("virStorageVolCreateXMLFrom"), 0U);
  EXPECT_TRUE(host_.Called("virStorageVolResize " + std::string(kManagedPool) + "/" + NewRoot()));
  EXPECT_EQ(Managed(RootVolumeName(kUuid)), nullptr);
  EXPECT_EQ(host_.LastFlags("virStorageVolDelete"), 0U);
  // The definition's disk source is checked as well as the metadata below, because the two name
  // the root separately and must change together.
  EXPECT_EQ(RootSource(), ManagedPath(NewRoot()));

  const ManagedMetadata metadata = Metadata();
  EXPECT_EQ(metadata.root_volume, NewRoot());
  EXPECT_EQ(metadata.disk_transition_kind, "reinstall");
  EXPECT_EQ(metadata.disk_transition_id, kOperation);
  EXPECT_FALSE(metadata.disk_transition_was_running);
  // Empty only once the old root has been deleted and a further define has removed the marker; the
  // transition kind and id stay.
  EXPECT_TRUE(metadata.pending_cleanup_volume.empty());
  EXPECT_EQ(metadata.template_id, kTemplateId);
  EXPECT_EQ(metadata.public_ip_cidr, seed_testing::kOldAddress);

  EXPECT_EQ(VM().state, VIR_DOMAIN_SHUTOFF);
  EXPECT_TRUE(VM().autostart);
  // Call counts cannot be negative, so a sum of zero means that neither call was made.
  EXPECT_EQ(host_.CallCount("virDomainShutdownFlags") + host_.CallCount("virDomainCreate"), 0);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

// Reads the network values out of the old and new images with the same function and compares them,
// then looks into the new files for what must have been added or dropped.
TEST_F(ReinstallTest, TheRebuiltSeedKeepsTheNetworkAndCarriesOnlyTheNewCredentials) {
  ASSERT_TRUE(Run().has_value());
  const std::string& image = SeedVolume().bytes;
  Result<SeedNetworkValues> before = SeedNetwork(old_seed_);
  Result<SeedNetworkValues> after = SeedNetwork(image);
  // Both results are dereferenced below, so the test has to stop here if either image cannot be
  // read.
  ASSERT_TRUE(before.has_value() && after.has_value());
  EXPECT_EQ(after->mac, "52:54:00:ab:cd:ef");
  EXPECT_EQ(after->mac, before->mac);
  EXPECT_EQ(after->address, before->address);
  EXPECT_EQ(after->gateway, before->gateway);
  EXPECT_EQ(after->dns_servers, before->dns_servers);

  Result<cloudinit::SeedFiles> files = ReadSeedISO(image);
  ASSERT_TRUE(files.has_value());
  EXPECT_NE(files->UserData.find(kNewKey), std::string::npos);
  // The request brings only an SSH key, so a password hash in the user data could only have come
  // from the old seed.
  EXPECT_EQ(files->UserData.find("hashed_passwd"), std::string::npos);  // the old password is gone
  EXPECT_EQ(files->UserData.find("first boot"), std::string::npos);     // and the startup script
  // The instance id is still the VM's UUID, the same value the old seed was built with.
  EXPECT_EQ(SeedMeta("instance-id"), kUuid);
  EXPECT_EQ(SeedMeta("local-hostname"), "web-1");
  EXPECT_EQ(SeedMeta("dsmode"), "local");  // a Debian 12 template boots with networkd
  EXPECT_NE(files->NetworkConfig.find("\"public0\""), std::string::npos);
}

TEST_F(ReinstallTest, ARunningVMIsShutDownSwitchedAndStartedOnTheNewRoot) {
  StartVM();
  // The opposite of the value from SetUp, so a reinstall that simply turned autostart on would
  // fail the check below.
  VM().autostart = false;
  Result<VMMetadata> done = Run();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->status, "running");
  // Flag 1 is libvirt's ACPI power button request: the guest is asked to shut down and is not cut
  // off.
  EXPECT_EQ(host_.LastFlags("virDomainShutdownFlags"), 1U);
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  EXPECT_FALSE(VM().autostart);
  // Records the power state from before the reinstall, which is why it is true here and false for
  // the stopped VM.
  EXPECT_TRUE(Metadata().disk_transition_was_running);
  EXPECT_EQ(RootSource(), ManagedPath(NewRoot()));
  EXPECT_EQ(Managed(RootVolumeName(kUuid)), nullptr);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

// A VM in rescue, staged or running the rescue ISO, comes back to its
// normal boot on the new root in the same definition change.
TEST_F(ReinstallTest, AVMInRescueBootsItsNewRootNormally) {
  // Both rescue flags are set to true, so the checks for false further down can pass only if the
  // reinstall cleared them.
  ManagedMetadata metadata = seed_testing::VMMetadataElement();
  metadata.rescue_template_id = std::string(32, 'c');
  metadata.rescue_was_running = true;
  metadata.rescue_original_autostart = true;
  ManagedDomainDocument rescued = ParseManagedDomain(seed_testing::VMXml(metadata, seed_testing::Interface())).value();
  // Changes the parsed document in place; the altered text becomes the VM's definition in the next
  // line.
  ASSERT_TRUE(StageRescueBoot(rescued.document, "/var/lib/zarn/rescue/rescue-" + std::string(32, 'c') + ".iso"));
  VM().xml = rescued.document.Serialize().value();
  StartVM();

  Result<VMMetadata> done = Run();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->status, "running");
  const ManagedMetadata after = Metadata();
  EXPECT_TRUE(after.rescue_template_id.empty());
  EXPECT_FALSE(after.rescue_was_running);
  EXPECT_FALSE(after.rescue_original_autostart);
  // Comes from the domain's actual state, as StartVM left it, and is written while the rescue
  // markers are removed.
  EXPECT_TRUE(after.disk_transition_was_running);

  const xml::Document document = xml::Document::Parse(VM().xml).value();
  const std::vector<xml::Element> boots = document.Root().FirstChild("os")->Children("boot");
  ASSERT_EQ(boots.size(), 1U);
  EXPECT_EQ(boots[0].AttributeOr("dev"), "hd");
  std::vector<std::string> targets;
  for (const xml::Element& disk : document.Root().FirstChild("devices")->Children("disk")) {
    // Libvirt does not accept per-device boot entries together with a boot entry under os, so a
    // leftover one would clash with the "hd" entry checked above.
    EXPECT_FALSE(disk.FirstChild("boot").has_value());
    targets.push_back(disk.FirstChild("target")->AttributeOr("dev"));
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"vda", "sda"}));  // root and seed, no rescue disk
  EXPECT_EQ(RootSource(), ManagedPath(NewRoot()));
}

// Refusals before the clone: the host stays as it was, and the failure is
// not applied.
struct Refusal {
  // Also becomes the test's name suffix, so it must be unique in the table and made of characters
  // gtest accepts there.
  std::string name;
  // Gets both the fixture and the request, since a refusal may come from the state of the host or
  // from what was asked.
  std::function<void(ReinstallTest&, ReinstallRequest&)> arrange;
  std::string code;
};

// Gtest finds this by argument lookup and prints the case name; without it a failure would show
// the struct as raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class ReinstallRefusalTest : public ReinstallTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ReinstallRefusalTest, ChangesNothingAndIsNotApplied) {
  ReinstallRequest request = Request();
  // Runs before the snapshots below are taken, because some cases replace the definition or the
  // seed, and that arranged state is what must survive.
  GetParam().arrange(*this, request);
  StartVM();
  const std::string xml_before = VM().xml;
  // Read through SeedBytes because one case removes the seed volume; that case then compares empty
  // with empty.
  const std::string seed_before = SeedBytes();
  Result<VMMetadata> done = Run(request);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(CodeOf(done.error()), GetParam().code) << done.error().message();
  EXPECT_TRUE(testing::NotApplied(done.error())) << done.error().message();
  EXPECT_EQ(VM().xml, xml_before);
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  EXPECT_EQ(SeedBytes(), seed_before);
  EXPECT_NE(Managed(RootVolumeName(kUuid)), nullptr);
  EXPECT_EQ(Managed(NewRoot()), nullptr);
  // Neither a clone nor a shutdown may have been tried, which is stronger than finding the VM
  // running at the end.
  EXPECT_EQ(host_.CallCount("virStorageVolCreateXMLFrom") + host_.CallCount("virDomainShutdownFlags"), 0);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

// The cases reach from bad request fields to host state. The last one offers a template of 21 GiB
// for a root of 20 GiB, so the clone could not be brought to the root's size without shrinking it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReinstallRefusalTest,
    ::testing::Values(
        Refusal{"OperationIdOfSevenCharacters", [](ReinstallTest&, ReinstallRequest& r) { r.operation_id = "op-1234"; },
                "invalid_operation_id"},
        Refusal{"OperationIdWithADot",
                [](ReinstallTest&, ReinstallRequest& r) { r.operation_id = "op.reinstall-1"; },
                "invalid_operation_id"},
        Refusal{"NoCredentials", [](ReinstallTest&, ReinstallRequest& r) { r.ssh_public_key.clear(); },
                "guest_credentials_required"},
        Refusal{"AnotherGenerationTokenAtTheSameRevision",
                [](ReinstallTest&, ReinstallRequest& r) {
                  r.template_generation_token = "other_token-0123456789";
                  // Revision 3 matches the catalog, so only the token differs. Request() has the
                  // reverse, revision 9 with the right token, and is accepted.
                  r.template_revision = 3;
                },
                "template_generation_changed"},
        Refusal{"AManagedSnapshotEntry",
                [](ReinstallTest& t, ReinstallRequest&) {
                  ManagedMetadata metadata = seed_testing::VMMetadataElement();
                  metadata.snapshots = managed_domain_testing::GoodMetadata().snapshots;
                  t.RedefineVM(metadata);
                },
                "snapshots_present"},
        Refusal{"ALibvirtSnapshot",
                [](ReinstallTest& t, ReinstallRequest&) {
                  // Known to libvirt only: the VM's own metadata lists no snapshot here, so both
                  // sources have to be looked at.
                  t.VM().snapshots["s1"] = "<domainsnapshot><name>s1</name></domainsnapshot>";
                },
                "snapshots_present"},
        Refusal{"NoSeedVolume",
                [](ReinstallTest& t, ReinstallRequest&) {
                  t.host_.pools.at(std::string(kSeedPool)).volumes.erase(SeedVolumeName(kUuid));
                },
                "seed_not_found"},
        Refusal{"ASeedThatIsNotAnImage",
                [](ReinstallTest& t, ReinstallRequest&) {
                  t.SeedVolume().bytes = std::string(4096, 'x');
                  t.SeedVolume().capacity = 4096;
                },
                "invalid_seed"},
        Refusal{"ATemplateLargerThanTheRoot",
                [](ReinstallTest& t, ReinstallRequest&) { t.PutTemplate(TemplateEntry(kRootCapacity + (1ULL << 30))); },
                "disk_smaller_than_template"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST_F(ReinstallTest, PreservingDataIsRefusedBeforeAnythingIsRead) {
  ReinstallRequest request = Request();
  request.preserve_data = true;
  Result<VMMetadata> done = Run(request);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(CodeOf(done.error()), "preserve_data_not_allowed");
  EXPECT_EQ(MessageOf(done.error()), "a clean reinstall cannot preserve the system disk");
  EXPECT_TRUE(testing::NotApplied(done.error()));
  // An empty call log shows that the refusal came from the request alone, before any libvirt call.
  EXPECT_TRUE(host_.Calls().empty());
}

TEST_F(ReinstallTest, ARepeatUnderTheSameOperationFindsItsCloneAndTouchesNothing) {
  // Stands in for the clone of an earlier run. Its name alone makes the repeat stop; the
  // definition still names the old root.
  host_.pools.at(std::string(kManagedPool)).volumes[NewRoot()] = Qcow2(kRootCapacity);
  StartVM();
  Result<VMMetadata> done = Run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(CodeOf(done.error()), "reinstall_volume_exists");
  EXPECT_EQ(MessageOf(done.error()), "deterministic reinstall volume already exists");
  // The earlier run may have got further than the clone, so this run cannot claim that nothing was
  // applied.
  EXPECT_TRUE(IsUncertain(done.error()));
  EXPECT_EQ(VM().xml, old_xml_);
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  EXPECT_EQ(SeedVolume().bytes, old_seed_);
  EXPECT_EQ(host_.CallCount("virStorageVolCreateXMLFrom") + host_.CallCount("virDomainShutdownFlags"), 0);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(ReinstallTest, AFailedCloneThatLeftNoVolumeIsDefinite) {
  // The clone call fails and the fake creates no volume, so there is nothing to undo and the
  // outcome is known.
  host_.FailCall("virStorageVolCreateXMLFrom", FakeError(VIR_ERR_OPERATION_FAILED));
  Result<VMMetadata> done = Run();
  ASSERT_FALSE(done.has_value());
  EXPECT_FALSE(IsUncertain(done.error())) << done.error().message();
  EXPECT_EQ(VM().xml, old_xml_);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

// The pool/volume form by which FailCallOn picks its target, so that only the clone's deletion
// fails and not that of another volume.
std::string CloneSubject() { return std::string(kManagedPool) + "/" + ReinstallVolumeName(kUuid, kOperation); }

// Failures between the clone and the switch of a running VM: each undoes
// what came before it, and the VM runs its old definition and seed again.
// Definite when every undo step succeeded.
struct Rollback {
  std::string name;
  std::function<void(ReinstallTest&)> arrange;
  // True in the cases where an undo step fails too, here the deletion of the clone.
  bool uncertain;
  // False for the resize failures, which strike before the guest is asked to shut down.
  bool stopped;  // the guest was asked to shut down
  bool clone_left;
};

void PrintTo(const Rollback& c, std::ostream* os) { *os << c.name; }

class ReinstallRollbackTest : public ReinstallTest, public ::testing::WithParamInterface<Rollback> {};

TEST_P(ReinstallRollbackTest, PutsTheVMBack) {
  StartVM();
  GetParam().arrange(*this);
  Result<VMMetadata> done = Run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(IsUncertain(done.error()), GetParam().uncertain) << done.error().message();
  // Even a complete rollback is not reported as not applied, since the clone had already been made
  // on the host.
  EXPECT_FALSE(testing::NotApplied(done.error()));
  EXPECT_EQ(VM().xml, old_xml_);
  EXPECT_EQ(SeedVolume().bytes, old_seed_);
  // In the cases that stopped the guest, this also proves that the rollback started it again.
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  EXPECT_EQ(host_.CallCount("virDomainShutdownFlags"), GetParam().stopped ? 1 : 0);
  EXPECT_EQ(Managed(NewRoot()) != nullptr, GetParam().clone_left);
  EXPECT_NE(Managed(RootVolumeName(kUuid)), nullptr);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReinstallRollbackTest,
    ::testing::Values(
        Rollback{"CloneCannotBeResized",
                 [](ReinstallTest& t) { t.host_.FailCall("virStorageVolResize", FakeError(VIR_ERR_OPERATION_FAILED)); },
                 false, false, false},
        Rollback{"CloneCannotBeResizedNorDeleted",
                 [](ReinstallTest& t) {
                   t.host_.FailCall("virStorageVolResize", FakeError(VIR_ERR_OPERATION_FAILED));
                   t.host_.FailCallOn("virStorageVolDelete", CloneSubject(), FakeError(VIR_ERR_OPERATION_FAILED));
                 },
                 true, false, true},
        Rollback{"SeedUploadFails",
                 [](ReinstallTest& t) {
                   // The two numbers limit the failure to the first upload, the new seed's. The
                   // second upload, which writes the old seed back, goes through, so the failure
                   // stays definite.
                   t.host_.FailCall("virStorageVolUpload", FakeError(VIR_ERR_OPERATION_FAILED), 1, 1);
                 },
                 false, true, false},
        Rollback{"SeedUploadFailsAndTheCloneStays",
                 [](ReinstallTest& t) {
                   t.host_.FailCall("virStorageVolUpload", FakeError(VIR_ERR_OPERATION_FAILED), 1, 1);
                   t.host_.FailCallOn("virStorageVolDelete", CloneSubject(), FakeError(VIR_ERR_OPERATION_FAILED));
                 },
                 true, true, true},
        Rollback{"SwitchRefused",
                 [](ReinstallTest& t) {
                   // Only the first define fails and the definition still names the old root, so
                   // the switch plainly did not happen and can be rolled back.
                   t.host_.FailCall("virDomainDefineXML", FakeError(VIR_ERR_XML_ERROR), 1, 1);
                 },
                 false, true, false}),
    [](const ::testing::TestParamInfo<Rollback>& info) { return info.param.name; });

TEST_F(ReinstallTest, AFailedSeedUploadIsReportedAsItselfOnceUndone) {
  StartVM();
  host_.FailCall("virStorageVolUpload", FakeError(VIR_ERR_OPERATION_FAILED, VIR_FROM_STORAGE, "disk full"), 1, 1);
  Result<VMMetadata> done = Run();
  ASSERT_FALSE(done.has_value());
  EXPECT_FALSE(IsUncertain(done.error()));
  // An exact match and not a search, so text added by a rollback step would make it fail.
  EXPECT_EQ(done.error().message(), "open storage upload failed");  // the upload's own, nothing joined
  EXPECT_EQ(SeedVolume().bytes, old_seed_);
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  EXPECT_EQ(Managed(NewRoot()), nullptr);
}

// A define that failed while the definition already names the new root may
// have taken effect: nothing is undone.
TEST_F(ReinstallTest, AFailedSwitchThatTookEffectIsUncertainAndUndoesNothing) {
  StartVM();
  host_.FailCall("virDomainDefineXML", FakeError(VIR_ERR_OPERATION_FAILED), 1, 1);
  bool first = true;
  // Runs after the failed define too and rewrites the definition, imitating a host that applied
  // the change but reported an error. The flag confines this to the first define.
  host_.AfterCall("virDomainDefineXML", [&] {
    if (!first) return;
    first = false;
    ManagedMetadata metadata = Metadata();
    metadata.root_volume = NewRoot();
    VM().xml = seed_testing::VMXml(metadata, seed_testing::Interface());
  });
  Result<VMMetadata> done = Run();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(IsUncertain(done.error()));
  EXPECT_NE(done.error().message().find("switch reinstalled system disk"), std::string::npos)
      << done.error().message();
  EXPECT_NE(Managed(NewRoot()), nullptr);
  // The new seed belongs to the new root, which the definition now names, so neither is put back.
  EXPECT_NE(SeedVolume().bytes, old_seed_);
  // The guest was shut down for the switch and is left off, because starting it is part of a
  // rollback that must not run here.
  EXPECT_EQ(VM().state, VIR_DOMAIN_SHUTOFF);
  EXPECT_EQ(host_.CallCount("virDomainCreate"), 0);
}

// A switch that libvirt accepted but does not show is not trusted.
TEST_F(ReinstallTest, ASwitchNotShownAfterwardsIsUncertain) {
  bool first = true;
  // The define succeeds, then the hook puts the old text back, so reading the definition again
  // shows no transition markers. The VM is stopped, so old_xml_ is its definition from before the
  // run.
  host_.AfterCall("virDomainDefineXML", [&] {
    if (!first) return;
    first = false;
    VM().xml = old_xml_;
  });
  Result<VMMetadata> done = Run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(CodeOf(done.error()), "reinstall_observation_failed");
  EXPECT_EQ(MessageOf(done.error()), "reinstalled domain did not expose the committed disk transition");
  EXPECT_TRUE(IsUncertain(done.error()));
  EXPECT_NE(Managed(RootVolumeName(kUuid)), nullptr);  // the old root stays
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(ReinstallTest, AnUndoThatFailsLeavesTheFailureUncertainWithEveryCause) {
  StartVM();
  // Both uploads fail: the new seed's and the old one's written back.
  host_.FailCall("virStorageVolUpload", FakeError(VIR_ERR_OPERATION_FAILED));
  // Fails the restart as well, so two undo steps fail in one rollback and both must show up in the
  // message.
  host_.FailCall("virDomainCreate", FakeError(VIR_ERR_OPERATION_FAILED));
  Result<VMMetadata> done = Run();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(IsUncertain(done.error()));
  const std::string text = done.error().message();
  EXPECT_NE(text.find("restart original domain during rollback"), std::string::npos) << text;
  EXPECT_NE(text.find("restore previous NoCloud seed"), std::string::npos) << text;
  // One upload for the new seed and one for the attempt to restore the old: the failed restore is
  // not repeated.
  EXPECT_EQ(host_.CallCount("virStorageVolUpload"), 2);
  EXPECT_EQ(Managed(NewRoot()), nullptr);  // the delete still ran
  EXPECT_EQ(VM().xml, old_xml_);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

// After the switch nothing is undone: the reinstall has taken effect.
TEST_F(ReinstallTest, AnOldRootStillReferencedStaysAsThePendingCleanupVolume) {
  ManagedMetadata metadata = seed_testing::VMMetadataElement();
  // A leftover name from an earlier operation, different from the current root, so the check below
  // can tell replacement from keeping.
  metadata.pending_cleanup_volume = "vrestore-0f8fad5bd9cb469fa16570867728950e-0123456789abcdef.qcow2";
  RedefineVM(metadata);
  // Another domain's disk now points at the old root, so deleting that volume would take the disk
  // away from it.
  AddOtherDomain(ManagedPath(RootVolumeName(kUuid)));
  Result<VMMetadata> done = Run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(CodeOf(done.error()), "reinstall_cleanup_pending");
  EXPECT_EQ(MessageOf(done.error()), "reinstall committed but the old root is still referenced");
  EXPECT_TRUE(IsUncertain(done.error()));
  const ManagedMetadata after = Metadata();
  EXPECT_EQ(after.root_volume, NewRoot());
  EXPECT_EQ(after.pending_cleanup_volume, RootVolumeName(kUuid));  // the earlier name is replaced
  EXPECT_EQ(after.disk_transition_id, kOperation);
  EXPECT_NE(Managed(RootVolumeName(kUuid)), nullptr);
  EXPECT_NE(Managed(NewRoot()), nullptr);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

struct LateFailure {
  std::string name;
  std::function<void(ReinstallTest&)> arrange;
  // When empty, the test checks only that the failure is uncertain and compares no code.
  std::string code;  // empty: libvirt's own failure
  bool old_root_left;
};

void PrintTo(const LateFailure& c, std::ostream* os) { *os << c.name; }

class ReinstallLateFailureTest : public ReinstallTest, public ::testing::WithParamInterface<LateFailure> {};

TEST_P(ReinstallLateFailureTest, IsUncertainAndKeepsTheNewRoot) {
  StartVM();
  GetParam().arrange(*this);
  Result<VMMetadata> done = Run();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(IsUncertain(done.error())) << done.error().message();
  if (!GetParam().code.empty()) {
    EXPECT_EQ(CodeOf(done.error()), GetParam().code);
  }
  EXPECT_EQ(Metadata().root_volume, NewRoot());
  // Holds even where the old root is already deleted, because the marker goes away only with a
  // later define that succeeds.
  EXPECT_EQ(Metadata().pending_cleanup_volume, RootVolumeName(kUuid));
  EXPECT_NE(SeedVolume().bytes, old_seed_);
  EXPECT_NE(Managed(NewRoot()), nullptr);
  EXPECT_EQ(Managed(RootVolumeName(kUuid)) != nullptr, GetParam().old_root_left);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

// The cases follow the order of the steps after the switch: start, delete the old root, clear the
// marker. A failed start ends the run before the deletion, so the old root is still there.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReinstallLateFailureTest,
    ::testing::Values(
        LateFailure{"StartOnTheNewRootFails",
                    [](ReinstallTest& t) {
                      t.host_.FailCall("virDomainCreate", FakeError(VIR_ERR_OPERATION_FAILED));
                    },
                    "", true},
        LateFailure{"OldRootCannotBeDeleted",
                    [](ReinstallTest& t) {
                      t.host_.FailCallOn("virStorageVolDelete",
                                         std::string(kManagedPool) + "/" + RootVolumeName(kUuid),
                                         FakeError(VIR_ERR_OPERATION_FAILED));
                    },
                    "reinstall_cleanup_pending", true},
        LateFailure{"ClearedMetadataCannotBeDefined",
                    [](ReinstallTest& t) {
                      // Starts failing at the second define and fails once: the first is the
                      // switch, the second removes the cleanup marker. The old root was deleted in
                      // between.
                      t.host_.FailCall("virDomainDefineXML", FakeError(VIR_ERR_OPERATION_FAILED), 2, 1);
                    },
                    "", false}),
    [](const ::testing::TestParamInfo<LateFailure>& info) { return info.param.name; });

// Takes the three fallbacks in turn: a display name, an empty display name that gives way to the
// domain name, and text that does not parse.
TEST(MetadataNameTest, DisplayNameThenDomainNameThenVm) {
  ManagedMetadata named = seed_testing::VMMetadataElement();
  ManagedMetadata unnamed = named;
  unnamed.display_name.clear();
  EXPECT_EQ(MetadataName(seed_testing::VMXml(named, "")), "web-1");
  EXPECT_EQ(MetadataName(seed_testing::VMXml(unnamed, "")), seed_testing::kDomainName);
  EXPECT_EQ(MetadataName("<domain"), "vm");
}

}  // namespace
}  // namespace zarn::hypervisor
