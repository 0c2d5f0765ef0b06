// Tests of taking and listing snapshots on the fake libvirt host: the
// request checks, the guest-agent fallbacks, the volume's fate on each way
// out and the failure class of each outcome.
#include "agent/hypervisor/snapshot/create.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/snapshot/consistency.h"
#include "agent/hypervisor/snapshot/documents.h"
#include "agent/operation/failure.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using namespace std::chrono_literals;
using namespace managed_domain_testing;
using hypervisor::testing::FakeDomain;
using hypervisor::testing::FakeError;
using hypervisor::testing::FakeHost;
using hypervisor::testing::FakeVolume;

constexpr const char* kPoolPath = "/var/lib/zarn/managed";
// 512 * 2^20 = 536,870,912 bytes. The root volume has this capacity, so it is also the size
// expected of a snapshot.
constexpr uint64_t kRootCapacity = 512ULL << 20;
const std::string kKey(32, 'b');

// "not applied", "uncertain" or "definite".
std::string ClassOf(const Error& error) {
  if (operation::IsUncertain(error)) return "uncertain";
  return operation::ClassifyFailure(error).effect_may_have_applied ? "definite" : "not applied";
}

// The default mode is "crash", so tests that don't care about the guest agent make no agent calls.
SnapshotRequest Request(std::string mode = "crash") {
  return SnapshotRequest{.operation_id = "",
                         .snapshot_id = "",
                         .snapshot_key = kKey,
                         .name = "nightly",
                         .description = "before the upgrade",
                         .quiesce = false,
                         .consistency_mode = std::move(mode)};
}

// Gives a test one running managed VM on a fake host, with a root volume, a pool and a fixed
// clock. Tests change the fake's state or script failing calls, then look at the error class, the
// volume and the metadata. Members are public so that the arrange functions in the case tables can
// reach them.
class SnapshotCreateTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Replaces the whole host, so a test may call TearDown and SetUp between cases and start again
    // without leftover volumes, call counts or scripted failures.
    host_.emplace();
    FakeVolume root;
    root.format = "qcow2";
    root.capacity = kRootCapacity;
    pool().volumes[RootVolumeName(kUuid)] = root;
    // Four times the root capacity, so the free-space check passes unless a test lowers it.
    pool().available = kRootCapacity * 4;
    host_->AddDomain(kUuid, "42:vm-0f8fad5bd9cb", GoodDomain(), VIR_DOMAIN_RUNNING);
    // The quarter second past the full second lets a test tell the answer's precise time from the
    // entry's whole seconds.
    clock_.Set(FromUnixNanos(1'760'000'000'250'000'000));
  }
  // Also called by hand between cases, which checks for leaked handles after each case and not
  // just after the last.
  void TearDown() override { EXPECT_EQ(host_->LiveHandles(), 0) << "every libvirt handle is released"; }

  // Adds the pool on first use, so it is there again after SetUp has replaced the host.
  testing::FakePool& pool() {
    if (!host_->pools.contains(std::string(kManagedPool))) host_->AddPool(std::string(kManagedPool), kPoolPath);
    return host_->pools.at(std::string(kManagedPool));
  }
  FakeDomain& domain() { return host_->domains.at(kUuid); }
  std::string SnapshotVolume() const { return SnapshotVolumeName(kUuid, kKey); }
  bool VolumeLeft() { return host_->FindVolume(std::string(kManagedPool), SnapshotVolume()) != nullptr; }

  // Built anew for each call, so it picks up the current host and the current value of supported_.
  // The short poll and abort waits keep the deadline tests quick.
  SnapshotHost Host(BackupWaitTiming timing = {.poll_interval = 5ms, .abort_wait = 100ms}) {
    return SnapshotHost{.api = host_->Api(),
                        .conn = host_->Connection(),
                        .events = events_,
                        .clock = clock_,
                        .guest_agent_timeout_seconds = 17,
                        .response_timeout_supported = supported_,
                        .timing = timing};
  }
  Result<Snapshot> Create(const SnapshotRequest& request, const Context& ctx = Background()) {
    return CreateSnapshot(ctx, Host(), kUuid, request);
  }
  // Parses the domain's current XML, so it sees what was really persisted and not what the answer
  // claimed.
  std::vector<SnapshotMetadata> Entries() {
    return ParseManagedDomain(domain().xml).value().metadata.snapshots;
  }

  std::optional<FakeHost> host_;
  LibvirtEventBroadcaster events_;
  FakeClock clock_;
  bool supported_ = true;
};

