/*
 * Runs RestoreSnapshot against a fake libvirt host and checks the returned result, the VM's
 * definition and power state, the volumes in the pool and the calls that were made. The fixture
 * prepares a VM with one snapshot, and each test changes the host before the restore to steer it
 * into one path: success, refusal before the clone, rollback, or a failure after the switch may
 * have happened. Handle counts of zero at the end show that the path taken released what it
 * opened. RestartOriginalDomain is tested on its own with a bare host.
 */
#include "agent/hypervisor/snapshot/restore.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/snapshot/root_context.h"
#include "agent/hypervisor/snapshot/snapshot_host_fixture.h"

namespace zarn::hypervisor {
namespace {

using operation::IsUncertain;
using snapshot_testing::kKey;
using snapshot_testing::kSnapshotCapacity;
using snapshot_testing::kUuid;
using snapshot_testing::NotApplied;
using testing::CodeOf;
using testing::FakeError;
using testing::MessageOf;

// Has to satisfy the operation id pattern, or PlanRestore would refuse it before doing anything
// else; "short" below is an id that doesn't.
constexpr const char* kOperation = "op-restore-0001";

class RestoreSnapshotTest : public snapshot_testing::SnapshotHostTest {
 public:
  void SetUp() override {
    SnapshotHostTest::SetUp();
    // Set so that a restore that loses the flag is noticed. The test with the running VM sets it
    // to false and covers the other value.
    VM().autostart = true;
    // The guest follows the power button at once.
    host_.AfterCall("virDomainShutdownFlags", [this] { VM().state = VIR_DOMAIN_SHUTOFF; });
  }

  // The defaults describe a restore that should succeed, so a test names only what it wants to be
  // different.
  Result<SnapshotMutationResult> Restore(const std::string& operation_id = kOperation, const std::string& key = kKey) {
    return RestoreSnapshot(Background(), host_.Api(), host_.Connection(), kUuid, key, {.operation_id = operation_id});
  }
  // Holds for kOperation alone. A test with another operation id has to work out the name itself.
  std::string RestoreVolume() const { return SnapshotRestoreVolumeName(kUuid, kOperation); }
  // The file the VM's root disk names in its persistent definition.
  std::string RootSource() {
    // Going through ManagedRootDisk also proves that the definition still has exactly one qcow2
    // disk named vda.
    xml::Document document = xml::Document::Parse(VM().xml).value();
    return ManagedRootDisk(document).value().FirstChild("source")->AttributeOr("file");
  }
};

TEST_F(RestoreSnapshotTest, AShutOffVMGetsTheCloneAsRootAndStaysShutOff) {
  Result<SnapshotMutationResult> restored = Restore();
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_EQ(restored->snapshot_key, kKey);
  EXPECT_TRUE(restored->restored);
  // RestoreSnapshot leaves this flag and the next at their defaults, as a restore that returns a
  // result has no cleanup left.
  EXPECT_FALSE(restored->deleted);
  EXPECT_FALSE(restored->cleanup_pending);
  EXPECT_EQ(restored->power_state, "shutoff");
  EXPECT_EQ(restored->active_volume_name, RestoreVolume());

  // The clone: fully allocated qcow2 of the snapshot volume's capacity (not
  // the entry's size-bytes), made from the snapshot, which stays.
  const testing::FakeVolume* clone = Volume(RestoreVolume());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->format, "qcow2");
  EXPECT_EQ(clone->capacity, kSnapshotCapacity);
  EXPECT_EQ(clone->allocation, kSnapshotCapacity);
  // No flags: neither metadata preallocation nor a reflink copy is requested.
  EXPECT_EQ(host_.LastFlags("virStorageVolCreateXMLFrom"), 0U);
  EXPECT_NE(Volume(SnapshotVolume()), nullptr);

  EXPECT_EQ(RootSource(), host_.VolumePath(std::string(kManagedPool), RestoreVolume()));
  const ManagedMetadata metadata = Metadata();
  EXPECT_EQ(metadata.root_volume, RestoreVolume());
  EXPECT_EQ(metadata.disk_transition_kind, "snapshot_restore");
  EXPECT_EQ(metadata.disk_transition_id, kOperation);
  EXPECT_FALSE(metadata.disk_transition_was_running);
  // Together with the missing old root volume below, this shows that both cleanup steps ran, while
  // the transition markers above stay in place.
  EXPECT_TRUE(metadata.pending_cleanup_volume.empty());
  EXPECT_EQ(metadata.snapshots.size(), 1U);
  EXPECT_EQ(Volume(RootVolumeName(kUuid)), nullptr);

