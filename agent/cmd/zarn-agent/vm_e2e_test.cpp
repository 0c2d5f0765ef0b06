// A virtual machine's whole life through the signed request API, end to
// end: this test signs requests as the panel does and posts them to the
// real gateway, which forwards them to the built agent; the agent runs
// every mutation in a worker process against the libvirt daemon and
// delivers its completion back through the gateway to the stand-in panel.
//
//   storage configuration (the five fixed pools over temporary directories)
//   template: a blank qcow2 made with qemu-img plus its catalog entry
//   POST /v1/vms             202, completion succeeded and acknowledged
//   the same POST again      200, the succeeded record with the metadata
//   list, get, state, power actions, console ticket (and the browser's
//   console through nginx and the gateway down to the guest's VNC server)
//   DELETE                   the blank guest ignores ACPI: "force_required"
//   force-delete             every artifact gone; its repeat answered 200
//
// A second test runs force deletions of two running guests at the same
// moment, a few rounds over, while the other guests still run: each
// deletion walks the host's other domains and must not take one that is
// vanishing beside it for its own.
//
// Guests boot the SeaBIOS loader (UEFI guests do not run on these hosts)
// from a blank disk, attached to a transient libvirt network of this test,
// with the interface's bandwidth limit that every created guest has. A
// created guest that does not start fails the test with the reason.
// Everything the test makes is removed in TearDown, also after a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/net.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/json/binding.h"
#include "base/json/tree.h"
#include "base/json/writer.h"
#include "base/sync/thread.h"
#include "base/text/ascii.h"
#include "base/time/time.h"
#include "testing/e2e/agent_system.h"
#include "testing/e2e/answers.h"
#include "testing/e2e/vm_host.h"

namespace zarn::agent {
namespace {

using namespace std::chrono_literals;
using zarn::testing::Text;
using zarn::testing::Flag;
using zarn::testing::Member;
using zarn::testing::Parse;
using zarn::testing::Show;
using ::testing::HasSubstr;
using zarn::testing::AgentAnswer;
using zarn::testing::AgentRequest;
using zarn::testing::AgentSystem;
using zarn::testing::Virsh;

// Credentials of this test only (port 8001 is shared with other tests).
const std::string kPanelSecret = "vm-e2e-panel-secret-0c5a9e37b14f82d6a0e1";
const std::string kAgentSecret = "vm-e2e-agent-secret-7e21b4c09d3f5a86c2b7";
const std::string kAgentId = "47";
constexpr int64_t kOwner = 7;
constexpr auto kCompletionWait = 5min;
constexpr uint64_t kDiskGib = 2;  // larger than the template: the clone is resized

std::string Quote(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

double Number(const json::Value& object, std::string_view name) {
  const json::Value* member = object.Find(name);
  return member != nullptr ? member->AsNumber().value_or(-1) : -1;
}

// A fresh suffix for operation ids and names, so repeated runs never meet
// an earlier run's journal entries or libvirt objects.
std::string FreshSuffix() { return HexLower(RandomBytes(5).value()); }

// Whether libvirt knows the object that `virsh <command>` looks up.
bool Exists(const std::string& command) { return Virsh(command).has_value(); }

class VMEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = zarn::testing::BlankGuestHostUnavailable(); !why.empty()) GTEST_SKIP() << why;
    suffix_ = FreshSuffix();
    Result<std::unique_ptr<zarn::testing::BlankGuestHost>> host =
        zarn::testing::BlankGuestHost::Start({.agent_binary = ZARN_AGENT_BINARY,
                                              .gateway_binary = ZARN_GATEWAY_BINARY,
                                              .agent_id = kAgentId,
                                              .agent_secret = kAgentSecret,
                                              .panel_secret = kPanelSecret,
                                              .directory_prefix = "zarn-vm-e2e"},
                                             suffix_);
    ASSERT_TRUE(host.has_value()) << host.error().message();
    host_ = std::move(*host);
    system_ = &host_->system();
    template_ = host_->blank_template();
    template_id_ = template_.id;
  }

