// Rescue mode through the signed request API, end to end: requests signed as
// the panel signs them go through the real gateway to the test build of the
// agent (its imports may download from loopback), whose workers boot guests
// on the libvirt daemon from a rescue ISO of the image catalog; every
// completion comes back to the stand-in panel, acknowledged.
//
//   POST /v1/rescue-templates       the test guest's bootable ISO, served by a
//                                   local HTTPS server, imported once
//   GET  .../rescue                 the state: normal, staged, active
//   POST .../rescue/enter           on a shut-off blank guest (started in
//                                   rescue); on a running blank guest that
//                                   ignores the ACPI button (staged after the
//                                   shutdown wait, with its warning); on the
//                                   running test guest, which powers off on
//                                   the button and boots the ISO
//   POST .../rescue/force-start     the staged blank guest forced into rescue
//   POST .../rescue/exit            with the network suspended (links down,
//                                   live and persistent) and connected
//
// An entry interrupted by killing the agent while its worker is held is
// inspected (the host shows no rescue boot: "rescue_not_committed", the
// effect left inconclusive for the administrator), its fence resolved as
// not applied, and the VM enters rescue afterwards.
//
// The system and the rescue image are made once for the suite; each test
// has a guest of its own. Everything made (guests, pools with the image,
// the network, the system's directory) is removed in TearDownTestSuite,
// also after a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/tree.h"
#include "testing/e2e/agent_system.h"
#include "testing/e2e/answers.h"
#include "testing/e2e/fence_resolution.h"
#include "testing/e2e/image_server_host.h"
#include "testing/e2e/killed_agent.h"
#include "testing/e2e/vm_host.h"
#include "testing/guest/guest_agent.h"
#include "testing/guest/guest_template.h"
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
using zarn::testing::Member;
using zarn::testing::Parse;
using zarn::testing::Quote;
using zarn::testing::Show;
using zarn::testing::Text;
using zarn::testing::Virsh;

// Credentials of this test only (port 8001 is shared with other tests).
const std::string kPanelSecret = "rescue-e2e-panel-secret-6b0e2f94a1c7d358";
const std::string kAgentSecret = "rescue-e2e-agent-secret-f3a85c1d09e6b247";
const std::string kAgentId = "55";
constexpr int64_t kOwner = 13;
constexpr int64_t kSuperAdminId = 4;
constexpr auto kCompletionWait = 5min;
constexpr auto kHoldWait = 60s;
constexpr uint64_t kDiskGib = 1;
// The test guest under software emulation: its guest agent's first answer
// after a start (about 15 s on an idle host).
constexpr double kGuestAgentWaitSeconds = 90;
const std::string kShutdownWarning =
    "guest shutdown did not complete; rescue boot is staged and requires explicit force-start";

auth::Actor Manager(std::string operation_id) { return zarn::testing::ManagerActor(kOwner, std::move(operation_id)); }
auth::Actor SuperAdmin(std::string operation_id) {
  return zarn::testing::SuperAdminActor(kSuperAdminId, std::move(operation_id));
}

// The id the agent gives a rescue image imported without one.
std::string CatalogIdOf(std::string_view operation_id) {
  return Sha256Hex("zarn-cloud-catalog:" + std::string(operation_id)).substr(0, 32);
}

// What the suite shares: the system and the imported rescue image.
struct RescueHost {
  std::string suffix;
  std::unique_ptr<zarn::testing::ImageServerHost> served;  // the server and the host trusting it
  std::string rescue_id;
  std::string failure;  // why the suite cannot run, when it cannot
};

class RescueEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::string why = zarn::testing::BlankGuestHostUnavailable(); !why.empty()) {
      skip_reason_ = why;
      return;
    }
    shared_ = new RescueHost();
    shared_->suffix = HexLower(RandomBytes(5).value());
    if (Result<void> started = StartHost(*shared_); !started) shared_->failure = started.error().message();
  }

  static void TearDownTestSuite() {
    if (shared_ == nullptr) return;
    shared_->served.reset();  // guests, pools (with the rescue image), network, directory; the server
    delete shared_;
    shared_ = nullptr;
  }

  // The image server with the test guest's ISO, the system trusting its CA,
  // and the ISO imported as a rescue image through the catalog route.
  static Result<void> StartHost(RescueHost& shared) {
    Result<std::unique_ptr<zarn::testing::ImageServerHost>> started =
        zarn::testing::ImageServerHost::Start({.agent_binary = ZARN_AGENT_BINARY,
                                               .gateway_binary = ZARN_GATEWAY_BINARY,
                                               .agent_id = kAgentId,
                                               .agent_secret = kAgentSecret,
                                               .panel_secret = kPanelSecret,
                                               .directory_prefix = "zarn-rescue-e2e",
                                               .configuration_fifo = true},
                                              shared.suffix);
    if (!started) return Fail(started.error());
    shared.served = std::move(*started);

    const std::string operation_id = "rescue-e2e-import-" + shared.suffix;
    AgentSystem& system = shared.served->host().system();
    Result<AgentAnswer> answer = system.Send(
        {.method = "POST",
         .target = "/v1/rescue-templates",
         .body = R"({"name":)" + Quote("Rescue " + shared.suffix) + R"(,"source_url":)" +
                 Quote(shared.served->IsoUrl()) + "}",
         .actor = SuperAdmin(operation_id)});
    if (!answer) return Fail(answer.error());
    if (answer->status != 202) return Fail(NewError("rescue image import: " + answer->body));
    Result<json::Value> completion = system.WaitCompletionAcknowledged(operation_id, kCompletionWait);
    if (!completion) return Fail(completion.error());
    if (Text(*completion, "status") != "succeeded") {
      return Fail(NewError("rescue image import: " + Show(*completion) + "\n--- agent log\n" + system.AgentLog()));
    }
    shared.rescue_id = Text(Member(*completion, "result"), "id");
    if (shared.rescue_id != CatalogIdOf(operation_id)) {
      return Fail(NewError("rescue image import gave another id: " + Show(*completion)));
    }
    return {};
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_NE(shared_, nullptr);
    ASSERT_TRUE(shared_->failure.empty()) << shared_->failure;
    host_ = &shared_->served->host();
    system_ = &host_->system();
  }

  void TearDown() override {
    if (system_ == nullptr) return;
    const std::string log = system_->AgentLog();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  }

  // Creates the running guest uuid_ from template `entry`.
  void CreateGuest(const hypervisor::ImageTemplate& entry, std::string_view name, std::string_view address) {
    Result<std::string> uuid = host_->CreateRunningGuest(
        zarn::testing::BlankGuestCreation(entry, host_->network().selector(),
                                          std::string(name) + "-" + shared_->suffix, kDiskGib, std::string(address)),
        Manager(OperationId("create")));
    ASSERT_TRUE(uuid.has_value()) << uuid.error().message();
    uuid_ = *uuid;
  }

  std::string RescuePath(std::string_view tail = "") const { return "/v1/vms/" + uuid_ + "/rescue" + std::string(tail); }

  std::string OperationId(std::string_view what) {
    return "rescue-e2e-" + std::string(what) + "-" + std::to_string(++operations_) + "-" + shared_->suffix;
  }

  AgentAnswer Send(const AgentRequest& request) {
    Result<AgentAnswer> answer = system_->Send(request);
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer ? *answer : AgentAnswer{};
  }

  // A rescue mutation of the guest as its manager, answered 202
  // "dispatching"; its completion once the panel has received it and the
  // agent has its acknowledgement.
  json::Value Dispatch(std::string_view verb, std::string body, const std::string& operation_id) {
    const AgentRequest request{.method = "POST",
                               .target = RescuePath("/" + std::string(verb)),
                               .body = std::move(body),
                               .actor = Manager(operation_id)};
    const AgentAnswer answer = Send(request);
    EXPECT_EQ(answer.status, 202) << request.target << ": " << answer.body;
    EXPECT_EQ(Text(Parse(answer.body), "status"), "dispatching") << answer.body;
    Result<json::Value> completion = system_->WaitCompletionAcknowledged(operation_id, kCompletionWait);
    EXPECT_TRUE(completion.has_value()) << completion.error().message();
    if (!completion) return json::Value();
    EXPECT_EQ(Text(*completion, "operation_id"), operation_id);
    EXPECT_EQ(Text(*completion, "resource_id"), uuid_) << Show(*completion);
    return *completion;
  }

  // The rescue state of a mutation that succeeded.
  json::Value Succeeded(std::string_view verb, std::string body) {
    const json::Value completion = Dispatch(verb, std::move(body), OperationId(verb));
    EXPECT_EQ(Text(completion, "status"), "succeeded") << Show(completion) << "\n--- agent log\n"
                                                       << system_->AgentLog();
    return Member(completion, "result");
  }

  // The error code of a mutation that failed.
  std::string FailedWith(std::string_view verb, std::string body) {
    const json::Value completion = Dispatch(verb, std::move(body), OperationId(verb));
    EXPECT_EQ(Text(completion, "status"), "failed") << Show(completion);
    return Text(completion, "error_code");
  }

  std::string EnterBody() const { return R"({"template_id":)" + Quote(shared_->rescue_id) + "}"; }
  static std::string ExitBody(bool network_suspended) {
    return std::string(R"({"network_suspended":)") + (network_suspended ? "true" : "false") +
           R"(,"ack_data_loss":true})";
  }

  json::Value RescueState() {
    const AgentAnswer answer = Send({.method = "GET", .target = RescuePath(), .actor = Manager("")});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Parse(answer.body);
  }

  // The flags of a rescue state, as "active", "staged", "staged pending"
  // or "normal", with " suspended" when the links are down.
  static std::string Summary(const json::Value& state) {
    std::string summary = Flag(state, "active")   ? "active"
                          : Flag(state, "staged") ? "staged"
                                                  : "normal";
    if (Flag(state, "pending_manual_restart")) summary += " pending";
    if (Flag(state, "network_suspended")) summary += " suspended";
    return summary;
  }

  json::Value Inspection(const std::string& operation_id) {
    return zarn::testing::InspectOperation(*system_, operation_id, SuperAdmin(""));
  }

  // A rescue `verb` killed with the agent before its worker ran: fenced, its
  // inspection names the `action` and the host's `evidence_code`, and the
  // fence is resolved as not applied.
  void ExpectKilledAndResolved(const std::string& verb, std::string body, std::string_view action,
                               std::string_view evidence_code) {
    const std::string killed_id = OperationId("killed-" + verb);
    zarn::testing::ExpectKilledUnconfirmed(
        *system_,
        {.method = "POST", .target = RescuePath("/" + verb), .body = std::move(body), .actor = Manager(killed_id)},
        Manager(""), kHoldWait, kCompletionWait);
    ASSERT_FALSE(HasFailure());
    const json::Value inspection = Inspection(killed_id);
    EXPECT_EQ(Text(inspection, "action"), action) << Show(inspection);
    EXPECT_EQ(Text(inspection, "fence_state"), "active") << Show(inspection);
    EXPECT_EQ(Text(inspection, "error_code"), evidence_code) << Show(inspection);
    ASSERT_NO_FATAL_FAILURE(
        zarn::testing::ResolveFenceCiting(*system_, killed_id, inspection, "not_applied", SuperAdmin(killed_id)));
  }

  bool Running() { return Virsh("domstate " + uuid_).value_or("").starts_with("running"); }
  bool AutostartEnabled() {
    return Virsh("dominfo " + uuid_).value_or("").find("enable") != std::string::npos;
  }
  // The live definition, or the persistent one.
  std::string Definition(bool persistent) {
    return Virsh("dumpxml " + uuid_ + (persistent ? " --inactive" : "")).value_or("");
  }
  std::string RescueImageFile() const {
    return hypervisor::RescueImageVolumeName(shared_->rescue_id);
  }

  // The definition boots the rescue ISO first, the root disk second.
  void ExpectRescueLayout(bool persistent) {
    const std::string xml = Definition(persistent);
    EXPECT_THAT(xml, HasSubstr(RescueImageFile())) << xml;
    EXPECT_THAT(xml, HasSubstr("<target dev='sdb' bus='sata'/>")) << xml;
    EXPECT_THAT(xml, HasSubstr("<boot order='1'/>")) << xml;
    EXPECT_THAT(xml, HasSubstr("<boot order='2'/>")) << xml;
  }

  // The normal boot layout with every link in `link_state`.
  void ExpectNormalLayout(bool persistent, std::string_view link_state) {
    const std::string xml = Definition(persistent);
    EXPECT_THAT(xml, Not(HasSubstr(RescueImageFile()))) << xml;
    EXPECT_THAT(xml, Not(HasSubstr("<boot order="))) << xml;
    EXPECT_THAT(xml, HasSubstr("<link state='" + std::string(link_state) + "'/>")) << xml;
  }

  void WaitForGuestAgent() {
    Result<double> answered = zarn::testing::WaitForGuestAgent(uuid_, kGuestAgentWaitSeconds);
    ASSERT_TRUE(answered.has_value()) << answered.error().message();
  }

  // What booted the test guest: "disk" or "iso".
  std::string BootMedium() {
    Result<std::string> text = zarn::testing::ReadGuestFile(uuid_, "/run/guest-report");
    EXPECT_TRUE(text.has_value()) << text.error().message();
    return zarn::testing::ParseGuestReport(text.value_or("")).Value("medium").value_or("");
  }

  static inline RescueHost* shared_ = nullptr;
  static inline std::string skip_reason_;
  static inline int operations_ = 0;
  zarn::testing::BlankGuestHost* host_ = nullptr;
  AgentSystem* system_ = nullptr;
  std::string uuid_;
};

