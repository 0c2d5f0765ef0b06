// Resource resize through the signed request API, end to end: requests
// signed as the panel signs them go through the real gateway to the built
// agent, whose workers resize guests on the libvirt daemon; every
// completion comes back to the stand-in panel, acknowledged.
//
//   POST /v1/vms/{uuid}/resources   vCPUs, memory, disk and bandwidth grow
//
//   a shut-off blank guest      resized and left off: the definition, the
//                               root volume (qemu-img info) and the
//                               interface's limits (virsh domiftune)
//   the same guest, a resize    killed with the agent before its worker ran:
//                               inspected (no marker, the old resources:
//                               nothing to tell), a vCPU count raised with
//                               virsh ("resources_partially_resized"),
//                               put back, the fence resolved, resized again
//   the real test guest         stops on the ACPI button, is resized and
//                               started again; the guest sees the targets
//   a running blank guest       paused: refused; running, it ignores the
//                               button: its worker is ended at the
//                               operation's deadline, nothing forced off,
//                               nothing resized, the operation failed
//                               unconfirmed, inspected and resolved
//
// The agent runs with a short operation deadline (kOperationTimeoutSeconds)
// so that the guest which ignores the button is given up within the run.
// The test guest boots once for the suite; the blank guests are made by the
// tests that use them. Everything made (guests, network, pools, the
// system's directory) is removed in TearDownTestSuite, also after a
// failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/records.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/json/binding.h"
#include "base/json/tree.h"
#include "base/text/space.h"
#include "testing/e2e/agent_system.h"
#include "testing/e2e/answers.h"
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
using zarn::testing::ErrorCode;
using zarn::testing::Flag;
using zarn::testing::Integer;
using zarn::testing::Member;
using zarn::testing::Parse;
using zarn::testing::RunShell;
using zarn::testing::ShellQuote;
using zarn::testing::Show;
using zarn::testing::Text;
using zarn::testing::Virsh;

// Credentials of this test only (port 8001 is shared with other tests).
const std::string kPanelSecret = "resize-e2e-panel-secret-3f8a61d0b27c94e5";
const std::string kAgentSecret = "resize-e2e-agent-secret-c4e92b07a15f3d68";
const std::string kAgentId = "53";
constexpr int64_t kOwner = 13;
constexpr int64_t kSuperAdminId = 4;
constexpr auto kCompletionWait = 5min;
constexpr auto kHoldWait = 60s;
// Long enough for the test guest to power off under software emulation
// (a few seconds), short enough to give up on a guest that never does.
constexpr int64_t kOperationTimeoutSeconds = 60;
// The test guest under software emulation: its guest agent's first answer
// after a start (about 15 s on an idle host).
constexpr double kGuestAgentWaitSeconds = 90;

auth::Actor Manager(std::string operation_id) { return zarn::testing::ManagerActor(kOwner, std::move(operation_id)); }
auth::Actor SuperAdmin(std::string operation_id) {
  return zarn::testing::SuperAdminActor(kSuperAdminId, std::move(operation_id));
}

// What a guest has, as a resize names it. Every guest starts as
// BlankGuestCreation makes it: 1 vCPU, 256 MiB, 1 GiB, 100 Mbit/s.
struct Resources {
  uint64_t vcpu = 1;
  uint64_t memory_mib = 256;
  uint64_t disk_gib = 1;
  uint64_t bandwidth_mbps = 100;
};

std::string ResizeBody(const Resources& from, const Resources& to) {
  hypervisor::ResizeResourcesRequest request;
  request.from_vcpu = from.vcpu;
  request.target_vcpu = to.vcpu;
  request.from_memory_mib = from.memory_mib;
  request.target_memory_mib = to.memory_mib;
  request.from_disk_gib = from.disk_gib;
  request.target_disk_gib = to.disk_gib;
  request.from_bandwidth_mbps = from.bandwidth_mbps;
  request.target_bandwidth_mbps = to.bandwidth_mbps;
  request.confirm_shutdown = true;
  Result<std::string> body = json::Encode(request);
  EXPECT_TRUE(body.has_value()) << body.error().message();
  return body ? *body : "";
}

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// What the suite shares: the system with the running test guest.
struct Suite {
  std::string suffix;
  std::unique_ptr<zarn::testing::BlankGuestHost> host;
  std::string guest;       // the test guest's uuid
  std::string stopped;     // the shut-off blank guest of the first tests
  Resources stopped_has;   // what that guest has now
  std::string failure;     // why the suite cannot run, when it cannot
};

class ResizeEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::string why = zarn::testing::BlankGuestHostUnavailable(); !why.empty()) {
      skip_reason_ = why;
      return;
    }
    suite_ = new Suite();
    suite_->suffix = HexLower(RandomBytes(5).value());
    if (Result<void> started = Start(*suite_); !started) suite_->failure = started.error().message();
  }

  static void TearDownTestSuite() {
    if (suite_ == nullptr) return;
    suite_->host.reset();
    delete suite_;
    suite_ = nullptr;
  }

  // The system and the test guest, booted until its guest agent answers.
  static Result<void> Start(Suite& suite) {
    Result<std::unique_ptr<zarn::testing::BlankGuestHost>> host =
        zarn::testing::BlankGuestHost::Start({.agent_binary = ZARN_AGENT_BINARY,
                                              .gateway_binary = ZARN_GATEWAY_BINARY,
                                              .agent_id = kAgentId,
                                              .agent_secret = kAgentSecret,
                                              .panel_secret = kPanelSecret,
                                              .directory_prefix = "zarn-resize-e2e",
                                              .configuration_fifo = true,
                                              .operation_timeout_seconds = kOperationTimeoutSeconds},
                                             suite.suffix);
    if (!host) return Fail(host.error());
    suite.host = std::move(*host);
    Result<std::string> uuid = suite.host->CreateRunningTestGuest(
        "resize-" + suite.suffix, "45.67.89.150/24", Manager("resize-e2e-create-" + suite.suffix),
        kGuestAgentWaitSeconds);
    if (!uuid) return Fail(uuid.error());
    suite.guest = *uuid;
    return {};
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_NE(suite_, nullptr);
    ASSERT_TRUE(suite_->failure.empty()) << suite_->failure;
    system_ = &suite_->host->system();
  }

  void TearDown() override {
    if (system_ == nullptr) return;
    const std::string log = system_->AgentLog();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  }

  std::string OperationId(std::string_view what) {
    return "resize-e2e-" + std::string(what) + "-" + std::to_string(++operations_) + "-" + suite_->suffix;
  }

  AgentAnswer Send(const AgentRequest& request) {
    Result<AgentAnswer> answer = system_->Send(request);
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer ? *answer : AgentAnswer{};
  }

  static AgentRequest ResizeRequest(const std::string& uuid, const Resources& from, const Resources& to,
                                    const std::string& operation_id) {
    return {.method = "POST",
            .target = "/v1/vms/" + uuid + "/resources",
            .body = ResizeBody(from, to),
            .actor = Manager(operation_id)};
  }

  // The resize of VM `uuid` from `from` to `to`, answered 202 "dispatching";
  // its completion once the panel has received it and the agent has its
  // acknowledgement.
  json::Value Resize(const std::string& uuid, const Resources& from, const Resources& to, std::string_view what) {
    const AgentRequest request = ResizeRequest(uuid, from, to, OperationId(what));
    const AgentAnswer answer = Send(request);
    EXPECT_EQ(answer.status, 202) << answer.body;
    EXPECT_EQ(Text(Parse(answer.body), "status"), "dispatching") << answer.body;
    Result<json::Value> completion = system_->WaitCompletionAcknowledged(request.actor.operation_id, kCompletionWait);
    EXPECT_TRUE(completion.has_value()) << completion.error().message();
    if (!completion) return json::Value();
    EXPECT_EQ(Text(*completion, "operation_id"), request.actor.operation_id);
    EXPECT_EQ(Text(*completion, "resource_id"), uuid) << Show(*completion);
    return *completion;
  }

  // The stored record of `operation_id`.
  json::Value Record(const std::string& operation_id) {
    const AgentAnswer answer =
        Send({.method = "GET", .target = "/v1/operations/" + operation_id, .actor = Manager("")});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Parse(answer.body);
  }

  json::Value Inspection(const std::string& operation_id) {
    return zarn::testing::InspectOperation(*system_, operation_id, SuperAdmin(""));
  }
  void ResolveNotApplied(const std::string& operation_id, const json::Value& inspection) {
    zarn::testing::ResolveFenceCiting(*system_, operation_id, inspection, "not_applied", SuperAdmin(operation_id));
  }

  // A blank guest made through the API and running (its firmware finds no
  // operating system and ignores the power button).
  std::string CreateBlankGuest(std::string_view name, const std::string& public_ip_cidr) {
    Result<std::string> uuid = suite_->host->CreateRunningGuest(
        zarn::testing::BlankGuestCreation(suite_->host->blank_template(), suite_->host->network().selector(),
                                          std::string(name) + "-" + suite_->suffix, 1, public_ip_cidr),
        Manager(OperationId("create")));
    EXPECT_TRUE(uuid.has_value()) << uuid.error().message();
    return uuid.value_or("");
  }

  static std::string DomainState(const std::string& uuid) { return Trimmed(Virsh("domstate " + uuid).value_or("")); }
  static std::string Definition(const std::string& uuid) {
    return Virsh("dumpxml --inactive --security-info " + uuid).value_or("");
  }

  // The root volume's virtual size as qemu-img reads the file (shared, so
  // a running guest's image can be read).
  static uint64_t DiskVirtualSize(const std::string& uuid) {
    const std::string path = Trimmed(
        Virsh("vol-path --pool " + std::string(hypervisor::kManagedPool) + " " + hypervisor::RootVolumeName(uuid))
            .value_or(""));
    Result<std::string> info = RunShell("qemu-img info -U --output=json " + ShellQuote(path));
    EXPECT_TRUE(info.has_value()) << info.error().message();
    const json::Value parsed = Parse(info.value_or("{}"));
    return static_cast<uint64_t>(Integer(parsed, "virtual-size"));
  }

  // virsh domiftune of the guest's one interface (by its MAC address), of
  // the running domain or of its persistent definition.
  static std::string InterfaceTune(const std::string& uuid, bool persistent) {
    const std::string listing = Trimmed(Virsh("domiflist " + uuid).value_or(""));
    const std::string mac = listing.substr(listing.find_last_of(' ') + 1);
    return Virsh("domiftune " + uuid + " " + mac + (persistent ? " --config" : " --live")).value_or("");
  }

  // The definition `xml` and the interface limits `tune` show `to`, as
  // virsh prints them (memory in KiB, rates in KiB/s rounded up).
  static void ExpectResources(const std::string& xml, const std::string& tune, const Resources& to,
                              uint64_t rate_kib_per_second) {
    EXPECT_THAT(xml, HasSubstr(">" + std::to_string(to.vcpu) + "</vcpu>"));
    EXPECT_THAT(xml, HasSubstr("<memory unit='KiB'>" + std::to_string(to.memory_mib * 1024) + "</memory>"));
    for (const char* limit : {"inbound.average", "inbound.peak", "outbound.average", "outbound.peak"}) {
      EXPECT_EQ(TuneValue(tune, limit), std::to_string(rate_kib_per_second)) << limit << "\n" << tune;
    }
  }

  // The value of `name` in virsh domiftune's "name   : value" lines.
  static std::string TuneValue(const std::string& tune, std::string_view name) {
    for (size_t at = 0; at < tune.size();) {
      const size_t end = std::min(tune.find('\n', at), tune.size());
      const std::string_view line = std::string_view(tune).substr(at, end - at);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos && TrimSpace(line.substr(0, colon)) == name) {
        return Trimmed(line.substr(colon + 1));
      }
      at = end + 1;
    }
    return "";
  }

  // A successful resize's result names the request and the targets as
  // applied.
  static void ExpectResizedResult(const json::Value& result, const std::string& uuid, const Resources& from,
                                  const Resources& to) {
    EXPECT_EQ(Text(result, "uuid"), uuid) << Show(result);
    struct Field {
      const char* name;
      uint64_t from;
      uint64_t to;
    };
    for (const Field& field : {Field{"vcpu", from.vcpu, to.vcpu}, Field{"memory_mib", from.memory_mib, to.memory_mib},
                               Field{"disk_gib", from.disk_gib, to.disk_gib},
                               Field{"bandwidth_mbps", from.bandwidth_mbps, to.bandwidth_mbps}}) {
      SCOPED_TRACE(field.name);
      EXPECT_EQ(Integer(result, std::string("from_") + field.name), static_cast<int64_t>(field.from)) << Show(result);
      EXPECT_EQ(Integer(result, std::string("target_") + field.name), static_cast<int64_t>(field.to));
      EXPECT_EQ(Integer(result, std::string("applied_") + field.name), static_cast<int64_t>(field.to));
    }
    EXPECT_TRUE(Flag(result, "power_state_restored")) << Show(result);
    EXPECT_TRUE(Flag(result, "resources_resized")) << Show(result);
  }

  static inline Suite* suite_ = nullptr;
  static inline std::string skip_reason_;
  static inline int operations_ = 0;
  AgentSystem* system_ = nullptr;
};