  // Everything the test made goes with the host, also after a failure.
  void TearDown() override {
    if (host_ == nullptr) return;
    const std::string log = system_->AgentLog();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    host_.reset();
  }

  // The creation request: no uuid (the agent derives it from the operation
  // id) and no operation id (it travels in the actor header only).
  hypervisor::CreateVMRequest CreationRequest() const { return CreationRequest(GuestName(), public_ip_cidr_); }
  hypervisor::CreateVMRequest CreationRequest(const std::string& name, const std::string& public_ip_cidr) const {
    return zarn::testing::BlankGuestCreation(template_, host_->network().selector(), name, kDiskGib, public_ip_cidr);
  }
  std::string CreationBody() const {
    Result<std::string> body = json::Encode(CreationRequest());
    EXPECT_TRUE(body.has_value()) << body.error().message();
    return body ? *body : "";
  }

  std::string GuestName() const { return "e2e-" + suffix_; }

  static auth::Actor Manager(std::string operation_id) {
    return {.user_id = kOwner, .can_manage = true, .operation_id = std::move(operation_id)};
  }
  static auth::Actor SuperAdmin(std::string operation_id) {
    return {.user_id = kOwner,
            .is_admin = true,
            .is_super_admin = true,
            .can_manage = true,
            .operation_id = std::move(operation_id)};
  }

  AgentAnswer Send(const AgentRequest& request) {
    Result<AgentAnswer> answer = system_->Send(request);
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer ? *answer : AgentAnswer{};
  }

  // A mutation answered 202 "dispatching"; its completion once the panel
  // has received it and the agent has its acknowledgement.
  json::Value Dispatch(const AgentRequest& request) {
    ExpectDispatching(request, Send(request));
    return Completion(request.actor.operation_id);
  }

  static void ExpectDispatching(const AgentRequest& request, const AgentAnswer& answer) {
    EXPECT_EQ(answer.status, 202) << request.method << " " << request.target << ": " << answer.body;
    EXPECT_EQ(Text(Parse(answer.body), "status"), "dispatching") << answer.body;
  }

  // The completion of the dispatched operation `operation_id`, once the
  // panel has received it and the agent has its acknowledgement.
  json::Value Completion(const std::string& operation_id) {
    Result<json::Value> completion = system_->WaitCompletionAcknowledged(operation_id, kCompletionWait);
    EXPECT_TRUE(completion.has_value()) << completion.error().message();
    if (!completion) return json::Value();
    EXPECT_EQ(Text(*completion, "operation_id"), operation_id);
    return *completion;
  }

  // Sends each of `requests` from a thread of its own, all released at
  // once, so that they are in flight together; the answers in the same
  // order.
  std::vector<AgentAnswer> SendAtOnce(const std::vector<AgentRequest>& requests) {
    std::vector<std::optional<Result<AgentAnswer>>> answers(requests.size());
    std::latch release(static_cast<std::ptrdiff_t>(requests.size()) + 1);
    std::vector<std::thread> senders;
    for (size_t i = 0; i < requests.size(); ++i) {
      Result<std::thread> started = StartOwnedThread([this, &requests, &answers, &release, i] {
        release.arrive_and_wait();
        answers[i].emplace(system_->Send(requests[i]));
      });
      if (!started) {
        ADD_FAILURE() << started.error().message();
        release.count_down();  // stands in for the sender that never started
        continue;
      }
      senders.push_back(std::move(*started));
    }
    release.arrive_and_wait();
    for (std::thread& sender : senders) sender.join();

    std::vector<AgentAnswer> out;
    for (size_t i = 0; i < requests.size(); ++i) {
      const bool answered = answers[i].has_value() && answers[i]->has_value();
      EXPECT_TRUE(answered) << requests[i].method << " " << requests[i].target << ": "
                            << (answers[i].has_value() ? answers[i]->error().message() : "not sent");
      out.push_back(answered ? **answers[i] : AgentAnswer{});
    }
    return out;
  }

