// VM reconfiguration through the signed request API, end to end: requests
// signed as the panel signs them go through the real gateway to the built
// agent, whose workers change one real test guest (scripts/guest-image,
// created by the agent, run under QEMU's software emulation) on the libvirt
// daemon; every completion comes back to the stand-in panel, acknowledged.
//
//   POST .../settings                  the hostname; the guest, restarted,
//                                      reports it through its guest agent
//   POST .../network                   a move to another bridge with a new
//                                      address; the guest reports it
//   POST .../network/{suspend,resume}  links down and up, live and persistent
//   POST .../service/{suspend,resume}  graceful stop with autostart off; on
//                                      again with a start
//   GET  .../metrics                   against virsh domstats
//   GET  .../traffic/daily?days=N      the window, and its bounds
//   GET|PUT .../firewall               the default policy, one applied
//
// Then mutations made uncertain by killing the agent binary while their
// workers are held (before they touch anything): a settings change, a
// firewall application and a public network change are inspected
// ("not_applied": the host shows neither of its markers), the host is
// perturbed with virsh so that the inspection can tell nothing
// ("inconclusive": a torn seed; the new filter without its metadata; the
// network marker in the definition alone), put back, inspected again, and
// the fence resolved by a super-administrator citing the inspection. A
// network suspension and a service resumption have no applied or
// not-applied rule: their inspections stay "inconclusive" and carry the
// host's evidence as the error code (links or autostart set with virsh),
// and are resolved as the administrator finds them. The VM then takes the
// same change again.
//
// The guest boots once for the whole suite and is reused by every test, in
// the order below. Everything made (guest, networks, pools, the system's
// directory) is removed in TearDownTestSuite, also after a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/firewall_policy.h"
#include "agent/hypervisor/domain_records.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/json/binding.h"
#include "base/json/tree.h"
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
using zarn::testing::Quote;
using zarn::testing::RunShell;
using zarn::testing::ShellQuote;
using zarn::testing::Show;
using zarn::testing::Text;
using zarn::testing::Virsh;

// Credentials of this test only (port 8001 is shared with other tests).
const std::string kPanelSecret = "reconfigure-e2e-panel-secret-8e1d47a0c3f96b25";
const std::string kAgentSecret = "reconfigure-e2e-agent-secret-2c90f5b7e16a4d83";
const std::string kAgentId = "51";
constexpr int64_t kOwner = 11;
constexpr int64_t kSuperAdminId = 3;
constexpr auto kCompletionWait = 5min;
constexpr auto kHoldWait = 60s;
constexpr uint64_t kDiskGib = 1;
// The test guest under software emulation: its guest agent's first answer
// after a start (about 15 s on an idle host).
constexpr double kGuestAgentWaitSeconds = 90;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

auth::Actor Manager(std::string operation_id) { return zarn::testing::ManagerActor(kOwner, std::move(operation_id)); }
auth::Actor SuperAdmin(std::string operation_id) {
  return zarn::testing::SuperAdminActor(kSuperAdminId, std::move(operation_id));
}

