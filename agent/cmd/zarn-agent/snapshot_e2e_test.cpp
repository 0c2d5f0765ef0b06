// Root-disk snapshots through the signed request API, end to end: this test
// signs requests as the panel does and posts them to the real gateway, which
// forwards them to the built agent; every snapshot mutation runs in a worker
// process against the libvirt daemon and its completion comes back to the
// stand-in panel, acknowledged.
//
//   a running blank guest (no QEMU guest agent)
//   POST   .../snapshots              "crash", and "filesystem" that falls
//                                     back to crash without a guest agent;
//                                     a second snapshot under a taken key
//                                     fails "snapshot_exists"
//   GET    .../snapshots, .../{id}    the list in creation order, one entry,
//                                     an unknown key 404 "snapshot_not_found"
//   DELETE .../snapshots/{id}         on the running guest
//   power "destroy", then
//   POST   .../snapshots/{id}/restore the root disk becomes the restore
//                                     volume, the old root volume is gone,
//                                     the snapshot stays; the guest starts
//   DELETE the remaining snapshot     the list is empty
//
// A second test keeps data through a restore: the test guest of
// scripts/guest-image (its guest agent, its ext4 data partition on /data),
// created by the agent and run under QEMU's software emulation, gets a
// file written through its guest agent, a "filesystem" snapshot (the guest
// agent freezes the filesystems, so the file is on the disk), the file
// overwritten, then power "destroy", restore and "start": the file holds
// its first content again.
//
// A third interrupts snapshot operations by killing the agent. A creation
// killed while libvirt copies the disk (a root disk with data written
// before the guest starts, the backup job slowed down from outside through
// the QEMU monitor) leaves the job running: the restarted agent fails the
// operation "result_unconfirmed" and fences the VM, the inspection shows
// the job as abortable with its token, the operator aborts it with virsh
// (no request of the agent aborts), the inspection then offers the
// leftover volume as a cleanup plan, the fence is resolved citing it, the
// operator deletes the volume and the VM takes the snapshot again. A
// restore killed before its worker ran is judged from the host ("not
// applied"; with a volume of the restore's name made by hand beside the
// root disk, nothing can be told), resolved and done again; so is a
// deletion.
//
// Everything the tests make (guests, snapshot and restore volumes) is
// removed in TearDown, also after a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/records.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/text/space.h"
#include "base/json/tree.h"
#include "testing/e2e/agent_system.h"
#include "testing/e2e/answers.h"
#include "testing/e2e/backup_jobs.h"
#include "testing/e2e/fence_resolution.h"
#include "testing/e2e/killed_agent.h"
#include "testing/e2e/vm_host.h"
#include "testing/guest/guest_agent.h"

namespace zarn::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zarn::testing::AgentAnswer;
using zarn::testing::AgentRequest;
using zarn::testing::AgentSystem;
using zarn::testing::Flag;
using zarn::testing::Integer;
using zarn::testing::Member;
using zarn::testing::Parse;
using zarn::testing::Quote;
using zarn::testing::Show;
using zarn::testing::Text;
using zarn::testing::Virsh;

// Credentials of this test only (port 8001 is shared with other tests).
const std::string kPanelSecret = "snapshot-e2e-panel-secret-5d2c8a17e04b9f63";
const std::string kAgentSecret = "snapshot-e2e-agent-secret-b71f03e6c94a2d58";
const std::string kAgentId = "49";
constexpr int64_t kOwner = 7;
constexpr int64_t kSuperAdminId = 2;
constexpr auto kCompletionWait = 5min;
constexpr auto kHoldWait = 60s;
constexpr uint64_t kDiskGib = 1;  // the template's size: every copy stays small
// The killed creation: the whole root disk written, so the backup runs long
// enough to be found (about a second unthrottled on an idle host), then
// slowed to 1 MiB/s until it is aborted.
constexpr uint64_t kFilledBytes = kDiskGib << 30;
constexpr uint64_t kThrottledBytesPerSecond = 1ULL << 20;
constexpr auto kJobWait = 60s;
// The test guest under software emulation: its guest agent's first answer
// after a start (about 15 s on an idle host).
constexpr double kGuestAgentWaitSeconds = 90;