  EXPECT_EQ(VM().state, VIR_DOMAIN_SHUTOFF);
  EXPECT_TRUE(VM().autostart);
  // Call counts can't be negative, so a sum of zero means that neither call was made.
  EXPECT_EQ(host_.CallCount("virDomainShutdownFlags") + host_.CallCount("virDomainCreate"), 0);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(RestoreSnapshotTest, ARunningVMIsShutDownSwitchedAndStartedAgain) {
  VM().state = VIR_DOMAIN_RUNNING;
  VM().autostart = false;
  Result<SnapshotMutationResult> restored = Restore();
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_EQ(restored->power_state, "running");
  // The value 1 is libvirt's flag for the ACPI power button, which asks the guest to shut down
  // instead of cutting its power.
  EXPECT_EQ(host_.LastFlags("virDomainShutdownFlags"), 1U);
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  EXPECT_FALSE(VM().autostart);
  EXPECT_TRUE(Metadata().disk_transition_was_running);
  EXPECT_EQ(RootSource(), host_.VolumePath(std::string(kManagedPool), RestoreVolume()));
  EXPECT_EQ(Volume(RootVolumeName(kUuid)), nullptr);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(RestoreSnapshotTest, ARepeatUnderTheSameOperationFindsItsCloneAndTouchesNothing) {
  // Plants the clone that an interrupted run of the same operation would have left behind.
  host_.pools.at(std::string(kManagedPool)).volumes[RestoreVolume()] = snapshot_testing::Qcow2Volume(kSnapshotCapacity);
  VM().state = VIR_DOMAIN_RUNNING;
  const std::string definition_before = VM().xml;
  Result<SnapshotMutationResult> restored = Restore();
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(CodeOf(restored.error()), "restore_volume_exists");
  EXPECT_EQ(MessageOf(restored.error()), "deterministic restore volume already exists");
  EXPECT_TRUE(IsUncertain(restored.error()));
  EXPECT_EQ(VM().xml, definition_before);
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  EXPECT_NE(Volume(RootVolumeName(kUuid)), nullptr);
  // Neither a copy nor a shutdown was tried, so the run ended in the planning phase.
  EXPECT_EQ(host_.CallCount("virStorageVolCreateXMLFrom") + host_.CallCount("virDomainShutdownFlags"), 0);

  // Another operation gets a volume of its own.
  Result<SnapshotMutationResult> other = Restore("op-restore-0002");
  // The planted volume is still in the pool but doesn't get in the way, because the name depends
  // on the operation id.
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(other->active_volume_name, SnapshotRestoreVolumeName(kUuid, "op-restore-0002"));
  EXPECT_NE(other->active_volume_name, RestoreVolume());
  EXPECT_EQ(host_.LiveHandles(), 0);
}

// Refusals before the clone: the host stays as it was and the failure is
// not applied.
struct Refusal {
  std::string name;
  // Runs before the definition is recorded, so its own edits belong to the baseline and don't
  // count as changes made by the restore.
  std::function<void(RestoreSnapshotTest&)> arrange;
  std::string operation_id;
  std::string key;
  std::string code;
  std::string message;
};

class RestoreSnapshotRefusalTest : public RestoreSnapshotTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RestoreSnapshotRefusalTest, ChangesNothingAndIsNotApplied) {
  GetParam().arrange(*this);
  // A running VM makes a needless stop visible, since the shutdown hook of the fixture would turn
  // the state to shut off.
  VM().state = VIR_DOMAIN_RUNNING;
  const std::string definition_before = VM().xml;
  Result<SnapshotMutationResult> restored = Restore(GetParam().operation_id, GetParam().key);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(CodeOf(restored.error()), GetParam().code);
  EXPECT_EQ(MessageOf(restored.error()), GetParam().message);
  EXPECT_TRUE(NotApplied(restored.error()));
  EXPECT_EQ(VM().xml, definition_before);
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  // Looks for the default operation's volume only. For the case with another id, the call count
  // below is what shows that no clone was made.
  EXPECT_EQ(Volume(RestoreVolume()), nullptr);
  EXPECT_EQ(host_.CallCount("virStorageVolCreateXMLFrom") + host_.CallCount("virDomainShutdownFlags"), 0);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreSnapshotRefusalTest,
    ::testing::Values(
        Refusal{"MalformedKey", [](RestoreSnapshotTest&) {}, kOperation, "not-a-key", "invalid_snapshot_restore",
                "snapshot key or operation id is invalid"},
        Refusal{"MalformedOperationId", [](RestoreSnapshotTest&) {}, "short", kKey, "invalid_snapshot_restore",
                "snapshot key or operation id is invalid"},
        Refusal{"NoEntry",
                [](RestoreSnapshotTest& t) {
                  // Drops the catalog entry and keeps the volume, so the refusal has to come from
                  // the metadata check.
                  ManagedMetadata metadata = t.Metadata();
                  metadata.snapshots.clear();
                  t.RedefineVM(metadata);
                },
                kOperation, kKey, "snapshot_not_found", "snapshot was not found"},
        Refusal{"NoVolume",
                [](RestoreSnapshotTest& t) {
                  // The reverse of the case before: the entry stays and the volume is gone.
                  t.host_.pools.at(std::string(kManagedPool)).volumes.erase(t.SnapshotVolume());
                },
                kOperation, kKey, "storage_volume_not_found", "storage volume was not found"},
        Refusal{"SnapshotAttachedToTheVMItself",
                [](RestoreSnapshotTest& t) {
                  // The VM's own use of the snapshot blocks the restore as well, not just that of
                  // other domains.
                  t.RedefineVM(t.Metadata(), snapshot_testing::ExtraDisk(t.SnapshotPath()));
                },
                kOperation, kKey, "snapshot_in_use", "immutable snapshot is referenced by a domain"},
        Refusal{"SnapshotAttachedToAnotherDomain",
                [](RestoreSnapshotTest& t) { t.AddOtherDomain(t.SnapshotPath()); }, kOperation, kKey,
                "snapshot_in_use", "immutable snapshot is referenced by a domain"},
        Refusal{"PoolTooSmall",
                [](RestoreSnapshotTest& t) {
                  // One byte short. ExactlyEnoughFreeSpaceIsEnough takes the other side of this
                  // limit.
                  t.host_.pools.at(std::string(kManagedPool)).available = kSnapshotCapacity - 1;
                },
                kOperation, kKey, "restore_storage_full", "managed storage pool does not have enough free space"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST_F(RestoreSnapshotTest, ExactlyEnoughFreeSpaceIsEnough) {
  host_.pools.at(std::string(kManagedPool)).available = kSnapshotCapacity;
  Result<SnapshotMutationResult> restored = Restore();
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
}

TEST_F(RestoreSnapshotTest, AFailedSwitchRollsBackAndStartsTheVMAgain) {
  VM().state = VIR_DOMAIN_RUNNING;
  const std::string definition_before = VM().xml;
  // The define fails and leaves the definition alone, so SwitchFailure reads back the old root
  // volume and chooses the rollback.
  host_.FailCall("virDomainDefineXML", FakeError(VIR_ERR_INTERNAL_ERROR), 1, 1);
  Result<SnapshotMutationResult> restored = Restore();
  ASSERT_FALSE(restored.has_value());
  // Both rollback steps worked, so the host is known to be as before and the failure needs no
  // uncertain mark.
  EXPECT_FALSE(IsUncertain(restored.error()));
  EXPECT_EQ(MessageOf(restored.error()), "switch restored system disk failed");
  EXPECT_EQ(VM().xml, definition_before);
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  EXPECT_EQ(Volume(RestoreVolume()), nullptr);
  EXPECT_NE(Volume(RootVolumeName(kUuid)), nullptr);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(RestoreSnapshotTest, RollbackFailuresMakeTheFailureUncertain) {
  struct Case {
    std::string name;
    std::string failing_call;  // besides the switch
  };
  for (const Case& c : std::vector<Case>{{"clone not deleted", "virStorageVolDelete"},
                                         {"VM not started again", "virDomainCreate"}}) {
    SCOPED_TRACE(c.name);
    // Needed in each round: for a VM that was off, the rollback would skip virDomainCreate and the
    // second case would have nothing to fail.
    VM().state = VIR_DOMAIN_RUNNING;
    host_.FailCall("virDomainDefineXML", FakeError(VIR_ERR_INTERNAL_ERROR), 1, 1);
    host_.FailCall(c.failing_call, FakeError(VIR_ERR_INTERNAL_ERROR), 1, 1);
    Result<SnapshotMutationResult> restored = Restore();
    ASSERT_FALSE(restored.has_value());
    EXPECT_TRUE(IsUncertain(restored.error()));
    // Removes the clone that the first case leaves behind. Otherwise the second would stop at
    // "restore_volume_exists", which is uncertain too, and would pass without ever reaching the
    // rollback.
    host_.pools.at(std::string(kManagedPool)).volumes.erase(RestoreVolume());
  }
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(RestoreSnapshotTest, ADefineFailureAfterWhichTheDefinitionChangedIsNotRolledBack) {
  host_.FailCall("virDomainDefineXML", FakeError(VIR_ERR_INTERNAL_ERROR), 1, 1);
  // The daemon applied the definition but the answer was lost.
  host_.AfterCall("virDomainDefineXML", [this] {
    // Changing the root volume in the metadata is enough, as that is the value SwitchFailure
    // compares with the old one.
    ManagedMetadata metadata = Metadata();
    metadata.root_volume = RestoreVolume();
    RedefineVM(metadata);
  });
  Result<SnapshotMutationResult> restored = Restore();
  ASSERT_FALSE(restored.has_value());
  EXPECT_TRUE(IsUncertain(restored.error()));
  // The clone has to survive, because the VM may already depend on it.
  EXPECT_NE(Volume(RestoreVolume()), nullptr);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(RestoreSnapshotTest, AnOldRootStillReferencedElsewhereStaysAsPendingCleanup) {
  VM().state = VIR_DOMAIN_RUNNING;
  // This reference holds up only the deletion of the old root. The switch itself goes through, as
  // the checks below show.
  AddOtherDomain(OldRootPath());
  Result<SnapshotMutationResult> restored = Restore();
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(CodeOf(restored.error()), "snapshot_restore_cleanup_pending");
  EXPECT_EQ(MessageOf(restored.error()), "snapshot restore committed but the old root volume is still referenced");
  EXPECT_TRUE(IsUncertain(restored.error()));
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  EXPECT_EQ(RootSource(), host_.VolumePath(std::string(kManagedPool), RestoreVolume()));
  EXPECT_NE(Volume(RootVolumeName(kUuid)), nullptr);
  // The marker keeps the name of the leftover volume, since it is cleared only after a successful
  // deletion.
  EXPECT_EQ(Metadata().pending_cleanup_volume, RootVolumeName(kUuid));
  EXPECT_EQ(Metadata().disk_transition_id, kOperation);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST(RestartOriginalDomainTest, StartsOnlyAStoppedDomainThatHadBeenRunning) {
  testing::FakeHost host;
  // An empty definition will do, because the function asks only for the power state and never
  // reads the XML.
  host.AddDomain(kUuid, "vm", "<domain/>");
  Domain domain = OwnDomain(host.Api(), host.Api().virDomainLookupByUUIDString(host.Connection(), kUuid));
  ASSERT_TRUE(RestartOriginalDomain(host.Api(), domain.get(), false).has_value());
  // With was_running false the function returns before it asks the host anything.
  EXPECT_EQ(host.CallCount("virDomainIsActive"), 0);
  ASSERT_TRUE(RestartOriginalDomain(host.Api(), domain.get(), true).has_value());
  EXPECT_EQ(host.domains.at(kUuid).state, VIR_DOMAIN_RUNNING);
  ASSERT_TRUE(RestartOriginalDomain(host.Api(), domain.get(), true).has_value());
  // Three calls but one start: the first was told that the VM had been off, and the third found it
  // already active.
  EXPECT_EQ(host.CallCount("virDomainCreate"), 1);
}

}  // namespace
}  // namespace zarn::hypervisor
