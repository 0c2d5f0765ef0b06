// Reinstall evidence on the fake libvirt host: the new root volume, the
// switch marker and the power state decide; a committed switch with its
// previous root pending gives the root-switch cleanup plan.
#include "agent/hypervisor/inspection/reinstall_evidence.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/snapshot/snapshot_host_fixture.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

using snapshot_testing::kUuid;

// The new root volume's name is derived from this id, so the record, the marker and the volume
// must all use the same one.
constexpr const char* kOperationId = "op-reinstall-0001";

// The inspection takes only the operation and resource ids from the record. The failed state and
// the possible effect describe the situation in which it is asked.
operation::Record ReinstallRecord() {
  operation::Record record;
  record.operation_id = kOperationId;
  record.resource_id = kUuid;
  record.action = "reinstall-vm";
  record.fingerprint = "fingerprint-1";
  record.state = "failed";
  record.effect_may_have_applied = true;
  return record;
}

// Prepares a stopped VM on its original root, which the helpers then move into the states a
// reinstall can leave. The members are public because the row lambdas call them from outside the
// class.
class ReinstallEvidenceTest : public snapshot_testing::SnapshotHostTest {
 public:
  void SetUp() override {
    SnapshotHostTest::SetUp();
    ManagedMetadata metadata = Metadata();
    metadata.snapshots.clear();  // a reinstall never runs beside snapshots
    Define(metadata, VIR_DOMAIN_SHUTOFF);
  }
  void TearDown() override { EXPECT_EQ(host_.LiveHandles(), 0); }

  static std::string NewRoot() { return ReinstallVolumeName(kUuid, kOperationId); }
  static std::string OldRoot() { return RootVolumeName(kUuid); }

  // The VM as the reinstall's switch leaves it: the new volume as root, the
  // old one pending cleanup, the marker of this operation.
  void Switch(bool was_running, int state) {
    // Only adds the new volume; the old root stays in the pool until a row erases it. The ULL
    // suffix matters, as 20 GiB does not fit in a 32-bit int.
    host_.pools.at(std::string(kManagedPool)).volumes[NewRoot()] = snapshot_testing::Qcow2Volume(20ULL << 30);
    ManagedMetadata metadata = Metadata();
    metadata.root_volume = NewRoot();
    metadata.pending_cleanup_volume = OldRoot();
    metadata.disk_transition_kind = "reinstall";
    metadata.disk_transition_id = kOperationId;
    metadata.disk_transition_was_running = was_running;
    Define(metadata, state);
  }
  // Rewrites the whole definition from the metadata, so the root disk's path follows
  // metadata.root_volume. Changing the metadata alone would leave the disk pointing at the other
  // volume.
  void Define(const ManagedMetadata& metadata, int state, const std::string& extra_devices = "") {
    const std::string path = host_.VolumePath(std::string(kManagedPool), metadata.root_volume);
    std::string xml = managed_domain_testing::DomainXml(
        metadata,
        (managed_domain_testing::RootDisk("qcow2", path) + managed_domain_testing::kSeedDisk + extra_devices).c_str());
    // The VM's description reads the OS type.
    xml.insert(xml.find("<devices>"), "<os><type arch='x86_64' machine='q35'>hvm</type></os>");
    VM().xml = xml;
    VM().state = state;
  }
  // Changes the current metadata and defines the VM again with its power state kept. Extra devices
  // from an earlier Define are dropped, so add those last.
  void Edit(const std::function<void(ManagedMetadata&)>& change) {
    ManagedMetadata metadata = Metadata();
    change(metadata);
    Define(metadata, VM().state);
  }

  // Records a failure explicitly when the domain cannot be found, because the empty answer would
  // otherwise satisfy the rows that expect nothing. ASSERT macros cannot be used in a function
  // that returns a value.
  EvidenceWithCleanup Inspect() {
    Result<Domain> domain = DomainByUUID(Context(), host_.Api(), host_.Connection(), kUuid);
    if (!domain) {
      ADD_FAILURE() << managed_domain_testing::Describe(domain.error());
      return {};
    }
    return InspectReinstallOperation(InspectionHost{host_.Api(), host_.Connection(), local_, nullptr}, domain->get(),
                                     ReinstallRecord());
  }

  LocalConfig local_;
};

