// Reinstall through the signed request API, end to end: requests signed as
// the panel signs them go through the real gateway to the test build of the
// agent whose imports may download from loopback; its workers change one
// real test guest (scripts/guest-image) on the libvirt daemon, and every
// completion comes back to the stand-in panel, acknowledged.
//
//   POST /v1/templates              the test guest's QCOW2, imported from a
//                                   local HTTPS server; a VM is created from
//                                   it, run under QEMU's software emulation
//   POST /v1/vms/{uuid}/reinstall   of the running guest: a new root volume
//                                   of the guest's size, the old one gone,
//                                   the guest restarted on the new disk (the
//                                   file written on its data partition is
//                                   gone) with its new credentials in the
//                                   seed and the same address, routes and
//                                   name servers; the same request again is
//                                   answered from the journal, untouched
//
// Then a reinstall of the stopped guest made uncertain by killing the agent
// while its worker is held (before it touched anything): fenced, inspected
// ("not_applied": no new volume, no marker of its own), the host made with
// virsh into what an interrupted reinstall leaves (the new volume alone:
// nothing can be told; the definition switched with the previous root
// pending: the cleanup plan), put back, inspected again and resolved by a
// super-administrator citing the inspection; then the reinstall is done
// again under a new operation id and the guest stays stopped.
//
// The guest boots once for the whole suite and is reused by both tests, in
// the order below. Everything made (guest, reinstall volumes, pools, the
// network, the system's directory) is removed in TearDownTestSuite, also
// after a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/managed_metadata.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/records.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/json/tree.h"
#include "base/text/space.h"
#include "testing/e2e/agent_system.h"
#include "testing/e2e/answers.h"
#include "testing/e2e/fence_resolution.h"
#include "testing/e2e/image_server_host.h"
#include "testing/e2e/killed_agent.h"
#include "testing/e2e/vm_host.h"
#include "testing/guest/guest_agent.h"
#include "testing/guest/software_emulation.h"

namespace zarn::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using zarn::testing::AgentAnswer;
using zarn::testing::AgentRequest;
using zarn::testing::AgentSystem;
using zarn::testing::Flag;
using zarn::testing::Integer;
using zarn::testing::Member;
using zarn::testing::Parse;
using zarn::testing::Quote;
using zarn::testing::RunShell;
using zarn::testing::ShellQuote;
using zarn::testing::Show;
using zarn::testing::Text;
using zarn::testing::Virsh;

// Credentials of this test only (port 8001 is shared with other tests).
const std::string kPanelSecret = "reinstall-e2e-panel-secret-6b1e93d07a4c25f8";
const std::string kAgentSecret = "reinstall-e2e-agent-secret-d40a7f29c15e8b63";
const std::string kAgentId = "54";
constexpr int64_t kOwner = 13;
constexpr int64_t kSuperAdminId = 4;
constexpr auto kCompletionWait = 5min;
constexpr auto kHoldWait = 60s;
constexpr uint64_t kDiskGib = 1;  // the guest's root: larger than the template's 25 MiB
// The test guest under software emulation: its guest agent's first answer
// after a start (about 15 s on an idle host).
constexpr double kGuestAgentWaitSeconds = 90;
const std::string kNewKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa reinstall@example";
const std::string kRedoKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8 redo@example";

auth::Actor Manager(std::string operation_id) { return zarn::testing::ManagerActor(kOwner, std::move(operation_id)); }
auth::Actor SuperAdmin(std::string operation_id) {
  return zarn::testing::SuperAdminActor(kSuperAdminId, std::move(operation_id));
}

std::string ManagedVolume(std::string_view verb, const std::string& name) {
  return std::string(verb) + " --pool " + std::string(hypervisor::kManagedPool) + " " + ShellQuote(name);
}

bool VolumeExists(const std::string& name) { return Virsh(ManagedVolume("vol-info", name)).has_value(); }

std::string VolumePath(const std::string& name) {
  Result<std::string> path = Virsh(ManagedVolume("vol-path", name));
  EXPECT_TRUE(path.has_value()) << path.error().message();
  return path ? std::string(TrimSpace(*path)) : "";
}

// The virtual size qemu-img reads in managed volume `name`, -1 when it
// cannot.
int64_t VirtualSize(const std::string& name) {
  Result<std::string> info = RunShell("qemu-img info -U --output=json " + ShellQuote(VolumePath(name)));
  if (!info) return -1;
  Result<json::Value> parsed = json::ParseValue(*info);
  return parsed ? Integer(*parsed, "virtual-size") : -1;
}

