// The settings change on the fake libvirt host: refusals before any change,
// the stop, the new seed and definition, and every rollback path of the
// shared seed and definition replacement.
#include "agent/hypervisor/reconfigure/settings_change.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/hypervisor/reconfigure/seed_host_fixture.h"
#include "agent/hypervisor/reconfigure/seed_mutation.h"
#include "agent/hypervisor/reconfigure/seed_replace.h"

namespace zarn::hypervisor {
namespace {

using seed_testing::Code;
using seed_testing::kOperation;
using seed_testing::kUuid;
using seed_testing::NotApplied;
using testing::FakeError;

// Does not validate the name, so tests can also use it to send one that must be refused.
SettingsRequest Hostname(std::string hostname) {
  SettingsRequest request;
  request.operation_id = kOperation;
  request.hostname = std::move(hostname);
  request.confirm_restart = true;
  return request;
}

// Drives UpdateSettings on the seed host fixture. One Change overload derives a matching
// descriptor from the request; the other takes any descriptor, for the refusal tests.
class SettingsChangeTest : public seed_testing::SeedHostTest {
 protected:
  Result<VMMetadata> Change(const SettingsRequest& request) {
    return Change(request, seed_testing::SettingsDescriptor(request));
  }
  Result<VMMetadata> Change(const SettingsRequest& request, const operation::ExpectedState& descriptor) {
    const Context ctx = operation::WithExpectedState(Background(), descriptor);
    Result<VMMetadata> changed = UpdateSettings(ctx, host_.Api(), host_.Connection(), kUuid, request);
    // Checked on every run, so each test that goes through Change also covers the release of
    // handles on its own success or failure path.
    EXPECT_EQ(host_.LiveHandles(), 0);
    return changed;
  }
  // Counts calls, not effects, so a define or upload that failed also counts as a change. A resize
  // alone does not.
  bool Changed() { return host_.CallCount("virDomainDefineXML") > 0 || host_.CallCount("virStorageVolUpload") > 0; }