// What a row expects: a concluded failure's code, a success, or the plan's
// steps; nothing at all when every member is empty.
struct Row {
  std::string name;
  std::function<void(ReinstallEvidenceTest&)> arrange;
  std::string failure_code;
  // The defaults let a row stop at its failure code; rows for a success or a plan pass an empty
  // code first.
  bool succeeded = false;
  std::vector<std::string> steps = {};
};

// GoogleTest picks this up when it prints a parameter, so a failing row shows its name and not a
// dump of its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ReinstallEvidenceRowTest : public ReinstallEvidenceTest, public ::testing::WithParamInterface<Row> {};

// A conclusion is expected only for a failure code or a success. A row with cleanup steps
// therefore also checks that the evidence stays open while cleanup is pending.
TEST_P(ReinstallEvidenceRowTest, Decides) {
  GetParam().arrange(*this);
  const EvidenceWithCleanup found = Inspect();
  const bool concluded = !GetParam().failure_code.empty() || GetParam().succeeded;
  EXPECT_EQ(found.evidence.concluded, concluded);
  EXPECT_EQ(found.evidence.succeeded, GetParam().succeeded);
  EXPECT_EQ(found.evidence.error_code, GetParam().failure_code);
  EXPECT_EQ(found.cleanup.steps, GetParam().steps);
  if (!GetParam().failure_code.empty()) {
    EXPECT_EQ(found.evidence.message, "host evidence confirms the reinstall did not switch the root volume");
  }
}