  static std::string VMPathOf(const std::string& uuid, std::string_view tail = "") {
    return "/v1/vms/" + uuid + std::string(tail);
  }
  std::string VMPath(std::string_view tail = "") const { return VMPathOf(uuid_, tail); }

  // The graceful deletion of guest `uuid`, which a running blank guest
  // (it ignores ACPI) fails with "force_required".
  static AgentRequest GracefulDeletion(const std::string& uuid, const std::string& operation_id) {
    return {.method = "DELETE",
            .target = VMPathOf(uuid),
            .body = R"({"remove_managed_disks":true})",
            .actor = Manager(operation_id)};
  }
  // The force deletion of guest `uuid` after its graceful deletion
  // `graceful_id` failed with "force_required".
  static AgentRequest ForceDeletion(const std::string& uuid, const std::string& graceful_id,
                                    const std::string& operation_id) {
    return {.method = "POST",
            .target = VMPathOf(uuid, "/force-delete"),
            .body = R"({"prior_operation_id":)" + Quote(graceful_id) +
                    R"(,"remove_managed_disks":true,"ack_data_loss":true})",
            .actor = SuperAdmin(operation_id)};
  }

  // The result of a succeeded force deletion.
  static void ExpectForcedResult(const json::Value& forced) {
    const json::Value& deleted = Member(forced, "result");
    EXPECT_TRUE(Flag(deleted, "deleted")) << Show(forced);
    EXPECT_TRUE(Flag(deleted, "managed_artifacts_absent")) << Show(forced);
    EXPECT_TRUE(Flag(deleted, "forced")) << Show(forced);
  }

  // Everything guest `uuid` had is gone from the host and from the agent.
  void ExpectGuestGone(const std::string& uuid) {
    SCOPED_TRACE("guest " + uuid);
    EXPECT_FALSE(Exists("domstate " + uuid));
    EXPECT_FALSE(Exists("vol-info --pool zarn-cloud-managed " + hypervisor::RootVolumeName(uuid)));
    EXPECT_FALSE(Exists("vol-info --pool zarn-cloud-seeds " + hypervisor::SeedVolumeName(uuid)));
    EXPECT_FALSE(Exists("nwfilter-dumpxml " + hypervisor::NetworkFilterName(uuid)));
    EXPECT_FALSE(std::filesystem::exists(system_->directory() + "/nvram/" + uuid + "_VARS.fd"));
    const AgentAnswer gone = Send({.method = "GET", .target = VMPathOf(uuid), .actor = Manager("")});
    EXPECT_EQ(gone.status, 404) << gone.body;
  }

  json::Value Power(const std::string& action) {
    return Dispatch(
        {.method = "POST",
         .target = VMPath("/actions"),
         .body = R"({"action":)" + Quote(action) + "}",
         .actor = Manager("vm-e2e-power-" + action + "-" + std::to_string(++power_actions_) + "-" + suffix_)});
  }

