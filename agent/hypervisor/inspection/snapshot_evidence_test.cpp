// Snapshot evidence on the fake libvirt host: creation, deletion and
// restore judged from the snapshot entry, the snapshot volume and the
// root-switch marker; the leftover plans; the abortable backup job.
#include "agent/hypervisor/inspection/snapshot_evidence.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/snapshot/documents.h"
#include "agent/hypervisor/snapshot/snapshot_host_fixture.h"

namespace zarn::hypervisor {
namespace {

using snapshot_testing::kKey;
using snapshot_testing::kUuid;

// Used both in the record and in the restore marker, and part of the restored volume's name, so
// the three agree unless a case changes one.
constexpr const char* kOperationId = "op-snapshot-0001";
// Well formed, so a case using it passes the key check and fails only later, at the volume or its
// path.
const std::string kOtherKey(32, 'b');

// The defaults, "failed" with a possibly applied effect, are one of the two record states that
// InspectMatchingBackupJob accepts, so a test overrides only what it varies.
operation::Record RecordOf(std::string action, std::string state = "failed", bool may_have_applied = true) {
  operation::Record record;
  record.operation_id = kOperationId;
  record.resource_id = kUuid;
  record.action = std::move(action);
  record.fingerprint = "fingerprint-1";
  record.state = std::move(state);
  record.effect_may_have_applied = may_have_applied;
  return record;
}

// What a test compares: the evidence and the plan's steps.
struct Found {
  // The default values let a table row name only what it expects: `{.steps = {...}}` also states
  // that nothing was concluded and no code or result was given.
  bool concluded = false;
  bool succeeded = false;
  std::string code = "";
  std::string result = "";
  std::vector<std::string> steps = {};

  friend bool operator==(const Found&, const Found&) = default;
};

// Lets GoogleTest print both sides of a failed comparison as readable text.
std::ostream& operator<<(std::ostream& out, const Found& found) {
  out << "{concluded=" << found.concluded << ", succeeded=" << found.succeeded << ", code=" << found.code
      << ", result=" << found.result << ", steps=[";
  for (const std::string& step : found.steps) out << step << " ";
  return out << "]}";
}

// Leaves out the error message and the plan's evidence lines; the tests of the plans check the
// latter by prefix.
Found FoundOf(const EvidenceWithCleanup& found) {
  return Found{found.evidence.concluded, found.evidence.succeeded, found.evidence.error_code, found.evidence.result,
               found.cleanup.steps};
}

// No conclusion, no code, no result and no steps: the expected value wherever the facts are
// unreadable, malformed or undecided.
const Found kNothing{};

// Compares prefixes because the rest of an evidence line can depend on the state of the fake host.
bool HasEvidenceStartingWith(const CleanupInspection& plan, const std::string& prefix) {
  for (const std::string& evidence : plan.evidence) {
    if (evidence.starts_with(prefix)) return true;
  }
  return false;
}

class SnapshotEvidenceTest : public snapshot_testing::SnapshotHostTest {
 public:
  // Every test also checks for leaked handles. The larger tables repeat the check after each case,
  // so that a leak is reported with the name of the case that caused it.
  void TearDown() override { EXPECT_EQ(host_.LiveHandles(), 0); }
  // The fixture's host as SetUp arranged it, for the next case of a table.
  // Faults of earlier cases must have been used up (FailCall with times).
  void Fresh() {
    host_.domains.clear();
    host_.pools.clear();
    // SetUp is virtual, so in BackupJobTest this also runs that class's arrangement and each case
    // starts again with a running backup.
    SetUp();
  }

  InspectionHost Host() { return InspectionHost{host_.Api(), host_.Connection(), local_, nullptr}; }