// A shut-off guest: an entry killed with the agent is inspected and its
// fence resolved; the guest then enters rescue (started from the ISO,
// autostart kept), refuses a second entry and a force start, and leaves
// rescue with its network suspended.
TEST_F(RescueEndToEndTest, StoppedGuestEntersRescueAfterAKilledEntryAndLeavesItSuspended) {
  ASSERT_NO_FATAL_FAILURE(CreateGuest(host_->blank_template(), "rescue-stopped", "45.67.89.150/24"));
  ASSERT_TRUE(Virsh("destroy " + uuid_).has_value());
  const json::Value normal = RescueState();
  EXPECT_EQ(Summary(normal), "normal") << Show(normal);
  EXPECT_EQ(normal.Find("template_id"), nullptr) << Show(normal);

  // ---- an entry killed before its worker touched the host ----
  const std::string killed_id = OperationId("killed-enter");
  zarn::testing::ExpectKilledUnconfirmed(
      *system_, {.method = "POST", .target = RescuePath("/enter"), .body = EnterBody(), .actor = Manager(killed_id)},
      Manager(""), kHoldWait, kCompletionWait);
  ASSERT_FALSE(HasFailure());
  // The fence holds the VM: another mutation is refused at admission.
  const AgentAnswer blocked = Send(
      {.method = "POST", .target = RescuePath("/enter"), .body = EnterBody(), .actor = Manager(OperationId("blocked"))});
  EXPECT_EQ(blocked.status, 200) << blocked.body;
  EXPECT_EQ(zarn::testing::ErrorCode(blocked), "operation_not_dispatched") << blocked.body;

  const json::Value inspection = Inspection(killed_id);
  EXPECT_EQ(Text(inspection, "action"), "enter-rescue") << Show(inspection);
  EXPECT_EQ(Text(inspection, "resource_id"), uuid_);
  EXPECT_EQ(Text(inspection, "fence_state"), "active");
  EXPECT_TRUE(Flag(inspection, "fence_resolution_required"));
  // The host shows no rescue boot; the inspection names that evidence but
  // leaves the judgement of the effect to the administrator.
  EXPECT_EQ(Text(inspection, "error_code"), "rescue_not_committed") << Show(inspection);
  EXPECT_EQ(Text(inspection, "outcome"), "uncertain") << Show(inspection);
  EXPECT_EQ(Text(inspection, "summary_code"), "evidence_incomplete") << Show(inspection);
  EXPECT_EQ(Text(inspection, "effect_resolution"), "inconclusive") << Show(inspection);
  ASSERT_NO_FATAL_FAILURE(
      zarn::testing::ResolveFenceCiting(*system_, killed_id, inspection, "not_applied", SuperAdmin(killed_id)));
  EXPECT_FALSE(Running());

  // ---- entry on the shut-off guest ----
  const json::Value entered = Succeeded("enter", EnterBody());
  EXPECT_EQ(Summary(entered), "active") << Show(entered);
  EXPECT_EQ(Text(entered, "template_id"), shared_->rescue_id) << Show(entered);
  EXPECT_EQ(entered.Find("warning"), nullptr) << Show(entered);
  EXPECT_TRUE(Running());
  EXPECT_TRUE(AutostartEnabled());
  ExpectRescueLayout(false);
  ExpectRescueLayout(true);
  EXPECT_EQ(Show(RescueState()), Show(entered));
  // The killed entry is judged afresh: the host now shows a rescue boot, so
  // its evidence no longer says the entry was not committed.
  const json::Value rejudged = Inspection(killed_id);
  EXPECT_EQ(rejudged.Find("error_code"), nullptr) << Show(rejudged);
  EXPECT_EQ(Text(rejudged, "effect_resolution"), "inconclusive") << Show(rejudged);
  EXPECT_EQ(Text(rejudged, "fence_state"), "resolved") << Show(rejudged);

  EXPECT_EQ(FailedWith("enter", EnterBody()), "rescue_already_active");
  EXPECT_EQ(FailedWith("force-start", R"({"ack_data_loss":true})"), "rescue_not_staged");

  // ---- exit with the network suspended ----
  const json::Value left = Succeeded("exit", ExitBody(true));
  EXPECT_EQ(Summary(left), "normal suspended") << Show(left);
  EXPECT_TRUE(Running());
  EXPECT_TRUE(AutostartEnabled());
  ExpectNormalLayout(false, "down");
  ExpectNormalLayout(true, "down");
  EXPECT_EQ(Summary(RescueState()), "normal suspended");
  EXPECT_EQ(FailedWith("exit", ExitBody(false)), "rescue_not_active");
}

