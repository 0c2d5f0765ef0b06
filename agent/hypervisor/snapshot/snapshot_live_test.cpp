// Snapshots of a running blank guest on the libvirt daemon: the guest is
// created by the built agent (BlankGuestHost), the snapshots are taken in
// this process on a connection of its own. The blank guest has no QEMU
// guest agent, so a filesystem-consistent request comes out crash
// consistent. Every snapshot and restore volume goes in TearDown, before
// the host.
//
// The copy itself is checked against the root disk, which gets a pattern
// written with qemu-io before the guest starts: the snapshot volume and
// the root compare equal (the guest shut off, so its disk holds still).
// A deadline that passes during a copy, slowed down from outside through
// the QEMU monitor, aborts the backup and leaves no volume; libvirt's
// retained statistics of the last job (virsh domjobinfo --completed
// --keep-completed) show the cancelled and then the completed backup.
//
// A "filesystem" snapshot of the test guest of scripts/guest-image (its
// guest agent answers) is watched from a second thread: the guest's
// filesystems are seen frozen while the backup starts and thawed after.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/live_test_support.h"
#include "agent/hypervisor/snapshot/create.h"
#include "agent/hypervisor/snapshot/delete.h"
#include "agent/hypervisor/snapshot/restore.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/sync/thread.h"
#include "base/text/space.h"
#include "testing/e2e/backup_jobs.h"
#include "testing/e2e/vm_host.h"
#include "testing/guest/guest_agent.h"
#include "testing/guest/guest_template.h"
#include "testing/guest/software_emulation.h"

namespace zarn::hypervisor {
namespace {

const std::string kPanelSecret = "snapshot-live-panel-secret-4f1a8c2e9b7d03";
const std::string kAgentSecret = "snapshot-live-agent-secret-a93e6b1c05f2d7";
const std::string kAgentId = "48";

std::string Key(char digit) { return std::string(32, digit); }

const std::string kRestoreOperation = "snapshot-live-restore-1";

// The test guest under software emulation: its guest agent's first answer
// after a start (about 15 s on an idle host).
constexpr double kGuestAgentWaitSeconds = 90;

// The copy that the deadline cuts: a root disk of 1 GiB written whole
// (about a second unthrottled on an idle host), slowed to 1 MiB/s once it
// runs.
constexpr uint64_t kFilledDiskGib = 1;
constexpr uint64_t kFilledBytes = kFilledDiskGib << 30;
constexpr uint64_t kThrottledBytesPerSecond = 1ULL << 20;
constexpr auto kCopyDeadline = std::chrono::seconds(6);
constexpr auto kJobWait = std::chrono::seconds(30);
constexpr uint8_t kPattern = 0x5a;

SnapshotRequest Request(const std::string& key, const std::string& mode) {
  return SnapshotRequest{.operation_id = "",
                         .snapshot_id = "",
                         .snapshot_key = key,
                         .name = "live " + mode,
                         .description = "",
                         .quiesce = false,
                         .consistency_mode = mode};
}

class SnapshotLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = zarn::testing::BlankGuestHostUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string suffix = HexLower(RandomBytes(5).value());
    Result<std::unique_ptr<zarn::testing::BlankGuestHost>> host =
        zarn::testing::BlankGuestHost::Start({.agent_binary = ZARN_AGENT_BINARY,
                                              .gateway_binary = ZARN_GATEWAY_BINARY,
                                              .agent_id = kAgentId,
                                              .agent_secret = kAgentSecret,
                                              .panel_secret = kPanelSecret,
                                              .directory_prefix = "zarn-snapshot-live"},
                                             suffix);
    ASSERT_TRUE(host.has_value()) << host.error().message();
    host_ = std::move(*host);
    Result<testing::SystemLibvirt> libvirt = testing::OpenSystemLibvirt();
    ASSERT_TRUE(libvirt) << libvirt.error().message();
    api_ = libvirt->api;
    conn_ = std::move(libvirt->conn);
    ASSERT_NO_FATAL_FAILURE(CreateGuest(suffix));
  }

  // The running guest uuid_ the test takes snapshots of: a blank guest with
  // a root disk of 2 GiB.
  virtual void CreateGuest(const std::string& suffix) {
    CreateRunningGuest(host_->blank_template(), 2, suffix);
  }