  // Reports a missing domain with ADD_FAILURE because the ASSERT macros cannot be used in a
  // function that returns a value. The domain handle lives until the inspection is done and is
  // released on return.
  EvidenceWithCleanup Inspect(const operation::Record& record) {
    Result<Domain> domain = DomainByUUID(Context(), host_.Api(), host_.Connection(), kUuid);
    if (!domain) {
      ADD_FAILURE() << managed_domain_testing::Describe(domain.error());
      return {};
    }
    return InspectSnapshotOperation(Host(), domain->get(), record);
  }

  OperationAbortInspection AbortJob(const operation::Record& record) {
    Result<Domain> domain = DomainByUUID(Context(), host_.Api(), host_.Connection(), kUuid);
    if (!domain) {
      ADD_FAILURE() << managed_domain_testing::Describe(domain.error());
      return {};
    }
    return InspectMatchingBackupJob(Host(), domain->get(), record);
  }

  // The entry's snapshot volume with the capacity the entry records.
  void MatchVolumeToEntry() { Volume(SnapshotVolume())->capacity = Metadata().snapshots.front().size_bytes; }
  // Drops every snapshot entry from the metadata but leaves the volume in the pool, which is the
  // state of a volume without an entry.
  void RemoveEntry() {
    ManagedMetadata metadata = Metadata();
    metadata.snapshots.clear();
    RedefineVM(metadata);
  }
  // The opposite leftover: the volume goes and the metadata entry stays.
  void RemoveVolume() { host_.pools.at(std::string(kManagedPool)).volumes.erase(SnapshotVolume()); }

  LocalConfig local_;
};

// Runs both verbs through all four combinations of entry and volume, then through actions that
// must give nothing however the host looks.
TEST_F(SnapshotEvidenceTest, CreationAndDeletionByEntryAndVolume) {
  const std::string create = "create-snapshot:" + kKey + ":crash";
  const std::string remove = "delete-snapshot:" + kKey;
  // The expected document carries the entry's own consistency, "crash", and is therefore the same
  // for the "crash" and the "filesystem" request below.
  const std::string created =
      R"({"id":")" + kKey + R"(","snapshot_key":")" + kKey +
      R"(","name":"before upgrade","created_at":"2023-11-14T22:13:20Z","state":"ready","consistency":"crash",)"
      R"("size_bytes":1024,"created":true})";
  struct Case {
    std::string name;
    std::string action;
    // Whether the snapshot's metadata entry, and below it the volume, is left in place before the
    // inspection.
    bool entry;
    bool volume;
    Found expected;
  };
  const Case cases[] = {
      {"created", create, true, true, {true, true, "", created}},
      {"created crash-consistent after a filesystem request", "create-snapshot:" + kKey + ":filesystem", true, true,
       {true, true, "", created}},
      {"never created", create, false, false, {true, false, "snapshot_not_created"}},
      {"volume left without entry", create, false, true, {.steps = {"delete_snapshot_volume"}}},
      {"entry left without volume", create, true, false, {.steps = {"remove_snapshot_metadata"}}},
      {"deletion did not happen", remove, true, true, {true, false, "snapshot_not_deleted"}},
      {"deleted", remove, false, false, {true, true, "", R"({"snapshot_key":")" + kKey + R"(","deleted":true})"}},
      {"deletion left the entry", remove, true, false, {.steps = {"remove_snapshot_metadata"}}},
      {"deletion left the volume", remove, false, true, {.steps = {"delete_snapshot_volume"}}},
      // Malformed or foreign actions read nothing.
      {"crash recorded, filesystem impossible to downgrade", "create-snapshot:" + kKey + ":filesystem", false, false,
       {true, false, "snapshot_not_created"}},
      {"unknown consistency", "create-snapshot:" + kKey + ":full", false, false, kNothing},
      {"creation without consistency", "create-snapshot:" + kKey, false, false, kNothing},
      {"deletion with an extra part", remove + ":crash", false, false, kNothing},
      {"upper-case key", "delete-snapshot:" + std::string(32, 'A'), false, false, kNothing},
      {"short key", "delete-snapshot:abc", false, false, kNothing},
      {"unknown verb", "clone-snapshot:" + kKey, false, false, kNothing},
  };
  for (const Case& c : cases) {
    Fresh();
    // Must come before the removals, since it reads the first entry and writes to the volume, and
    // either may be gone after them.
    MatchVolumeToEntry();
    if (!c.entry) RemoveEntry();
    if (!c.volume) RemoveVolume();
    EXPECT_EQ(FoundOf(Inspect(RecordOf(c.action))), c.expected) << c.name;
    EXPECT_EQ(host_.LiveHandles(), 0) << c.name;
  }
}