// A running blank guest ignores the ACPI button: the entry stages the rescue
// boot and says so, the force start boots it, the exit connects the guest
// again. The autostart flag, switched off before, stays off throughout. A
// force start and an exit killed with the agent before they touched the host
// are each inspected against that host and their fences resolved first.
TEST_F(RescueEndToEndTest, GuestIgnoringShutdownIsStagedThenForceStartedAndLeavesConnected) {
  ASSERT_NO_FATAL_FAILURE(CreateGuest(host_->blank_template(), "rescue-staged", "45.67.89.151/24"));
  ASSERT_TRUE(Virsh("autostart --disable " + uuid_).has_value());

  const json::Value staged = Succeeded("enter", EnterBody());
  EXPECT_EQ(Summary(staged), "staged pending") << Show(staged);
  EXPECT_EQ(Text(staged, "template_id"), shared_->rescue_id) << Show(staged);
  EXPECT_EQ(Text(staged, "warning"), kShutdownWarning) << Show(staged);
  EXPECT_TRUE(Running()) << "the guest keeps running its normal boot";
  EXPECT_FALSE(AutostartEnabled());
  ExpectRescueLayout(true);
  EXPECT_THAT(Definition(false), Not(HasSubstr(RescueImageFile())));
  const json::Value read = RescueState();
  EXPECT_EQ(Summary(read), "staged pending") << Show(read);
  EXPECT_EQ(read.Find("warning"), nullptr) << "only a mutation warns: " << Show(read);

  ExpectKilledAndResolved("force-start", R"({"ack_data_loss":true})", "force-start-rescue",
                          "rescue_force_start_incomplete");
  EXPECT_EQ(Summary(RescueState()), "staged pending");

  const json::Value forced = Succeeded("force-start", R"({"ack_data_loss":true})");
  EXPECT_EQ(Summary(forced), "active") << Show(forced);
  EXPECT_EQ(Text(forced, "template_id"), shared_->rescue_id);
  EXPECT_TRUE(Running());
  EXPECT_FALSE(AutostartEnabled());
  ExpectRescueLayout(false);
  EXPECT_EQ(Summary(RescueState()), "active");

  ExpectKilledAndResolved("exit", ExitBody(false), "exit-rescue:connected", "rescue_exit_incomplete");
  EXPECT_EQ(Summary(RescueState()), "active");

  const json::Value left = Succeeded("exit", ExitBody(false));
  EXPECT_EQ(Summary(left), "normal") << Show(left);
  EXPECT_EQ(left.Find("template_id"), nullptr) << Show(left);
  EXPECT_TRUE(Running());
  EXPECT_FALSE(AutostartEnabled());
  ExpectNormalLayout(false, "up");
  ExpectNormalLayout(true, "up");
}