  // Installs a key-only seed whose image is smaller than the one a new
  // password gives it (a startup script moves user-data near a block
  // boundary), and returns that request.
  SettingsRequest UseSeedThatGrows() {
    SettingsRequest request;
    request.operation_id = kOperation;
    request.root_password = "Sturdy-Passw0rd!";
    request.confirm_restart = true;
    // ISO 9660 stores files in blocks of 2048 bytes, so the image grows only when the added
    // password text pushes user-data over a block boundary. The lengths 1, 65, 129 up to 1985
    // sweep almost one block. A step larger than the text the password adds could jump over the
    // lengths that cross the boundary.
    for (size_t script = 1; script < 2048; script += 64) {
      cloudinit::SeedRequest seed;
      seed.UUID = kUuid;
      seed.Name = "web-1";
      seed.SSHPublicKey = seed_testing::kKey;
      seed.StartupScript = std::string(script, 'x');
      seed.MACAddress = seed_testing::kMAC;
      seed.PublicIPCIDR = seed_testing::kOldAddress;
      seed.Gateway = "45.67.89.1";
      seed.DNSServers = {"1.1.1.1"};
      const std::string image = cloudinit::BuildISO(seed).value();
      Result<SettingsSeed> mutated = MutateSeedSettings(image, request, kOperation);
      if (mutated && mutated->image.size() > image.size()) {
        // The tests compare against old_seed_ after a rollback, so it has to follow the installed
        // image. Capacity equals the image size, leaving no spare room, so the larger image cannot
        // be written without a resize.
        old_seed_ = image;
        SeedVolume().bytes = image;
        SeedVolume().capacity = image.size();
        return request;
      }
    }
    // A fatal gtest assertion cannot be used in a function that returns a value, so this records
    // the failure and still returns a request.
    ADD_FAILURE() << "no seed grows with a password";
    return request;
  }
};

TEST_F(SettingsChangeTest, ShutOffVMGetsTheNewSeedAndDefinitionAndStaysOff) {
  Result<VMMetadata> changed = Change(Hostname("db-2.example.com"));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->status, "shutoff");
  EXPECT_TRUE(changed->settings_changed);
  EXPECT_EQ(changed->hostname, "db-2.example.com");
  // A domain that was off is neither shut down nor started, so both counts stay at zero and the
  // status is that of the machine before the change.
  EXPECT_EQ(host_.CallCount("virDomainShutdownFlags"), 0);
  EXPECT_EQ(host_.CallCount("virDomainCreate"), 0);
  EXPECT_EQ(VM().state, VIR_DOMAIN_SHUTOFF);
  EXPECT_EQ(Metadata().settings_transition_id, kOperation);
  EXPECT_EQ(Metadata().hostname, "db-2.example.com");
  EXPECT_EQ(SeedMeta("local-hostname"), "db-2.example.com");
  EXPECT_EQ(SeedMeta(kSeedSettingsMarker), kOperation);
  // The same image length: the volume kept its capacity and was not resized.
  EXPECT_EQ(host_.CallCount("virStorageVolResize"), 0);
}

TEST_F(SettingsChangeTest, RunningVMIsStoppedByACPIRedefinedAndStartedAgain) {
  StartVM();
  SettingsRequest request;
  request.operation_id = kOperation;
  request.root_password = "";  // the seed has a key: password login goes
  request.confirm_restart = true;
  Result<VMMetadata> changed = Change(request);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->status, "running");
  EXPECT_TRUE(changed->settings_changed);
  // Comparing the whole list shows two things: there was exactly one shutdown call, and it used
  // the ACPI power button.
  EXPECT_EQ(host_.FlagsOf("virDomainShutdownFlags"), std::vector<unsigned int>{VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN});
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  // Only the marker changed in the metadata: the host name stays.
  EXPECT_EQ(Metadata().settings_transition_id, kOperation);
  // The request carries no host name, so the metadata edit leaves the old one and the seed keeps
  // its own as well.
  EXPECT_EQ(Metadata().hostname, "web-1");
  EXPECT_EQ(SeedMeta("local-hostname"), "web-1");
  Result<cloudinit::SeedFiles> files = ReadSeedISO(SeedVolume().bytes);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->UserData.find("hashed_passwd"), std::string::npos);
}

TEST_F(SettingsChangeTest, RefusalsBeforeTheFirstChangeAreNotApplied) {
  SettingsRequest unconfirmed = Hostname("web-2");
  unconfirmed.confirm_restart = false;
  SettingsRequest empty;
  empty.confirm_restart = true;
  operation::ExpectedState hostname_claimed = seed_testing::SettingsDescriptor(Hostname("web-2"));
  SettingsRequest password_only;
  password_only.root_password = "Sturdy-Passw0rd!";
  password_only.confirm_restart = true;
  // A wrong kind is reported as a missing descriptor, not as a mismatch, because
  // ExpectedMutationState looks for the kind before the fields are compared.
  operation::ExpectedState other_kind = seed_testing::SettingsDescriptor(Hostname("web-2"));
  other_kind.kind = "change-network";

  struct Case {
    const char* label;
    SettingsRequest request;
    operation::ExpectedState descriptor;
    std::string code;
  } cases[] = {
      {"not confirmed", unconfirmed, seed_testing::SettingsDescriptor(unconfirmed), "restart_confirmation_required"},
      {"nothing asked", empty, seed_testing::SettingsDescriptor(empty), "empty_settings"},
      {"descriptor claims a hostname", password_only, hostname_claimed, "reconciliation_descriptor_mismatch"},
      {"descriptor of another kind", Hostname("web-2"), other_kind, "reconciliation_descriptor_missing"},
      {"bad hostname", Hostname("Web-2"), seed_testing::SettingsDescriptor(Hostname("Web-2")), "invalid_hostname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<VMMetadata> changed = Change(c.request, c.descriptor);
    ASSERT_FALSE(changed);
    EXPECT_EQ(Code(changed.error()), c.code);
    EXPECT_TRUE(NotApplied(changed.error()));
    EXPECT_FALSE(Changed());
  }
  // Refused before libvirt is asked anything.
  const size_t calls = host_.Calls().size();
  EXPECT_FALSE(Change(unconfirmed));
  EXPECT_EQ(host_.Calls().size(), calls);
}

TEST_F(SettingsChangeTest, HostStatesThatBlockTheChange) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string code;
  } cases[] = {
      {"libvirt snapshot", [&] { VM().snapshots["s1"] = "<domainsnapshot/>"; }, "snapshots_present"},
      {"no seed volume", [&] { host_.pools.at(std::string(kSeedPool)).volumes.clear(); }, "seed_not_found"},
      {"seed not a seed image", [&] { SeedVolume().bytes = std::string(SeedVolume().capacity, 'x'); }, "invalid_seed"},
      {"unknown VM", [&] { host_.domains.clear(); }, "vm_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases damage the shared host, so it is set up again before each one. The VM is started
    // as well: with a running guest, a shutdown count of zero proves the refusal came before the
    // stop.
    host_.domains.clear();
    SetUp();
    StartVM();
    c.arrange();
    Result<VMMetadata> changed = Change(Hostname("web-2"));
    ASSERT_FALSE(changed);
    EXPECT_EQ(Code(changed.error()), c.code);
    EXPECT_TRUE(NotApplied(changed.error()));
    EXPECT_EQ(host_.CallCount("virDomainShutdownFlags"), 0);
    EXPECT_FALSE(Changed());
  }
}