// Entry and volume are both present in each case, so neither a failure nor a leftover plan
// applies; a disagreement between them must also keep the creation from being called a success.
TEST_F(SnapshotEvidenceTest, CreationWithEntryAndVolumeThatDoNotAgreeGivesNothing) {
  struct Case {
    std::string name;
    std::string consistency;  // requested
    std::function<void(SnapshotEvidenceTest&)> arrange;
  };
  // The first case arranges nothing: it relies on the fixture's volume having a capacity other
  // than the entry's size. The other two align the sizes first, so that only the consistency or
  // the format can be the cause.
  const Case cases[] = {
      {"capacity differs from the entry's size", "crash", [](SnapshotEvidenceTest&) {}},
      {"filesystem recorded, crash requested", "crash",
       [](SnapshotEvidenceTest& t) {
         t.MatchVolumeToEntry();
         ManagedMetadata metadata = t.Metadata();
         metadata.snapshots.front().consistency = "filesystem";
         t.RedefineVM(metadata);
       }},
      {"volume not qcow2", "crash",
       [](SnapshotEvidenceTest& t) {
         t.MatchVolumeToEntry();
         t.Volume(t.SnapshotVolume())->format = "raw";
       }},
  };
  for (const Case& c : cases) {
    Fresh();
    c.arrange(*this);
    EXPECT_EQ(FoundOf(Inspect(RecordOf("create-snapshot:" + kKey + ":" + c.consistency))), kNothing) << c.name;
  }
}

// A plan is bound to what was seen on the host, so a later change must show up as a different
// plan, and a volume in use must yield none.
TEST_F(SnapshotEvidenceTest, LeftoverPlansPinTheVolumeAndTheIdleDomain) {
  RemoveEntry();
  EvidenceWithCleanup volume_left = Inspect(RecordOf("delete-snapshot:" + kKey));
  ASSERT_EQ(volume_left.cleanup.steps, std::vector<std::string>{"delete_snapshot_volume"});
  // The colon after the volume name shows that more follows it, which is the part that lets a
  // changed volume alter the plan.
  EXPECT_TRUE(HasEvidenceStartingWith(volume_left.cleanup, "snapshot-volume:" + SnapshotVolume() + ":"));
  EXPECT_TRUE(HasEvidenceStartingWith(volume_left.cleanup, "domain-runtime:inactive"));

  // A changed volume changes the plan.
  Volume(SnapshotVolume())->capacity += 512;
  // Compares whole plans. The steps stay the same after the capacity grows by 512 bytes, so the
  // difference has to come from the evidence.
  EXPECT_NE(Inspect(RecordOf("delete-snapshot:" + kKey)).cleanup, volume_left.cleanup);

  // No plan for a volume some domain uses, nor while the domain is busy.
  AddOtherDomain(SnapshotPath());
  EXPECT_TRUE(Inspect(RecordOf("delete-snapshot:" + kKey)).cleanup.empty());
  // Takes the other domain away again, so that the empty plan checked next is due to the running
  // job and not to the volume being in use.
  host_.domains.erase("6fa459ea-ee8a-3ca4-894e-db77e160355e");
  VM().state = VIR_DOMAIN_RUNNING;
  VM().job_type = VIR_DOMAIN_JOB_UNBOUNDED;
  EXPECT_TRUE(Inspect(RecordOf("delete-snapshot:" + kKey)).cleanup.empty());
}