TEST_F(ResizeEndToEndTest, AStoppedVmGrowsAndStaysOff) {
  const std::string uuid = CreateBlankGuest("resize-stopped", "45.67.89.151/24");
  ASSERT_FALSE(uuid.empty());
  ASSERT_TRUE(Virsh("destroy " + uuid).has_value());
  const Resources from;
  const Resources to{.vcpu = 2, .memory_mib = 384, .disk_gib = 2, .bandwidth_mbps = 200};
  const json::Value completion = Resize(uuid, from, to, "stopped");
  ASSERT_EQ(Text(completion, "status"), "succeeded") << Show(completion) << "\n--- agent log\n"
                                                     << system_->AgentLog();
  const json::Value& result = Member(completion, "result");
  ExpectResizedResult(result, uuid, from, to);
  EXPECT_EQ(Text(result, "status"), "shutoff");
  EXPECT_FALSE(Flag(result, "originally_running"));

  EXPECT_EQ(DomainState(uuid), "shut off");
  EXPECT_EQ(DiskVirtualSize(uuid), 2ULL << 30);
  const std::string definition = Definition(uuid);
  ExpectResources(definition, InterfaceTune(uuid, /*persistent=*/true), to, 24415);
  EXPECT_THAT(definition, HasSubstr(Text(completion, "operation_id"))) << "the resize marker";
  EXPECT_THAT(Virsh("dominfo " + uuid).value_or(""), HasSubstr("Autostart:      enable")) << "autostart kept";
  suite_->stopped = uuid;
  suite_->stopped_has = to;
}