// The row name becomes the test name, so it must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReinstallEvidenceRowTest,
    ::testing::Values(
        Row{"NewVolumeAbsentWithoutMarker", [](ReinstallEvidenceTest&) {}, "reinstall_not_committed"},
        Row{"NewVolumeAbsentWithAnotherOperationsMarker",
            [](ReinstallEvidenceTest& t) {
              // A marker left by another operation says nothing about this one, so the absent
              // volume still proves that the reinstall did not switch.
              t.Edit([](ManagedMetadata& m) {
                m.disk_transition_kind = "snapshot_restore";
                m.disk_transition_id = "op-restore-0001";
              });
            },
            "reinstall_not_committed"},
        Row{"NewVolumeAbsentWithItsOwnMarker",
            [](ReinstallEvidenceTest& t) {
              // Here the metadata claims the operation while its volume is missing. The two
              // contradict each other, so no failure is concluded.
              t.Edit([](ManagedMetadata& m) {
                m.disk_transition_kind = "reinstall";
                m.disk_transition_id = kOperationId;
              });
            },
            ""},
        Row{"NewVolumeMadeRootNotSwitched",
            [](ReinstallEvidenceTest& t) {
              // Creates the volume without touching the metadata, which still names the old root:
              // the state between making the volume and switching to it.
              t.host_.pools.at(std::string(kManagedPool)).volumes[t.NewRoot()] =
                  snapshot_testing::Qcow2Volume(20ULL << 30);
            },
            ""},
        Row{"SwitchedUnderAnotherKind",
            [](ReinstallEvidenceTest& t) {
              // Everything else is as after a switch, so the kind alone must be enough to reject
              // the marker.
              t.Switch(false, VIR_DOMAIN_SHUTOFF);
              t.Edit([](ManagedMetadata& m) { m.disk_transition_kind = "snapshot_restore"; });
            },
            ""},
        Row{"SwitchedWasRunningNotStartedAgain",
            [](ReinstallEvidenceTest& t) { t.Switch(true, VIR_DOMAIN_SHUTOFF); }, ""},
        Row{"SwitchedOldRootStillThere", [](ReinstallEvidenceTest& t) { t.Switch(false, VIR_DOMAIN_SHUTOFF); }, "",
            false, {"delete_previous_root", "persist_cleanup_metadata"}},
        Row{"SwitchedOldRootGoneMetadataNotCleaned",
            [](ReinstallEvidenceTest& t) {
              // The VM runs again and the old root is gone, but the metadata still lists it as
              // pending. Only the metadata step remains.
              t.Switch(true, VIR_DOMAIN_RUNNING);
              t.host_.pools.at(std::string(kManagedPool)).volumes.erase(t.OldRoot());
            },
            "", false, {"persist_cleanup_metadata"}},
        Row{"SwitchedOldRootStillAttachedToTheVMItself",
            [](ReinstallEvidenceTest& t) {
              // Defines the VM a second time with the old root as an extra disk. A volume that is
              // still attached must not be offered for deletion, so the plan has no steps.
              t.Switch(false, VIR_DOMAIN_SHUTOFF);
              t.Define(t.Metadata(), VIR_DOMAIN_SHUTOFF, snapshot_testing::ExtraDisk(t.OldRootPath()));
            },
            ""},
        Row{"CommittedAndCleanRunningAgain",
            [](ReinstallEvidenceTest& t) {
              // With the VM running again, no pending volume in the metadata and the old root
              // erased, nothing is left to clean and the success is concluded.
              t.Switch(true, VIR_DOMAIN_RUNNING);
              t.Edit([](ManagedMetadata& m) { m.pending_cleanup_volume.clear(); });
              t.host_.pools.at(std::string(kManagedPool)).volumes.erase(t.OldRoot());
            },
            "", true},
        Row{"CommittedAndCleanButPaused",
            [](ReinstallEvidenceTest& t) {
              // Paused does not count as being back in the running state, so the switch is not yet
              // taken as committed.
              t.Switch(true, VIR_DOMAIN_PAUSED);
              t.Edit([](ManagedMetadata& m) { m.pending_cleanup_volume.clear(); });
            },
            ""}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// Decodes the result strictly into VMMetadata, so a field that type does not know would fail the
// test.
TEST_F(ReinstallEvidenceTest, ACommittedReinstallIsDescribedAsTheReinstallReturnsIt) {
  Switch(true, VIR_DOMAIN_RUNNING);
  Edit([](ManagedMetadata& m) { m.pending_cleanup_volume.clear(); });
  const EvidenceWithCleanup found = Inspect();
  ASSERT_TRUE(found.evidence.succeeded);
  VMMetadata described_value;
  ASSERT_TRUE(json::DecodeStrict(found.evidence.result, described_value).has_value()) << found.evidence.result;
  const VMMetadata* described = &described_value;
  EXPECT_EQ(described->uuid, kUuid);
  EXPECT_EQ(described->status, "running");
  EXPECT_TRUE(described->reinstall_committed);
  EXPECT_FALSE(described->cleanup_pending);
  // A false cleanup_pending is left out of the document, not written as false, and decoding gives
  // false again.
  EXPECT_EQ(found.evidence.result.find("cleanup_pending"), std::string::npos);
}

// The plan's evidence names both root volumes and the state of the pending one. Once the old root
// disappears the evidence must change, so a plan made earlier can be told from the current one.
TEST_F(ReinstallEvidenceTest, ThePlanPinsBothRootsAndChangesWithThePendingVolume) {
  Switch(false, VIR_DOMAIN_SHUTOFF);
  const CleanupInspection present = Inspect().cleanup;
  const auto has = [](const CleanupInspection& plan, const std::string& evidence) {
    for (const std::string& item : plan.evidence) {
      // Compares prefixes because an item may continue with details, as the trailing colon of
      // "pending-root-state:present:" suggests.
      if (item.starts_with(evidence)) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(present, "pending-root:" + OldRoot()));
  EXPECT_TRUE(has(present, "active-root:" + NewRoot()));
  EXPECT_TRUE(has(present, "pending-root-state:present:"));

  host_.pools.at(std::string(kManagedPool)).volumes.erase(OldRoot());
  const CleanupInspection absent = Inspect().cleanup;
  EXPECT_TRUE(has(absent, "pending-root-state:absent"));
  EXPECT_NE(absent.evidence, present.evidence);
}

TEST_F(ReinstallEvidenceTest, UnreadableHostGivesNothing) {
  Switch(false, VIR_DOMAIN_SHUTOFF);
  // Without this failure the same host would give a cleanup plan, so the empty answer comes from
  // the lookup alone.
  host_.FailCall("virStorageVolLookupByName", testing::FakeError(VIR_ERR_INTERNAL_ERROR));
  const EvidenceWithCleanup unreadable_volume = Inspect();
  EXPECT_FALSE(unreadable_volume.evidence.concluded);
  EXPECT_TRUE(unreadable_volume.cleanup.steps.empty());
}

}  // namespace
}  // namespace zarn::hypervisor