// With the volume gone, the plan can identify the leftover only by the snapshot key.
TEST_F(SnapshotEvidenceTest, EntryLeftoverPlanNamesTheKey) {
  RemoveVolume();
  EvidenceWithCleanup entry_left = Inspect(RecordOf("delete-snapshot:" + kKey));
  ASSERT_EQ(entry_left.cleanup.steps, std::vector<std::string>{"remove_snapshot_metadata"});
  EXPECT_TRUE(HasEvidenceStartingWith(entry_left.cleanup, "snapshot-metadata:" + kKey));
}

// A lookup that fails must not pass for an absent volume: with the entry already removed, that
// mistake would report the deletion as succeeded.
TEST_F(SnapshotEvidenceTest, UnreadableVolumeGivesNothing) {
  RemoveEntry();  // would otherwise offer the volume's plan
  host_.FailCall("virStorageVolLookupByName", testing::FakeError(VIR_ERR_INTERNAL_ERROR), 1, 1);
  EXPECT_EQ(FoundOf(Inspect(RecordOf("delete-snapshot:" + kKey))), kNothing);
}

// ---- restore ----

class SnapshotRestoreEvidenceTest : public SnapshotEvidenceTest {
 public:
  // Built with the same function as the inspection uses, from the same UUID and operation id, so
  // the tests follow any change of the naming scheme.
  std::string Restored() const { return SnapshotRestoreVolumeName(kUuid, kOperationId); }
  std::string OldRoot() const { return RootVolumeName(kUuid); }

  // The VM switched to the restored volume by this operation; the old root
  // still pending cleanup.
  void Switch(bool was_running, int state) {
    // The restored volume is 20 GiB: 20 shifted left by 30 bits is 21,474,836,480 bytes.
    host_.pools.at(std::string(kManagedPool)).volumes[Restored()] = snapshot_testing::Qcow2Volume(20ULL << 30);
    ManagedMetadata metadata = Metadata();
    metadata.root_volume = Restored();
    // Keeping the old root pending makes the default outcome a cleanup plan. Tests that expect
    // success must clear this field.
    metadata.pending_cleanup_volume = OldRoot();
    metadata.disk_transition_kind = "snapshot_restore";
    metadata.disk_transition_id = kOperationId;
    metadata.disk_transition_was_running = was_running;
    Define(metadata, state);
  }
  // Builds the root disk's path from metadata.root_volume, so the domain XML and the metadata name
  // the same root even after Edit changes it.
  void Define(const ManagedMetadata& metadata, int state) {
    const std::string path = host_.VolumePath(std::string(kManagedPool), metadata.root_volume);
    VM().xml = managed_domain_testing::DomainXml(
        metadata, (managed_domain_testing::RootDisk("qcow2", path) + managed_domain_testing::kSeedDisk).c_str());
    VM().state = state;
  }
  // Changes the metadata alone and redefines the domain with its present power state, so it can
  // follow Switch without undoing the state set there.
  void Edit(const std::function<void(ManagedMetadata&)>& change) {
    ManagedMetadata metadata = Metadata();
    change(metadata);
    Define(metadata, VM().state);
  }
};