// The UTC day of now, "YYYY-MM-DD", and of `days_back` days before.
std::string UtcDay(int days_back = 0) {
  const std::time_t now = std::time(nullptr) - static_cast<std::time_t>(days_back) * 86400;
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

// "name=value" lines of virsh domstats: the value of `name`, or -1.
int64_t DomainStat(const std::string& stats, const std::string& name) {
  const std::string key = name + "=";
  for (size_t at = stats.find(key); at != std::string::npos; at = stats.find(key, at + 1)) {
    if (at > 0 && stats[at - 1] != ' ' && stats[at - 1] != '\n') continue;
    return std::stoll(stats.substr(at + key.size()));
  }
  return -1;
}

hypervisor::FirewallPolicy WebPolicy(uint64_t revision) {
  hypervisor::FirewallPolicy policy;
  policy.revision = revision;
  policy.default_in = "drop";
  policy.default_out = "accept";
  policy.rules = std::vector<hypervisor::FirewallRule>{
      {.direction = "ingress", .action = "accept", .protocol = "tcp", .cidr = "0.0.0.0/0", .port_from = 22,
       .port_to = 22},
      {.direction = "ingress", .action = "accept", .protocol = "icmp", .cidr = "10.0.0.0/8"},
      {.direction = "egress", .action = "drop", .protocol = "udp", .cidr = "0.0.0.0/0", .port_from = 1000,
       .port_to = 2000},
  };
  return policy;
}

std::string Encode(const hypervisor::FirewallPolicy& policy) {
  Result<std::string> body = json::Encode(policy);
  EXPECT_TRUE(body.has_value()) << body.error().message();
  return body ? *body : "";
}

// What the suite shares: the system with one running test guest.
struct Guest {
  std::string suffix;
  std::unique_ptr<zarn::testing::BlankGuestHost> host;
  std::unique_ptr<zarn::testing::TransientNetwork> second_network;  // where the guest moves
  std::string uuid;
  std::string failure;  // why the suite cannot run, when it cannot
};

class ReconfigureEndToEndTest : public ::testing::Test {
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

  static void TearDownTestSuite() {
    if (guest_ == nullptr) return;
    if (!guest_->uuid.empty()) zarn::testing::RemoveGuestArtifacts(guest_->uuid);
    guest_->second_network.reset();
    guest_->host.reset();
    delete guest_;
    guest_ = nullptr;
  }

  // The system, the test guest booted until its guest agent answers, and
  // a second network to move it to.
  static Result<void> StartGuest(Guest& guest) {
    Result<std::unique_ptr<zarn::testing::BlankGuestHost>> host =
        zarn::testing::BlankGuestHost::Start({.agent_binary = ZARN_AGENT_BINARY,
                                              .gateway_binary = ZARN_GATEWAY_BINARY,
                                              .agent_id = kAgentId,
                                              .agent_secret = kAgentSecret,
                                              .panel_secret = kPanelSecret,
                                              .directory_prefix = "zarn-reconfigure-e2e",
                                              .configuration_fifo = true},
                                             guest.suffix);
    if (!host) return Fail(host.error());
    guest.host = std::move(*host);
    AgentSystem& system = guest.host->system();
    Result<std::unique_ptr<zarn::testing::TransientNetwork>> second =
        zarn::testing::TransientNetwork::Create(guest.suffix + "m", system.directory());
    if (!second) return Fail(second.error());
    guest.second_network = std::move(*second);

    Result<std::string> uuid = guest.host->CreateRunningTestGuest(
        "reconf-" + guest.suffix, "45.67.89.140/24", Manager("reconf-e2e-create-" + guest.suffix),
        kGuestAgentWaitSeconds);
    if (!uuid) return Fail(uuid.error());
    guest.uuid = *uuid;
    return {};
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_NE(guest_, nullptr);
    ASSERT_TRUE(guest_->failure.empty()) << guest_->failure;
    system_ = &guest_->host->system();
    uuid_ = guest_->uuid;
  }

  void TearDown() override {
    if (system_ == nullptr) return;
    const std::string log = system_->AgentLog();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  }

  std::string VmPath(std::string_view tail) const { return "/v1/vms/" + uuid_ + std::string(tail); }

  std::string OperationId(std::string_view what) {
    return "reconf-e2e-" + std::string(what) + "-" + std::to_string(++operations_) + "-" + guest_->suffix;
  }

  AgentAnswer Send(const AgentRequest& request) {
    Result<AgentAnswer> answer = system_->Send(request);
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer ? *answer : AgentAnswer{};
  }

  // A read answered 200; its document.
  json::Value Read(std::string_view tail) {
    const AgentAnswer answer = Send({.method = "GET", .target = VmPath(tail), .actor = Manager("")});
    EXPECT_EQ(answer.status, 200) << tail << ": " << answer.body;
    return Parse(answer.body);
  }

  // A mutation of the guest as its manager, answered 202 "dispatching"; its
  // completion once the panel has received it and the agent has its
  // acknowledgement, checked to have succeeded. Its result.
  json::Value Change(std::string method, std::string_view tail, std::string body, std::string_view what) {
    const AgentRequest request{.method = std::move(method),
                               .target = VmPath(tail),
                               .body = std::move(body),
                               .actor = Manager(OperationId(what))};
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

  // Kills the agent while the worker of `request` is held, then checks the
  // record the restarted agent keeps: failed "result_unconfirmed", fenced;
  // and that another mutation of the VM is refused meanwhile.
  void MakeUncertain(const AgentRequest& request) {
    zarn::testing::ExpectKilledUnconfirmed(*system_, request, Manager(""), kHoldWait, kCompletionWait);
    ASSERT_FALSE(HasFailure());
    const AgentAnswer blocked = Send({.method = "POST",
                                      .target = VmPath("/network/suspend"),
                                      .actor = Manager(OperationId("blocked"))});
    // Refused at admission: stored as failed, not dispatched.
    EXPECT_EQ(blocked.status, 200) << blocked.body;
    EXPECT_EQ(Text(Parse(blocked.body), "status"), "failed") << blocked.body;
    EXPECT_EQ(ErrorCode(blocked), "operation_not_dispatched") << blocked.body;
    EXPECT_TRUE(Flag(Member(Parse(blocked.body), "result"), "not_dispatched")) << blocked.body;
  }

  // The inspection of fenced `operation_id` reads the host: `resolution`
  // ("not_applied" or "inconclusive") with `error_code`, the code of the
  // host's evidence against the effect ("" when there is none).
  json::Value ExpectInspected(const std::string& operation_id, std::string_view action,
                              std::string_view resolution, std::string_view error_code) {
    const json::Value inspection = Inspection(operation_id);
    EXPECT_EQ(Text(inspection, "action"), action) << Show(inspection);
    EXPECT_EQ(Text(inspection, "resource_id"), uuid_);
    EXPECT_EQ(Text(inspection, "fence_state"), "active");
    EXPECT_TRUE(Flag(inspection, "fence_resolution_required"));
    EXPECT_EQ(Text(inspection, "effect_resolution"), resolution) << Show(inspection);
    if (resolution == "not_applied") {
      EXPECT_EQ(Text(inspection, "outcome"), "failed") << Show(inspection);
      EXPECT_EQ(Text(inspection, "summary_code"), "operation_failed");
      EXPECT_EQ(Text(inspection, "error_code"), error_code) << Show(inspection);
    } else {
      EXPECT_EQ(Text(inspection, "outcome"), "uncertain") << Show(inspection);
      EXPECT_EQ(Text(inspection, "summary_code"), "evidence_incomplete");
      EXPECT_EQ(Text(inspection, "error_code"), error_code) << Show(inspection);
    }
    return inspection;
  }

  // Resolves the fence of `operation_id` as `resolution`, citing
  // `inspection`.
  void Resolve(const std::string& operation_id, const json::Value& inspection, const std::string& resolution) {
    zarn::testing::ResolveFenceCiting(*system_, operation_id, inspection, resolution, SuperAdmin(operation_id));
  }
  void ResolveNotApplied(const std::string& operation_id, const json::Value& inspection) {
    Resolve(operation_id, inspection, "not_applied");
  }

  // Defines `xml` as the guest's persistent definition with virsh.
  void DefineWithVirsh(const std::string& xml) {
    const std::string file = system_->directory() + "/domain.xml";
    ASSERT_TRUE(RunShell("printf '%s' " + ShellQuote(xml) + " > " + ShellQuote(file)).has_value());
    Result<std::string> defined = Virsh("define " + ShellQuote(file));
    ASSERT_TRUE(defined.has_value()) << defined.error().message();
  }
  // The guest's persistent definition with its secrets (so that defining it
  // again keeps them).
  std::string PersistentDefinition() { return Virsh("dumpxml --inactive --security-info " + uuid_).value_or(""); }

  void WaitForGuestAgent() {
    Result<double> answered = zarn::testing::WaitForGuestAgent(uuid_, kGuestAgentWaitSeconds);
    ASSERT_TRUE(answered.has_value()) << answered.error().message();
  }

  zarn::testing::GuestReport Report() {
    Result<std::string> text = zarn::testing::ReadGuestFile(uuid_, "/run/guest-report");
    EXPECT_TRUE(text.has_value()) << text.error().message();
    return zarn::testing::ParseGuestReport(text.value_or(""));
  }

  std::string DomainState() { return Trimmed(Virsh("domstate " + uuid_).value_or("")); }
  std::string Autostart() {
    const std::string info = Virsh("dominfo " + uuid_).value_or("");
    const size_t at = info.find("Autostart:");
    if (at == std::string::npos) return "";
    const size_t value = info.find_first_not_of(' ', at + 10);
    return Trimmed(info.substr(value, info.find('\n', value) - value));
  }
  // The MAC address of the guest's one interface.
  std::string InterfaceMac() {
    const std::string listing = Trimmed(Virsh("domiflist " + uuid_).value_or(""));
    const size_t last = listing.find_last_of(' ');
    return last == std::string::npos ? "" : listing.substr(last + 1);
  }
  // The link state virsh reports, of the running domain or its persistent
  // definition.
  std::string Link(bool persistent) {
    const std::string answer =
        Virsh("domif-getlink " + uuid_ + " " + InterfaceMac() + (persistent ? " --config" : "")).value_or("");
    return answer.find("down") != std::string::npos ? "down" : answer.find("up") != std::string::npos ? "up" : answer;
  }

  std::string SeedFile(std::string_view name) const { return system_->directory() + "/" + std::string(name); }
  Result<std::string> DownloadSeed(std::string_view name) {
    return Virsh("vol-download --pool " + std::string(hypervisor::kSeedPool) + " " +
                 hypervisor::SeedVolumeName(uuid_) + " " + ShellQuote(SeedFile(name)));
  }
  Result<std::string> UploadSeed(std::string_view name) {
    return Virsh("vol-upload --pool " + std::string(hypervisor::kSeedPool) + " " +
                 hypervisor::SeedVolumeName(uuid_) + " " + ShellQuote(SeedFile(name)));
  }

  std::string FilterName() const { return "zarn-" + uuid_; }

  static inline Guest* guest_ = nullptr;
  static inline std::string skip_reason_;
  static inline int operations_ = 0;
  AgentSystem* system_ = nullptr;
  std::string uuid_;
};

TEST_F(ReconfigureEndToEndTest, SettingsChangeRenamesTheRunningGuest) {
  const std::string hostname = "renamed-" + guest_->suffix + ".example.com";
  const json::Value changed =
      Change("POST", "/settings",
             R"({"hostname":)" + Quote(hostname) + R"(,"root_password":"Renamed-Secret-2","confirm_restart":true})",
             "settings");
  EXPECT_EQ(Text(changed, "hostname"), hostname) << Show(changed);
  EXPECT_EQ(Text(changed, "status"), "running");
  EXPECT_TRUE(Flag(changed, "settings_changed"));
  EXPECT_EQ(DomainState(), "running");

  // The guest, restarted on its new seed, tells its new name.
  ASSERT_NO_FATAL_FAILURE(WaitForGuestAgent());
  Result<json::Value> named = zarn::testing::GuestAgentCommand(uuid_, R"({"execute":"guest-get-host-name"})");
  ASSERT_TRUE(named.has_value()) << named.error().message();
  EXPECT_EQ(Text(*named, "host-name"), hostname) << Show(*named);
  EXPECT_EQ(Report().Value("hostname"), hostname);
  EXPECT_EQ(Text(Read(""), "hostname"), hostname);
}

TEST_F(ReconfigureEndToEndTest, NetworkChangeMovesTheGuestToAnotherBridge) {
  const std::string bridge = guest_->second_network->bridge();
  const std::string address = "185.79.0.21";
  const json::Value changed = Change(
      "POST", "/network",
      R"({"network":)" + Quote("bridge:" + bridge) + R"(,"public_pool_key":)" + Quote(std::string(32, 'e')) +
          R"(,"public_pool_cidr":"185.79.0.0/24","public_ip_cidr":)" + Quote(address + "/24") +
          R"(,"gateway":"185.79.0.1","dns_servers":["9.9.9.9","1.0.0.1"],"confirm_restart":true})",
      "network");
  EXPECT_TRUE(Flag(changed, "network_changed")) << Show(changed);
  EXPECT_EQ(Text(changed, "status"), "running");
  EXPECT_EQ(Text(changed, "public_ip_cidr"), address + "/24") << Show(changed);
  EXPECT_EQ(DomainState(), "running");

  // libvirt's view: the interface on the new bridge, its filter bound to
  // the new address; the guest's: the new address from its new seed.
  EXPECT_THAT(Virsh("domiflist " + uuid_).value_or(""), HasSubstr(bridge));
  EXPECT_THAT(Virsh("dumpxml --inactive " + uuid_).value_or(""),
              HasSubstr("<parameter name='IP' value='" + address + "'/>"));
  ASSERT_NO_FATAL_FAILURE(WaitForGuestAgent());
  const zarn::testing::GuestReport report = Report();
  EXPECT_EQ(report.Values("address"), std::vector<std::string>{address + "/24"});
  EXPECT_THAT(report.Value("hostname").value_or(""), HasSubstr("renamed-")) << "the settings stay";
}

TEST_F(ReconfigureEndToEndTest, NetworkLinksGoDownAndUpLiveAndPersistent) {
  ASSERT_EQ(Link(false), "up");
  // Without a body: the operation id travels in the actor alone.
  const json::Value suspended = Change("POST", "/network/suspend", "", "network-suspend");
  EXPECT_EQ(Show(suspended), R"({"network_enabled":false})");
  EXPECT_EQ(Link(false), "down");
  EXPECT_EQ(Link(true), "down");
  EXPECT_EQ(DomainState(), "running") << "a network suspension leaves the guest running";

  const json::Value resumed = Change("POST", "/network/resume", R"({"reason":"paid"})", "network-resume");
  EXPECT_EQ(Show(resumed), R"({"network_enabled":true})");
  EXPECT_EQ(Link(false), "up");
  EXPECT_EQ(Link(true), "up");
}

TEST_F(ReconfigureEndToEndTest, MetricsAndDailyTrafficAreRead) {
  const json::Value metrics = Read("/metrics");
  // virsh reads after the agent did: its counters are at least the agent's.
  const std::string stats = Virsh("domstats --cpu-total --block " + uuid_).value_or("");
  EXPECT_EQ(Text(metrics, "uuid"), uuid_) << Show(metrics);
  EXPECT_EQ(Text(metrics, "collected_at").substr(0, 10), UtcDay()) << Show(metrics);
  EXPECT_GT(Integer(metrics, "cpu_time_ns"), 0) << Show(metrics);
  EXPECT_LE(Integer(metrics, "cpu_time_ns"), DomainStat(stats, "cpu.time")) << stats;
  EXPECT_GT(Integer(metrics, "disk_read_bytes"), 0) << Show(metrics) << "\n" << stats;
  int64_t read_bytes = 0;
  for (int64_t disk = 0; disk < DomainStat(stats, "block.count"); ++disk) {
    read_bytes += DomainStat(stats, "block." + std::to_string(disk) + ".rd.bytes");
  }
  EXPECT_LE(Integer(metrics, "disk_read_bytes"), read_bytes) << stats;
  EXPECT_GE(Integer(metrics, "rx_bytes"), 0) << Show(metrics);
  EXPECT_GE(Integer(metrics, "tx_bytes"), 0) << Show(metrics);
  EXPECT_NE(metrics.Find("memory_used_kib"), nullptr) << "null when unknown, never left out: " << Show(metrics);

  struct Window {
    const char* query;
    size_t entries;
  };
  for (const Window& window : {Window{"?days=1", 1}, Window{"?days=30", 30}, Window{"?days=7&days=99", 7}}) {
    SCOPED_TRACE(window.query);
    const json::Value daily = Read("/traffic/daily" + std::string(window.query));
    const json::Value* traffic = daily.Find("traffic");
    ASSERT_TRUE(traffic != nullptr && traffic->AsArray() != nullptr) << Show(daily);
    ASSERT_EQ(traffic->AsArray()->size(), window.entries) << Show(daily);
    // Oldest first, the last one today.
    EXPECT_EQ(Text(traffic->AsArray()->back(), "date"), UtcDay()) << Show(daily);
    EXPECT_EQ(Text(traffic->AsArray()->front(), "date"), UtcDay(static_cast<int>(window.entries) - 1));
    EXPECT_GE(Integer(traffic->AsArray()->back(), "rx_bytes"), 0);
  }
  for (const char* query : {"", "?days=0", "?days=31", "?days=abc", "?days=-1", "?days=", "?day=3"}) {
    SCOPED_TRACE(query);
    const AgentAnswer refused =
        Send({.method = "GET", .target = VmPath("/traffic/daily") + query, .actor = Manager("")});
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(ErrorCode(refused), "invalid_days") << refused.body;
    EXPECT_EQ(Text(Member(Parse(refused.body), "error"), "message"), "days must be between 1 and 30");
  }
}

TEST_F(ReconfigureEndToEndTest, ServiceSuspendStopsTheGuestAndResumeStartsIt) {
  ASSERT_EQ(Autostart(), "enable");
  const json::Value suspended = Change("POST", "/service/suspend", "", "service-suspend");
  EXPECT_EQ(Text(suspended, "uuid"), uuid_) << Show(suspended);
  EXPECT_EQ(Text(suspended, "state"), "shutoff") << Show(suspended);
  EXPECT_EQ(DomainState(), "shut off");
  EXPECT_EQ(Autostart(), "disable");

  const json::Value resumed =
      Change("POST", "/service/resume", R"({"start_if_suspended":true})", "service-resume");
  EXPECT_EQ(Text(resumed, "state"), "running") << Show(resumed);
  EXPECT_EQ(DomainState(), "running");
  EXPECT_EQ(Autostart(), "enable");
  // Its network stays as it was: up.
  EXPECT_EQ(Link(true), "up");
}

TEST_F(ReconfigureEndToEndTest, FirewallIsReadAndApplied) {
  const json::Value initial = Read("/firewall");
  EXPECT_EQ(Show(initial), Show(Parse(R"({"revision":0,"default_in":"accept","default_out":"accept","rules":[]})")));

  const hypervisor::FirewallPolicy policy = WebPolicy(3);
  Result<hypervisor::FirewallPolicy> normalized = hypervisor::NormalizeFirewallPolicy(policy);
  ASSERT_TRUE(normalized.has_value()) << normalized.error().message();
  const json::Value applied = Change("PUT", "/firewall", Encode(policy), "firewall");
  EXPECT_EQ(Show(applied), Show(Parse(Encode(*normalized)))) << "the normalised policy with its digest";
  EXPECT_EQ(Text(applied, "policy_digest").size(), 64u) << Show(applied);
  EXPECT_EQ(Show(Read("/firewall")), Show(applied)) << "read back as applied";

  // The filter holds the rules after the platform's, the defaults last.
  const std::string filter = Virsh("nwfilter-dumpxml " + FilterName()).value_or("");
  for (const char* comment : {"smtp", "zarn-user:0", "zarn-user:2", "zarn-default:in", "zarn-default:out"}) {
    EXPECT_THAT(filter, HasSubstr(comment)) << comment;
  }
  EXPECT_THAT(filter, HasSubstr("dstportstart='22'"));
}

TEST_F(ReconfigureEndToEndTest, KilledSettingsChangeIsInspectedPerturbedAndResolved) {
  const std::string operation_id = OperationId("settings-killed");
  const std::string body = R"({"hostname":"killed.example.com","confirm_restart":true})";
  ASSERT_TRUE(DownloadSeed("seed-before.iso").has_value());
  ASSERT_NO_FATAL_FAILURE(MakeUncertain(
      {.method = "PATCH", .target = VmPath("/settings"), .body = body, .actor = Manager(operation_id)}));

  // The worker died before it touched the host: neither marker.
  const json::Value not_committed =
      ExpectInspected(operation_id, "update-settings", "not_applied", "settings_not_committed");
  EXPECT_EQ(DomainState(), "running");

  // A torn seed (its volume descriptors zeroed): nothing can be read from
  // it, so nothing is concluded, markers or not.
  ASSERT_TRUE(RunShell("cp " + ShellQuote(SeedFile("seed-before.iso")) + " " + ShellQuote(SeedFile("seed-torn.iso")) +
                       " && dd if=/dev/zero of=" + ShellQuote(SeedFile("seed-torn.iso")) +
                       " bs=2048 seek=16 count=16 conv=notrunc status=none")
                  .has_value());
  ASSERT_TRUE(UploadSeed("seed-torn.iso").has_value());
  ExpectInspected(operation_id, "update-settings", "inconclusive", "");
  // The old seed back: not committed again, and resolved so.
  ASSERT_TRUE(UploadSeed("seed-before.iso").has_value());
  const json::Value restored =
      ExpectInspected(operation_id, "update-settings", "not_applied", "settings_not_committed");
  EXPECT_GE(Integer(restored, "checked_at"), Integer(not_committed, "checked_at"));
  ASSERT_NO_FATAL_FAILURE(ResolveNotApplied(operation_id, restored));

  // The same change goes through now.
  ASSERT_NO_FATAL_FAILURE(WaitForGuestAgent());
  const json::Value changed = Change("PATCH", "/settings", body, "settings-again");
  EXPECT_EQ(Text(changed, "hostname"), "killed.example.com") << Show(changed);
  EXPECT_EQ(DomainState(), "running");
}

TEST_F(ReconfigureEndToEndTest, KilledFirewallApplicationIsInspectedPerturbedAndResolved) {
  const std::string operation_id = OperationId("firewall-killed");
  hypervisor::FirewallPolicy next;
  next.revision = 4;
  next.default_in = "drop";
  next.default_out = "drop";
  next.rules = std::vector<hypervisor::FirewallRule>{};
  const std::string filter_before = Virsh("nwfilter-dumpxml " + FilterName()).value_or("");
  ASSERT_THAT(filter_before, HasSubstr("zarn-user:0")) << "the policy applied before stays";
  ASSERT_NO_FATAL_FAILURE(MakeUncertain(
      {.method = "PUT", .target = VmPath("/firewall"), .body = Encode(next), .actor = Manager(operation_id)}));

  // The filter is the one the stored policy wrote, without the marker.
  ExpectInspected(operation_id, "apply-firewall", "not_applied", "firewall_not_committed");

  // The new rules written with virsh, the metadata not: nothing can be told.
  Result<std::string> rewritten = hypervisor::BuildUserFirewallXML(filter_before, next);
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error().message();
  const std::string file = system_->directory() + "/filter.xml";
  ASSERT_TRUE(RunShell("printf '%s' " + ShellQuote(*rewritten) + " > " + ShellQuote(file)).has_value());
  ASSERT_TRUE(Virsh("nwfilter-define " + ShellQuote(file)).has_value());
  ExpectInspected(operation_id, "apply-firewall", "inconclusive", "");

  // The old filter back: not committed again, and resolved so.
  ASSERT_TRUE(RunShell("printf '%s' " + ShellQuote(filter_before) + " > " + ShellQuote(file)).has_value());
  ASSERT_TRUE(Virsh("nwfilter-define " + ShellQuote(file)).has_value());
  const json::Value restored =
      ExpectInspected(operation_id, "apply-firewall", "not_applied", "firewall_not_committed");
  ASSERT_NO_FATAL_FAILURE(ResolveNotApplied(operation_id, restored));

  // The same policy goes through now, and is read back.
  const json::Value applied = Change("PUT", "/firewall", Encode(next), "firewall-again");
  EXPECT_EQ(Integer(applied, "revision"), 4) << Show(applied);
  EXPECT_EQ(Show(Read("/firewall")), Show(applied));
}

// The marker the killed change would have written, put into the managed
// metadata alone: the seed still lacks it, so nothing can be told.
TEST_F(ReconfigureEndToEndTest, KilledNetworkChangeIsInspectedPerturbedAndResolved) {
  const std::string operation_id = OperationId("network-killed");
  const std::string body =
      R"({"network":)" + Quote("bridge:" + guest_->second_network->bridge()) + R"(,"public_pool_key":)" +
      Quote(std::string(32, 'e')) +
      R"(,"public_pool_cidr":"185.79.0.0/24","public_ip_cidr":"185.79.0.22/24","gateway":"185.79.0.1",)"
      R"("dns_servers":["9.9.9.9"],"confirm_restart":true})";
  const std::string before = PersistentDefinition();
  ASSERT_NO_FATAL_FAILURE(
      MakeUncertain({.method = "POST", .target = VmPath("/network"), .body = body, .actor = Manager(operation_id)}));
  ExpectInspected(operation_id, "change-network", "not_applied", "network_not_committed");

  // The marker of the earlier change, which the killed one would have
  // replaced, becomes this operation's id.
  const std::string marker = "network-transition-id>";
  const size_t open = before.find(marker);
  ASSERT_NE(open, std::string::npos) << before;
  const size_t text = open + marker.size();
  std::string marked = before;
  marked.replace(text, before.find('<', text) - text, operation_id);
  ASSERT_NO_FATAL_FAILURE(DefineWithVirsh(marked));
  ExpectInspected(operation_id, "change-network", "inconclusive", "");

  ASSERT_NO_FATAL_FAILURE(DefineWithVirsh(before));
  const json::Value restored = ExpectInspected(operation_id, "change-network", "not_applied", "network_not_committed");
  ASSERT_NO_FATAL_FAILURE(ResolveNotApplied(operation_id, restored));
  EXPECT_THAT(Virsh("dumpxml --inactive " + uuid_).value_or(""),
              HasSubstr("<parameter name='IP' value='185.79.0.21'/>"))
      << "the address stays that of the earlier change";
}

// A link state change has no applied rule: whatever the host shows, the
// effect stays for the administrator to judge; the evidence says what
// the links show, persistent first, then live.
TEST_F(ReconfigureEndToEndTest, KilledNetworkSuspensionIsInspectedPerturbedAndResolved) {
  ASSERT_EQ(Link(false), "up");
  const std::string operation_id = OperationId("network-suspend-killed");
  ASSERT_NO_FATAL_FAILURE(
      MakeUncertain({.method = "POST", .target = VmPath("/network/suspend"), .actor = Manager(operation_id)}));
  const std::string mac = InterfaceMac();
  // The links set with virsh, persistent and live, and what the
  // inspection then reports.
  struct Case {
    const char* persistent;
    const char* live;
    const char* error_code;
  };
  json::Value inspection;
  for (const Case& host : {
           Case{"up", "up", "network_state_not_applied"},
           Case{"down", "up", "network_state_not_applied"},
           Case{"down", "down", ""},
           Case{"up", "up", "network_state_not_applied"},
       }) {
    SCOPED_TRACE(std::string("persistent ") + host.persistent + ", live " + host.live);
    ASSERT_TRUE(Virsh("domif-setlink " + uuid_ + " " + mac + " " + host.persistent + " --config").has_value());
    ASSERT_TRUE(Virsh("domif-setlink " + uuid_ + " " + mac + " " + host.live).has_value());
    ASSERT_EQ(Link(true), host.persistent);
    ASSERT_EQ(Link(false), host.live);
    inspection = ExpectInspected(operation_id, "network-suspend", "inconclusive", host.error_code);
    EXPECT_EQ(inspection.Find("effect_projection"), nullptr) << Show(inspection);
  }
  ASSERT_EQ(Link(false), "up");
  ASSERT_EQ(Link(true), "up");
  ASSERT_NO_FATAL_FAILURE(ResolveNotApplied(operation_id, inspection));

  // The suspension goes through now; the links come up again after it.
  EXPECT_EQ(Show(Change("POST", "/network/suspend", "", "network-suspend-again")), R"({"network_enabled":false})");
  EXPECT_EQ(Link(false), "down");
  EXPECT_EQ(Show(Change("POST", "/network/resume", "", "network-resume-again")), R"({"network_enabled":true})");
  EXPECT_EQ(Link(false), "up");
}

// A resumption of a guest that runs with autostart on: the host shows the
// state it aims at, which for a service state is no proof that it applied;
// autostart turned off with virsh is evidence that it did not hold. The
// administrator, having checked, resolves it as applied.
TEST_F(ReconfigureEndToEndTest, KilledServiceResumptionIsInspectedPerturbedAndResolved) {
  ASSERT_EQ(DomainState(), "running");
  ASSERT_EQ(Autostart(), "enable");
  const std::string operation_id = OperationId("service-resume-killed");
  ASSERT_NO_FATAL_FAILURE(MakeUncertain({.method = "POST",
                                         .target = VmPath("/service/resume"),
                                         .body = R"({"start_if_suspended":true})",
                                         .actor = Manager(operation_id)}));
  ExpectInspected(operation_id, "service-resume", "inconclusive", "");

  ASSERT_TRUE(Virsh("autostart --disable " + uuid_).has_value());
  ExpectInspected(operation_id, "service-resume", "inconclusive", "service_state_not_applied");

  ASSERT_TRUE(Virsh("autostart " + uuid_).has_value());
  const json::Value restored = ExpectInspected(operation_id, "service-resume", "inconclusive", "");
  ASSERT_NO_FATAL_FAILURE(Resolve(operation_id, restored, "applied"));
  const json::Value resumed =
      Change("POST", "/service/resume", R"({"start_if_suspended":true})", "service-resume-again");
  EXPECT_EQ(Text(resumed, "state"), "running") << Show(resumed);
}

}  // namespace
}  // namespace zarn::agent