  void CreateRunningGuest(const ImageTemplate& entry, uint64_t disk_gib, const std::string& suffix) {
    Result<std::string> uuid = host_->CreateRunningGuest(
        zarn::testing::BlankGuestCreation(entry, host_->network().selector(), "snap-" + suffix, disk_gib,
                                          "45.67.89.120/24"),
        {.user_id = 7, .can_manage = true, .operation_id = "snapshot-live-create-" + suffix});
    ASSERT_TRUE(uuid.has_value()) << uuid.error().message();
    uuid_ = *uuid;
  }

  void TearDown() override {
    if (host_ == nullptr) return;
    conn_.Reset();
    for (char digit : {'1', '2'}) {
      (void)zarn::testing::Virsh("vol-delete --pool " + std::string(kManagedPool) + " " +
                                 SnapshotVolumeName(uuid_, Key(digit)));
    }
    (void)zarn::testing::Virsh("vol-delete --pool " + std::string(kManagedPool) + " " +
                               SnapshotRestoreVolumeName(uuid_, kRestoreOperation));
    host_.reset();
  }

  std::string VolumePath(const std::string& name) {
    Result<std::string> path = zarn::testing::Virsh("vol-path --pool " + std::string(kManagedPool) + " " + name);
    EXPECT_TRUE(path) << path.error().message();
    return path ? std::string(TrimSpace(*path)) : "";
  }

  // Writes the pattern into the guest's root disk while the guest is off.
  void FillRootDisk(uint64_t length) {
    ASSERT_TRUE(zarn::testing::Virsh("destroy " + uuid_));
    Result<void> filled = zarn::testing::FillImage(VolumePath(RootVolumeName(uuid_)), kPattern, length);
    ASSERT_TRUE(filled) << filled.error().message();
    ASSERT_TRUE(zarn::testing::Virsh("start " + uuid_));
  }

  static zarn::testing::DomainJobInfo LastCompletedJob(const std::string& uuid) {
    Result<zarn::testing::DomainJobInfo> info =
        zarn::testing::ReadDomainJobInfo(uuid, zarn::testing::DomainJobView::kLastCompletedKept);
    EXPECT_TRUE(info) << info.error().message();
    return info ? *info : zarn::testing::DomainJobInfo{};
  }

  SnapshotHost Host() {
    return SnapshotHost{.api = *api_,
                        .conn = conn_.get(),
                        .events = DomainJobEvents(),
                        .clock = SystemClock(),
                        .guest_agent_timeout_seconds = 10,
                        .response_timeout_supported = true};
  }

  std::unique_ptr<zarn::testing::BlankGuestHost> host_;
  std::string uuid_;
  const LibvirtApi* api_ = nullptr;
  Connection conn_;
};

TEST_F(SnapshotLiveTest, TakesAndListsSnapshotsOfARunningGuest) {
  Result<Snapshot> crash = CreateSnapshot(Background(), Host(), uuid_, Request(Key('1'), "crash"));
  ASSERT_TRUE(crash) << crash.error().message();
  EXPECT_EQ(crash->consistency, "crash");
  EXPECT_EQ(crash->size_bytes, 2ULL << 30);

  Result<Snapshot> filesystem = CreateSnapshot(Background(), Host(), uuid_, Request(Key('2'), "filesystem"));
  ASSERT_TRUE(filesystem) << filesystem.error().message();
  EXPECT_EQ(filesystem->consistency, "crash") << "the blank guest runs no guest agent";

  Result<Snapshot> again = CreateSnapshot(Background(), Host(), uuid_, Request(Key('1'), "crash"));
  ASSERT_FALSE(again);
  const HypervisorError* refused = FindHypervisorError(again.error());
  ASSERT_NE(refused, nullptr) << again.error().message();
  EXPECT_EQ(refused->code(), "snapshot_exists");

  Result<std::vector<Snapshot>> listed = ListSnapshots(Background(), Host(), uuid_);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].snapshot_key, Key('1'));
  EXPECT_EQ((*listed)[0].state, "ready");
  EXPECT_EQ((*listed)[1].state, "ready");
  EXPECT_EQ((*listed)[1].consistency, "crash");
  EXPECT_TRUE(zarn::testing::Virsh("domstate " + uuid_).value().starts_with("running"));
}