// Walks a restore through the points where it can have stopped: before the volume, before the root
// switch, before the VM is started again, before the old root is deleted and before the metadata
// is cleaned.
TEST_F(SnapshotRestoreEvidenceTest, RootSwitchDecides) {
  const std::string restore = "restore-snapshot:" + kKey;
  struct Case {
    std::string name;
    std::function<void(SnapshotRestoreEvidenceTest&)> arrange;
    Found expected;
  };
  const Case cases[] = {
      {"never switched", [](SnapshotRestoreEvidenceTest&) {}, {true, false, "snapshot_not_restored"}},
      {"volume not made yet, marker written",
       [](SnapshotRestoreEvidenceTest& t) {
         // Only the marker's presence separates this case from "never switched": the volume is
         // missing in both, but here the operation had begun, so no failure may be concluded.
         t.Edit([](ManagedMetadata& m) {
           m.disk_transition_kind = "snapshot_restore";
           m.disk_transition_id = kOperationId;
         });
       },
       kNothing},
      {"restored volume made, root not switched",
       [](SnapshotRestoreEvidenceTest& t) {
         t.Switch(false, VIR_DOMAIN_SHUTOFF);
         // Puts the old root back in the metadata while the restored volume and the marker stay,
         // which isolates the check on the root volume's name.
         t.Edit([&](ManagedMetadata& m) { m.root_volume = t.OldRoot(); });
       },
       kNothing},
      {"switched but the marker is another operation's",
       [](SnapshotRestoreEvidenceTest& t) {
         t.Switch(false, VIR_DOMAIN_SHUTOFF);
         // The restored volume is the root, yet the marker names another operation, so this
         // operation cannot claim the present state.
         t.Edit([](ManagedMetadata& m) { m.disk_transition_id = "op-other"; });
       },
       kNothing},
      {"switched, was running, not started again",
       [](SnapshotRestoreEvidenceTest& t) { t.Switch(true, VIR_DOMAIN_SHUTOFF); }, kNothing},
      {"switched, old root still there",
       [](SnapshotRestoreEvidenceTest& t) { t.Switch(false, VIR_DOMAIN_SHUTOFF); },
       {.steps = {"delete_previous_root", "persist_cleanup_metadata"}}},
      {"switched, old root gone, metadata not yet cleaned",
       [](SnapshotRestoreEvidenceTest& t) {
         t.Switch(false, VIR_DOMAIN_SHUTOFF);
         // With the old root already gone, the deletion step drops out of the plan and only the
         // metadata step remains.
         t.host_.pools.at(std::string(kManagedPool)).volumes.erase(t.OldRoot());
       },
       {.steps = {"persist_cleanup_metadata"}}},
      {"switched and clean, running again",
       [](SnapshotRestoreEvidenceTest& t) {
         // Both sides of the power rule agree here: the VM was running before the switch and runs
         // now. With the pending volume cleared as well, the restore counts as complete.
         t.Switch(true, VIR_DOMAIN_RUNNING);
         t.Edit([](ManagedMetadata& m) { m.pending_cleanup_volume.clear(); });
       },
       {true, true, "", R"({"snapshot_key":")" + kKey + R"(","restored":true,"power_state":"running"})"}},
      {"snapshot entry gone",
       [](SnapshotRestoreEvidenceTest& t) {
         t.Switch(false, VIR_DOMAIN_SHUTOFF);
         // A missing snapshot entry ends the inspection before the root is looked at, so even a
         // finished switch gives nothing.
         t.Edit([](ManagedMetadata& m) { m.snapshots.clear(); });
       },
       kNothing},
  };
  for (const Case& c : cases) {
    Fresh();
    c.arrange(*this);
    EXPECT_EQ(FoundOf(Inspect(RecordOf(restore))), c.expected) << c.name;
    EXPECT_EQ(host_.LiveHandles(), 0) << c.name;
  }
}

// The cleanup deletes a former root disk, so the plan must name the old and the new root and the
// disk they serve.
TEST_F(SnapshotRestoreEvidenceTest, PendingRootPlanPinsBothRootsAndRefusesAUsedVolume) {
  Switch(false, VIR_DOMAIN_SHUTOFF);
  const CleanupInspection plan = Inspect(RecordOf("restore-snapshot:" + kKey)).cleanup;
  EXPECT_TRUE(HasEvidenceStartingWith(plan, "pending-root:" + OldRoot()));
  EXPECT_TRUE(HasEvidenceStartingWith(plan, "active-root:" + Restored()));
  EXPECT_TRUE(HasEvidenceStartingWith(plan, "pending-root-state:present:"));
  EXPECT_TRUE(HasEvidenceStartingWith(plan, "disk-target:vda"));

  // Once another domain uses the old root's file, deleting it would take that domain's disk away,
  // and the whole plan is withheld.
  AddOtherDomain(OldRootPath());
  EXPECT_TRUE(Inspect(RecordOf("restore-snapshot:" + kKey)).cleanup.empty());
}