// What the suite shares: the system, the imported template and one test
// guest created from it.
struct Guest {
  std::string suffix;
  std::unique_ptr<zarn::testing::ImageServerHost> served;  // the server and the host trusting it
  hypervisor::ImageTemplate imported;  // id, revision and generation token
  std::string uuid;
  std::vector<std::string> reinstall_volumes;  // every one a test asked for, removed at the end
  std::string failure;                         // why the suite cannot run, when it cannot
};

class ReinstallEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::string why = zarn::testing::BlankGuestHostUnavailable(); !why.empty()) {
      skip_reason_ = why;
      return;
    }
    guest_ = new Guest();
    guest_->suffix = HexLower(RandomBytes(5).value());
    if (Result<void> started = StartGuest(*guest_); !started) guest_->failure = started.error().message();
  }

  // The reinstall volumes go first (the host knows only the guest's own
  // root), then the guest and the rest with the host, then the server.
  static void TearDownTestSuite() {
    if (guest_ == nullptr) return;
    if (!guest_->uuid.empty()) {
      (void)Virsh("destroy " + guest_->uuid);
      for (const std::string& volume : guest_->reinstall_volumes) (void)Virsh(ManagedVolume("vol-delete", volume));
      guest_->served->host().RemoveGuestAtEnd(guest_->uuid);
    }
    guest_->served.reset();
    delete guest_;
    guest_ = nullptr;
  }

  // The system; the test guest's disk imported as a template through the
  // catalog API from a local HTTPS server; a VM created from it, converted
  // to software emulation and booted until its guest agent answers.
  static Result<void> StartGuest(Guest& guest) {
    Result<std::unique_ptr<zarn::testing::ImageServerHost>> started =
        zarn::testing::ImageServerHost::Start({.agent_binary = ZARN_AGENT_BINARY,
                                               .gateway_binary = ZARN_GATEWAY_BINARY,
                                               .agent_id = kAgentId,
                                               .agent_secret = kAgentSecret,
                                               .panel_secret = kPanelSecret,
                                               .directory_prefix = "zarn-reinstall-e2e",
                                               .configuration_fifo = true},
                                              guest.suffix);
    if (!started) return Fail(started.error());
    guest.served = std::move(*started);
    zarn::testing::BlankGuestHost& host = guest.served->host();
    AgentSystem& system = host.system();

    const std::string id = "guest-" + guest.suffix;
    const std::string import_id = "reinst-e2e-import-" + guest.suffix;
    const std::string body = R"({"id":)" + Quote(id) + R"(,"name":"Test guest","source_url":)" +
                             Quote(guest.served->DiskUrl()) +
                             R"(,"os_family":"debian","version":"12","architecture":"x86_64","revision":1,)"
                             R"("generation_token":)" +
                             Quote("generation-" + id) + "}";
    Result<AgentAnswer> dispatched =
        system.Send({.method = "POST", .target = "/v1/templates", .body = body, .actor = SuperAdmin(import_id)});
    if (!dispatched) return Fail(dispatched.error());
    if (dispatched->status != 202) return Fail(NewError("template import answered " + dispatched->body));
    Result<json::Value> imported = system.WaitCompletionAcknowledged(import_id, kCompletionWait);
    if (!imported) return Fail(imported.error());
    if (Text(*imported, "status") != "succeeded") return Fail(NewError("template import: " + Show(*imported)));
    const json::Value& entry = Member(*imported, "result");
    guest.imported.id = Text(entry, "id");
    guest.imported.revision = static_cast<uint64_t>(Integer(entry, "revision"));
    guest.imported.generation_token = Text(entry, "generation_token");

    Result<std::string> uuid = host.CreateRunningGuest(
        zarn::testing::BlankGuestCreation(guest.imported, host.network().selector(),
                                          "reinst-" + guest.suffix, kDiskGib, "45.67.89.150/24"),
        Manager("reinst-e2e-create-" + guest.suffix));
    if (!uuid) return Fail(uuid.error());
    guest.uuid = *uuid;
    if (Result<void> emulated = Emulate(guest.uuid); !emulated) return Fail(emulated.error());
    if (Result<double> answered = zarn::testing::WaitForGuestAgent(guest.uuid, kGuestAgentWaitSeconds); !answered) {
      return Fail(answered.error());
    }
    return {};
  }

  static Result<void> Emulate(const std::string& uuid) {
    Result<const hypervisor::LibvirtApi*> api = hypervisor::LoadLibvirtApi();
    if (!api) return Fail(api.error());
    Result<hypervisor::Connection> conn = hypervisor::OpenLibvirtConnection(**api, "qemu:///system");
    if (!conn) return Fail(conn.error());
    return zarn::testing::ConvertToSoftwareEmulation(**api, conn->get(), uuid);
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_NE(guest_, nullptr);
    ASSERT_TRUE(guest_->failure.empty()) << guest_->failure;
    system_ = &guest_->served->host().system();
    uuid_ = guest_->uuid;
  }

  void TearDown() override {
    if (system_ == nullptr) return;
    const std::string log = system_->AgentLog();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  }

  std::string VmPath(std::string_view tail = "") const { return "/v1/vms/" + uuid_ + std::string(tail); }

  std::string OperationId(std::string_view what) {
    return "reinst-e2e-" + std::string(what) + "-" + std::to_string(++operations_) + "-" + guest_->suffix;
  }

  // The request that reinstalls the guest from the imported template with
  // `ssh_key` under `operation_id`; its new root volume is remembered for
  // the suite's end.
  AgentRequest Reinstallation(const std::string& operation_id, const std::string& ssh_key) {
    guest_->reinstall_volumes.push_back(hypervisor::ReinstallVolumeName(uuid_, operation_id));
    const hypervisor::ImageTemplate& entry = guest_->imported;
    return {.method = "POST",
            .target = VmPath("/reinstall"),
            .body = R"({"template_id":)" + Quote(entry.id) + R"(,"template_revision":)" +
                    std::to_string(entry.revision) + R"(,"template_generation_token":)" +
                    Quote(entry.generation_token) + R"(,"ssh_public_key":)" + Quote(ssh_key) + "}",
            .actor = Manager(operation_id)};
  }

  AgentAnswer Send(const AgentRequest& request) {
    Result<AgentAnswer> answer = system_->Send(request);
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer ? *answer : AgentAnswer{};
  }

  // A mutation answered 202 "dispatching"; its completion once the panel
  // has received it and the agent has its acknowledgement, checked to have
  // succeeded. Its result.
  json::Value Dispatch(const AgentRequest& request) {
    const AgentAnswer answer = Send(request);
    EXPECT_EQ(answer.status, 202) << request.method << " " << request.target << ": " << answer.body;
    EXPECT_EQ(Text(Parse(answer.body), "status"), "dispatching") << answer.body;
    Result<json::Value> completion = system_->WaitCompletionAcknowledged(request.actor.operation_id, kCompletionWait);
    EXPECT_TRUE(completion.has_value()) << completion.error().message();
    if (!completion) return json::Value();
    EXPECT_EQ(Text(*completion, "operation_id"), request.actor.operation_id);
    EXPECT_EQ(Text(*completion, "resource_id"), uuid_) << Show(*completion);
    EXPECT_EQ(Text(*completion, "status"), "succeeded") << Show(*completion) << "\n--- agent log\n"
                                                        << system_->AgentLog();
    return Member(*completion, "result");
  }

  json::Value Inspection(const std::string& operation_id) {
    return zarn::testing::InspectOperation(*system_, operation_id, SuperAdmin(""));
  }

  // The fenced reinstall `operation_id` as the inspection sees the host:
  // "not_applied" proven by "reinstall_not_committed", or "inconclusive",
  // or "partial" with the cleanup plan `steps`.
  json::Value ExpectInspected(const std::string& operation_id, std::string_view resolution,
                              const std::string& steps = "") {
    const json::Value inspection = Inspection(operation_id);
    EXPECT_EQ(Text(inspection, "action"), "reinstall-vm") << Show(inspection);
    EXPECT_EQ(Text(inspection, "resource_id"), uuid_);
    EXPECT_EQ(Text(inspection, "fence_state"), "active");
    EXPECT_TRUE(Flag(inspection, "fence_resolution_required"));
    EXPECT_EQ(Text(inspection, "effect_resolution"), resolution) << Show(inspection);
    EXPECT_FALSE(Flag(Member(inspection, "abort_job"), "available")) << Show(inspection);
    const json::Value& cleanup = Member(inspection, "cleanup");
    if (resolution == "not_applied") {
      EXPECT_EQ(Text(inspection, "outcome"), "failed") << Show(inspection);
      EXPECT_EQ(Text(inspection, "summary_code"), "operation_failed");
      EXPECT_EQ(Text(inspection, "error_code"), "reinstall_not_committed") << Show(inspection);
    } else if (resolution == "partial") {
      EXPECT_EQ(Text(inspection, "outcome"), "uncertain") << Show(inspection);
      EXPECT_EQ(Text(inspection, "summary_code"), "cleanup_required") << Show(inspection);
      EXPECT_TRUE(Flag(cleanup, "available")) << Show(inspection);
      EXPECT_THAT(Text(cleanup, "plan_id"), ::testing::MatchesRegex("[0-9a-f]{64}")) << Show(inspection);
      EXPECT_EQ(Show(Member(cleanup, "steps")), steps) << Show(inspection);
      return inspection;
    } else {
      EXPECT_EQ(Text(inspection, "outcome"), "uncertain") << Show(inspection);
      EXPECT_EQ(Text(inspection, "summary_code"), "evidence_incomplete") << Show(inspection);
    }
    EXPECT_FALSE(Flag(cleanup, "available")) << Show(inspection);
    return inspection;
  }

  std::string DomainState() { return std::string(TrimSpace(Virsh("domstate " + uuid_).value_or(""))); }

  // "enable" or "disable", as virsh dominfo shows it.
  std::string Autostart() {
    const std::string info = Virsh("dominfo " + uuid_).value_or("");
    const size_t at = info.find("Autostart:");
    if (at == std::string::npos) return "";
    const size_t value = info.find_first_not_of(' ', at + 10);
    return std::string(TrimSpace(info.substr(value, info.find('\n', value) - value)));
  }

  // The persistent definition with its secrets, as it can be defined again.
  std::string PersistentDefinition() {
    Result<std::string> xml = Virsh("dumpxml --inactive --security-info " + uuid_);
    EXPECT_TRUE(xml.has_value()) << xml.error().message();
    return xml.value_or("");
  }

  Result<std::string> Define(const std::string& xml) {
    const std::string file = system_->directory() + "/definition.xml";
    std::ofstream(file) << xml;
    return Virsh("define " + ShellQuote(file));
  }

  zarn::testing::GuestReport Report() {
    Result<std::string> text = zarn::testing::ReadGuestFile(uuid_, "/run/guest-report");
    EXPECT_TRUE(text.has_value()) << text.error().message();
    return zarn::testing::ParseGuestReport(text.value_or(""));
  }

  static inline Guest* guest_ = nullptr;
  static inline std::string skip_reason_;
  static inline int operations_ = 0;
  AgentSystem* system_ = nullptr;
  std::string uuid_;
};