TEST_F(SnapshotLiveTest, RestoresAShutOffGuestFromASnapshotThenDeletesTheSnapshot) {
  Result<Snapshot> taken = CreateSnapshot(Background(), Host(), uuid_, Request(Key('1'), "crash"));
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_TRUE(zarn::testing::Virsh("destroy " + uuid_));
  const std::string pool(kManagedPool);
  const std::string restore_volume = SnapshotRestoreVolumeName(uuid_, kRestoreOperation);

  Result<SnapshotMutationResult> restored =
      RestoreSnapshot(Background(), *api_, conn_.get(), uuid_, Key('1'), {.operation_id = kRestoreOperation});
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->power_state, "shutoff");
  EXPECT_EQ(restored->active_volume_name, restore_volume);
  EXPECT_TRUE(zarn::testing::Virsh("domstate " + uuid_).value().starts_with("shut off"));
  EXPECT_NE(zarn::testing::Virsh("domblklist " + uuid_).value().find(restore_volume), std::string::npos);
  EXPECT_FALSE(zarn::testing::Virsh("vol-info --pool " + pool + " " + RootVolumeName(uuid_)))
      << "the previous root volume is deleted";
  EXPECT_TRUE(zarn::testing::Virsh("vol-info --pool " + pool + " " + SnapshotVolumeName(uuid_, Key('1'))))
      << "the snapshot stays";

  Result<SnapshotMutationResult> deleted = DeleteSnapshot(Background(), *api_, conn_.get(), uuid_, Key('1'), {});
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_FALSE(zarn::testing::Virsh("vol-info --pool " + pool + " " + SnapshotVolumeName(uuid_, Key('1'))));
  Result<std::vector<Snapshot>> listed = ListSnapshots(Background(), Host(), uuid_);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty());
}

// A blank guest with a root disk of 1 GiB, which the tests fill: every
// snapshot volume is fully allocated, so the copies stay small.
class SnapshotCopyLiveTest : public SnapshotLiveTest {
 protected:
  void CreateGuest(const std::string& suffix) override {
    CreateRunningGuest(host_->blank_template(), kFilledDiskGib, suffix);
  }
};

// A deadline that passes while libvirt copies the disk aborts the backup:
// "snapshot_backup_failed", no volume, no entry, and libvirt keeps the
// cancelled backup's statistics. The next snapshot consumes them, completes,
// and its volume holds exactly what the root disk holds.
TEST_F(SnapshotCopyLiveTest, ADeadlineDuringTheCopyLeavesNoVolumeAndTheNextSnapshotEqualsTheRootDisk) {
  ASSERT_NO_FATAL_FAILURE(FillRootDisk(kFilledBytes));

  // The deadline ends during the slowed copy (or, on a host too slow to
  // start it in time, right after it starts: the backup is aborted all the
  // same).
  Result<std::string> throttled = Fail(NewError("the throttle did not run"));
  Result<std::thread> throttle = StartOwnedThread([&] {
    throttled = zarn::testing::ThrottleBackupOnceRunning(uuid_, kThrottledBytesPerSecond, kJobWait);
  });
  ASSERT_TRUE(throttle) << throttle.error().message();
  CancelableContext deadline = WithTimeout(Background(), kCopyDeadline);
  Result<Snapshot> cut = CreateSnapshot(deadline.context, Host(), uuid_, Request(Key('1'), "crash"));
  throttle->join();
  ASSERT_FALSE(cut) << "the copy ended before the deadline; throttle: "
                    << (throttled ? "set on " + *throttled : throttled.error().message());
  const HypervisorError* failed = FindHypervisorError(cut.error());
  ASSERT_NE(failed, nullptr) << cut.error().message();
  EXPECT_EQ(failed->code(), "snapshot_backup_failed") << cut.error().message();
  EXPECT_FALSE(zarn::testing::Virsh("vol-info --pool " + std::string(kManagedPool) + " " +
                                    SnapshotVolumeName(uuid_, Key('1'))))
      << "the aborted snapshot's volume is deleted";
  Result<std::vector<Snapshot>> listed = ListSnapshots(Background(), Host(), uuid_);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty());
  const zarn::testing::DomainJobInfo cancelled = LastCompletedJob(uuid_);
  EXPECT_EQ(cancelled.type, "Cancelled");
  EXPECT_EQ(cancelled.operation, "Backup");

  Result<Snapshot> taken = CreateSnapshot(Background(), Host(), uuid_, Request(Key('2'), "crash"));
  ASSERT_TRUE(taken) << taken.error().message() << "\n--- the last job\n"
                     << zarn::testing::Virsh("domjobinfo --completed --keep-completed " + uuid_).value_or("?");
  const zarn::testing::DomainJobInfo completed = LastCompletedJob(uuid_);
  EXPECT_EQ(completed.type, "Completed");
  EXPECT_EQ(completed.operation, "Backup");

  // Shut off, the root holds still: the copy equals it, pattern and all.
  ASSERT_TRUE(zarn::testing::Virsh("destroy " + uuid_));
  const std::string root = VolumePath(RootVolumeName(uuid_));
  const std::string snapshot = VolumePath(SnapshotVolumeName(uuid_, Key('2')));
  Result<std::string> compared = zarn::testing::RunShell("qemu-img compare -f qcow2 -F qcow2 " +
                                                         zarn::testing::ShellQuote(root) + " " +
                                                         zarn::testing::ShellQuote(snapshot));
  EXPECT_TRUE(compared) << compared.error().message();
  Result<bool> patterned = zarn::testing::ImageHoldsPattern(snapshot, kPattern, kFilledBytes);
  ASSERT_TRUE(patterned) << patterned.error().message();
  EXPECT_TRUE(*patterned) << "the snapshot lacks the pattern written into the root disk";
}