// Covers the power-state rule without a host, first with a matching marker and then with one that
// differs.
TEST(DiskTransitionTest, PowerStateDecidesWhileTheMarkerMatches) {
  ManagedMetadata metadata;
  metadata.disk_transition_kind = "snapshot_restore";
  metadata.disk_transition_id = kOperationId;
  struct Case {
    bool was_running;
    int state;
    bool committed;
  };
  // Paused and crashed are refused: a VM that was running must be running or blocked, and one that
  // was not must be shut off or shutting down.
  const Case cases[] = {
      {true, VIR_DOMAIN_RUNNING, true},   {true, VIR_DOMAIN_BLOCKED, true},   {true, VIR_DOMAIN_PAUSED, false},
      {true, VIR_DOMAIN_SHUTOFF, false},  {false, VIR_DOMAIN_SHUTOFF, true},  {false, VIR_DOMAIN_SHUTDOWN, true},
      {false, VIR_DOMAIN_RUNNING, false}, {false, VIR_DOMAIN_CRASHED, false},
  };
  for (const Case& c : cases) {
    metadata.disk_transition_was_running = c.was_running;
    EXPECT_EQ(DiskTransitionCommitted(metadata, "snapshot_restore", kOperationId, c.state), c.committed)
        << c.was_running << " " << c.state;
  }
  // A marker that no longer matches counts as committed whatever the state.
  EXPECT_TRUE(DiskTransitionCommitted(metadata, "reinstall", kOperationId, VIR_DOMAIN_PAUSED));
  // Here the kind matches and only the id differs, while the line above changes only the kind;
  // either difference alone makes the marker foreign.
  EXPECT_TRUE(DiskTransitionCommitted(metadata, "snapshot_restore", "op-other", VIR_DOMAIN_PAUSED));
}

// ---- the backup job ----

TEST(BackupPushMatchesTargetTest, OnlyThePushOfTheRootDiskIntoThatFile) {
  const std::string path = "/var/lib/zarn/managed/vsnap-x.qcow2";
  // The mode text goes straight after the element name, so a case passes it with a leading space,
  // and an empty string leaves the attribute out.
  auto backup = [](std::string mode, std::string disks) {
    return "<domainbackup" + mode + "><disks>" + disks + "</disks></domainbackup>";
  };
  // Gives every field as an attribute value, so a case can spoil one of name, backup flag or file
  // and keep the rest correct.
  auto disk = [](std::string name, std::string backup, std::string file) {
    return "<disk name='" + name + "' backup='" + backup + "' type='file'><driver type='qcow2'/><target file='" +
           file + "'/></disk>";
  };
  const std::string vda = disk("vda", "yes", path);
  struct Case {
    std::string name;
    std::string xml;
    bool matches;
  };
  // The unclean path shows the lexical comparison: "/var/lib//zarn/./managed/x/../vsnap-x.qcow2"
  // loses the double slash, the dot and "x/.." and so equals `path`.
  const Case cases[] = {
      {"push, written mode", backup(" mode='push'", vda), true},
      {"push by default", backup("", vda), true},
      {"same file, not cleaned", backup("", disk("vda", "yes", "/var/lib//zarn/./managed/x/../vsnap-x.qcow2")), true},
      {"pull", backup(" mode='pull'", vda), false},
      {"other file", backup("", disk("vda", "yes", "/var/lib/zarn/managed/vsnap-y.qcow2")), false},
      {"other disk", backup("", disk("vdb", "yes", path)), false},
      {"not backed up", backup("", disk("vda", "no", path)), false},
      {"two disks copied", backup("", vda + disk("vdb", "yes", "/tmp/x")), false},
      {"two disks, one without backup attribute", backup("", vda + "<disk name='vdb'/>"), false},
      // libvirt's own document of a running backup lists the disks it does
      // not copy too.
      {"the seed disk not copied", backup(" mode='push'", vda + "<disk name='sda' backup='no'/>"), true},
      {"a second disk not copied", backup("", disk("vdb", "no", "/tmp/x") + vda), true},
      {"no disks", backup("", ""), false},
      {"target without file", backup("", "<disk name='vda' backup='yes'><target/></disk>"), false},
      {"another document", "<domain><disks>" + vda + "</disks></domain>", false},
      {"not XML", "push vda " + path, false},
  };
  for (const Case& c : cases) EXPECT_EQ(BackupPushMatchesTarget(c.xml, path), c.matches) << c.name;
  // The document that PushBackupXML produces must pass as well; if the two drifted apart, no
  // running backup would be recognised as the operation's own.
  EXPECT_TRUE(BackupPushMatchesTarget(PushBackupXML(path).value(), path));
}