TEST_F(SettingsChangeTest, SeedVolumeGrowsToTheNewImageAndNeverShrinks) {
  const SettingsRequest request = UseSeedThatGrows();
  Result<VMMetadata> changed = Change(request);
  ASSERT_TRUE(changed) << changed.error().message();
  // One resize with flags 0, which to libvirt means an absolute capacity, with neither the delta
  // nor the shrink flag set.
  EXPECT_EQ(host_.FlagsOf("virStorageVolResize"), std::vector<unsigned int>{0});
  // The volume ends at the exact length of the new image, with no rounding up or spare room.
  EXPECT_EQ(SeedVolume().capacity, SeedVolume().bytes.size());
  EXPECT_GT(SeedVolume().capacity, old_seed_.size());
  EXPECT_EQ(SeedMeta(kSeedSettingsMarker), kOperation);

  // A larger volume keeps its capacity; only the first bytes change.
  SetUp();
  // Marks the 8192 bytes behind the image. The upload starts at offset 0 and is only as long as
  // the image, so the tail must survive unchanged.
  const std::string tail(8192, 't');
  SeedVolume().bytes = old_seed_ + tail;
  SeedVolume().capacity = SeedVolume().bytes.size();
  // A baseline for the second change, so resizes counted for the first one do not matter.
  const int resizes = host_.CallCount("virStorageVolResize");
  changed = Change(Hostname("web-3"));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(host_.CallCount("virStorageVolResize"), resizes);
  EXPECT_EQ(SeedVolume().capacity, old_seed_.size() + tail.size());
  EXPECT_TRUE(SeedVolume().bytes.ends_with(tail));
  EXPECT_EQ(SeedMeta("local-hostname"), "web-3");
}

TEST_F(SettingsChangeTest, RefusedDefinitionPutsEverythingBackAndIsDefinite) {
  StartVM();
  // Fails the first define only, so the rollback's define of the old XML succeeds.
  host_.FailCall("virDomainDefineXML", FakeError(VIR_ERR_XML_ERROR, VIR_FROM_DOMAIN), 1, 1);
  Result<VMMetadata> changed = Change(Hostname("web-2"));
  ASSERT_FALSE(changed);
  // Neither uncertain nor not applied: the host was changed and then fully put back, so the
  // outcome is known although the change had started.
  EXPECT_FALSE(operation::IsUncertain(changed.error()));
  EXPECT_FALSE(NotApplied(changed.error()));
  EXPECT_NE(changed.error().message().find("apply VM definition"), std::string::npos) << changed.error().message();
  EXPECT_EQ(VM().xml, old_xml_);
  EXPECT_EQ(SeedVolume().bytes, old_seed_);
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  // The refused new definition and the old one put back make two.
  EXPECT_EQ(host_.CallCount("virDomainDefineXML"), 2);
}