std::string FreshHex(size_t bytes) { return HexLower(RandomBytes(bytes).value()); }

// An RFC 3339 UTC time without its fraction of a second.
std::string WholeSeconds(const std::string& time) {
  const size_t fraction = time.find('.');
  return fraction == std::string::npos ? time : time.substr(0, fraction) + "Z";
}

bool VolumeExists(const std::string& name) {
  return Virsh("vol-info --pool " + std::string(hypervisor::kManagedPool) + " " + name).has_value();
}

class SnapshotEndToEndTest : public ::testing::Test {
 protected:
  // Whether the test holds the agent's workers (AgentSystem's
  // `configuration_fifo`).
  virtual bool HoldableWorkers() const { return false; }

  void SetUp() override {
    if (std::string why = zarn::testing::BlankGuestHostUnavailable(); !why.empty()) GTEST_SKIP() << why;
    suffix_ = FreshHex(5);
    Result<std::unique_ptr<zarn::testing::BlankGuestHost>> host =
        zarn::testing::BlankGuestHost::Start({.agent_binary = ZARN_AGENT_BINARY,
                                              .gateway_binary = ZARN_GATEWAY_BINARY,
                                              .agent_id = kAgentId,
                                              .agent_secret = kAgentSecret,
                                              .panel_secret = kPanelSecret,
                                              .directory_prefix = "zarn-snapshot-e2e",
                                              .configuration_fifo = HoldableWorkers()},
                                             suffix_);
    ASSERT_TRUE(host.has_value()) << host.error().message();
    host_ = std::move(*host);
    system_ = &host_->system();
  }

  // Creates the running guest uuid_ from template `entry`.
  void CreateGuest(const hypervisor::ImageTemplate& entry, uint64_t disk_gib = kDiskGib) {
    Result<std::string> uuid = host_->CreateRunningGuest(
        zarn::testing::BlankGuestCreation(entry, host_->network().selector(), "snap-" + suffix_, disk_gib,
                                          "45.67.89.130/24"),
        Manager("snap-e2e-create-" + suffix_));
    ASSERT_TRUE(uuid.has_value()) << uuid.error().message();
    uuid_ = *uuid;
  }

  // The snapshot and restore volumes go first (the host knows only the
  // guest's own), then the guest and the rest with the host.
  void TearDown() override {
    if (host_ == nullptr) return;
    const std::string log = system_->AgentLog();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    if (!uuid_.empty()) {
      std::vector<std::string> volumes = restore_volumes_;
      for (const std::string& key : keys_) volumes.push_back(hypervisor::SnapshotVolumeName(uuid_, key));
      (void)Virsh("destroy " + uuid_);
      for (const std::string& volume : volumes) {
        (void)Virsh("vol-delete --pool " + std::string(hypervisor::kManagedPool) + " " + volume);
      }
    }
    host_.reset();
  }

  static auth::Actor Manager(std::string operation_id) {
    return zarn::testing::ManagerActor(kOwner, std::move(operation_id));
  }
  static auth::Actor SuperAdmin(std::string operation_id) {
    return zarn::testing::SuperAdminActor(kSuperAdminId, std::move(operation_id));
  }

  std::string SnapshotsPath(std::string_view tail = "") const {
    return "/v1/vms/" + uuid_ + "/snapshots" + std::string(tail);
  }

  // A fresh snapshot key, remembered for TearDown.
  std::string NewKey() {
    keys_.push_back(FreshHex(16));
    return keys_.back();
  }

  std::string OperationId(std::string_view what) {
    return "snap-e2e-" + std::string(what) + "-" + std::to_string(++operations_) + "-" + suffix_;
  }

  AgentAnswer Send(const AgentRequest& request) {
    Result<AgentAnswer> answer = system_->Send(request);
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer ? *answer : AgentAnswer{};
  }