// What the guest reports of its network and seed, compared as a whole.
struct GuestNetwork {
  std::vector<std::string> addresses, routes, nameservers;
  std::string hostname;
  bool operator==(const GuestNetwork&) const = default;
};

GuestNetwork NetworkOf(const zarn::testing::GuestReport& report) {
  return {report.Values("address"), report.Values("route"), report.Values("nameserver"),
          report.Value("hostname").value_or("")};
}

void PrintTo(const GuestNetwork& network, std::ostream* out) {
  *out << "hostname " << network.hostname << ";";
  for (const std::string& address : network.addresses) *out << " address " << address;
  for (const std::string& route : network.routes) *out << " route " << route;
  for (const std::string& server : network.nameservers) *out << " nameserver " << server;
}

TEST_F(ReinstallEndToEndTest, RunningGuestGetsAFreshDiskAndKeepsItsNetwork) {
  const std::string previous_root = hypervisor::RootVolumeName(uuid_);
  ASSERT_TRUE(VolumeExists(previous_root));
  const zarn::testing::GuestReport before = Report();
  ASSERT_EQ(before.Value("data"), "/data") << "the test guest's data partition";
  ASSERT_FALSE(NetworkOf(before).addresses.empty());
  const std::string note = "/data/reinstall-e2e-note";
  Result<void> written = zarn::testing::WriteGuestFile(uuid_, note, "on the old disk");
  ASSERT_TRUE(written.has_value()) << written.error().message();
  Result<std::string> old_user_data = zarn::testing::ReadGuestFile(uuid_, "/seed/user-data");
  ASSERT_TRUE(old_user_data.has_value()) << old_user_data.error().message();
  ASSERT_THAT(*old_user_data, Not(HasSubstr(kNewKey)));

  const std::string autostart = Autostart();
  const std::string operation_id = OperationId("running");
  const AgentRequest request = Reinstallation(operation_id, kNewKey);
  const std::string new_root = hypervisor::ReinstallVolumeName(uuid_, operation_id);
  const json::Value result = Dispatch(request);
  EXPECT_EQ(Text(result, "uuid"), uuid_) << Show(result);
  EXPECT_EQ(Text(result, "status"), "running") << Show(result);
  EXPECT_TRUE(Flag(result, "reinstall_committed")) << Show(result);
  EXPECT_FALSE(Flag(result, "cleanup_pending")) << Show(result);
  EXPECT_EQ(Text(result, "template_id"), guest_->imported.id);
  EXPECT_EQ(Text(result, "public_ip_cidr"), "45.67.89.150/24");
  EXPECT_EQ(Text(result, "hostname"), NetworkOf(before).hostname);

  // The host: the new root of the guest's size, not the template's; the
  // previous root gone; the definition on the new disk, committed.
  EXPECT_TRUE(VolumeExists(new_root));
  EXPECT_EQ(VirtualSize(new_root), static_cast<int64_t>(kDiskGib << 30));
  EXPECT_FALSE(VolumeExists(previous_root)) << "the previous root volume is deleted";
  EXPECT_THAT(Virsh("domblklist " + uuid_).value_or(""), HasSubstr(new_root));
  const std::string definition = PersistentDefinition();
  Result<hypervisor::ManagedDomainDocument> managed = hypervisor::ParseManagedDomain(definition);
  ASSERT_TRUE(managed.has_value()) << managed.error().message();
  const hypervisor::ManagedMetadata& metadata = managed->metadata;
  EXPECT_EQ(metadata.root_volume, new_root);
  EXPECT_EQ(metadata.pending_cleanup_volume, "") << "cleared once the previous root is gone";
  EXPECT_EQ(metadata.disk_transition_kind, "reinstall");
  EXPECT_EQ(metadata.disk_transition_id, operation_id);
  EXPECT_TRUE(metadata.disk_transition_was_running);
  EXPECT_EQ(DomainState(), "running");
  EXPECT_EQ(Autostart(), autostart);

  EXPECT_THAT(definition, HasSubstr("<domain type='qemu'")) << "the rest of the definition stays as it was";

  // The guest, restarted by the agent, runs from the new disk with its new
  // seed, on the same network.
  Result<double> answered = zarn::testing::WaitForGuestAgent(uuid_, kGuestAgentWaitSeconds);
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  const zarn::testing::GuestReport after = Report();
  EXPECT_EQ(after.Value("medium"), "disk");
  EXPECT_EQ(after.Value("data"), "/data");
  EXPECT_EQ(NetworkOf(after), NetworkOf(before));
  EXPECT_FALSE(zarn::testing::ReadGuestFile(uuid_, note).has_value()) << "the old disk's file is gone";
  Result<std::string> user_data = zarn::testing::ReadGuestFile(uuid_, "/seed/user-data");
  ASSERT_TRUE(user_data.has_value()) << user_data.error().message();
  EXPECT_THAT(*user_data, HasSubstr(kNewKey));
  EXPECT_NE(after.Values("seed-file"), before.Values("seed-file"));

  // The same request again is answered from the journal: the host stays,
  // the guest runs on (a restart would give the domain a new id).
  const std::string domain_id = std::string(TrimSpace(Virsh("domid " + uuid_).value_or("")));
  const AgentAnswer repeated = Send(request);
  EXPECT_EQ(repeated.status, 200) << repeated.body;
  const json::Value record = Parse(repeated.body);
  EXPECT_TRUE(Flag(record, "replayed")) << repeated.body;
  EXPECT_EQ(Text(record, "status"), "succeeded") << repeated.body;
  EXPECT_THAT(Virsh("domblklist " + uuid_).value_or(""), HasSubstr(new_root));
  EXPECT_EQ(std::string(TrimSpace(Virsh("domid " + uuid_).value_or(""))), domain_id);
}