// The worker dies with its agent before it touched the host: the host shows
// the old resources without the resize's marker, which tells nothing. A
// vCPU count raised by hand is a resize half done; put back, the
// inspection can tell nothing again, and the fence is resolved.
TEST_F(ResizeEndToEndTest, AKilledResizeIsInspectedPerturbedAndResolved) {
  const std::string uuid = suite_->stopped;
  ASSERT_FALSE(uuid.empty()) << "needs the guest of AStoppedVmGrowsAndStaysOff";
  const Resources from = suite_->stopped_has;
  const Resources to{.vcpu = 3, .memory_mib = 512, .disk_gib = 3, .bandwidth_mbps = 300};
  const std::string operation_id = OperationId("killed");
  const AgentRequest request = ResizeRequest(uuid, from, to, operation_id);
  zarn::testing::ExpectKilledUnconfirmed(*system_, request, Manager(""), kHoldWait, kCompletionWait);
  ASSERT_FALSE(HasFailure());
  const std::string before = Definition(uuid);

  struct Verdict {
    const char* host;
    const char* effect_resolution;
    const char* error_code;
  };
  auto expect_inspected = [&](const Verdict& verdict) {
    SCOPED_TRACE(verdict.host);
    const json::Value inspection = Inspection(operation_id);
    EXPECT_EQ(Text(inspection, "action"), "resize-vm") << Show(inspection);
    EXPECT_EQ(Text(inspection, "resource_id"), uuid);
    EXPECT_EQ(Text(inspection, "fence_state"), "active");
    EXPECT_TRUE(Flag(inspection, "fence_resolution_required"));
    EXPECT_EQ(Text(inspection, "outcome"), "uncertain") << Show(inspection);
    EXPECT_EQ(Text(inspection, "summary_code"), "evidence_incomplete");
    EXPECT_EQ(Text(inspection, "effect_resolution"), verdict.effect_resolution) << Show(inspection);
    EXPECT_EQ(Text(inspection, "error_code"), verdict.error_code) << Show(inspection);
    EXPECT_EQ(inspection.Find("effect_projection"), nullptr) << Show(inspection);
    return inspection;
  };
  const Verdict untouched{"the old resources, no marker", "inconclusive", ""};
  expect_inspected(untouched);

  // One resource of the targets, written with virsh: neither the old
  // resources nor the committed targets.
  const std::string old_vcpu = ">" + std::to_string(from.vcpu) + "</vcpu>";
  std::string raised = before;
  ASSERT_NE(raised.find(old_vcpu), std::string::npos) << before;
  raised.replace(raised.find(old_vcpu), old_vcpu.size(), ">" + std::to_string(to.vcpu) + "</vcpu>");
  const std::string file = system_->directory() + "/resize-perturbed.xml";
  auto define = [&](const std::string& xml) {
    ASSERT_TRUE(RunShell("printf '%s' " + ShellQuote(xml) + " > " + ShellQuote(file)).has_value());
    Result<std::string> defined = Virsh("define " + ShellQuote(file));
    ASSERT_TRUE(defined.has_value()) << defined.error().message();
  };
  ASSERT_NO_FATAL_FAILURE(define(raised));
  expect_inspected({"the vCPUs of the targets alone", "partial", "resources_partially_resized"});

  ASSERT_NO_FATAL_FAILURE(define(before));
  const json::Value restored = expect_inspected(untouched);
  ASSERT_NO_FATAL_FAILURE(ResolveNotApplied(operation_id, restored));

  // The same resize goes through now.
  const json::Value again = Resize(uuid, from, to, "killed-again");
  ASSERT_EQ(Text(again, "status"), "succeeded") << Show(again);
  ExpectResizedResult(Member(again, "result"), uuid, from, to);
  EXPECT_EQ(DiskVirtualSize(uuid), 3ULL << 30);
  suite_->stopped_has = to;
}