class BackupJobTest : public SnapshotEvidenceTest {
 public:
  // Arranges a creation caught in the middle: the volume exists, the entry is not written yet, and
  // the running domain has a backup job pushing into that volume. The base SetUp must run first,
  // since it creates what is changed here.
  void SetUp() override {
    SnapshotEvidenceTest::SetUp();
    RemoveEntry();
    VM().state = VIR_DOMAIN_RUNNING;
    VM().job_type = VIR_DOMAIN_JOB_UNBOUNDED;
    VM().job_operation = VIR_DOMAIN_JOB_OPERATION_BACKUP;
    VM().backup_xml = PushBackupXML(SnapshotPath()).value();
  }
  const std::string create = "create-snapshot:" + kKey + ":filesystem";
};

// Both accepted record states give the same offer, and the token is recomputed here from the fake
// domain's exact document and the record.
TEST_F(BackupJobTest, RunningBackupIntoTheSnapshotVolumeIsAbortable) {
  for (const char* state : {"dispatching", "failed"}) {
    const operation::Record record = RecordOf(create, state, true);
    const OperationAbortInspection abort_job = AbortJob(record);
    EXPECT_TRUE(abort_job.available) << state;
    EXPECT_EQ(abort_job.kind, "backup");
    EXPECT_EQ(abort_job.inspection_token, OperationInspectionToken("backup", VM().backup_xml, record));
  }
  // Any change of the backup document changes the token.
  const std::string before = AbortJob(RecordOf(create)).inspection_token;
  // The doubled slash still cleans to the same file, so the job remains the operation's own, while
  // the token changes because it covers the document as written.
  VM().backup_xml = PushBackupXML("/var/lib/zarn/managed//" + SnapshotVolume()).value();
  EXPECT_NE(AbortJob(RecordOf(create)).inspection_token, before);
  // Both calls must be made without flags.
  EXPECT_EQ(host_.LastFlags("virDomainGetJobStats"), 0u);
  EXPECT_EQ(host_.LastFlags("virDomainBackupGetXMLDesc"), 0u);
}

