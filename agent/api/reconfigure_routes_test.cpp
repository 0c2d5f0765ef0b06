// The reconfiguration routes of an existing VM through the request API's
// doors: signed requests in the agent process (with a worker executor that
// waits for the test) and trusted requests as the worker process routes
// them, against the shared fake backend and a real journal.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/api/server_test_fixture.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/firewall_policy.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "base/json/binding.h"
#include "base/text/ascii.h"
#include "gtest/gtest.h"

namespace zarn::api {
namespace {

using test_support::Contains;
using test_support::FakeHypervisor;
using test_support::Json;
using test_support::Manager;
using test_support::NotDispatchedError;
using test_support::Sorted;
using test_support::SuperAdmin;
using test_support::Viewer;

constexpr std::string_view kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The same UUID as kUUID in upper case. Tests put it in the path and expect kUUID in backend calls
// and journal records, which shows that the path's spelling is normalised.
constexpr std::string_view kUpperUUID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr std::string_view kPoolKey = "00112233445566778899aabbccddeeff";

// `rest` brings its own leading slash and may carry a query, as in "/traffic/daily?days=7"; it is
// appended as it stands, without any escaping.
std::string VMPath(std::string_view rest, std::string_view uuid = kUUID) {
  return "/v1/vms/" + std::string(uuid) + std::string(rest);
}

hypervisor::ChangeNetworkRequest NetworkChange() {
  hypervisor::ChangeNetworkRequest request;
  request.network = "bridge:br-public";
  request.public_pool_key = std::string(kPoolKey);
  request.public_pool_cidr = "203.0.113.0/24";
  request.public_ip_cidr = "203.0.113.10/24";
  request.gateway = "203.0.113.1";
  request.dns_servers = std::vector<std::string>{"192.0.2.53", "198.51.100.53"};
  request.confirm_restart = true;
  return request;
}

// Grows only the memory unless changed.
hypervisor::ResizeResourcesRequest Resize() {
  // The values sit on the edges of the resize rules: setting target_memory_mib back to 2048 leaves
  // nothing changed, and lowering target_disk_gib from 20 to 10 is a shrink. The empty operation
  // id leaves the choice to the actor.
  return hypervisor::ResizeResourcesRequest{.operation_id = "",
                                            .from_vcpu = 2,
                                            .target_vcpu = 2,
                                            .from_memory_mib = 2048,
                                            .target_memory_mib = 4096,
                                            .from_disk_gib = 20,
                                            .target_disk_gib = 20,
                                            .from_bandwidth_mbps = 100,
                                            .target_bandwidth_mbps = 100,
                                            .confirm_shutdown = true};
}

// Passes the template checks: the revision is positive and the 20-character token is within the
// accepted 16 to 128. The operation id is left out on purpose, because the route has to fill it in
// before the backend sees the request.
hypervisor::ReinstallRequest Reinstallation() {
  hypervisor::ReinstallRequest request;
  request.template_id = "debian-12";
  request.template_revision = 3;
  request.template_generation_token = "gen-0123456789abcdef";
  request.root_password = "correct horse battery";
  return request;
}

// Leaves both the digest and the operation id empty. The route then computes the digest, and a
// test that wants to send one has to derive it from this same policy.
hypervisor::FirewallPolicy Policy() {
  hypervisor::FirewallPolicy policy;
  policy.revision = 4;
  policy.default_in = "drop";
  policy.default_out = "accept";
  policy.rules = std::vector<hypervisor::FirewallRule>{
      {.direction = "ingress", .action = "accept", .protocol = "tcp", .cidr = "0.0.0.0/0", .port_from = 22,
       .port_to = 22},
  };
  return policy;
}

// An expected state of `kind` for operation `operation_id`; the rest is set
// by the caller.
operation::ExpectedState Expected(std::string_view kind, std::string_view operation_id) {
  operation::ExpectedState state;
  state.kind = std::string(kind);
  // The route builds its state without a transition id and the dispatch adds it. A comparison with
  // a journal record therefore holds only if this is the id the request resolved to, whether it
  // came from the actor or from the body.
  state.transition_id = std::string(operation_id);
  return state;
}

// Puts the fake backend behind the fixture's server. A test chooses the process it plays: with
// SetMutationExecutor the server acts as the agent process and hands mutations to executor_;
// without it, ServeTrusted runs them on backend_ as the worker does.
class ReconfigureRoutesTest : public test_support::ServerFixture {
 protected:
  // backend_ belongs to this class and does not exist yet while the base class is being
  // constructed, so the override can be used only after that.
  hypervisor::Hypervisor& Backend() override { return backend_; }

  // Refusals before anything runs: neither the worker nor the backend is
  // asked.
  void ExpectRefusedBeforeAnythingRuns(const std::vector<Refusal>& cases) {
    // Both lists are read once, after the whole table. A stray call in any case fails the test,
    // but the failure does not say which case made it.
    ExpectRefusals(cases);
    EXPECT_TRUE(executor_.requests().empty());
    EXPECT_TRUE(backend_.reconfiguration_calls().calls.empty());
  }