TEST_F(SettingsChangeTest, FailedStartRollsBackAndStaysUncertain) {
  StartVM();
  // Only the first start fails, so the rollback can start the VM on its old definition. The
  // outcome stays uncertain although XML, seed and power state are all back to what they were.
  host_.FailCall("virDomainCreate", FakeError(VIR_ERR_OPERATION_FAILED, VIR_FROM_QEMU), 1, 1);
  Result<VMMetadata> changed = Change(Hostname("web-2"));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(operation::IsUncertain(changed.error()));
  EXPECT_EQ(VM().xml, old_xml_);
  EXPECT_EQ(SeedVolume().bytes, old_seed_);
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);  // the old definition started again
}

TEST_F(SettingsChangeTest, FailedStartOfAnActiveDomainIsNotRolledBack) {
  StartVM();
  // libvirt reports a failure, but the domain came up.
  host_.FailCall("virDomainCreate", FakeError(VIR_ERR_OPERATION_FAILED, VIR_FROM_QEMU), 1, 1);
  // The hook makes the domain active despite the reported failure, which rules out the rollback.
  // The new marker is therefore expected to remain in both the metadata and the seed.
  host_.AfterCall("virDomainCreate", [this] { VM().state = VIR_DOMAIN_RUNNING; });
  Result<VMMetadata> changed = Change(Hostname("web-2"));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(operation::IsUncertain(changed.error()));
  EXPECT_NE(changed.error().message().find("start updated domain"), std::string::npos);
  EXPECT_EQ(Metadata().settings_transition_id, kOperation);
  EXPECT_EQ(SeedMeta(kSeedSettingsMarker), kOperation);
}

// A growth or upload that fails leaves the old seed in place (written back
// when the failed upload wrote part of the new one) and the VM running
// again on its old definition; the failure stays uncertain.
class SeedWriteFailureTest : public SettingsChangeTest {
 protected:
  // Tests arm their failure before calling this, since it runs the change itself. The VM is
  // started first, so that the final running state shows a restart after the stop.
  void ExpectOldStateRunning() {
    StartVM();
    Result<VMMetadata> changed = Change(request_);
    ASSERT_FALSE(changed);
    EXPECT_TRUE(operation::IsUncertain(changed.error()));
    // Compares only the length of the old image, because a volume that grew before the failure may
    // stay longer than that.
    EXPECT_EQ(SeedVolume().bytes.substr(0, old_seed_.size()), old_seed_);
    EXPECT_EQ(SeedMeta("local-hostname"), "web-1");
    EXPECT_EQ(VM().xml, old_xml_);
    EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
    // The seed is written before the definition, so a failed seed write must leave no define call,
    // not even one that restores the old XML.
    EXPECT_EQ(host_.CallCount("virDomainDefineXML"), 0);
  }
  SettingsRequest request_ = Hostname("web-2");
};

TEST_F(SeedWriteFailureTest, Growth) {
  // Replaces the default request, whose image fits the existing volume and would never reach the
  // resize that has to fail.
  request_ = UseSeedThatGrows();
  host_.FailCall("virStorageVolResize", FakeError(VIR_ERR_OPERATION_FAILED, VIR_FROM_STORAGE), 1, 1);
  ExpectOldStateRunning();
}

TEST_F(SeedWriteFailureTest, UploadTornOnTheHost) {
  // Finishes: the seed download, the new seed's upload, the rollback's.
  // The second fails after part of the new image landed.
  int finishes = 0;
  host_.BeforeCall("virStreamFinish", [&] {
    // Overwrites the start of the volume with junk, so the old bytes can match again only if the
    // rollback wrote them back. The hook and the injected error below both pick the second finish;
    // if the number of streams before the upload changes, both have to move together.
    if (++finishes == 2) SeedVolume().bytes.replace(0, 20000, std::string(20000, 'n'));
  });
  host_.FailCall("virStreamFinish", FakeError(VIR_ERR_RPC, VIR_FROM_STREAMS), 2, 1);
  ExpectOldStateRunning();
}