// A reinstall killed before its worker touched the host, inspected against
// host states made with virsh, resolved, and done again.
TEST_F(ReinstallEndToEndTest, KilledReinstallIsInspectedResolvedAndDoneAgain) {
  const json::Value stopped = Dispatch({.method = "POST",
                                        .target = VmPath("/actions"),
                                        .body = R"({"action":"destroy"})",
                                        .actor = Manager(OperationId("destroy"))});
  ASSERT_EQ(DomainState(), "shut off") << Show(stopped);
  const std::string before = PersistentDefinition();
  Result<hypervisor::ManagedDomainDocument> managed = hypervisor::ParseManagedDomain(before);
  ASSERT_TRUE(managed.has_value()) << managed.error().message();
  const std::string current_root = managed->metadata.root_volume;
  ASSERT_TRUE(VolumeExists(current_root)) << before;

  // ---- killed while held: fenced ----
  const std::string killed_id = OperationId("killed");
  const std::string killed_root = hypervisor::ReinstallVolumeName(uuid_, killed_id);
  zarn::testing::ExpectKilledUnconfirmed(*system_, Reinstallation(killed_id, kNewKey), Manager(""), kHoldWait,
                                         kCompletionWait);
  ASSERT_FALSE(HasFailure());
  const AgentAnswer blocked = Send(Reinstallation(OperationId("blocked"), kNewKey));
  EXPECT_EQ(blocked.status, 200) << blocked.body;
  EXPECT_EQ(zarn::testing::ErrorCode(blocked), "operation_not_dispatched") << blocked.body;

  // ---- inspected against what the host shows ----
  // Untouched: no new volume, the transition marker another operation's.
  const json::Value untouched = ExpectInspected(killed_id, "not_applied");
  EXPECT_FALSE(VolumeExists(killed_root));

  // The new volume alone (an interrupted clone, or a run stopped before its
  // switch): nothing can be told, and nothing is offered.
  ASSERT_TRUE(Virsh(ManagedVolume("vol-clone", current_root) + " " + ShellQuote(killed_root)).has_value());
  ExpectInspected(killed_id, "inconclusive");

  // The definition switched to it, stopped as it was, with the previous
  // root pending: the reinstall took effect and its cleanup remains.
  Result<std::string> switched = hypervisor::MutateManagedMetadata(
      before, [&](hypervisor::ManagedMetadata& metadata) -> Result<void> {
        metadata.pending_cleanup_volume = current_root;
        metadata.root_volume = killed_root;
        metadata.disk_transition_kind = "reinstall";
        metadata.disk_transition_id = killed_id;
        metadata.disk_transition_was_running = false;
        return {};
      });
  ASSERT_TRUE(switched.has_value()) << switched.error().message();
  const std::string current_path = VolumePath(current_root);
  const size_t source = switched->find(current_path);
  ASSERT_NE(source, std::string::npos) << *switched;
  switched->replace(source, current_path.size(), VolumePath(killed_root));
  ASSERT_EQ(switched->find(current_path), std::string::npos) << "only the root disk names the root";
  ASSERT_TRUE(Define(*switched).has_value());
  const json::Value pending =
      ExpectInspected(killed_id, "partial", R"(["delete_previous_root","persist_cleanup_metadata"])");
  EXPECT_EQ(Member(pending, "effect_projection"), json::Value()) << Show(pending);

  // ---- put back, resolved as not applied ----
  ASSERT_TRUE(Define(before).has_value());
  ASSERT_TRUE(Virsh(ManagedVolume("vol-delete", killed_root)).has_value());
  const json::Value restored = ExpectInspected(killed_id, "not_applied");
  EXPECT_GE(Integer(restored, "checked_at"), Integer(untouched, "checked_at"));
  ASSERT_NO_FATAL_FAILURE(
      zarn::testing::ResolveFenceCiting(*system_, killed_id, restored, "not_applied", SuperAdmin(killed_id)));

  // ---- done again: the stopped guest stays stopped ----
  const std::string redo_id = OperationId("redo");
  const json::Value redone = Dispatch(Reinstallation(redo_id, kRedoKey));
  EXPECT_EQ(Text(redone, "status"), "shutoff") << Show(redone);
  EXPECT_TRUE(Flag(redone, "reinstall_committed")) << Show(redone);
  const std::string redo_root = hypervisor::ReinstallVolumeName(uuid_, redo_id);
  EXPECT_TRUE(VolumeExists(redo_root));
  EXPECT_EQ(VirtualSize(redo_root), static_cast<int64_t>(kDiskGib << 30));
  EXPECT_FALSE(VolumeExists(current_root));
  EXPECT_FALSE(VolumeExists(killed_root));
  EXPECT_THAT(Virsh("domblklist " + uuid_).value_or(""), HasSubstr(redo_root));
  EXPECT_EQ(DomainState(), "shut off");
}

}  // namespace
}  // namespace zarn::agent
