// Snapshots of a running blank guest on the libvirt daemon: the guest is
// created by the built agent (BlankGuestHost), the snapshots are taken in
// this process on a connection of its own. The blank guest has no QEMU
// guest agent, so a filesystem-consistent request comes out crash
// consistent. Every snapshot and restore volume goes in TearDown, before
// the host.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/live_test_support.h"
#include "agent/hypervisor/snapshot/create.h"
#include "agent/hypervisor/snapshot/delete.h"
#include "agent/hypervisor/snapshot/restore.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "testing/e2e/vm_host.h"

namespace zarn::hypervisor {
namespace {

const std::string kPanelSecret = "snapshot-live-panel-secret-4f1a8c2e9b7d03";
const std::string kAgentSecret = "snapshot-live-agent-secret-a93e6b1c05f2d7";
const std::string kAgentId = "48";

std::string Key(char digit) { return std::string(32, digit); }

const std::string kRestoreOperation = "snapshot-live-restore-1";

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
    Result<std::string> uuid = host_->CreateRunningGuest(
        zarn::testing::BlankGuestCreation(host_->blank_template(), host_->network().selector(), "snap-" + suffix, 2,
                                          "45.67.89.120/24"),
        {.user_id = 7, .can_manage = true, .operation_id = "snapshot-live-create-" + suffix});
    ASSERT_TRUE(uuid.has_value()) << uuid.error().message();
    uuid_ = *uuid;
    Result<testing::SystemLibvirt> libvirt = testing::OpenSystemLibvirt();
    ASSERT_TRUE(libvirt) << libvirt.error().message();
    api_ = libvirt->api;
    conn_ = std::move(libvirt->conn);
  }

  void TearDown() override {
    conn_.Reset();
    for (char digit : {'1', '2'}) {
      (void)zarn::testing::Virsh("vol-delete --pool " + std::string(kManagedPool) + " " +
                                 SnapshotVolumeName(uuid_, Key(digit)));
    }
    (void)zarn::testing::Virsh("vol-delete --pool " + std::string(kManagedPool) + " " +
                               SnapshotRestoreVolumeName(uuid_, kRestoreOperation));
    host_.reset();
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

}  // namespace
}  // namespace zarn::hypervisor