// Each case breaks one field of an otherwise valid request, so a refusal can only come from that
// field.
TEST_F(SnapshotCreateTest, RefusesAnInvalidRequestBeforeAnyLibvirtCall) {
  struct Case {
    const char* what;
    std::function<void(SnapshotRequest&)> change;
  } cases[] = {
      {"upper-case key", [](SnapshotRequest& r) { r.snapshot_key = std::string(32, 'B'); }},
      {"short key", [](SnapshotRequest& r) { r.snapshot_key = std::string(31, 'b'); }},
      {"no key", [](SnapshotRequest& r) { r.snapshot_key.clear(); }},
      {"name of 161 characters", [](SnapshotRequest& r) { r.name = std::string(161, 'n'); }},
      {"empty name", [](SnapshotRequest& r) { r.name.clear(); }},
      {"control character", [](SnapshotRequest& r) { r.name = "a\tb"; }},
      {"delete character", [](SnapshotRequest& r) { r.name = "a\x7f"; }},
      {"description of 1025 bytes", [](SnapshotRequest& r) { r.description = std::string(1025, 'd'); }},
      {"empty mode", [](SnapshotRequest& r) { r.consistency_mode.clear(); }},
      {"other mode", [](SnapshotRequest& r) { r.consistency_mode = "Filesystem"; }},
  };
  for (const Case& c : cases) {
    SnapshotRequest request = Request();
    c.change(request);
    Result<Snapshot> made = Create(request);
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(Describe(made.error()), "invalid_snapshot: snapshot key, name, description, or consistency is invalid")
        << c.what;
    EXPECT_EQ(ClassOf(made.error()), "not applied") << c.what;
  }
  // Checked after all the cases: not one of them reached libvirt.
  EXPECT_TRUE(host_->Calls().empty());
}

TEST_F(SnapshotCreateTest, AcceptsTheIdAsKeyAndLongMultiByteTexts) {
  std::string name;
  // 160 characters make 320 bytes, so the name limit has to count characters. The description
  // below sits exactly on its limit of 1024, which counts bytes.
  for (int i = 0; i < 160; ++i) name += "\xc3\xa9";  // é, two bytes each
  SnapshotRequest request = Request();
  request.snapshot_key.clear();
  request.snapshot_id = kKey;
  request.name = name;
  request.description = std::string(1024, 'd');
  EXPECT_TRUE(ValidateSnapshotRequest(request));
}