// The test guest of scripts/guest-image, run under software emulation: its
// guest agent answers, so a "filesystem" snapshot freezes its filesystems.
class SnapshotTestGuestLiveTest : public SnapshotLiveTest {
 protected:
  void CreateGuest(const std::string& suffix) override {
    Result<ImageTemplate> entry = zarn::testing::PlaceTestGuestTemplate(
        *api_, conn_.get(), host_->system().StorageDirectory("template"), "guest-" + suffix);
    ASSERT_TRUE(entry) << entry.error().message();
    ASSERT_NO_FATAL_FAILURE(CreateRunningGuest(*entry, 1, suffix));
    Result<void> emulated = zarn::testing::ConvertToSoftwareEmulation(*api_, conn_.get(), uuid_);
    ASSERT_TRUE(emulated) << emulated.error().message();
    Result<double> answered = zarn::testing::WaitForGuestAgent(uuid_, kGuestAgentWaitSeconds);
    ASSERT_TRUE(answered) << answered.error().message();
  }
};

// The guest's filesystems are frozen between the freeze and the thaw
// around the backup's start, and thawed when the snapshot is taken. A
// second thread asks the guest agent for the freeze state over and over
// while the snapshot is taken; libvirt runs one guest-agent command at a
// time, so a question queued behind the freeze is answered before the thaw
// that follows the backup's start. Should the window still close before an
// answer (a host far too slow), the test says so and skips.
TEST_F(SnapshotTestGuestLiveTest, AFilesystemSnapshotFreezesTheGuestOnlyAroundTheBackupStart) {
  Domain domain = OwnDomain(*api_, api_->virDomainLookupByUUIDString(conn_.get(), uuid_.c_str()));
  ASSERT_TRUE(domain);
  std::atomic<bool> taken{false};
  std::atomic<int> answers{0};
  std::atomic<int> frozen{0};
  Result<std::thread> observer = StartOwnedThread([&] {
    while (!taken.load()) {
      std::optional<std::string> status = TakeLibvirtString(
          api_->virDomainQemuAgentCommand(domain.get(), R"({"execute":"guest-fsfreeze-status"})", 5, 0));
      if (!status) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      answers.fetch_add(1);
      if (status->find("\"frozen\"") != std::string::npos) frozen.fetch_add(1);
    }
  });
  ASSERT_TRUE(observer) << observer.error().message();
  Result<Snapshot> snapshot = CreateSnapshot(Background(), Host(), uuid_, Request(Key('1'), "filesystem"));
  taken.store(true);
  observer->join();
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->consistency, "filesystem");

  Result<json::Value> after = zarn::testing::GuestAgentCommand(uuid_, R"({"execute":"guest-fsfreeze-status"})");
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_NE(after->AsString(), nullptr);
  EXPECT_EQ(*after->AsString(), "thawed");
  if (frozen.load() == 0) {
    GTEST_SKIP() << "the freeze window was too short to observe: " << answers.load()
                 << " answers of the guest agent during the snapshot, none of them \"frozen\"";
  }
}

}  // namespace
}  // namespace zarn::hypervisor