  // Reads, power actions, the console and deletion of the running created
  // guest uuid_, all through the signed API.
  void ExerciseRunningGuest() {
    // ---- reads ----
    const AgentAnswer listed = Send({.method = "GET", .target = "/v1/vms", .actor = Manager("")});
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json::Value listing = Parse(listed.body);
    const json::Value* vms = listing.Find("vms");
    ASSERT_TRUE(vms != nullptr && vms->AsArray() != nullptr) << listed.body;
    int listed_count = 0;
    for (const json::Value& vm : *vms->AsArray()) {
      if (Text(vm, "uuid") == uuid_) ++listed_count;
    }
    EXPECT_EQ(listed_count, 1) << listed.body;

    const AgentAnswer metadata = Send({.method = "GET", .target = VMPath(), .actor = Manager("")});
    ASSERT_EQ(metadata.status, 200) << metadata.body;
    EXPECT_EQ(Text(Parse(metadata.body), "name"), GuestName());
    EXPECT_EQ(Text(Parse(metadata.body), "template_id"), template_id_);
    // An upper-case path UUID names the same machine.
    const AgentAnswer read_state =
        Send({.method = "GET", .target = "/v1/vms/" + AsciiUpper(uuid_) + "/state", .actor = Manager("")});
    ASSERT_EQ(read_state.status, 200) << read_state.body;
    EXPECT_EQ(Text(Parse(read_state.body), "state"), "running");
    EXPECT_EQ(Text(Parse(read_state.body), "uuid"), uuid_);

    // ---- power ----
    {
      SCOPED_TRACE("power actions");
      // The blank guest ignores the ACPI button: accepted, still running.
      const json::Value rebooted = Power("reboot");
      EXPECT_EQ(Text(rebooted, "status"), "succeeded") << Show(rebooted);
      EXPECT_TRUE(Flag(Member(rebooted, "result"), "command_accepted")) << Show(rebooted);
      EXPECT_EQ(Text(Member(rebooted, "result"), "state"), "running");

      const json::Value destroyed = Power("destroy");
      EXPECT_EQ(Text(destroyed, "status"), "succeeded") << Show(destroyed);
      EXPECT_EQ(Text(Member(destroyed, "result"), "state"), "shutoff") << Show(destroyed);
      EXPECT_TRUE(Flag(Member(destroyed, "result"), "effect_confirmed"));

      const json::Value started = Power("start");
      EXPECT_EQ(Text(started, "status"), "succeeded") << Show(started);
      EXPECT_EQ(Text(Member(started, "result"), "state"), "running") << Show(started);
    }

    // ---- console ----
    {
      SCOPED_TRACE("console");
      // The browser, on the panel's origin, opens the console with a panel
      // session that carries the agent's ticket: it reaches the guest's VNC
      // server through nginx, the gateway and the agent's reverse console.
      Result<zarn::testing::ConsoleSession> session = system_->OpenConsoleSession(uuid_, Manager(""));
      ASSERT_TRUE(session.has_value()) << session.error().message();
      EXPECT_EQ(session->agent_ticket.size(), 43u);
      EXPECT_FALSE(session->agent_expires_at.empty());
      net::WebSocketDialer dialer;  // trusts the test CA through SSL_CERT_FILE, set by the system
      auto [ctx, cancel] = WithTimeout(Background(), 20s);
      Result<std::shared_ptr<net::WebSocket>> opened =
          dialer.Dial(ctx, {.url = system_->ConsoleUrl(),
                            .headers = {{"Origin", system_->Origin()}},
                            .subprotocol = session->subprotocol(),
                            .read_limit = 1 << 20});
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      Result<console::Message> greeting = (*opened)->ReadMessage(ctx);
      ASSERT_TRUE(greeting.has_value()) << greeting.error().message();
      EXPECT_EQ(greeting->payload, "RFB 003.008\n");
      (*opened)->Drop();
      cancel();
    }

    // ---- deletion ----
    const std::string graceful_id = "vm-e2e-delete-" + suffix_;
    const json::Value graceful = Dispatch(GracefulDeletion(uuid_, graceful_id));
    ASSERT_EQ(Text(graceful, "status"), "failed") << Show(graceful);
    ASSERT_EQ(Text(graceful, "error_code"), "force_required") << Show(graceful);
    EXPECT_THAT(Virsh("domstate " + uuid_).value_or(""), HasSubstr("running"));  // nothing was removed

    const std::string force_id = "vm-e2e-force-delete-" + suffix_;
    const AgentRequest force = ForceDeletion(uuid_, graceful_id, force_id);
    const json::Value forced = Dispatch(force);
    ASSERT_EQ(Text(forced, "status"), "succeeded") << Show(forced) << "\n--- the record\n"
                                                   << Send(force).body << "\n--- agent log\n"
                                                   << system_->AgentLog();
    ExpectForcedResult(forced);

    // Everything the guest had is gone; its template stays.
    ExpectGuestGone(uuid_);
    EXPECT_TRUE(Exists("vol-info --pool zarn-cloud-templates " + hypervisor::TemplateVolumeName(template_id_)));

    // The repeat of the accepted force deletion is answered from the journal.
    const AgentAnswer force_again = Send(force);
    EXPECT_EQ(force_again.status, 200) << force_again.body;
    EXPECT_EQ(Text(Parse(force_again.body), "status"), "succeeded") << force_again.body;
    EXPECT_TRUE(Flag(Parse(force_again.body), "replayed")) << force_again.body;
  }