  FakeHypervisor backend_;
};

// ---- path dispatch ----

TEST_F(ReconfigureRoutesTest, PathDispatchRefusals) {
  // The executor is what makes the final check meaningful: without one, its empty request list
  // would prove nothing about dispatching.
  server_->SetMutationExecutor(&executor_);
  struct Case {
    std::string_view method;
    std::string rest;
    int status;
    // The expected Allow header, with the methods in the order the route lists them; empty for a
    // 404, which must not carry the header.
    std::string_view allow;
  };
  // The 404 cases fail in different ways. "/network/suspend/x" has six path segments where the
  // route takes four or five, "/traffic" lacks its step, and "/network/restart" names an unknown
  // one. Methods and steps are compared exactly, so "patch" and "Suspend" match nothing.
  const std::vector<Case> cases = {
      // Only "firewall" and "resources" answer a wrong method with 405, also
      // to an actor who may not manage (the permission is the route's).
      {"GET", "/resources", 405, "POST"},
      {"PUT", "/resources", 405, "POST"},
      {"DELETE", "/firewall", 405, "GET, PUT"},
      {"POST", "/firewall", 405, "GET, PUT"},
      {"GET", "/firewall/x", 404, ""},
      {"POST", "/resources/x", 404, ""},
      {"GET", "/network", 404, ""},
      {"PUT", "/network", 404, ""},
      {"POST", "/network/restart", 404, ""},
      {"GET", "/network/suspend", 404, ""},
      {"POST", "/network/Suspend", 404, ""},
      {"POST", "/network/suspend/x", 404, ""},
      {"POST", "/service", 404, ""},
      {"POST", "/service/reboot", 404, ""},
      {"GET", "/settings", 404, ""},
      {"PUT", "/settings", 404, ""},
      {"patch", "/settings", 404, ""},
      {"GET", "/reinstall", 404, ""},
      {"POST", "/metrics", 404, ""},
      {"GET", "/metrics/x", 404, ""},
      {"GET", "/traffic", 404, ""},
      {"POST", "/traffic/daily", 404, ""},
      {"GET", "/traffic/weekly", 404, ""},
      {"GET", "/traffic/daily/x", 404, ""},
  };
  const std::string not_found = NotDispatchedError("not_found", "endpoint not found");
  const std::string not_allowed = NotDispatchedError("method_not_allowed", "method is not allowed");
  for (const Case& c : cases) {
    // Both actors must get the same answer, which shows that the path and method are judged before
    // the permission. The operation id can be shared by all cases because none of them reaches the
    // journal.
    for (const auth::Actor& actor : {SuperAdmin("op-reconf-001"), Viewer("op-reconf-001")}) {
      CapturingResponseWriter answer = ServeSigned(c.method, VMPath(c.rest), "", actor);
      EXPECT_EQ(answer.status(), c.status) << c.method << " " << c.rest;
      EXPECT_EQ(answer.body(), c.status == 405 ? not_allowed : not_found) << c.method << " " << c.rest;
      EXPECT_EQ(answer.headers().Get("Allow"), c.allow) << c.method << " " << c.rest;
    }
  }
  EXPECT_TRUE(executor_.requests().empty());
  EXPECT_TRUE(backend_.reconfiguration_calls().calls.empty());
}

// ---- reads ----

TEST_F(ReconfigureRoutesTest, ReadsNeedNoPermissionAndUseTheLowerCasePathUUID) {
  hypervisor::Metrics metrics;
  metrics.uuid = std::string(kUUID);
  metrics.collected_at = "2026-12-18T08:00:00Z";
  metrics.cpu_time_ns = 12345;
  metrics.rx_bytes = 10;
  FakeHypervisor::ReconfigurationResults results;
  results.metrics = metrics;
  results.firewall = Policy();
  // The fake answers from these results, so they are set before the first request. The traffic
  // result keeps its default, which is why the list below is expected to be empty.
  backend_.SetReconfigurationResults(results);

  // The viewer carries no operation id. A read is not recorded as an operation, so it needs
  // neither an id nor the right to manage.
  CapturingResponseWriter read_metrics = ServeSigned("GET", VMPath("/metrics", kUpperUUID), "", Viewer());
  EXPECT_EQ(read_metrics.status(), 200);
  EXPECT_EQ(read_metrics.body(), Json(metrics) + "\n");
  CapturingResponseWriter firewall = ServeSigned("GET", VMPath("/firewall", kUpperUUID), "", Viewer());
  EXPECT_EQ(firewall.status(), 200);
  EXPECT_EQ(firewall.body(), Json(Policy()) + "\n");
  CapturingResponseWriter traffic = ServeSigned("GET", VMPath("/traffic/daily?days=7", kUpperUUID), "", Viewer());
  EXPECT_EQ(traffic.status(), 200);
  // An empty list must appear as [] under its name, not as null or as an absent member.
  EXPECT_EQ(traffic.body(), "{\"traffic\":[]}\n");

  FakeHypervisor::ReconfigurationCalls calls = backend_.reconfiguration_calls();
  // The order is that of the requests above, with one backend call for each read.
  EXPECT_EQ(calls.calls, (std::vector<std::string>{"GetMetrics", "GetFirewall", "GetDailyTraffic"}));
  // The routes hand on the uuid they are given unchanged, so three lower-case entries for three
  // upper-case paths show that the lowering happens before the route is chosen.
  EXPECT_EQ(calls.uuids, (std::vector<std::string>(3, std::string(kUUID))));
  EXPECT_EQ(calls.traffic_days, (std::vector<int>{7}));
}

TEST_F(ReconfigureRoutesTest, ReadFailuresAreClassifiedWithoutDispatchState) {
  // One error serves all three reads, so a difference between their answers can come only from the
  // way a route writes it.
  const Error missing =
      hypervisor::NewError(hypervisor::ErrNotFound(), "vm_not_found", "virtual machine was not found");
  FakeHypervisor::ReconfigurationResults results;
  results.metrics = Fail(missing);
  results.firewall = Fail(missing);
  results.traffic = Fail(missing);
  backend_.SetReconfigurationResults(results);
  // Unlike the refusals of a mutation, this body has no dispatch_state: the backend was asked and
  // failed, and there is no operation whose dispatch could be reported.
  const std::string vm_not_found =
      "{\"error\":{\"code\":\"vm_not_found\",\"message\":\"virtual machine was not found\",\"retryable\":false}}\n";
  // The traffic read needs a valid days value here; without one it would be refused with 422 and
  // the backend's error would not be seen.
  for (std::string_view rest : {"/metrics", "/firewall", "/traffic/daily?days=1"}) {
    CapturingResponseWriter answer = ServeSigned("GET", VMPath(rest), "", Viewer());
    EXPECT_EQ(answer.status(), 404) << rest;
    EXPECT_EQ(answer.body(), vm_not_found) << rest;
  }
}

TEST_F(ReconfigureRoutesTest, DailyTrafficTakesTheFirstDaysValueWithinOneToThirty) {
  // The two rows differ in every member, so a swapped order or a mixed-up column would change the
  // expected body.
  std::vector<hypervisor::DailyTraffic> days = {{"2026-12-17", 100, 200}, {"2026-12-18", 5, 0}};
  FakeHypervisor::ReconfigurationResults results;
  results.traffic = days;
  backend_.SetReconfigurationResults(results);
  struct Case {
    std::string query;
    int days;  // 0: refused
  };
  // "+5" loses its sign before parsing, but a lone "+" is kept and fails. "7d" yields 7 yet leaves
  // a character unread, "%207" decodes to a leading space that the parser does not skip, and
  // 4294967297, which would wrap to 1 in 32 bits, is reported as out of range. With "days" given
  // twice the first value decides, so 3 then 99 passes and 99 then 3 is refused.
  const std::vector<Case> cases = {
      {"?days=1", 1},         {"?days=30", 30},   {"?days=+5", 5},      {"?days=05", 5},
      {"?days=3&days=99", 3}, {"?x=1&days=2", 2}, {"", 0},              {"?days", 0},
      {"?days=", 0},          {"?days=0", 0},     {"?days=31", 0},      {"?days=-1", 0},
      {"?days=abc", 0},       {"?days=7d", 0},    {"?days=%207", 0},    {"?days=99&days=3", 0},
      {"?days=+", 0},         {"?days=1e1", 0},   {"?days=4294967297", 0},
      {"?Days=7", 0},
  };
  std::vector<int> accepted;
  for (const Case& c : cases) {
    CapturingResponseWriter answer = ServeSigned("GET", VMPath("/traffic/daily" + c.query), "", Viewer());
    if (c.days == 0) {
      EXPECT_EQ(answer.status(), 422) << c.query;
      EXPECT_EQ(answer.body(), NotDispatchedError("invalid_days", "days must be between 1 and 30")) << c.query;
      continue;
    }
    // Collects what the backend should have been asked for, in order: 1, 30, 5, 5, 3, 2. Comparing
    // this list at the end also proves that no refused value reached the backend.
    accepted.push_back(c.days);
    EXPECT_EQ(answer.status(), 200) << c.query;
    EXPECT_EQ(answer.body(), "{\"traffic\":[" + Json(days[0]) + "," + Json(days[1]) + "]}\n") << c.query;
  }
  EXPECT_EQ(backend_.reconfiguration_calls().traffic_days, accepted);
}

// ---- refusals before the journal ----

TEST_F(ReconfigureRoutesTest, SettingsRefusalsBeforeTheJournal) {
  server_->SetMutationExecutor(&executor_);
  // PATCH and POST lead to the same handler, so the cases mix the two methods freely.
  const std::string target = VMPath("/settings");
  const std::string empty = "at least one setting is required";
  const std::string confirm = "confirm_restart must be true";
  ExpectRefusedBeforeAnythingRuns({
      {"no manage, broken body", "PATCH", target, "{", Viewer("op-reconf-002"), 403, "forbidden",
       "actor is not authorized to manage this resource"},
      {"empty body", "PATCH", target, "", Manager("op-reconf-002"), 400, "invalid_json",
       "JSON request body is required"},
      {"unknown member", "POST", target, R"({"hostname":"a","confirm_restart":true,"name":"x"})",
       Manager("op-reconf-002"), 400, "invalid_json"},
      {"nothing given", "PATCH", target, R"({"confirm_restart":true})", Manager("op-reconf-002"), 422,
       "empty_settings", empty},
      {"nulls are not given", "PATCH", target,
       R"({"hostname":null,"root_password":null,"ssh_public_key":null,"confirm_restart":true})",
       Manager("op-reconf-002"), 422, "empty_settings", empty},
      // The empty-settings check comes first when both fail.
      {"nothing given, not confirmed", "POST", target, "{}", Manager("op-reconf-002"), 422, "empty_settings",
       empty},
      {"not confirmed", "PATCH", target, R"({"hostname":"a"})", Manager("op-reconf-002"), 422,
       "restart_confirmation_required", confirm},
      {"confirmation false", "POST", target, R"({"ssh_public_key":"","confirm_restart":false})",
       Manager("op-reconf-002"), 422, "restart_confirmation_required", confirm},
      // The backend judges a hostname, but one the journal cannot record
      // gets the backend's refusal before the journal.
      {"hostname too long", "PATCH", target,
       R"({"hostname":")" + std::string(254, 'a') + R"(","confirm_restart":true})", Manager("op-reconf-002"), 422,
       "invalid_hostname", "hostname must be a lower-case DNS name"},
      {"hostname with NUL", "PATCH", target, R"({"hostname":"a\u0000b","confirm_restart":true})",
       Manager("op-reconf-002"), 422, "invalid_hostname", "hostname must be a lower-case DNS name"},
      {"no operation id", "PATCH", target, R"({"hostname":"a","confirm_restart":true})", Manager(), 422,
       "invalid_operation_id", "operation_id is required in X-Zarn-Actor or request body"},
  });
}

TEST_F(ReconfigureRoutesTest, NetworkChangeRefusalsBeforeTheJournal) {
  server_->SetMutationExecutor(&executor_);
  const std::string target = VMPath("/network");
  // Every case starts from a fresh valid request, so a change made for one case cannot leak into
  // the next and the altered members are the only cause of its refusal.
  auto with = [](auto change) {
    hypervisor::ChangeNetworkRequest request = NetworkChange();
    change(request);
    return Json(request);
  };
  // The operation id case has an otherwise valid request, so it gets through the network checks
  // and stops where the actor's id "op-reconf-003" meets a different one in the body. Two ids are
  // accepted only when they agree; neither takes precedence.
  ExpectRefusedBeforeAnythingRuns({
      {"no manage", "POST", target, Json(NetworkChange()), Viewer("op-reconf-003"), 403, "forbidden"},
      {"empty body", "POST", target, "", Manager("op-reconf-003"), 400, "invalid_json"},
      // The confirmation comes before the network members are looked at.
      {"not confirmed, members invalid", "POST", target, with([](auto& r) {
         // Three faults at once: the answer must name the confirmation, because changeNetwork
         // tests it before it validates the network members.
         r.confirm_restart = false;
         r.network = "vlan:7";
         r.gateway = "";
       }),
       Manager("op-reconf-003"), 422, "restart_confirmation_required", "confirm_restart must be true"},
      {"malformed selector", "POST", target, with([](auto& r) { r.network = "Bridge:br0"; }),
       Manager("op-reconf-003"), 422, "invalid_network", "network selector is invalid"},
      {"bad pool key", "POST", target, with([](auto& r) { r.public_pool_key = "pool-1"; }),
       Manager("op-reconf-003"), 422, "invalid_public_pool_key"},
      {"address outside the pool", "POST", target, with([](auto& r) { r.public_ip_cidr = "198.51.100.7/24"; }),
       Manager("op-reconf-003"), 422, "public_ip_outside_pool"},
      {"no name servers", "POST", target, with([](auto& r) { r.dns_servers.reset(); }), Manager("op-reconf-003"),
       422, "invalid_dns_servers"},
      {"operation ids differ", "POST", target, with([](auto& r) { r.operation_id = "op-reconf-other"; }),
       Manager("op-reconf-003"), 422, "invalid_operation_id", "actor and body operation_id values differ"},
  });
}

TEST_F(ReconfigureRoutesTest, StateResizeReinstallAndFirewallRefusalsBeforeTheJournal) {
  server_->SetMutationExecutor(&executor_);
  // These helpers work like the one for network changes: take the valid request, apply the change,
  // encode the result. Each case stays a single edit with a known cause.
  auto resize = [](auto change) {
    hypervisor::ResizeResourcesRequest request = Resize();
    change(request);
    return Json(request);
  };
  auto reinstall = [](auto change) {
    hypervisor::ReinstallRequest request = Reinstallation();
    change(request);
    return Json(request);
  };
  // The change can read the policy it is editing. The upper-case digest case relies on this: it
  // computes the digest of this very policy and then stores it in capitals, so letter case is all
  // that is wrong with it.
  auto policy = [](auto change) {
    hypervisor::FirewallPolicy request = Policy();
    change(request);
    return Json(request);
  };
  // A state change may come without a body, but a body that is sent must still be exactly one
  // object with known members, so "{}{}" is refused. The malformed reinstallation id comes with an
  // actor that has none: with an actor id present, the answer would be that the two differ.
  ExpectRefusedBeforeAnythingRuns({
      {"network suspend, no manage", "POST", VMPath("/network/suspend"), "", Viewer("op-reconf-004"), 403,
       "forbidden"},
      {"service resume, unknown member", "POST", VMPath("/service/resume"), R"({"start":true})",
       Manager("op-reconf-004"), 400, "invalid_json"},
      {"network resume, two objects", "POST", VMPath("/network/resume"), "{}{}", Manager("op-reconf-004"), 400,
       "invalid_json", "invalid JSON: exactly one object is required"},
      // Without a body the operation id must come from the actor.
      {"service suspend, no operation id", "POST", VMPath("/service/suspend"), "", Manager(), 422,
       "invalid_operation_id", "operation_id is required in X-Zarn-Actor or request body"},
      {"resize, no manage", "POST", VMPath("/resources"), Json(Resize()), Viewer("op-reconf-004"), 403,
       "forbidden"},
      {"resize, not confirmed", "POST", VMPath("/resources"), resize([](auto& r) { r.confirm_shutdown = false; }),
       Manager("op-reconf-004"), 422, "shutdown_confirmation_required", "confirm_shutdown must be true"},
      {"resize, shrinking", "POST", VMPath("/resources"), resize([](auto& r) { r.target_disk_gib = 10; }),
       Manager("op-reconf-004"), 422, "resource_shrink_forbidden"},
      {"resize, unchanged", "POST", VMPath("/resources"), resize([](auto& r) { r.target_memory_mib = 2048; }),
       Manager("op-reconf-004"), 422, "resources_unchanged"},
      {"reinstall, bad template id", "POST", VMPath("/reinstall"), reinstall([](auto& r) { r.template_id = "a b"; }),
       Manager("op-reconf-004"), 422, "invalid_template_id", "template_id is invalid"},
      // The template checks come before the operation id.
      {"reinstall, no revision, ids differ", "POST", VMPath("/reinstall"), reinstall([](auto& r) {
         // Two faults: the revision is not positive and the body's id contradicts the actor's. The
         // first must be reported, since reinstallVM resolves the operation id only after the
         // template checks.
         r.template_revision = 0;
         r.operation_id = "op-reconf-other";
       }),
       Manager("op-reconf-004"), 422, "invalid_template_revision", "template_revision must be positive"},
      {"reinstall, short token", "POST", VMPath("/reinstall"),
       reinstall([](auto& r) { r.template_generation_token = "short"; }), Manager("op-reconf-004"), 422,
       "invalid_template_generation_token", "template_generation_token must contain 16-128 URL-safe characters"},
      {"reinstall, ids differ", "POST", VMPath("/reinstall"),
       reinstall([](auto& r) { r.operation_id = "op-reconf-other"; }), Manager("op-reconf-004"), 422,
       "invalid_operation_id", "actor and body operation_id values differ"},
      {"reinstall, malformed id", "POST", VMPath("/reinstall"),
       reinstall([](auto& r) { r.operation_id = "short"; }), Manager(), 422,
       "invalid_operation_id", "operation_id must contain 8-80 URL-safe characters"},
      {"firewall, no manage", "PUT", VMPath("/firewall"), Json(Policy()), Viewer("op-reconf-004"), 403,
       "forbidden"},
      {"firewall, wrong digest", "PUT", VMPath("/firewall"),
       policy([](auto& r) { r.policy_digest = std::string(64, 'a'); }), Manager("op-reconf-004"), 422,
       "invalid_firewall_digest"},
      {"firewall, upper-case digest", "PUT", VMPath("/firewall"),
       policy([](auto& r) { r.policy_digest = AsciiUpper(hypervisor::FirewallPolicyDigest(r)); }),
       Manager("op-reconf-004"), 422, "invalid_firewall_digest"},
      {"firewall, revision 0", "PUT", VMPath("/firewall"), policy([](auto& r) { r.revision = 0; }),
       Manager("op-reconf-004"), 422, "invalid_firewall_revision"},
  });
}

// ---- dispatch in the agent process ----

// Every mutation reaches the journal with its action, flags, lock keys and
// the end state it aims at; nothing but the worker request runs here.
TEST_F(ReconfigureRoutesTest, MutationsAreDispatchedWithTheirExpectedState) {
  server_->SetMutationExecutor(&executor_);
  // Released before the first request because the executor otherwise holds its runs, and the wait
  // for a final record inside the loop would not end.
  executor_.Release({"{}", std::nullopt});  // every run ends at once

  hypervisor::SettingsRequest settings;
  settings.hostname = "";  // given: the backend judges the value
  settings.root_password = "secret password";
  settings.confirm_restart = true;
  // The hostname member stays empty, as it was sent, so hostname_changed is the only sign that one
  // was given. The password too leaves just a flag; its text must not appear in the record.
  operation::ExpectedState settings_state = Expected("update-settings", "op-reconf-010");
  settings_state.hostname_changed = true;
  settings_state.root_password_changed = true;

  hypervisor::SettingsRequest key_only;
  key_only.ssh_public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG test";
  key_only.confirm_restart = true;
  // The id is in the body alone: the case using this request has an actor without one.
  key_only.operation_id = "op-reconf-011";
  operation::ExpectedState key_state = Expected("update-settings", "op-reconf-011");
  key_state.ssh_key_changed = true;

  // The longest hostname the journal records.
  hypervisor::SettingsRequest longest;
  // At 253 bytes this is still accepted, while the refusal test shows 254 turned away; together
  // they fix the limit on both sides.
  longest.hostname = std::string(253, 'a');
  longest.confirm_restart = true;
  operation::ExpectedState longest_state = Expected("update-settings", "op-reconf-023");
  longest_state.hostname_changed = true;
  longest_state.hostname = *longest.hostname;

  hypervisor::ChangeNetworkRequest change = NetworkChange();
  operation::ExpectedState change_state = Expected("change-network", "op-reconf-012");
  change_state.network_selector = change.network;
  // The selector "bridge:br-public" is split at the colon into a type and a name, and its full
  // text is recorded as well. The parser supplies these two values here; no host is asked.
  change_state.network_source_type = "bridge";
  change_state.network_source_name = "br-public";
  change_state.public_pool_key = change.public_pool_key;
  change_state.public_pool_cidr = change.public_pool_cidr;
  change_state.public_ip_cidr = change.public_ip_cidr;
  change_state.gateway = change.gateway;
  change_state.dns_servers = *change.dns_servers;

  // Nothing else is set: the default of `enabled` equals the false that a suspension records.
  operation::ExpectedState network_down = Expected("network-state", "op-reconf-013");
  operation::ExpectedState network_up = Expected("network-state", "op-reconf-014");
  network_up.enabled = true;
  operation::ExpectedState service_down = Expected("service-state", "op-reconf-015");
  operation::ExpectedState service_up = Expected("service-state", "op-reconf-016");
  service_up.enabled = true;
  service_up.start_if_suspended = true;
  // Starting is a resumption's option: a suspension ignores it.
  operation::ExpectedState service_down_ignoring_start = Expected("service-state", "op-reconf-017");

  // The kind of the state and the action of the record are separate names: "resize-resources"
  // here, "resize-vm" in the table. The other mutations differ in the same way, such as
  // "service-state" for "service-suspend".
  hypervisor::ResizeResourcesRequest memory = Resize();
  operation::ExpectedState memory_state = Expected("resize-resources", "op-reconf-018");
  // Resources that do not change are recorded too, with equal values on both sides, so the state
  // describes the whole machine and not just the difference.
  memory_state.from_vcpus = memory_state.target_vcpus = 2;
  memory_state.from_memory_mib = 2048;
  memory_state.target_memory_mib = 4096;
  memory_state.from_disk_gib = memory_state.target_disk_gib = 20;
  memory_state.from_bandwidth_mbps = memory_state.target_bandwidth_mbps = 100;
  // Memory goes back to 2048 and the disk grows from 20 to 40 GiB, so this request differs from
  // the memory one in the resource that decides about heavy I/O.
  hypervisor::ResizeResourcesRequest disk = Resize();
  disk.target_memory_mib = 2048;
  disk.target_disk_gib = 40;
  operation::ExpectedState disk_state = memory_state;
  disk_state.transition_id = "op-reconf-019";
  disk_state.target_memory_mib = 2048;
  disk_state.target_disk_gib = 40;

  hypervisor::ReinstallRequest reinstall = Reinstallation();
  hypervisor::ReinstallRequest completed_reinstall = reinstall;
  // The lock keys of a reinstallation include one named after the operation. The expected
  // admission must therefore be computed from a request with the id filled in, as the route does;
  // the request as sent, with an empty id, would give another key.
  completed_reinstall.operation_id = "op-reconf-020";

  // An empty digest is computed; a sent one that matches is kept.
  hypervisor::FirewallPolicy policy = Policy();
  operation::ExpectedState firewall_state = Expected("firewall", "op-reconf-021");
  firewall_state.firewall_revision = 4;
  firewall_state.firewall_digest = hypervisor::FirewallPolicyDigest(policy);
  hypervisor::FirewallPolicy digested = Policy();
  // The digest is taken before the operation id is set, and the route checks it with the id
  // present. Acceptance therefore shows that the id does not enter the digest. The expected state
  // reuses the digest computed for the undigested policy, so both ways must give the same value.
  digested.policy_digest = hypervisor::FirewallPolicyDigest(digested);
  digested.operation_id = "op-reconf-022";
  operation::ExpectedState digested_state = firewall_state;
  digested_state.transition_id = "op-reconf-022";

  struct Case {
    std::string_view method;
    std::string rest;
    std::string body;
    std::string operation_id;  // the actor's; empty: the body's
    // The id under which the record is looked up and which the worker's actor must carry.
    std::string resolved_id;
    std::string action;
    bool destructive;
    // Comes from the same functions the route calls, so the loop proves that the route passes the
    // right admission on, not that its values are right. For heavy I/O the two resize values are
    // checked on their own after the loop.
    hypervisor::Admission admission;
    // Empty for the reinstallation, which records no expected state; the comparison then requires
    // the journal to have none either.
    std::optional<operation::ExpectedState> expected;
  };
  // The destructive flag is false for settings, network state and the firewall and true for the
  // others. That includes resuming a service, because setNetworkOrServiceState sets it for both
  // directions.
  const std::vector<Case> cases = {
      {"PATCH", "/settings", Json(settings), "op-reconf-010", "op-reconf-010", "update-settings", false,
       hypervisor::SeedMutationAdmission(kUUID), settings_state},
      {"POST", "/settings", Json(key_only), "", "op-reconf-011", "update-settings", false,
       hypervisor::SeedMutationAdmission(kUUID), key_state},
      {"PATCH", "/settings", Json(longest), "op-reconf-023", "op-reconf-023", "update-settings", false,
       hypervisor::SeedMutationAdmission(kUUID), longest_state},
      {"POST", "/network", Json(change), "op-reconf-012", "op-reconf-012", "change-network", true,
       hypervisor::ChangeNetworkAdmission(kUUID, change.public_ip_cidr), change_state},
      {"POST", "/network/suspend", "", "op-reconf-013", "op-reconf-013", "network-suspend", false,
       hypervisor::DomainMutationAdmission(kUUID), network_down},
      {"POST", "/network/resume", R"({"operation_id":"op-reconf-014","reason":"paid"})", "", "op-reconf-014",
       "network-resume", false, hypervisor::DomainMutationAdmission(kUUID), network_up},
      {"POST", "/service/suspend", "", "op-reconf-015", "op-reconf-015", "service-suspend", true,
       hypervisor::DomainMutationAdmission(kUUID), service_down},
      {"POST", "/service/resume", R"({"start_if_suspended":true})", "op-reconf-016", "op-reconf-016",
       "service-resume", true, hypervisor::DomainMutationAdmission(kUUID), service_up},
      {"POST", "/service/suspend", R"({"start_if_suspended":true})", "op-reconf-017", "op-reconf-017",
       "service-suspend", true, hypervisor::DomainMutationAdmission(kUUID), service_down_ignoring_start},
      {"POST", "/resources", Json(memory), "op-reconf-018", "op-reconf-018", "resize-vm", true,
       hypervisor::ResizeResourcesAdmission(kUUID, memory), memory_state},
      {"POST", "/resources", Json(disk), "op-reconf-019", "op-reconf-019", "resize-vm", true,
       hypervisor::ResizeResourcesAdmission(kUUID, disk), disk_state},
      {"POST", "/reinstall", Json(reinstall), "op-reconf-020", "op-reconf-020", "reinstall-vm", true,
       hypervisor::ReinstallVMAdmission(kUUID, completed_reinstall), std::nullopt},
      {"PUT", "/firewall", Json(policy), "op-reconf-021", "op-reconf-021", "apply-firewall", false,
       hypervisor::FirewallMutationAdmission(kUUID), firewall_state},
      {"PUT", "/firewall", Json(digested), "", "op-reconf-022", "apply-firewall", false,
       hypervisor::FirewallMutationAdmission(kUUID), digested_state},
  };
  for (const Case& c : cases) {
    // An empty id in the table yields an actor without one, so the dispatch has to take the id
    // from the body. The upper-case path makes each case test the normalised resource id as well.
    CapturingResponseWriter answer =
        ServeSigned(c.method, VMPath(c.rest, kUpperUUID), c.body, Manager(c.operation_id));
    // The agent process answers 202 in each case, also for routes whose own success status is 200:
    // it reports that the operation was accepted. The routes' own statuses show in the worker's
    // answers.
    EXPECT_EQ(answer.status(), 202) << c.action << " " << c.rest << ": " << answer.body();
    EXPECT_TRUE(Contains(answer.body(), "\"action\":\"" + c.action + "\",\"resource_id\":\"" + std::string(kUUID)))
        << answer.body();
    // Let the run end before the next case takes the same domain lock.
    const operation::Record record = WaitFinal(c.resolved_id);
    EXPECT_EQ(record.action, c.action) << c.resolved_id;
    EXPECT_EQ(record.resource_id, kUUID) << c.resolved_id;
    EXPECT_EQ(record.destructive, c.destructive) << c.resolved_id;
    EXPECT_EQ(record.heavy_io, c.admission.heavy_io) << c.resolved_id;
    // The journal keeps lock keys in sorted order, so the admission's keys are sorted before the
    // comparison.
    EXPECT_EQ(record.lock_keys, Sorted(c.admission.lock_keys)) << c.resolved_id;
    EXPECT_EQ(record.expected_state, c.expected) << c.resolved_id;
  }
  // Only a growing disk takes a heavy-I/O slot.
  EXPECT_FALSE(hypervisor::ResizeResourcesAdmission(kUUID, memory).heavy_io);
  EXPECT_TRUE(hypervisor::ResizeResourcesAdmission(kUUID, disk).heavy_io);
  // The runs start in the background: count after they ended.
  std::vector<worker::Request> requests = executor_.requests();
  // Stops the test on a mismatch, because the loop indexes both vectors with the same counter and
  // would read past the end of a shorter one.
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // The body travels to the worker byte for byte, without the id or digest that the agent
    // process worked out; the worker decodes it and derives them again.
    EXPECT_EQ(requests[i].body, cases[i].body) << cases[i].action;
    // For requests with the id only in the body, such as op-reconf-011, this shows that the
    // resolved id is added to the actor before the worker gets it.
    EXPECT_EQ(requests[i].actor.operation_id, cases[i].resolved_id) << cases[i].action;
  }
  // The agent process parses the selector without asking the host.
  EXPECT_TRUE(backend_.reconfiguration_calls().calls.empty());
}

// ---- the worker's runs ----

TEST_F(ReconfigureRoutesTest, WorkerRunsEachMutationWithItsRequest) {
  // No executor is set, so the server plays the worker: it calls the mutation's run function
  // itself and the results come from the fake backend. The values prepared here return in the
  // answers, which ties each answer to the right backend call.
  hypervisor::VMMetadata metadata;
  metadata.uuid = std::string(kUUID);
  metadata.name = "web-1";
  hypervisor::VMState state;
  state.uuid = std::string(kUUID);
  state.state = "running";
  hypervisor::ResizeResourcesResult resized;
  resized.uuid = std::string(kUUID);
  resized.resources_resized = true;
  FakeHypervisor::ReconfigurationResults results;
  // One metadata result serves the settings, the network change and the reinstallation, since all
  // three report the machine's metadata.
  results.metadata = metadata;
  results.service_state = state;
  results.resize = resized;
  backend_.SetReconfigurationResults(results);

  hypervisor::SettingsRequest settings;
  settings.hostname = "web-1";
  settings.confirm_restart = true;
  hypervisor::FirewallPolicy policy = Policy();
  // The same id is given in the actor and in the body, which is allowed because the two agree.
  // Normalising drops it again, so the expected policy below has none.
  policy.operation_id = "op-reconf-037";
  hypervisor::FirewallPolicy normalized = Policy();
  normalized.policy_digest = hypervisor::FirewallPolicyDigest(normalized);

  struct Case {
    std::string_view method;
    std::string rest;
    std::string body;
    std::string operation_id;
    // The route's own success status: 202 for the network change and the reinstallation, 200 for
    // the rest.
    int status;
    std::string result;
  };
  // The network state results are not prepared in the fake: SetNetworkState reports only success
  // or failure, and the route builds the {"network_enabled":...} object from the requested
  // direction. Each case has an id of its own, since the answers must say that nothing was
  // replayed.
  const std::vector<Case> cases = {
      {"PATCH", "/settings", Json(settings), "op-reconf-030", 200, Json(metadata)},
      {"POST", "/network", Json(NetworkChange()), "op-reconf-031", 202, Json(metadata)},
      {"POST", "/network/suspend", "", "op-reconf-032", 200, R"({"network_enabled":false})"},
      {"POST", "/network/resume", R"({"reason":"paid"})", "op-reconf-033", 200, R"({"network_enabled":true})"},
      {"POST", "/service/resume", R"({"start_if_suspended":true})", "op-reconf-034", 200, Json(state)},
      {"POST", "/service/suspend", R"({"start_if_suspended":true})", "op-reconf-038", 200, Json(state)},
      {"POST", "/resources", Json(Resize()), "op-reconf-035", 200, Json(resized)},
      {"POST", "/reinstall", Json(Reinstallation()), "op-reconf-036", 202, Json(metadata)},
      {"PUT", "/firewall", Json(policy), "op-reconf-037", 200, Json(normalized)},
  };
  for (const Case& c : cases) {
    // The call returns after the run has ended, so the answer already holds the final status and
    // the result, and no waiting is needed as in the agent test.
    CapturingResponseWriter answer =
        ServeTrusted(c.method, VMPath(c.rest, kUpperUUID), c.body, Manager(c.operation_id));
    EXPECT_EQ(answer.status(), c.status) << c.rest << ": " << answer.body();
    // The comma at the end of the expected text matters: it shows that the result ends there and
    // has no further members than those listed.
    EXPECT_TRUE(Contains(answer.body(), "\"status\":\"succeeded\",\"replayed\":false,\"result\":" + c.result + ","))
        << c.rest << ": " << answer.body();
  }

  FakeHypervisor::ReconfigurationCalls calls = backend_.reconfiguration_calls();
  // The selector is resolved just before ChangeNetwork, while the request is still being checked;
  // the other mutations make one call each.
  EXPECT_EQ(calls.calls, (std::vector<std::string>{"UpdateSettings", "ResolveNetworkSelector", "ChangeNetwork",
                                                   "SetNetworkState", "SetNetworkState", "SetServiceState",
                                                   "SetServiceState", "ResizeResources", "Reinstall",
                                                   "ApplyFirewall"}));
  // Nine entries for ten calls: resolving a selector concerns the host and carries no machine
  // UUID.
  EXPECT_EQ(calls.uuids, (std::vector<std::string>(9, std::string(kUUID))));
  ASSERT_EQ(calls.settings.size(), 1u);
  EXPECT_EQ(calls.settings[0].hostname, "web-1");
  // A password that was not given must stay absent on its way through the encoded body; an empty
  // text would count as a setting to apply.
  EXPECT_FALSE(calls.settings[0].root_password.has_value());
  // The worker asks the host about the selector; the backend gets the
  // request as sent and resolves it again itself.
  EXPECT_EQ(calls.resolved_selectors, (std::vector<std::string>{"bridge:br-public"}));
  ASSERT_EQ(calls.network_changes.size(), 1u);
  // The request still has its empty operation id: changeNetwork passes on what it decoded and does
  // not copy the actor's id into it, unlike the reinstallation.
  EXPECT_EQ(Json(calls.network_changes[0]), Json(NetworkChange()));
  ASSERT_EQ(calls.network_states.size(), 2u);
  // `first` is the direction and `second` the decoded request, in the order of the cases:
  // suspension, then resumption. The suspension had no body, so its request holds defaults.
  EXPECT_FALSE(calls.network_states[0].first);
  EXPECT_TRUE(calls.network_states[1].first);
  EXPECT_EQ(calls.network_states[1].second.reason, "paid");
  // A suspension is run without the resumption's start option, as its
  // expected state records it.
  ASSERT_EQ(calls.service_states.size(), 2u);
  // The table lists the resumption first, so the order is the reverse of the network states. Both
  // bodies asked for start_if_suspended and only the resumption may keep it.
  EXPECT_TRUE(calls.service_states[0].first);
  EXPECT_TRUE(calls.service_states[0].second.start_if_suspended);
  EXPECT_FALSE(calls.service_states[1].first);
  EXPECT_FALSE(calls.service_states[1].second.start_if_suspended);
  ASSERT_EQ(calls.resizes.size(), 1u);
  EXPECT_EQ(Json(calls.resizes[0]), Json(Resize()));
  // The reinstallation gets the resolved operation id, which names its disk.
  ASSERT_EQ(calls.reinstalls.size(), 1u);
  // The body had no id; the route copied the actor's into the request before it built the run.
  EXPECT_EQ(calls.reinstalls[0].operation_id, "op-reconf-036");
  EXPECT_EQ(calls.reinstalls[0].template_id, "debian-12");
  // The firewall is applied as normalised: digest set, operation id gone.
  ASSERT_EQ(calls.applied_policies.size(), 1u);
  // Comparing the whole encoded policy covers the computed digest, the removed id and the
  // unchanged rules at once.
  EXPECT_EQ(Json(calls.applied_policies[0]), Json(normalized));
}

TEST_F(ReconfigureRoutesTest, WorkerRefusesANetworkChangeToAnInactiveSelector) {
  FakeHypervisor::ReconfigurationResults results;
  // Makes the fake refuse the selector although its text is well formed, a case that parsing alone
  // cannot detect.
  results.resolved_selector = Fail(hypervisor::NewError(hypervisor::ErrUnavailable(), "network_unavailable",
                                                        "host network selector is not active"));
  backend_.SetReconfigurationResults(results);

  // Played as the worker, because only there does networkSource ask the backend; an agent process
  // with an executor would accept this selector.
  CapturingResponseWriter answer =
      ServeTrusted("POST", VMPath("/network"), Json(NetworkChange()), Manager("op-reconf-040"));
  EXPECT_EQ(answer.status(), 503);
  // The failure carries dispatch_state "not_dispatched", although the backend was asked: the
  // question belongs to the checks and nothing had been started.
  EXPECT_EQ(answer.body(), NotDispatchedError("network_unavailable", "host network selector is not active"));
  // networkSource runs before the mutation is handed to the dispatch, so the refusal leaves no
  // record under this id.
  EXPECT_FALSE(journal_->Get("op-reconf-040"));
  // The lookup is the only call; ChangeNetwork must not follow a failed one.
  EXPECT_EQ(backend_.reconfiguration_calls().calls, (std::vector<std::string>{"ResolveNetworkSelector"}));
}

}  // namespace
}  // namespace zarn::api