// Follows one success through each place it leaves a trace: the answer, the volume, the backup
// document, the metadata and the listing.
TEST_F(SnapshotCreateTest, TakesACrashConsistentSnapshotAndRecordsIt) {
  Result<Snapshot> made = Create(Request());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->snapshot_key, kKey);
  EXPECT_EQ(made->id, kKey);
  EXPECT_EQ(made->state, "ready");
  EXPECT_EQ(made->consistency, "crash");
  EXPECT_EQ(made->size_bytes, kRootCapacity);
  EXPECT_TRUE(made->created);
  // The clock reading of 1,760,000,000.25 seconds keeps its fraction here, while the listing
  // further down shows the same time without it.
  EXPECT_EQ(made->created_at, "2025-10-09T08:53:20.25Z");

  const FakeVolume* volume = host_->FindVolume(std::string(kManagedPool), SnapshotVolume());
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->definition, StorageVolumeXMLAllocated(SnapshotVolume(), kRootCapacity, "qcow2").value());
  // The allocation equals the capacity, which shows that the space was reserved in full before the
  // copy.
  EXPECT_EQ(volume->allocation, kRootCapacity);
  EXPECT_EQ(domain().backup_xml, PushBackupXML(std::string(kPoolPath) + "/" + SnapshotVolume()).value());
  EXPECT_EQ(host_->FlagsOf("virDomainBackupBegin"), std::vector<unsigned int>{VIR_DOMAIN_BACKUP_BEGIN_REUSE_EXTERNAL});
  // Crash mode must not even ping the agent.
  EXPECT_EQ(host_->CallCount("virDomainQemuAgentCommand"), 0);

  std::vector<SnapshotMetadata> entries = Entries();
  // The prepared domain already has one entry, so the new one is the second and the old one must
  // survive.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], (SnapshotMetadata{.key = kKey,
                                          .name = "nightly",
                                          .consistency = "crash",
                                          .size_bytes = kRootCapacity,
                                          .created_at = 1'760'000'000,
                                          .description = "before the upgrade"}));

  // The listing reports the same instant in whole seconds.
  Result<std::vector<Snapshot>> listed = ListSnapshots(Background(), Host(), kUuid);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].created_at, "2025-10-09T08:53:20Z");
  EXPECT_EQ((*listed)[1].state, "ready");
  // created marks only the answer of the call that made the snapshot, so a listing reports false.
  EXPECT_FALSE((*listed)[1].created);
}

// Needs no host, hence a plain TEST. The documents are compared byte for byte, so a change in the
// layout shows up here as well.
TEST(SnapshotDocumentsTest, HoldExactlyWhatLibvirtIsToldToDo) {
  EXPECT_EQ(StorageVolumeXMLAllocated("v.qcow2", 42, "qcow2").value(),
            "<volume>\n  <name>v.qcow2</name>\n  <capacity unit=\"bytes\">42</capacity>\n"
            "  <allocation unit=\"bytes\">42</allocation>\n  <target>\n    <format type=\"qcow2\"/>\n  </target>\n"
            "</volume>\n");
  EXPECT_EQ(PushBackupXML("/p/v.qcow2").value(),
            "<domainbackup mode=\"push\">\n  <disks>\n"
            "    <disk name=\"vda\" backup=\"yes\" type=\"file\">\n      <driver type=\"qcow2\"/>\n"
            "      <target file=\"/p/v.qcow2\"/>\n    </disk>\n  </disks>\n</domainbackup>\n");
}

TEST_F(SnapshotCreateTest, FilesystemModeFreezesOnlyAroundTheStart) {
  std::vector<bool> frozen_at_start;
  // The hook looks at the guest at the moment the backup starts. The state after the call alone
  // couldn't show that a freeze had taken place.
  host_->BeforeCall("virDomainBackupBegin", [&] { frozen_at_start.push_back(domain().frozen); });
  Result<Snapshot> made = Create(Request("filesystem"));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->consistency, "filesystem");
  EXPECT_EQ(frozen_at_start, std::vector<bool>{true});
  // Thawed by the time the call returns.
  EXPECT_FALSE(domain().frozen);
  EXPECT_EQ(domain().last_agent_command, R"({"execute":"guest-ping"})");
  // The 17 seconds set in Host must reach libvirt unchanged.
  EXPECT_EQ(domain().agent_response_timeout, 17);
  EXPECT_EQ(Entries().back().consistency, "filesystem");
}