// Every case starts from the abortable job of SetUp and spoils either the record or the host, so a
// check that was dropped from the inspection would show up as an offered abort.
TEST_F(BackupJobTest, NothingToAbortUnlessEveryConditionHolds) {
  struct Case {
    std::string name;
    operation::Record record;
    std::function<void(BackupJobTest&)> arrange;
  };
  const auto none = [](BackupJobTest&) {};
  const Case cases[] = {
      {"failed, certainly not applied", RecordOf(create, "failed", false), none},
      {"succeeded", RecordOf(create, "succeeded", false), none},
      {"reserved", RecordOf(create, "reserved", false), none},
      {"deletion", RecordOf("delete-snapshot:" + kKey), none},
      {"creation without consistency", RecordOf("create-snapshot:" + kKey), none},
      {"malformed key", RecordOf("create-snapshot:" + kKey + "0:crash"), none},
      {"no job", RecordOf(create), [](BackupJobTest& t) { t.VM().job_type = VIR_DOMAIN_JOB_NONE; }},
      {"a migration", RecordOf(create), [](BackupJobTest& t) { t.VM().job_operation = 3; }},
      {"operation not reported", RecordOf(create), [](BackupJobTest& t) { t.VM().job_operation = -1; }},
      {"job statistics unreadable", RecordOf(create),
       [](BackupJobTest& t) {
         t.host_.FailCall("virDomainGetJobStats", testing::FakeError(VIR_ERR_INTERNAL_ERROR), 1, 1);
       }},
      {"backup document unreadable", RecordOf(create),
       [](BackupJobTest& t) {
         t.host_.FailCall("virDomainBackupGetXMLDesc", testing::FakeError(VIR_ERR_INTERNAL_ERROR), 1, 1);
       }},
      {"snapshot volume absent", RecordOf(create), [](BackupJobTest& t) { t.RemoveVolume(); }},
      {"snapshot volume not qcow2", RecordOf(create),
       [](BackupJobTest& t) { t.Volume(t.SnapshotVolume())->format = "raw"; }},
      {"volume path unreadable", RecordOf(create),
       [](BackupJobTest& t) {
         t.host_.FailCall("virStorageVolGetPath", testing::FakeError(VIR_ERR_INTERNAL_ERROR), 1, 1);
       }},
      {"backup into another file", RecordOf(create),
       [](BackupJobTest& t) { t.VM().backup_xml = PushBackupXML("/var/lib/zarn/managed/other.qcow2").value(); }},
      {"backup of another key", RecordOf("create-snapshot:" + kOtherKey + ":crash"), none},
  };
  for (const Case& c : cases) {
    // Also brings back the running backup job, which several of the earlier arrangements change.
    Fresh();
    c.arrange(*this);
    const OperationAbortInspection abort_job = AbortJob(c.record);
    EXPECT_FALSE(abort_job.available) << c.name;
    // A refusal must not carry a kind or token that a caller could go on to use.
    EXPECT_TRUE(abort_job.kind.empty() && abort_job.inspection_token.empty()) << c.name;
    EXPECT_EQ(host_.LiveHandles(), 0) << c.name;
  }
}

// ---- through the whole inspection ----

TEST_F(BackupJobTest, InspectionOffersTheAbortJob) {
  // "dispatching" with the flag false: in this state the offer does not depend on whether the
  // effect may have applied.
  const operation::Record record = RecordOf(create, "dispatching", false);
  Result<OperationInspection> inspection = InspectOperation(Context(), Host(), record, 1766000000);
  ASSERT_TRUE(inspection.has_value()) << inspection.error().message();
  EXPECT_EQ(inspection->summary_code, "abortable_job_active");
  EXPECT_TRUE(inspection->abort_job.available);
  // The volume without an entry would be a leftover to delete, but no cleanup may be offered while
  // the backup is still writing to it.
  EXPECT_FALSE(inspection->cleanup.available);
}

TEST_F(SnapshotRestoreEvidenceTest, InspectionReportsTheRestoreApplied) {
  Switch(false, VIR_DOMAIN_SHUTOFF);
  // Without this the inspection would return the steps for the old root instead of a conclusion.
  Edit([](ManagedMetadata& m) { m.pending_cleanup_volume.clear(); });
  Result<OperationInspection> inspection =
      InspectOperation(Context(), Host(), RecordOf("restore-snapshot:" + kKey), 1766000000);
  ASSERT_TRUE(inspection.has_value()) << inspection.error().message();
  EXPECT_EQ(inspection->outcome, "succeeded");
  EXPECT_EQ(inspection->effect_resolution, "applied");
  // The power state in the result is the one read during the inspection, "shutoff" here, where the
  // running case above reports "running".
  EXPECT_EQ(inspection->effect_projection.text,
            R"({"snapshot_key":")" + kKey + R"(","restored":true,"power_state":"shutoff"})");
  EXPECT_FALSE(inspection->abort_job.available);
}

}  // namespace
}  // namespace zarn::hypervisor
