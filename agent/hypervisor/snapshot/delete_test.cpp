/*
 * Runs DeleteSnapshot against the fixture's fake host and checks both the returned result and what
 * is left on that host. The fixture starts with a snapshot that has its volume and its entry, and
 * each test bends that state or makes a libvirt call fail before deleting. Call counts show which
 * steps were reached, and a live handle count of zero shows that the handles were released.
 */
#include "agent/hypervisor/snapshot/delete.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/snapshot/snapshot_host_fixture.h"

namespace zarn::hypervisor {
namespace {

using operation::IsUncertain;
using snapshot_testing::kKey;
using snapshot_testing::kUuid;
using snapshot_testing::NotApplied;
using testing::CodeOf;
using testing::FakeError;
using testing::MessageOf;

class DeleteSnapshotTest : public snapshot_testing::SnapshotHostTest {
 public:
  // The key can be replaced to test malformed ones, while the VM stays the fixture's own and the
  // request is left empty.
  Result<SnapshotMutationResult> Delete(const std::string& key = kKey) {
    return DeleteSnapshot(Background(), host_.Api(), host_.Connection(), kUuid, key, {});
  }
};

TEST_F(DeleteSnapshotTest, RemovesTheVolumeAndTheEntry) {
  const std::string definition_before = VM().xml;
  Result<SnapshotMutationResult> deleted = Delete();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(deleted->snapshot_key, kKey);
  EXPECT_TRUE(deleted->deleted);
  EXPECT_FALSE(deleted->restored);
  EXPECT_TRUE(deleted->power_state.empty());
  EXPECT_EQ(Volume(SnapshotVolume()), nullptr);
  EXPECT_TRUE(Metadata().snapshots.empty());
  // The root volume name must survive, which shows that the rewrite dropped the entry and not the
  // rest of the metadata.
  EXPECT_EQ(Metadata().root_volume, RootVolumeName(kUuid));
  EXPECT_EQ(host_.LastFlags("virStorageVolDelete"), 0U);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(DeleteSnapshotTest, AnEntryWhoseVolumeIsGoneIsRemovedAlone) {
  // Erased directly in the fake pool, so the count of virStorageVolDelete calls below stays at
  // zero unless the code makes one.
  host_.pools.at(std::string(kManagedPool)).volumes.erase(SnapshotVolume());
  Result<SnapshotMutationResult> deleted = Delete();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_TRUE(deleted->deleted);
  EXPECT_TRUE(Metadata().snapshots.empty());
  EXPECT_EQ(host_.CallCount("virStorageVolDelete"), 0);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(DeleteSnapshotTest, ARunningVMWithAnActiveJobIsRefusedAndAShutOffOneIsNotAsked) {
  VM().state = VIR_DOMAIN_RUNNING;
  VM().job_type = VIR_DOMAIN_JOB_UNBOUNDED;
  VM().job_operation = VIR_DOMAIN_JOB_OPERATION_BACKUP;
  Result<SnapshotMutationResult> refused = Delete();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(CodeOf(refused.error()), "domain_job_active");
  EXPECT_TRUE(NotApplied(refused.error()));
  EXPECT_NE(Volume(SnapshotVolume()), nullptr);
  EXPECT_EQ(Metadata().snapshots.size(), 1U);

  // Only the power state changes and the job stays set, so the success below shows that the job of
  // a shut off VM does not matter.
  VM().state = VIR_DOMAIN_SHUTOFF;
  // The refused attempt may have raised this count already, so the second attempt is compared with
  // the value read here and not with zero.
  const int job_reads = host_.CallCount("virDomainGetJobStats");
  Result<SnapshotMutationResult> deleted = Delete();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(host_.CallCount("virDomainGetJobStats"), job_reads);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

// Every refusal before the first change: the host stays as it was and the
// failure is not applied.
struct Refusal {
  // Becomes the suffix of the generated test name, so it must be unique and hold only characters
  // that GoogleTest accepts there.
  std::string name;
  // Brings the host into the state to be refused, and runs before the test records its baseline.
  std::function<void(DeleteSnapshotTest&)> arrange;
  std::string key;
  std::string code;
  std::string message;
};

class DeleteSnapshotRefusalTest : public DeleteSnapshotTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DeleteSnapshotRefusalTest, ChangesNothingAndIsNotApplied) {
  GetParam().arrange(*this);
  // Read after the arrangement, which may itself rewrite the definition or remove the volume. What
  // follows then measures the deletion alone.
  const std::string definition_before = VM().xml;
  const bool had_volume = Volume(SnapshotVolume()) != nullptr;

  Result<SnapshotMutationResult> deleted = Delete(GetParam().key);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(CodeOf(deleted.error()), GetParam().code);
  EXPECT_EQ(MessageOf(deleted.error()), GetParam().message);
  EXPECT_TRUE(NotApplied(deleted.error()));
  EXPECT_EQ(VM().xml, definition_before);
  EXPECT_EQ(Volume(SnapshotVolume()) != nullptr, had_volume);
  // Counts cannot be negative, so a sum of zero proves that neither changing call was made.
  EXPECT_EQ(host_.CallCount("virStorageVolDelete") + host_.CallCount("virDomainDefineXML"), 0);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

// Clears the snapshot list in the metadata and leaves the volume in its pool. It serves as a whole
// arrangement and as one half of another.
void WithoutEntry(DeleteSnapshotTest& t) {
  ManagedMetadata metadata = t.Metadata();
  metadata.snapshots.clear();
  t.RedefineVM(metadata);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteSnapshotRefusalTest,
    ::testing::Values(
        Refusal{"MalformedKey", [](DeleteSnapshotTest&) {}, std::string(32, 'A'), "invalid_snapshot_id",
                "snapshot key is invalid"},
        Refusal{"NeitherEntryNorVolume",
                [](DeleteSnapshotTest& t) {
                  // Both halves have to go: with only the volume missing the deletion succeeds,
                  // and with only the entry missing it ends in the inconsistency conflict.
                  t.host_.pools.at(std::string(kManagedPool)).volumes.erase(t.SnapshotVolume());
                  WithoutEntry(t);
                },
                kKey, "snapshot_not_found", "snapshot was not found"},
        Refusal{"VolumeWithoutEntry", WithoutEntry, kKey, "snapshot_artifacts_inconsistent",
                "snapshot volume exists without managed metadata"},
        Refusal{"VolumeAttachedToTheVMItself",
                [](DeleteSnapshotTest& t) {
                  // The metadata is passed back unchanged, so the entry still exists and the extra
                  // disk alone causes the refusal.
                  t.RedefineVM(t.Metadata(), snapshot_testing::ExtraDisk(t.SnapshotPath()));
                },
                kKey, "snapshot_in_use", "snapshot volume is referenced by a domain"},
        Refusal{"VolumeAttachedToAnotherDomain", [](DeleteSnapshotTest& t) { t.AddOtherDomain(t.SnapshotPath()); },
                kKey, "snapshot_in_use", "snapshot volume is referenced by a domain"},
        Refusal{"VolumeNotQcow2", [](DeleteSnapshotTest& t) { t.Volume(t.SnapshotVolume())->format = "raw"; }, kKey,
                "invalid_qcow2_volume", "managed volume is not qcow2"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST_F(DeleteSnapshotTest, AFailedDeletionAfterWhichTheVolumeIsGoneCountsAsDone) {
  // The hook removes the volume just before the call reports its failure. The lookup that follows
  // therefore finds nothing, and the deletion goes on to the entry.
  host_.BeforeCall("virStorageVolDelete", [this] {
    host_.pools.at(std::string(kManagedPool)).volumes.erase(SnapshotVolume());
  });
  host_.FailCall("virStorageVolDelete", FakeError(VIR_ERR_INTERNAL_ERROR));
  Result<SnapshotMutationResult> deleted = Delete();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_TRUE(Metadata().snapshots.empty());
}

// The three blocks share one host and depend on their order. The first leaves volume and entry,
// the second removes the volume but keeps the entry, and the third starts from that remaining
// entry.
TEST_F(DeleteSnapshotTest, FailuresFromTheVolumeDeletionOnAreUncertain) {
  {
    SCOPED_TRACE("volume still there");
    // This failure must not outlast the block, because the next one needs the volume deletion to
    // work.
    host_.FailCall("virStorageVolDelete", FakeError(VIR_ERR_INTERNAL_ERROR), 1, 1);
    Result<SnapshotMutationResult> deleted = Delete();
    ASSERT_FALSE(deleted.has_value());
    EXPECT_TRUE(IsUncertain(deleted.error()));
    EXPECT_NE(Volume(SnapshotVolume()), nullptr);
    EXPECT_EQ(Metadata().snapshots.size(), 1U);
  }
  {
    SCOPED_TRACE("entry not written back");
    host_.FailCall("virDomainDefineXML", FakeError(VIR_ERR_INTERNAL_ERROR), 1, 1);
    Result<SnapshotMutationResult> deleted = Delete();
    ASSERT_FALSE(deleted.has_value());
    EXPECT_TRUE(IsUncertain(deleted.error()));
    EXPECT_EQ(Volume(SnapshotVolume()), nullptr);
    EXPECT_EQ(Metadata().snapshots.size(), 1U);
  }
  {
    SCOPED_TRACE("the repeat finishes the deletion");
    // The volume is already gone, so the plan carries an empty handle and only the metadata is
    // rewritten.
    Result<SnapshotMutationResult> deleted = Delete();
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    EXPECT_TRUE(Metadata().snapshots.empty());
  }
  EXPECT_EQ(host_.LiveHandles(), 0);
}

}  // namespace
}  // namespace zarn::hypervisor