// Covers the fallbacks ahead of the freeze: no support flag, a refused ping and a refused
// time-out. Each must still produce a snapshot, recorded as "crash".
TEST_F(SnapshotCreateTest, FilesystemModeFallsBackToCrash) {
  struct Case {
    const char* what;
    bool supported;
    const char* failing;  // null: none
    int code;
  } cases[] = {
      {"libvirt older than 5.10", false, nullptr, 0},
      {"no agent channel", true, "virDomainQemuAgentCommand", 74},
      {"agent not answering", true, "virDomainQemuAgentCommand", 86},
      {"agent timed out", true, "virDomainQemuAgentCommand", 112},
      {"time-out unsupported", true, "virDomainAgentSetResponseTimeout", 3},
      {"time-out operation unsupported", true, "virDomainAgentSetResponseTimeout", 84},
  };
  for (const Case& c : cases) {
    // A fresh host for each case, since a scripted failure and the snapshot just made would affect
    // the next one.
    TearDown();
    SetUp();
    supported_ = c.supported;
    if (c.failing != nullptr) host_->FailCall(c.failing, FakeError(c.code, VIR_FROM_QEMU));
    Result<Snapshot> made = Create(Request("filesystem"));
    ASSERT_TRUE(made) << c.what << ": " << made.error().message();
    EXPECT_EQ(made->consistency, "crash") << c.what;
    EXPECT_EQ(Entries().back().consistency, "crash") << c.what;
    // The fallback is decided before the guest is touched, so no freeze may have been tried.
    EXPECT_EQ(host_->CallCount("virDomainFSFreeze"), 0) << c.what;
  }
}

// A failed freeze is no fallback to "crash" but an error. The first half has a working thaw and
// ends definite; in the second the thaw fails too and the outcome is uncertain.
TEST_F(SnapshotCreateTest, AFailedFreezeIsThawedAndTheVolumeRemoved) {
  host_->FailCall("virDomainFSFreeze", FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_QEMU));
  Result<Snapshot> made = Create(Request("filesystem"));
  ASSERT_FALSE(made);
  EXPECT_EQ(Describe(made.error()),
            "snapshot_filesystem_freeze_failed: QEMU guest agent could not freeze guest filesystems");
  EXPECT_EQ(ClassOf(made.error()), "definite");
  // The thaw is sent although the freeze reported failure.
  EXPECT_EQ(host_->CallCount("virDomainFSThaw"), 1);
  EXPECT_FALSE(VolumeLeft());

  TearDown();
  SetUp();
  // Scripted again because SetUp replaced the host together with its earlier failures.
  host_->FailCall("virDomainFSFreeze", FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_QEMU));
  host_->FailCall("virDomainFSThaw", FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_QEMU));
  made = Create(Request("filesystem"));
  ASSERT_FALSE(made);
  EXPECT_EQ(ClassOf(made.error()), "uncertain");
}