  std::string suffix_;
  std::unique_ptr<zarn::testing::BlankGuestHost> host_;
  AgentSystem* system_ = nullptr;  // the host's
  hypervisor::ImageTemplate template_;
  std::string template_id_;
  std::string public_ip_cidr_ = "45.67.89." + std::to_string(10 + getpid() % 200) + "/24";
  std::string uuid_;  // the guest's, once creation was dispatched
  int power_actions_ = 0;
};

TEST_F(VMEndToEndTest, CreatesAGuestAndRunsItsWholeLifeThroughTheSignedApi) {
  // ---- creation ----
  const std::string create_id = "vm-e2e-create-" + suffix_;
  const AgentRequest create{.method = "POST", .target = "/v1/vms", .body = CreationBody(), .actor = Manager(create_id)};
  const AgentAnswer dispatched = Send(create);
  ASSERT_EQ(dispatched.status, 202) << dispatched.body << "\n" << system_->AgentLog();
  const json::Value dispatched_record = Parse(dispatched.body);
  EXPECT_EQ(Text(dispatched_record, "status"), "dispatching");
  EXPECT_EQ(Text(dispatched_record, "action"), "create-vm");
  uuid_ = Text(dispatched_record, "resource_id");
  ASSERT_EQ(uuid_.size(), 36u) << dispatched.body;
  host_->RemoveGuestAtEnd(uuid_);

  Result<json::Value> created = system_->WaitCompletionAcknowledged(create_id, kCompletionWait);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(Text(*created, "action"), "create-vm");
  EXPECT_EQ(Text(*created, "resource_id"), uuid_);

  // The repeat is answered from the agent's journal with the record.
  const AgentAnswer repeated = Send(create);
  ASSERT_EQ(repeated.status, 200) << repeated.body;
  const json::Value repeated_record = Parse(repeated.body);
  EXPECT_TRUE(Flag(repeated_record, "replayed")) << repeated.body;
  EXPECT_EQ(Text(repeated_record, "resource_id"), uuid_);

  // On the host: the domain with autostart on, its root disk of the
  // requested size, its seed, its filter and its traffic counters.
  const std::string domain_name = std::to_string(kOwner) + ":vm-" + uuid_.substr(0, 8) + uuid_.substr(9, 4);
  EXPECT_THAT(Virsh("domname " + uuid_).value_or(""), HasSubstr(domain_name));
  EXPECT_THAT(Virsh("dominfo " + uuid_).value_or(""), ::testing::ContainsRegex("Autostart: +enable"));
  EXPECT_THAT(Virsh("vol-info --bytes --pool zarn-cloud-managed " + hypervisor::RootVolumeName(uuid_)).value_or(""),
              ::testing::ContainsRegex("Capacity: +" + std::to_string(kDiskGib << 30) + " bytes"));
  EXPECT_TRUE(Exists("vol-info --pool zarn-cloud-seeds " + hypervisor::SeedVolumeName(uuid_)));
  EXPECT_TRUE(Exists("nwfilter-dumpxml " + hypervisor::NetworkFilterName(uuid_)));
  Result<std::string> traffic =
      zarn::testing::RunShell("cat " + zarn::testing::ShellQuote(system_->journal_path() + ".traffic.json"));
  EXPECT_THAT(traffic.value_or(""), HasSubstr(uuid_));

  // A guest that did not start (or any other failed creation) fails here,
  // with the operation's code and message first and libvirt's own reason.
  ASSERT_EQ(Text(*created, "status"), "succeeded")
      << "creation failed: " << Text(*created, "error_code") << ": "
      << Text(Member(repeated_record, "error"), "message") << "\n--- libvirt, asked to start the guest again\n"
      << zarn::testing::StartFailureReason(uuid_) << "\n--- the completion\n"
      << Show(*created) << "\n--- the record\n"
      << repeated.body << "\n--- agent log\n"
      << system_->AgentLog();
  const json::Value& created_vm = Member(*created, "result");
  EXPECT_EQ(Text(created_vm, "uuid"), uuid_);
  EXPECT_EQ(Text(created_vm, "status"), "running");
  EXPECT_EQ(Number(created_vm, "disk_gib"), static_cast<double>(kDiskGib));
  EXPECT_EQ(Text(created_vm, "template_id"), template_id_);
  EXPECT_EQ(Text(created_vm, "public_ip_cidr"), public_ip_cidr_);
  EXPECT_EQ(Text(repeated_record, "status"), "succeeded");
  EXPECT_EQ(Member(repeated_record, "result"), created_vm) << repeated.body;
  EXPECT_THAT(Virsh("domstate " + uuid_).value_or(""), HasSubstr("running"));
  // It runs with its interface's bandwidth limit in place.
  const std::string rate = std::to_string(hypervisor::BandwidthKiBPerSecond(CreationRequest().bandwidth_mbps));
  EXPECT_THAT(Virsh("domiftune " + uuid_ + " " + hypervisor::VMMACAddress(uuid_)).value_or(""),
              ::testing::ContainsRegex("inbound.average: +" + rate));

  ExerciseRunningGuest();
}