// The running test guest powers off on the ACPI button: the entry boots it
// from the rescue ISO at once, and the exit boots its disk again.
TEST_F(RescueEndToEndTest, RunningTestGuestBootsTheRescueIsoAndItsDiskAgain) {
  Result<const hypervisor::LibvirtApi*> api = hypervisor::LoadLibvirtApi();
  ASSERT_TRUE(api.has_value()) << api.error().message();
  Result<hypervisor::Connection> conn = hypervisor::OpenLibvirtConnection(**api, "qemu:///system");
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  Result<hypervisor::ImageTemplate> entry = zarn::testing::PlaceTestGuestTemplate(
      **api, conn->get(), system_->StorageDirectory("template"), "guest-" + shared_->suffix);
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  ASSERT_NO_FATAL_FAILURE(CreateGuest(*entry, "rescue-guest", "45.67.89.152/24"));
  Result<void> emulated = zarn::testing::ConvertToSoftwareEmulation(**api, conn->get(), uuid_);
  ASSERT_TRUE(emulated.has_value()) << emulated.error().message();
  ASSERT_NO_FATAL_FAILURE(WaitForGuestAgent());
  ASSERT_EQ(BootMedium(), "disk");

  const json::Value entered = Succeeded("enter", EnterBody());
  EXPECT_EQ(Summary(entered), "active") << Show(entered);
  EXPECT_EQ(entered.Find("warning"), nullptr) << Show(entered);
  ExpectRescueLayout(false);
  ASSERT_NO_FATAL_FAILURE(WaitForGuestAgent());
  EXPECT_EQ(BootMedium(), "iso");

  const json::Value left = Succeeded("exit", ExitBody(false));
  EXPECT_EQ(Summary(left), "normal") << Show(left);
  ExpectNormalLayout(false, "up");
  ASSERT_NO_FATAL_FAILURE(WaitForGuestAgent());
  EXPECT_EQ(BootMedium(), "disk");
}

}  // namespace
}  // namespace zarn::agent