// The fake reports no job after the refused start, which proves that nothing writes to the volume.
// It can be deleted and the failure is definite.
TEST_F(SnapshotCreateTest, AFailedStartWithoutJobThawsAndRemovesTheVolume) {
  host_->FailCall("virDomainBackupBegin", FakeError(VIR_ERR_OPERATION_FAILED, VIR_FROM_QEMU));
  Result<Snapshot> made = Create(Request("filesystem"));
  ASSERT_FALSE(made);
  EXPECT_EQ(ClassOf(made.error()), "definite");
  // The thaw must happen even though the backup never started.
  EXPECT_FALSE(domain().frozen);
  EXPECT_FALSE(VolumeLeft());
  // Only the entry the domain began with is left.
  EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(SnapshotCreateTest, AFailedStartWithAForeignJobKeepsTheVolumeUncertain) {
  host_->FailCall("virDomainBackupBegin", FakeError(VIR_ERR_OPERATION_FAILED, VIR_FROM_QEMU));
  // Puts a migration in place right after the failed start, so the job statistics show a job that
  // is not a backup and the start can't be resolved.
  host_->AfterCall("virDomainBackupBegin", [&] {
    domain().job_type = VIR_DOMAIN_JOB_UNBOUNDED;
    domain().job_operation = VIR_DOMAIN_JOB_OPERATION_MIGRATION_OUT;
  });
  Result<Snapshot> made = Create(Request());
  ASSERT_FALSE(made);
  EXPECT_EQ(ClassOf(made.error()), "uncertain");
  // Kept, because the state of the backup is unknown.
  EXPECT_TRUE(VolumeLeft());
}

// The start succeeds and the job later ends as failed. That proves the writing is over, so the
// volume goes and no entry is written.
TEST_F(SnapshotCreateTest, ABackupLibvirtReportsFailedLeavesNoVolume) {
  domain().backup_ends_with = VIR_DOMAIN_JOB_FAILED;
  Result<Snapshot> made = Create(Request());
  ASSERT_FALSE(made);
  EXPECT_EQ(Describe(made.error()), "snapshot_backup_failed: live snapshot backup did not complete successfully");
  EXPECT_EQ(ClassOf(made.error()), "definite");
  EXPECT_FALSE(VolumeLeft());
  EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(SnapshotCreateTest, ADeadlineDuringTheCopyAbortsTheBackup) {
  // libvirt confirms the cancellation: the volume goes.
  domain().backup_ends_with = VIR_DOMAIN_JOB_NONE;
  {
    // The copy doesn't end by itself within the 30 ms, so the expired context makes the wait abort
    // the job.
    auto [ctx, cancel] = WithTimeout(Background(), 30ms);
    Result<Snapshot> made = Create(Request(), ctx);
    ASSERT_FALSE(made);
    EXPECT_EQ(Describe(made.error()), "snapshot_backup_failed: live snapshot backup did not complete successfully");
    // One abort is enough when libvirt confirms it.
    EXPECT_EQ(host_->CallCount("virDomainAbortJob"), 1);
    EXPECT_FALSE(VolumeLeft());
  }
  // The backup completes while it is being cancelled: committed normally.
  TearDown();
  SetUp();
  domain().backup_ends_with = VIR_DOMAIN_JOB_NONE;
  // The abort call itself fails, and the hook then leaves the record of a completed backup. The
  // wait must believe that record over the refused abort and the expired deadline.
  host_->FailCall("virDomainAbortJob", FakeError(VIR_ERR_OPERATION_INVALID, VIR_FROM_QEMU));
  host_->AfterCall("virDomainAbortJob", [&] {
    domain().job_type = VIR_DOMAIN_JOB_NONE;
    domain().completed_job_type = VIR_DOMAIN_JOB_COMPLETED;
    domain().completed_job_operation = VIR_DOMAIN_JOB_OPERATION_BACKUP;
  });
  {
    auto [ctx, cancel] = WithTimeout(Background(), 30ms);
    Result<Snapshot> made = Create(Request(), ctx);
    ASSERT_TRUE(made) << made.error().message();
    // The original entry plus the new one: a late completion is recorded like an ordinary success.
    EXPECT_EQ(Entries().size(), 2u);
  }
  // libvirt never confirms: uncertain, the volume stays.
  TearDown();
  SetUp();
  domain().backup_ends_with = VIR_DOMAIN_JOB_NONE;
  // The same refused abort but without the hook, so no end of the job is ever seen and the 100 ms
  // abort wait runs out.
  host_->FailCall("virDomainAbortJob", FakeError(VIR_ERR_OPERATION_INVALID, VIR_FROM_QEMU));
  {
    auto [ctx, cancel] = WithTimeout(Background(), 30ms);
    Result<Snapshot> made = Create(Request(), ctx);
    ASSERT_FALSE(made);
    EXPECT_EQ(ClassOf(made.error()), "uncertain");
    EXPECT_TRUE(VolumeLeft());
  }
}

// Each case is stopped by a different check of the planning step. Besides the message, the test
// insists that the host was left unchanged.
TEST_F(SnapshotCreateTest, RefusalsBeforeTheReservationAreNotApplied) {
  struct Case {
    const char* what;
    std::function<void(SnapshotCreateTest&)> arrange;
    const char* want;
  } cases[] = {
      {"shut off", [](SnapshotCreateTest& t) { t.domain().state = VIR_DOMAIN_SHUTOFF; },
       "snapshot_requires_running_vm: online snapshot requires a running VM"},
      {"entry present",
       [](SnapshotCreateTest& t) {
         ManagedMetadata metadata = GoodMetadata();
         // Gives the existing entry the requested key. No matching volume is added, so the refusal
         // comes from the metadata alone.
         metadata.snapshots[0].key = kKey;
         t.domain().xml = DomainXml(metadata, (RootDisk() + kSeedDisk).c_str());
       },
       "snapshot_exists: snapshot already exists"},
      {"volume left from an interrupted attempt",
       [](SnapshotCreateTest& t) { t.pool().volumes[t.SnapshotVolume()] = FakeVolume(); },
       "snapshot_exists: snapshot target volume already exists"},
      {"pool too small", [](SnapshotCreateTest& t) { t.pool().available = kRootCapacity - 1; },
       "snapshot_storage_full: managed storage pool does not have enough free space"},
      {"a running job",
       [](SnapshotCreateTest& t) {
         t.domain().job_type = VIR_DOMAIN_JOB_UNBOUNDED;
         t.domain().job_operation = VIR_DOMAIN_JOB_OPERATION_MIGRATION_OUT;
       },
       "domain_job_active: domain already has an active libvirt job"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    c.arrange(*this);
    // Counted after arranging, because the case with a leftover volume adds one itself.
    const size_t volumes = pool().volumes.size();
    Result<Snapshot> made = Create(Request());
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(Describe(made.error()), c.want) << c.what;
    EXPECT_EQ(ClassOf(made.error()), "not applied") << c.what;
    EXPECT_EQ(pool().volumes.size(), volumes) << c.what;
    // The reservation was never tried, which is what makes "not applied" true.
    EXPECT_EQ(host_->CallCount("virStorageVolCreateXML"), 0) << c.what;
  }
}

// The target must be a plain file directly in a file-backed pool; a
// refusal after the reservation removes the volume and is definite.
TEST_F(SnapshotCreateTest, TheTargetMustBeADirectFileOfAFileBackedPool) {
  // An empty want marks a case that must succeed.
  struct Case {
    const char* what;
    std::function<void(SnapshotCreateTest&)> arrange;
    const char* want;
  } cases[] = {
      {"fs pool", [](SnapshotCreateTest& t) { t.pool().type = "fs"; }, ""},
      {"netfs pool", [](SnapshotCreateTest& t) { t.pool().type = "netfs"; }, ""},
      {"logical pool", [](SnapshotCreateTest& t) { t.pool().type = "logical"; },
       "snapshot_pool_unsupported: snapshots require a file-backed storage pool"},
      {"unparsable pool document", [](SnapshotCreateTest& t) { t.pool().xml = "<pool"; },
       "snapshot_pool_unsupported: snapshots require a file-backed storage pool"},
      {"volume in a subdirectory",
       [](SnapshotCreateTest& t) {
         // The volume doesn't exist until the reservation, so its path can only be changed from a
         // hook that runs right after the creation.
         t.host_->AfterCall("virStorageVolCreateXML", [&t] {
           if (FakeVolume* v = t.host_->FindVolume(std::string(kManagedPool), t.SnapshotVolume())) {
             v->path = std::string(kPoolPath) + "/sub/" + t.SnapshotVolume();
           }
         });
       },
       "snapshot_pool_unsupported: snapshot target must be a direct file in the managed pool"},
      {"unclean but direct path",
       [](SnapshotCreateTest& t) {
         t.host_->AfterCall("virStorageVolCreateXML", [&t] {
           if (FakeVolume* v = t.host_->FindVolume(std::string(kManagedPool), t.SnapshotVolume())) {
             // "sub/.." cancels out when the path is cleaned, which leaves a file directly in the
             // pool's directory.
             v->path = std::string(kPoolPath) + "/sub/../" + t.SnapshotVolume();
           }
         });
       },
       ""},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    c.arrange(*this);
    Result<Snapshot> made = Create(Request());
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(made) << c.what << ": " << made.error().message();
      continue;
    }
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(Describe(made.error()), c.want) << c.what;
    // Definite and not "not applied", because the volume had been reserved and then deleted.
    EXPECT_EQ(ClassOf(made.error()), "definite") << c.what;
    EXPECT_FALSE(VolumeLeft()) << c.what;
    // The path is checked before the backup starts, so nothing was written outside the pool's
    // directory.
    EXPECT_EQ(host_->CallCount("virDomainBackupBegin"), 0) << c.what;
  }
}

// The backup failure alone would be definite, as the earlier test shows. It is the refused
// deletion that turns the outcome uncertain.
TEST_F(SnapshotCreateTest, AFailedRollbackMakesTheOutcomeUncertain) {
  domain().backup_ends_with = VIR_DOMAIN_JOB_FAILED;
  host_->FailCall("virStorageVolDelete", FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_STORAGE));
  Result<Snapshot> made = Create(Request());
  ASSERT_FALSE(made);
  EXPECT_EQ(ClassOf(made.error()), "uncertain");
  EXPECT_TRUE(VolumeLeft());
}

// The other side of the boundary from the case with one byte less, which is refused.
TEST_F(SnapshotCreateTest, APoolWithExactlyTheRootCapacityFreeIsEnough) {
  pool().available = kRootCapacity;
  Result<Snapshot> made = Create(Request());
  EXPECT_TRUE(made) << made.error().message();
}

// A retained backup result is cleared and the creation goes on. One from a migration stops it,
// because it isn't this code's to consume.
TEST_F(SnapshotCreateTest, RetainedBackupEvidenceIsConsumedBeforeTheBackup) {
  domain().completed_job_type = VIR_DOMAIN_JOB_COMPLETED;
  domain().completed_job_operation = VIR_DOMAIN_JOB_OPERATION_BACKUP;
  Result<Snapshot> made = Create(Request());
  EXPECT_TRUE(made) << made.error().message();

  TearDown();
  SetUp();
  domain().completed_job_type = VIR_DOMAIN_JOB_COMPLETED;
  domain().completed_job_operation = VIR_DOMAIN_JOB_OPERATION_MIGRATION_OUT;
  made = Create(Request());
  ASSERT_FALSE(made);
  EXPECT_EQ(Describe(made.error()), "foreign_job_evidence: retained libvirt job evidence is not a VM backup");
  // An error already marked uncertain keeps that class, even though it was raised before the
  // reservation.
  EXPECT_EQ(ClassOf(made.error()), "uncertain");
}

// Three entries give the three states in metadata order: the prepared one without a volume, then
// one whose size differs, then one that matches.
TEST_F(SnapshotCreateTest, ListingReportsMissingAndInvalidVolumes) {
  ManagedMetadata metadata = GoodMetadata();
  metadata.snapshots.push_back(SnapshotMetadata{.key = std::string(32, 'c'),
                                                .name = "resized",
                                                .consistency = "filesystem",
                                                .size_bytes = 2048,
                                                .created_at = 1700000100,
                                                .description = "d"});
  metadata.snapshots.push_back(SnapshotMetadata{.key = std::string(32, 'e'),
                                                .name = "good",
                                                .consistency = "crash",
                                                .size_bytes = 4096,
                                                .created_at = 1700000200,
                                                .description = ""});
  domain().xml = DomainXml(metadata, (RootDisk() + kSeedDisk).c_str());
  FakeVolume resized;
  // Both volumes share this capacity of 4096: the entry recorded with 2048 becomes "invalid", the
  // one with 4096 "ready".
  resized.capacity = 4096;
  pool().volumes[SnapshotVolumeName(kUuid, std::string(32, 'c'))] = resized;
  pool().volumes[SnapshotVolumeName(kUuid, std::string(32, 'e'))] = resized;

  Result<std::vector<Snapshot>> listed = ListSnapshots(Background(), Host(), kUuid);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].state, "missing");
  EXPECT_EQ((*listed)[1].state, "invalid");
  // An entry whose volume doesn't match still shows its recorded texts.
  EXPECT_EQ((*listed)[1].description, "d");
  EXPECT_EQ((*listed)[2].state, "ready");
  EXPECT_EQ((*listed)[2].snapshot_key, std::string(32, 'e'));
}

}  // namespace
}  // namespace zarn::hypervisor