// The test guest powers off on the ACPI button; resized, it is started
// again and sees its new vCPUs, memory and disk.
TEST_F(ResizeEndToEndTest, ARunningGuestStopsOnTheButtonAndComesBackResized) {
  const std::string uuid = suite_->guest;
  const Resources from;
  const Resources to{.vcpu = 2, .memory_mib = 384, .disk_gib = 2, .bandwidth_mbps = 150};
  const auto started = std::chrono::steady_clock::now();
  const json::Value completion = Resize(uuid, from, to, "running");
  std::printf("resize of the running test guest, to its completion: %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  ASSERT_EQ(Text(completion, "status"), "succeeded") << Show(completion) << "\n--- agent log\n"
                                                     << system_->AgentLog();
  const json::Value& result = Member(completion, "result");
  ExpectResizedResult(result, uuid, from, to);
  EXPECT_EQ(Text(result, "status"), "running");
  EXPECT_TRUE(Flag(result, "originally_running"));

  EXPECT_EQ(DomainState(uuid), "running");
  EXPECT_EQ(DiskVirtualSize(uuid), 2ULL << 30);
  ExpectResources(Virsh("dumpxml " + uuid).value_or(""), InterfaceTune(uuid, /*persistent=*/false), to, 18311);
  EXPECT_THAT(Virsh("dominfo " + uuid).value_or(""), HasSubstr("CPU(s):         2"));

  // The guest's own view once it is up again.
  Result<double> answered = zarn::testing::WaitForGuestAgent(uuid, kGuestAgentWaitSeconds);
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  Result<json::Value> vcpus = zarn::testing::GuestAgentCommand(uuid, R"({"execute":"guest-get-vcpus"})");
  ASSERT_TRUE(vcpus.has_value()) << vcpus.error().message();
  ASSERT_NE(vcpus->AsArray(), nullptr) << Show(*vcpus);
  EXPECT_EQ(vcpus->AsArray()->size(), 2u) << Show(*vcpus);
  Result<std::string> sectors = zarn::testing::ReadGuestFile(uuid, "/sys/block/vda/size");
  ASSERT_TRUE(sectors.has_value()) << sectors.error().message();
  EXPECT_EQ(Trimmed(*sectors), std::to_string((2ULL << 30) / 512));
  Result<std::string> meminfo = zarn::testing::ReadGuestFile(uuid, "/proc/meminfo");
  ASSERT_TRUE(meminfo.has_value()) << meminfo.error().message();
  unsigned long total_kib = 0;
  std::sscanf(meminfo->c_str(), "MemTotal: %lu kB", &total_kib);
  EXPECT_GT(total_kib, 256ul * 1024) << *meminfo;
}

// A paused VM is refused before anything changes. A running guest that
// ignores the button is never forced off: the graceful wait outlasts the
// operation, whose worker the agent ends at the deadline; the operation
// fails unconfirmed, the VM keeps its resources and runs on, and its fence
// waits for an administrator, who finds the resize not applied.
TEST_F(ResizeEndToEndTest, APausedVmIsRefusedAndAGuestIgnoringTheButtonIsLeftRunning) {
  const std::string uuid = CreateBlankGuest("resize-stuck", "45.67.89.152/24");
  ASSERT_FALSE(uuid.empty());
  const Resources from;
  const Resources to{.vcpu = 2, .memory_mib = 384, .disk_gib = 2, .bandwidth_mbps = 200};
  const std::string before = Definition(uuid);

  ASSERT_TRUE(Virsh("suspend " + uuid).has_value());
  const json::Value paused = Resize(uuid, from, to, "paused");
  EXPECT_EQ(Text(paused, "status"), "failed") << Show(paused);
  EXPECT_EQ(Text(paused, "error_code"), "vm_state_not_upgradeable") << Show(paused);
  EXPECT_FALSE(Flag(Record(Text(paused, "operation_id")), "effect_may_have_applied"));
  EXPECT_EQ(DomainState(uuid), "paused");
  ASSERT_TRUE(Virsh("resume " + uuid).has_value());

  const auto started = std::chrono::steady_clock::now();
  const json::Value stuck = Resize(uuid, from, to, "stuck");
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("resize of a guest that ignores the button, to its completion: %.1f s (deadline %lld s)\n", waited,
              static_cast<long long>(kOperationTimeoutSeconds));
  EXPECT_EQ(Text(stuck, "status"), "failed") << Show(stuck);
  EXPECT_EQ(Text(stuck, "error_code"), "result_unconfirmed") << Show(stuck);
  EXPECT_GE(waited, kOperationTimeoutSeconds - 1.0);
  EXPECT_LT(waited, kOperationTimeoutSeconds + 30.0);
  const std::string stuck_id = Text(stuck, "operation_id");
  const json::Value record = Record(stuck_id);
  EXPECT_TRUE(Flag(record, "effect_may_have_applied")) << Show(record);
  EXPECT_EQ(DomainState(uuid), "running") << "never forced off";
  EXPECT_EQ(Definition(uuid), before);
  EXPECT_EQ(DiskVirtualSize(uuid), 1ULL << 30);

  // The host shows the old resources without the marker: nothing to tell.
  const json::Value inspection = Inspection(stuck_id);
  EXPECT_EQ(Text(inspection, "outcome"), "uncertain") << Show(inspection);
  EXPECT_EQ(Text(inspection, "effect_resolution"), "inconclusive") << Show(inspection);
  EXPECT_EQ(Text(inspection, "error_code"), "") << Show(inspection);
  EXPECT_EQ(Text(inspection, "fence_state"), "active") << Show(inspection);
  ASSERT_NO_FATAL_FAILURE(ResolveNotApplied(stuck_id, inspection));
}

}  // namespace
}  // namespace zarn::agent