TEST_F(SeedWriteFailureTest, UploadSend) {
  // The seed download receives and does not send, so the first send belongs to the upload. Only
  // that one fails, which lets the rollback's sends go through.
  host_.FailCall("virStreamSend", FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_STREAMS), 1, 1);
  ExpectOldStateRunning();
}

TEST_F(SettingsChangeTest, FailedCapacityReadAfterTheStopRestartsTheVM) {
  StartVM();
  // The first capacity read is the seed download's, before the stop.
  host_.FailCall("virStorageVolGetInfo", FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_STORAGE), 2, 1);
  Result<VMMetadata> changed = Change(Hostname("web-2"));
  ASSERT_FALSE(changed);
  // The capacity is read before the seed volume is touched, so nothing but the power state had
  // changed. The restart undoes that, and the failure stays definite.
  EXPECT_FALSE(operation::IsUncertain(changed.error()));
  EXPECT_NE(changed.error().message().find("read NoCloud volume capacity"), std::string::npos);
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  EXPECT_EQ(VM().xml, old_xml_);
  EXPECT_EQ(SeedVolume().bytes, old_seed_);
}

// Takes the definite failure of the capacity read and makes the restart fail too. The machine is
// then no longer as it was, so the joined error has to be uncertain.
TEST_F(SettingsChangeTest, FailedRestartAfterADefiniteFailureMakesItUncertain) {
  StartVM();
  host_.FailCall("virStorageVolGetInfo", FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_STORAGE), 2, 1);
  host_.FailCall("virDomainCreate", FakeError(VIR_ERR_OPERATION_FAILED, VIR_FROM_QEMU));
  Result<VMMetadata> changed = Change(Hostname("web-2"));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(operation::IsUncertain(changed.error()));
  EXPECT_NE(changed.error().message().find("restart domain after failed change"), std::string::npos);
}

TEST_F(SettingsChangeTest, DefiniteFailureOfTheEditAfterTheStopRestartsTheVM) {
  StartVM();
  // The guest's definition became unreadable for the edit while it stopped.
  host_.AfterCall("virDomainShutdownFlags", [this] { VM().xml = "<domain"; });
  Result<VMMetadata> changed = Change(Hostname("web-2"));
  ASSERT_FALSE(changed);
  EXPECT_FALSE(operation::IsUncertain(changed.error()));
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  EXPECT_EQ(SeedVolume().bytes, old_seed_);
  EXPECT_EQ(host_.CallCount("virDomainDefineXML"), 0);
}

TEST_F(SettingsChangeTest, UnreadableStoppedDefinitionIsUncertainAndLeavesTheVMOff) {
  // A first run counts the definition reads up to the re-read after the stop.
  StartVM();
  ASSERT_TRUE(Change(Hostname("web-2")));
  // Relies on the re-read being the last definition read of a successful run. If a later read were
  // added, the failure would land on that one and the message check below would no longer match.
  const int reads = host_.CallCount("virDomainGetXMLDesc");
  SetUp();
  StartVM();
  host_.FailCall("virDomainGetXMLDesc", FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_DOMAIN), reads, 1);
  Result<VMMetadata> changed = Change(Hostname("web-3"));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(operation::IsUncertain(changed.error()));
  EXPECT_NE(changed.error().message().find("read stopped domain XML"), std::string::npos);
  // Unlike a definite failure after the stop, an uncertain one does not lead to a restart, so the
  // VM is expected to stay off. The seed has not been written at this point.
  EXPECT_EQ(VM().state, VIR_DOMAIN_SHUTOFF);
  EXPECT_EQ(SeedVolume().bytes, old_seed_);
}

}  // namespace
}  // namespace zarn::hypervisor