  // A mutation answered 202 "dispatching"; its completion once the panel
  // has received it and the agent has its acknowledgement.
  json::Value Dispatch(const AgentRequest& request) {
    const AgentAnswer answer = Send(request);
    EXPECT_EQ(answer.status, 202) << request.method << " " << request.target << ": " << answer.body;
    EXPECT_EQ(Text(Parse(answer.body), "status"), "dispatching") << answer.body;
    Result<json::Value> completion =
        system_->WaitCompletionAcknowledged(request.actor.operation_id, kCompletionWait);
    EXPECT_TRUE(completion.has_value()) << completion.error().message();
    if (!completion) return json::Value();
    EXPECT_EQ(Text(*completion, "operation_id"), request.actor.operation_id);
    EXPECT_EQ(Text(*completion, "resource_id"), uuid_) << Show(*completion);
    return *completion;
  }

  AgentRequest Creation(const std::string& key, const std::string& mode, const std::string& operation_id) {
    return {.method = "POST",
            .target = SnapshotsPath(),
            .body = R"({"snapshot_key":)" + Quote(key) + R"(,"name":)" + Quote("e2e " + mode) +
                    R"(,"description":"taken end to end","consistency_mode":)" + Quote(mode) + "}",
            .actor = Manager(operation_id)};
  }

  json::Value TakeSnapshot(const std::string& key, const std::string& mode) {
    return Dispatch(Creation(key, mode, OperationId("create")));
  }

  json::Value DeleteSnapshot(const std::string& key) {
    return Dispatch({.method = "DELETE", .target = SnapshotsPath("/" + key), .actor = Manager(OperationId("delete"))});
  }

  json::Value Power(const std::string& action) {
    return Dispatch({.method = "POST",
                     .target = "/v1/vms/" + uuid_ + "/actions",
                     .body = R"({"action":)" + Quote(action) + "}",
                     .actor = Manager(OperationId(action))});
  }

  // The snapshots the agent lists, each checked for the fields every entry
  // has; their keys in order.
  std::vector<std::string> ListedKeys() {
    const AgentAnswer listed = Send({.method = "GET", .target = SnapshotsPath(), .actor = Manager("")});
    EXPECT_EQ(listed.status, 200) << listed.body;
    const json::Value listing = Parse(listed.body);
    const json::Value* snapshots = listing.Find("snapshots");
    std::vector<std::string> keys;
    if (snapshots == nullptr || snapshots->AsArray() == nullptr) {
      ADD_FAILURE() << listed.body;
      return keys;
    }
    for (const json::Value& snapshot : *snapshots->AsArray()) {
      EXPECT_EQ(Text(snapshot, "state"), "ready") << listed.body;
      EXPECT_EQ(Text(snapshot, "id"), Text(snapshot, "snapshot_key")) << listed.body;
      EXPECT_EQ(Member(snapshot, "created"), json::Value()) << "only a creation reports created: " << listed.body;
      keys.push_back(Text(snapshot, "snapshot_key"));
    }
    return keys;
  }

  std::string DomainState() { return Virsh("domstate " + uuid_).value_or(""); }

  // The completion of an operation the restarted agent failed because its
  // worker died with the agent before it answered.
  void ExpectUnconfirmed(const std::string& operation_id) {
    Result<json::Value> completion = system_->WaitCompletionAcknowledged(operation_id, kCompletionWait);
    ASSERT_TRUE(completion.has_value()) << completion.error().message();
    EXPECT_EQ(Text(*completion, "status"), "failed") << Show(*completion);
    EXPECT_EQ(Text(*completion, "error_code"), "result_unconfirmed") << Show(*completion);
  }

  json::Value Inspection(const std::string& operation_id) {
    return zarn::testing::InspectOperation(*system_, operation_id, SuperAdmin(""));
  }
  void ResolveFence(const std::string& operation_id, const json::Value& inspection, const std::string& resolution) {
    zarn::testing::ResolveFenceCiting(*system_, operation_id, inspection, resolution, SuperAdmin(operation_id));
  }

  std::string RootVolumePath() {
    Result<std::string> path =
        Virsh("vol-path --pool " + std::string(hypervisor::kManagedPool) + " " + hypervisor::RootVolumeName(uuid_));
    EXPECT_TRUE(path.has_value()) << path.error().message();
    return path ? std::string(TrimSpace(*path)) : "";
  }