// Force deletions of two running guests sent at the same moment, a few
// rounds over, while other guests still run (or wait for their graceful
// deletion) beside them: both succeed each round and leave nothing of their
// guests behind. A running blank guest ignores ACPI, so each graceful
// deletion waits its full time before it fails "force_required"; each one
// is sent as soon as its guest runs, so that the waits overlap the later
// creations.
TEST_F(VMEndToEndTest, TwoForceDeletionsAtOnceBothSucceed) {
  constexpr size_t kRounds = 3;
  constexpr size_t kGuestsPerRound = 2;
  std::vector<std::string> uuids;
  std::vector<std::string> graceful_ids;
  for (size_t i = 0; i < kRounds * kGuestsPerRound; ++i) {
    const std::string index = std::to_string(i);
    Result<std::string> uuid = host_->CreateRunningGuest(
        CreationRequest(GuestName() + "-" + index, "45.67.89." + std::to_string(101 + i) + "/24"),
        Manager("vm-e2e-create-" + index + "-" + suffix_));
    ASSERT_TRUE(uuid.has_value()) << uuid.error().message();
    uuids.push_back(*uuid);
    const AgentRequest graceful = GracefulDeletion(*uuid, "vm-e2e-delete-" + *uuid);
    ExpectDispatching(graceful, Send(graceful));
    graceful_ids.push_back(graceful.actor.operation_id);
  }

  for (size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t first = round * kGuestsPerRound;
    std::vector<AgentRequest> forces;
    for (size_t i = first; i < first + kGuestsPerRound; ++i) {
      const json::Value refused = Completion(graceful_ids[i]);
      ASSERT_EQ(Text(refused, "error_code"), "force_required") << Show(refused);
      forces.push_back(ForceDeletion(uuids[i], graceful_ids[i], "vm-e2e-force-delete-" + uuids[i]));
    }
    const std::vector<AgentAnswer> answers = SendAtOnce(forces);
    for (size_t i = 0; i < forces.size(); ++i) ExpectDispatching(forces[i], answers[i]);

    for (size_t i = 0; i < forces.size(); ++i) {
      const std::string& uuid = uuids[first + i];
      const json::Value forced = Completion(forces[i].actor.operation_id);
      ASSERT_EQ(Text(forced, "status"), "succeeded") << uuid << ": " << Show(forced) << "\n--- agent log\n"
                                                     << system_->AgentLog();
      ExpectForcedResult(forced);
      ExpectGuestGone(uuid);
    }
    for (size_t later = first + kGuestsPerRound; later < uuids.size(); ++later) {
      EXPECT_THAT(Virsh("domstate " + uuids[later]).value_or(""), HasSubstr("running")) << uuids[later];
    }
  }
}

}  // namespace
}  // namespace zarn::agent