  std::string suffix_;
  std::unique_ptr<zarn::testing::BlankGuestHost> host_;
  AgentSystem* system_ = nullptr;  // the host's
  std::string uuid_;
  std::vector<std::string> keys_;             // every snapshot key asked for
  std::vector<std::string> restore_volumes_;  // every restore volume asked for
  int operations_ = 0;
};

TEST_F(SnapshotEndToEndTest, TakesListsDeletesAndRestoresSnapshotsThroughTheSignedApi) {
  ASSERT_NO_FATAL_FAILURE(CreateGuest(host_->blank_template()));

  // ---- creation ----
  const std::string crash_key = NewKey();
  const json::Value crash = TakeSnapshot(crash_key, "crash");
  ASSERT_EQ(Text(crash, "status"), "succeeded") << Show(crash) << "\n--- agent log\n" << system_->AgentLog();
  const json::Value& crash_snapshot = Member(crash, "result");
  EXPECT_EQ(Text(crash_snapshot, "id"), crash_key) << Show(crash);
  EXPECT_EQ(Text(crash_snapshot, "snapshot_key"), crash_key);
  EXPECT_EQ(Text(crash_snapshot, "name"), "e2e crash");
  EXPECT_EQ(Text(crash_snapshot, "description"), "taken end to end");
  EXPECT_EQ(Text(crash_snapshot, "state"), "ready");
  EXPECT_EQ(Text(crash_snapshot, "consistency"), "crash");
  EXPECT_EQ(Integer(crash_snapshot, "size_bytes"), static_cast<int64_t>(kDiskGib << 30));
  EXPECT_TRUE(Flag(crash_snapshot, "created"));
  EXPECT_THAT(Text(crash_snapshot, "created_at"),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z"));
  EXPECT_TRUE(VolumeExists(hypervisor::SnapshotVolumeName(uuid_, crash_key)));

  // The blank guest runs no guest agent: a filesystem-consistent request is
  // taken crash consistent, and says so.
  const std::string filesystem_key = NewKey();
  const json::Value filesystem = TakeSnapshot(filesystem_key, "filesystem");
  ASSERT_EQ(Text(filesystem, "status"), "succeeded") << Show(filesystem);
  EXPECT_EQ(Text(Member(filesystem, "result"), "consistency"), "crash") << Show(filesystem);

  // A taken key is refused by the worker, and nothing of the first goes.
  const json::Value again = TakeSnapshot(crash_key, "crash");
  EXPECT_EQ(Text(again, "status"), "failed") << Show(again);
  EXPECT_EQ(Text(again, "error_code"), "snapshot_exists") << Show(again);
  EXPECT_TRUE(VolumeExists(hypervisor::SnapshotVolumeName(uuid_, crash_key)));
  EXPECT_THAT(DomainState(), HasSubstr("running"));

  // ---- reads ----
  EXPECT_EQ(ListedKeys(), (std::vector<std::string>{crash_key, filesystem_key}));
  const AgentAnswer one = Send({.method = "GET", .target = SnapshotsPath("/" + filesystem_key), .actor = Manager("")});
  ASSERT_EQ(one.status, 200) << one.body;
  const json::Value listed_one = Parse(one.body);
  EXPECT_EQ(Text(listed_one, "id"), filesystem_key) << one.body;
  EXPECT_EQ(Text(listed_one, "name"), "e2e filesystem");
  EXPECT_EQ(Text(listed_one, "consistency"), "crash");
  // The listing keeps the creation time in whole seconds.
  EXPECT_EQ(Text(listed_one, "created_at"), WholeSeconds(Text(Member(filesystem, "result"), "created_at")));
  EXPECT_EQ(Integer(listed_one, "size_bytes"), static_cast<int64_t>(kDiskGib << 30));
  const AgentAnswer unknown =
      Send({.method = "GET", .target = SnapshotsPath("/" + FreshHex(16)), .actor = Manager("")});
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  const json::Value refusal = Parse(unknown.body);
  EXPECT_EQ(Text(Member(refusal, "error"), "code"), "snapshot_not_found") << unknown.body;
  EXPECT_EQ(Member(refusal, "error").Find("dispatch_state"), nullptr) << unknown.body;

  // ---- deletion on the running guest ----
  const json::Value deleted = DeleteSnapshot(crash_key);
  ASSERT_EQ(Text(deleted, "status"), "succeeded") << Show(deleted);
  EXPECT_EQ(Text(Member(deleted, "result"), "snapshot_key"), crash_key) << Show(deleted);
  EXPECT_TRUE(Flag(Member(deleted, "result"), "deleted")) << Show(deleted);
  EXPECT_FALSE(VolumeExists(hypervisor::SnapshotVolumeName(uuid_, crash_key)));
  EXPECT_EQ(ListedKeys(), std::vector<std::string>{filesystem_key});
  EXPECT_THAT(DomainState(), HasSubstr("running"));

  // ---- restore on the shut-off guest ----
  const json::Value destroyed = Power("destroy");
  ASSERT_EQ(Text(destroyed, "status"), "succeeded") << Show(destroyed) << "\n--- agent log\n" << system_->AgentLog();
  const std::string restore_id = OperationId("restore");
  const std::string restore_volume = hypervisor::SnapshotRestoreVolumeName(uuid_, restore_id);
  restore_volumes_.push_back(restore_volume);
  const json::Value restored = Dispatch(
      {.method = "POST", .target = SnapshotsPath("/" + filesystem_key + "/restore"), .actor = Manager(restore_id)});
  ASSERT_EQ(Text(restored, "status"), "succeeded") << Show(restored) << "\n--- agent log\n" << system_->AgentLog();
  const json::Value& restoration = Member(restored, "result");
  EXPECT_EQ(Text(restoration, "snapshot_key"), filesystem_key) << Show(restored);
  EXPECT_TRUE(Flag(restoration, "restored")) << Show(restored);
  EXPECT_EQ(Text(restoration, "power_state"), "shutoff") << Show(restored);
  EXPECT_FALSE(Flag(restoration, "cleanup_pending")) << Show(restored);
  EXPECT_EQ(restoration.Find("active_volume_name"), nullptr) << Show(restored);

  EXPECT_THAT(DomainState(), HasSubstr("shut off"));
  EXPECT_THAT(Virsh("domblklist " + uuid_).value_or(""), HasSubstr(restore_volume));
  EXPECT_TRUE(VolumeExists(restore_volume));
  EXPECT_FALSE(VolumeExists(hypervisor::RootVolumeName(uuid_))) << "the previous root volume is deleted";
  EXPECT_TRUE(VolumeExists(hypervisor::SnapshotVolumeName(uuid_, filesystem_key))) << "the snapshot stays";
  EXPECT_EQ(ListedKeys(), std::vector<std::string>{filesystem_key});

  // The guest is still the system's: it is read and starts from its new disk.
  const AgentAnswer vm = Send({.method = "GET", .target = "/v1/vms/" + uuid_, .actor = Manager("")});
  EXPECT_EQ(vm.status, 200) << vm.body;
  const json::Value started = Power("start");
  EXPECT_EQ(Text(started, "status"), "succeeded") << Show(started);
  EXPECT_THAT(DomainState(), HasSubstr("running"));

  // ---- the remaining snapshot ----
  const json::Value last = DeleteSnapshot(filesystem_key);
  ASSERT_EQ(Text(last, "status"), "succeeded") << Show(last);
  EXPECT_TRUE(Flag(Member(last, "result"), "deleted")) << Show(last);
  EXPECT_FALSE(VolumeExists(hypervisor::SnapshotVolumeName(uuid_, filesystem_key)));
  EXPECT_TRUE(ListedKeys().empty());
  EXPECT_TRUE(VolumeExists(restore_volume)) << "the guest's root disk stays";
}

TEST_F(SnapshotEndToEndTest, RestoreBringsBackTheDataOfAFilesystemSnapshot) {
  Result<std::string> uuid = host_->CreateRunningTestGuest(
      "snap-" + suffix_, "45.67.89.130/24", Manager("snap-e2e-create-" + suffix_), kGuestAgentWaitSeconds);
  ASSERT_TRUE(uuid.has_value()) << uuid.error().message();
  uuid_ = *uuid;
  Result<std::string> report = zarn::testing::ReadGuestFile(uuid_, "/run/guest-report");
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_EQ(zarn::testing::ParseGuestReport(*report).Value("data"), "/data") << *report;

  const std::string path = "/data/snapshot-e2e-note";
  const std::string first = "first content " + suffix_;
  Result<void> written = zarn::testing::WriteGuestFile(uuid_, path, first);
  ASSERT_TRUE(written.has_value()) << written.error().message();

  const std::string key = NewKey();
  const json::Value taken = TakeSnapshot(key, "filesystem");
  ASSERT_EQ(Text(taken, "status"), "succeeded") << Show(taken) << "\n--- agent log\n" << system_->AgentLog();
  EXPECT_EQ(Text(Member(taken, "result"), "consistency"), "filesystem") << Show(taken);
  Result<json::Value> freeze = zarn::testing::GuestAgentCommand(uuid_, R"({"execute":"guest-fsfreeze-status"})");
  ASSERT_TRUE(freeze.has_value()) << freeze.error().message();
  EXPECT_EQ(freeze->AsString() != nullptr ? *freeze->AsString() : "", "thawed") << Show(*freeze);

  written = zarn::testing::WriteGuestFile(uuid_, path, "second content");
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(zarn::testing::ReadGuestFile(uuid_, path).value_or(""), "second content");

  const json::Value destroyed = Power("destroy");
  ASSERT_EQ(Text(destroyed, "status"), "succeeded") << Show(destroyed);
  const std::string restore_id = OperationId("restore");
  restore_volumes_.push_back(hypervisor::SnapshotRestoreVolumeName(uuid_, restore_id));
  const json::Value restored =
      Dispatch({.method = "POST", .target = SnapshotsPath("/" + key + "/restore"), .actor = Manager(restore_id)});
  ASSERT_EQ(Text(restored, "status"), "succeeded") << Show(restored) << "\n--- agent log\n" << system_->AgentLog();
  EXPECT_TRUE(Flag(Member(restored, "result"), "restored")) << Show(restored);

  const json::Value started = Power("start");
  ASSERT_EQ(Text(started, "status"), "succeeded") << Show(started);
  Result<double> answered = zarn::testing::WaitForGuestAgent(uuid_, kGuestAgentWaitSeconds);
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  Result<std::string> content = zarn::testing::ReadGuestFile(uuid_, path);
  ASSERT_TRUE(content.has_value()) << content.error().message();
  EXPECT_EQ(*content, first);
}

class KilledSnapshotEndToEndTest : public SnapshotEndToEndTest {
 protected:
  bool HoldableWorkers() const override { return true; }
};

// A creation killed while libvirt copies the disk, then a deletion killed
// before its worker ran: each fenced, inspected, resolved; the VM takes
// the snapshot again and the deletion is done again.
TEST_F(KilledSnapshotEndToEndTest, KilledSnapshotOperationsAreInspectedAndTheirFencesResolved) {
  ASSERT_NO_FATAL_FAILURE(CreateGuest(host_->blank_template()));
  // Data for the backup to copy, written while the guest is off.
  ASSERT_TRUE(Virsh("destroy " + uuid_).has_value());
  Result<void> filled = zarn::testing::FillImage(RootVolumePath(), 0x5a, kFilledBytes);
  ASSERT_TRUE(filled.has_value()) << filled.error().message();
  ASSERT_TRUE(Virsh("start " + uuid_).has_value());

  // ---- a creation killed during the copy ----
  const std::string key = NewKey();
  const std::string create_id = OperationId("killed-create");
  const AgentAnswer sent = Send(Creation(key, "crash", create_id));
  ASSERT_EQ(sent.status, 202) << sent.body;
  Result<std::string> job = zarn::testing::ThrottleBackupOnceRunning(uuid_, kThrottledBytesPerSecond, kJobWait);
  ASSERT_TRUE(job.has_value()) << job.error().message() << "\n--- agent log\n" << system_->AgentLog();
  Result<void> killed = system_->KillAgent();
  ASSERT_TRUE(killed.has_value()) << killed.error().message();
  Result<void> restarted = system_->RestartAgent();
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
  ASSERT_NO_FATAL_FAILURE(ExpectUnconfirmed(create_id));
  Result<zarn::testing::DomainJobInfo> running =
      zarn::testing::ReadDomainJobInfo(uuid_, zarn::testing::DomainJobView::kCurrent);
  ASSERT_TRUE(running.has_value()) << running.error().message();
  EXPECT_EQ(running->operation, "Backup") << "the backup outlives the agent and its worker";

  // The fence holds the VM until somebody resolves it.
  const AgentAnswer blocked = Send(Creation(NewKey(), "crash", OperationId("blocked-create")));
  EXPECT_NE(blocked.status, 202) << blocked.body;

  const json::Value while_running = Inspection(create_id);
  EXPECT_EQ(Text(while_running, "action"), "create-snapshot:" + key + ":crash") << Show(while_running);
  EXPECT_EQ(Text(while_running, "operation_status"), "failed");
  EXPECT_EQ(Text(while_running, "fence_state"), "active");
  const json::Value& abort_job = Member(while_running, "abort_job");
  EXPECT_TRUE(Flag(abort_job, "available")) << Show(while_running) << "\n--- the job libvirt runs\n"
                                            << Virsh("backup-dumpxml " + uuid_).value_or("(none)");
  EXPECT_EQ(Text(abort_job, "kind"), "backup") << Show(while_running);
  EXPECT_THAT(Text(abort_job, "inspection_token"), ::testing::MatchesRegex("[0-9a-f]{64}")) << Show(while_running);
  EXPECT_FALSE(Flag(Member(while_running, "cleanup"), "available")) << "the domain is busy: " << Show(while_running);

  // The operator stops the job; the reserved volume stays behind.
  ASSERT_TRUE(Virsh("domjobabort " + uuid_).has_value());
  Result<void> ended = zarn::testing::WaitForNoDomainJob(uuid_, kJobWait);
  ASSERT_TRUE(ended.has_value()) << ended.error().message();
  EXPECT_TRUE(VolumeExists(hypervisor::SnapshotVolumeName(uuid_, key)));
  const json::Value aborted = Inspection(create_id);
  EXPECT_FALSE(Flag(Member(aborted, "abort_job"), "available")) << Show(aborted);
  const json::Value& cleanup = Member(aborted, "cleanup");
  EXPECT_TRUE(Flag(cleanup, "available")) << Show(aborted);
  EXPECT_EQ(Show(Member(cleanup, "steps")), R"(["delete_snapshot_volume"])") << Show(aborted);
  EXPECT_EQ(Text(aborted, "summary_code"), "cleanup_required") << Show(aborted);
  EXPECT_EQ(Text(aborted, "effect_resolution"), "partial") << Show(aborted);

  // No snapshot was taken: resolved as not applied; the operator carries
  // out the plan, and the VM takes a snapshot under the same key.
  ASSERT_NO_FATAL_FAILURE(ResolveFence(create_id, aborted, "not_applied"));
  EXPECT_TRUE(ListedKeys().empty());
  const std::string leftover = hypervisor::SnapshotVolumeName(uuid_, key);
  ASSERT_TRUE(Virsh("vol-delete --pool " + std::string(hypervisor::kManagedPool) + " " + leftover).has_value());
  const std::string& next_key = key;
  const json::Value next = TakeSnapshot(next_key, "crash");
  ASSERT_EQ(Text(next, "status"), "succeeded") << Show(next) << "\n--- agent log\n" << system_->AgentLog();
  EXPECT_EQ(ListedKeys(), std::vector<std::string>{next_key});

  // ---- a restore killed before its worker touched the host ----
  ASSERT_TRUE(Virsh("destroy " + uuid_).has_value());
  const std::string root_before = RootVolumePath();
  const std::string restore_id = OperationId("killed-restore");
  const std::string restore_volume = hypervisor::SnapshotRestoreVolumeName(uuid_, restore_id);
  restore_volumes_.push_back(restore_volume);
  const AgentRequest restore{
      .method = "POST", .target = SnapshotsPath("/" + next_key + "/restore"), .actor = Manager(restore_id)};
  zarn::testing::ExpectKilledUnconfirmed(*system_, restore, Manager(""), kHoldWait, kCompletionWait);
  ASSERT_FALSE(HasFailure());
  // No restore volume and no marker of this restore: the root disk was
  // not switched.
  auto expect_restore_inspected = [&](const char* host, const char* effect_resolution, const char* error_code) {
    SCOPED_TRACE(host);
    const json::Value inspection = Inspection(restore_id);
    EXPECT_EQ(Text(inspection, "action"), "restore-snapshot:" + next_key) << Show(inspection);
    EXPECT_EQ(Text(inspection, "fence_state"), "active");
    EXPECT_EQ(Text(inspection, "effect_resolution"), effect_resolution) << Show(inspection);
    EXPECT_EQ(Text(inspection, "error_code"), error_code) << Show(inspection);
    EXPECT_FALSE(Flag(Member(inspection, "abort_job"), "available")) << Show(inspection);
    EXPECT_FALSE(Flag(Member(inspection, "cleanup"), "available")) << Show(inspection);
    return inspection;
  };
  expect_restore_inspected("untouched", "not_applied", "snapshot_not_restored");
  // A volume of the restore's name made by hand, the root disk not
  // switched to it: a restore half done, or another's volume; nothing can
  // be told.
  const std::string managed_pool = std::string(hypervisor::kManagedPool);
  ASSERT_TRUE(Virsh("vol-create-as " + managed_pool + " " + restore_volume + " 1G --format qcow2").has_value());
  expect_restore_inspected("a restore volume beside the root disk", "inconclusive", "");
  ASSERT_TRUE(Virsh("vol-delete --pool " + managed_pool + " " + restore_volume).has_value());
  const json::Value not_restored = expect_restore_inspected("untouched again", "not_applied", "snapshot_not_restored");
  ASSERT_NO_FATAL_FAILURE(ResolveFence(restore_id, not_restored, "not_applied"));
  EXPECT_EQ(RootVolumePath(), root_before);

  const std::string restore_again_id = OperationId("restore-again");
  restore_volumes_.push_back(hypervisor::SnapshotRestoreVolumeName(uuid_, restore_again_id));
  const json::Value restored = Dispatch(
      {.method = "POST", .target = SnapshotsPath("/" + next_key + "/restore"), .actor = Manager(restore_again_id)});
  ASSERT_EQ(Text(restored, "status"), "succeeded") << Show(restored) << "\n--- agent log\n" << system_->AgentLog();
  EXPECT_TRUE(Flag(Member(restored, "result"), "restored")) << Show(restored);
  EXPECT_THAT(Virsh("domblklist " + uuid_).value_or(""),
              HasSubstr(hypervisor::SnapshotRestoreVolumeName(uuid_, restore_again_id)));

  // ---- a deletion killed before its worker touched the host ----
  const std::string delete_id = OperationId("killed-delete");
  Result<void> interrupted = zarn::testing::KillAgentHoldingWorkerOf(
      *system_, {.method = "DELETE", .target = SnapshotsPath("/" + next_key), .actor = Manager(delete_id)},
      kHoldWait);
  ASSERT_TRUE(interrupted.has_value()) << interrupted.error().message();
  ASSERT_NO_FATAL_FAILURE(ExpectUnconfirmed(delete_id));
  const json::Value deletion = Inspection(delete_id);
  EXPECT_EQ(Text(deletion, "error_code"), "snapshot_not_deleted") << Show(deletion);
  EXPECT_FALSE(Flag(Member(deletion, "abort_job"), "available")) << Show(deletion);
  ASSERT_NO_FATAL_FAILURE(ResolveFence(delete_id, deletion, "not_applied"));
  const json::Value deleted = DeleteSnapshot(next_key);
  ASSERT_EQ(Text(deleted, "status"), "succeeded") << Show(deleted);
  EXPECT_FALSE(VolumeExists(hypervisor::SnapshotVolumeName(uuid_, next_key)));
  EXPECT_TRUE(ListedKeys().empty());
}

}  // namespace
}  // namespace zarn::agent
