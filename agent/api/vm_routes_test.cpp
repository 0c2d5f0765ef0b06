// The VM routes through the request API's doors: signed requests in the
// agent process (with a worker executor that waits for the test) and
// trusted requests as the worker process routes them, against a fake
// backend and a real journal.
#include "agent/api/vm_routes.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/api/identifiers.h"
#include "agent/api/server_test_fixture.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/lifecycle/creation_seed.h"
#include "base/json/binding.h"
#include "gtest/gtest.h"

namespace zarn::api {
namespace {

using namespace std::chrono_literals;
using hypervisor::testing::SampleCreation;  // a creation the validators and the seed builder accept
using test_support::Contains;
using test_support::NotDispatchedError;
using test_support::Sorted;
using test_support::SuperAdmin;

// The same UUID in both letter cases. Tests send the upper-case form and expect the lower-case one
// wherever the route folds the path.
constexpr std::string_view kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kUpperUUID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr std::string_view kOtherUUID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// `rest` is appended as it stands, so it must bring its own slash, as in "/state".
std::string VMPath(std::string_view uuid, std::string_view rest = "") {
  return "/v1/vms/" + std::string(uuid) + std::string(rest);
}

// The kind decides the 404 status, while the code and message reach the client unchanged.
Error VMNotFound() {
  return hypervisor::NewError(hypervisor::ErrNotFound(), "vm_not_found", "virtual machine was not found");
}

hypervisor::VMMetadata Metadata(std::string_view uuid, std::string_view name, std::string_view status = "") {
  hypervisor::VMMetadata metadata;
  metadata.uuid = std::string(uuid);
  metadata.name = std::string(name);
  metadata.status = std::string(status);
  return metadata;
}

// A backend that serves the VM operations of the routes and remembers what
// it was asked.
class FakeVMHypervisor : public hypervisor::UnimplementedHypervisor {
 public:
  Result<std::vector<hypervisor::VMMetadata>> ListVMs(const Context&) override {
    std::lock_guard lock(mu_);
    return vms;
  }
  Result<hypervisor::VMMetadata> GetVMMetadata(const Context&, const std::string& uuid) override {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so a read that finds nothing still counts. The path refusal test
    // relies on this to show that the backend was not asked.
    read_uuids.push_back(uuid);
    for (const hypervisor::VMMetadata& vm : vms) {
      if (vm.uuid == uuid) return vm;
    }
    return Fail(VMNotFound());
  }
  Result<hypervisor::VMState> GetVMState(const Context& ctx, const std::string& uuid) override {
    std::lock_guard lock(mu_);
    read_uuids.push_back(uuid);
    // Passes on the context's own error, which lets a test see how an ended request is answered.
    if (ctx.Done()) return Fail(*ctx.Err());
    // Unlike GetVMMetadata this does not look into `vms`: any UUID is reported as running.
    return hypervisor::VMState{.uuid = uuid, .name = "web-1", .state = "running", .reason = 1};
  }
  Result<hypervisor::ConsoleSession> GetConsole(const Context&, const std::string& uuid) override {
    std::lock_guard lock(mu_);
    read_uuids.push_back(uuid);
    // A set failure wins over the session, so a case may leave the session empty.
    if (console_failure) return Fail(*console_failure);
    return console;
  }
  Result<hypervisor::VMMetadata> CreateVM(const Context&, const hypervisor::CreateVMRequest& request) override {
    std::lock_guard lock(mu_);
    created.push_back(request);
    // Echoes the UUID and name of the request, so a test can recognise the completed values in the
    // operation's result.
    return Metadata(request.uuid, request.name, "running");
  }
  Result<hypervisor::DeleteVMResult> DeleteVM(const Context&, const std::string& uuid,
                                              const hypervisor::DeleteVMRequest& request) override {
    std::lock_guard lock(mu_);
    deleted.emplace_back(uuid, request);
    return hypervisor::DeleteVMResult{.deleted = true, .managed_artifacts_absent = true};
  }
  Result<hypervisor::DeleteVMResult> ForceDeleteVM(const Context&, const std::string& uuid,
                                                   const hypervisor::ForceDeleteVMRequest& request) override {
    std::lock_guard lock(mu_);
    force_deleted.emplace_back(uuid, request);
    return hypervisor::DeleteVMResult{.deleted = true, .managed_artifacts_absent = true, .forced = true};
  }
  Result<hypervisor::VMState> Power(const Context&, const std::string& uuid,
                                    const hypervisor::PowerRequest& request) override {
    std::lock_guard lock(mu_);
    powered.emplace_back(uuid, request);
    // The name and reason stay unset and therefore do not appear in the encoded result. The state
    // is "running" for every action, even "destroy": the tests look at what was asked, not at a
    // simulated effect.
    hypervisor::VMState state;
    state.uuid = uuid;
    state.state = "running";
    state.command_accepted = true;
    return state;
  }

  // Set by the tests before requests run; read under mu_.
  std::mutex mu_;
  std::vector<hypervisor::VMMetadata> vms;
  // The default is a target the broker accepts, VNC on loopback; the refusal cases replace it.
  hypervisor::ConsoleSession console{.protocol = "vnc", .address = "127.0.0.1:5901"};
  std::optional<Error> console_failure;
  // What the backend was asked.
  std::vector<std::string> read_uuids;
  // Stays empty in tests that set the executor, because the agent process then hands the mutation
  // over and does not call the backend itself.
  std::vector<hypervisor::CreateVMRequest> created;
  std::vector<std::pair<std::string, hypervisor::DeleteVMRequest>> deleted;
  std::vector<std::pair<std::string, hypervisor::ForceDeleteVMRequest>> force_deleted;
  std::vector<std::pair<std::string, hypervisor::PowerRequest>> powered;
};

std::string Json(const hypervisor::CreateVMRequest& request) {
  Result<std::string> text = json::Encode(request);
  EXPECT_TRUE(text) << text.error().message();
  return *text;
}

class VMRoutesTest : public test_support::ServerFixture {
 protected:
  // The fixture obtains its backend through this override, so its requests end up at the fake
  // below.
  hypervisor::Hypervisor& Backend() override { return backend_; }

  // Stores a finished operation `action` on `uuid` that failed with
  // `code`. One whose effect may have applied fences the VM's keys.
  void StorePredecessor(std::string_view operation_id, std::string_view action, std::string_view uuid,
                        std::string_view code, bool may_have_applied = false) {
    operation::Spec spec;
    spec.operation_id = std::string(operation_id);
    spec.resource_id = std::string(uuid);
    spec.action = std::string(action);
    // The operation id is mixed in, so that predecessors stored on the same VM have different
    // fingerprints.
    spec.fingerprint = operation::Fingerprint("DELETE", VMPath(uuid), std::string(operation_id));
    spec.destructive = true;
    // The keys a deletion of this VM takes. They must match those of the later force deletion, or
    // the fence and its lifting could not be observed.
    spec.lock_keys = hypervisor::DeleteVMAdmission(uuid).lock_keys;
    // Stored by running a real operation that fails, and not by writing a record, so that the
    // journal itself decides whether the keys become fenced.
    operation::OperationAnswer answer = journal_->Execute(
        Background(),
        [code = std::string(code), may_have_applied](const Context&) {
          Error failure = hypervisor::NewError(hypervisor::ErrConflict(), code, "graceful stop did not finish");
          // The mark says that nothing was changed, which leaves the keys free. Without it the
          // outcome is uncertain and the journal keeps them fenced.
          if (!may_have_applied) failure = *operation::MarkNotApplied(failure);
          return operation::RunOutcome{"", failure};
        },
        spec);
    // A fatal assertion in a helper ends only the helper; the calling test goes on, with this
    // failure reported.
    ASSERT_EQ(answer.record.state, operation::kStateFailed) << operation_id;
    ASSERT_EQ(answer.record.error->code, code);
  }

  // True for a record in any state, so a false result shows that a refused request was never
  // journaled, not even as failed.
  bool JournalHas(std::string_view operation_id) { return journal_->Get(operation_id).has_value(); }

  // A request refused before it reaches the journal: answered `status` with
  // the error `code`, not dispatched.
  struct Refusal {
    std::string_view name;
    std::string body;
    auth::Actor actor;
    int status;
    std::string code;
  };

  // Checks the status, the code at the start of the error document and the dispatch state. The
  // message is not compared, so tests that care about it do so themselves.
  void ExpectRefusals(std::string_view method, const std::string& target, const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
      CapturingResponseWriter answer = ServeSigned(method, target, c.body, c.actor);
      EXPECT_EQ(answer.status(), c.status) << c.name << ": " << answer.body();
      EXPECT_TRUE(Contains(answer.body(), "{\"error\":{\"code\":\"" + c.code + "\""))
          << c.name << ": " << answer.body();
      EXPECT_TRUE(Contains(answer.body(), "\"dispatch_state\":\"not_dispatched\"")) << c.name;
    }
  }

  FakeVMHypervisor backend_;
};

// ---- path dispatch ----

TEST_F(VMRoutesTest, PathDispatchRefusals) {
  struct Case {
    std::string_view method;
    std::string target;
    int status;
    std::string body;
    std::string_view allow;
  };
  // These are whole documents and are compared for equality, so an extra member in an answer would
  // fail the test.
  const std::string not_found = NotDispatchedError("not_found", "endpoint not found");
  const std::string not_allowed = NotDispatchedError("method_not_allowed", "method is not allowed");
  const std::string bad_uuid = NotDispatchedError("invalid_uuid", "VM UUID must be canonical");
  const std::vector<Case> cases = {
      {"PUT", "/v1/vms", 405, not_allowed, "GET, POST"},
      {"PATCH", VMPath(kUUID), 405, not_allowed, "GET, DELETE"},
      // A malformed UUID wins over every other fault of the path or method.
      {"GET", "/v1/vms/NOT-A-UUID/state", 422, bad_uuid, ""},
      {"PATCH", "/v1/vms/NOT-A-UUID", 422, bad_uuid, ""},
      {"POST", "/v1/vms/NOT-A-UUID/unknown/x", 422, bad_uuid, ""},
      {"GET", "/v1/vms/0f8fad5b-d9cb-669f-a165-70867728950e", 422, bad_uuid, ""},  // version 6
      {"GET", "/v1/vms//state", 422, bad_uuid, ""},
      // Sub-resources answer a wrong shape or method with 404, never 405.
      {"GET", VMPath(kUUID, "/unknown"), 404, not_found, ""},
      {"GET", VMPath(kUUID, "/actions"), 404, not_found, ""},
      {"post", VMPath(kUUID, "/actions"), 404, not_found, ""},
      {"POST", VMPath(kUUID, "/state"), 404, not_found, ""},
      {"GET", VMPath(kUUID, "/State"), 404, not_found, ""},
      {"GET", VMPath(kUUID, "/state/x"), 404, not_found, ""},
      {"POST", VMPath(kUUID, "/console-ticket/x"), 404, not_found, ""},
      {"DELETE", VMPath(kUUID, "/force-delete"), 404, not_found, ""},
      // Only "firewall" and "resources" answer a wrong method with 405.
      {"GET", VMPath(kUUID, "/resources"), 405, not_allowed, "POST"},
      {"DELETE", VMPath(kUUID, "/firewall"), 405, not_allowed, "GET, PUT"},
      {"GET", VMPath(kUUID, "/firewall/x"), 404, not_found, ""},
      {"GET", VMPath(kUUID, "/network"), 404, not_found, ""},
  };
  for (const Case& c : cases) {
    // This actor has full rights and an operation id, so neither permission nor a missing id can
    // be the cause of a refusal.
    CapturingResponseWriter answer = ServeSigned(c.method, c.target, "", SuperAdmin("op-vm-000001"));
    EXPECT_EQ(answer.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(answer.body(), c.body) << c.method << " " << c.target;
    // An empty expectation means that no Allow header is sent; only the 405 answers carry one.
    EXPECT_EQ(answer.headers().Get("Allow"), c.allow) << c.method << " " << c.target;
  }
  EXPECT_TRUE(backend_.read_uuids.empty());
}

// ---- reads ----

TEST_F(VMRoutesTest, ListingWritesAnEmptyListAsAnArray) {
  // Run before any VM is set. An empty list must still be an array, not null or a missing member.
  CapturingResponseWriter empty = ServeSigned("GET", "/v1/vms", "", SuperAdmin());
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.body(), "{\"vms\":[]}\n");

  backend_.vms = {Metadata(kUUID, "web-1")};
  CapturingResponseWriter one = ServeSigned("GET", "/v1/vms", "", SuperAdmin());
  EXPECT_EQ(one.status(), 200);
  // Only the start of the document is fixed, since the metadata may encode further members after
  // the name.
  EXPECT_TRUE(Contains(one.body(), "{\"vms\":[{\"uuid\":\"" + std::string(kUUID) + "\",\"name\":\"web-1\""))
      << one.body();
}

TEST_F(VMRoutesTest, ReadsUseTheLowerCasePathUUID) {
  // The fake compares UUIDs exactly, so a route that passed the upper-case path on would get 404
  // here.
  backend_.vms = {Metadata(kUUID, "web-1")};
  // Reads need no permission beyond authentication.
  auth::Actor viewer{.user_id = 9};
  // The bare VM path and "/metadata" are two names for one read and must give the same answer.
  for (std::string_view rest : {"", "/metadata"}) {
    CapturingResponseWriter answer = ServeSigned("GET", VMPath(kUpperUUID, rest), "", viewer);
    EXPECT_EQ(answer.status(), 200) << rest;
    EXPECT_TRUE(Contains(answer.body(), "{\"uuid\":\"" + std::string(kUUID) + "\",\"name\":\"web-1\"")) << rest;
  }
  CapturingResponseWriter state = ServeSigned("GET", VMPath(kUpperUUID, "/state"), "", viewer);
  EXPECT_EQ(state.status(), 200);
  // The complete document: command_accepted belongs to power results and is absent from a plain
  // read.
  EXPECT_EQ(state.body(),
            "{\"uuid\":\"" + std::string(kUUID) + "\",\"name\":\"web-1\",\"state\":\"running\",\"reason\":1}\n");
  // Two metadata reads and one state read, all with the lower-case UUID.
  EXPECT_EQ(backend_.read_uuids, (std::vector<std::string>(3, std::string(kUUID))));
}

TEST_F(VMRoutesTest, ReadFailuresAreClassifiedWithoutDispatchState) {
  // The fake holds no VMs in this test, so any valid UUID is missing.
  CapturingResponseWriter missing = ServeSigned("GET", VMPath(kOtherUUID), "", SuperAdmin());
  EXPECT_EQ(missing.status(), 404);
  // The full text shows that a failed read carries no dispatch_state, unlike the refusals made
  // before a mutation.
  EXPECT_EQ(missing.body(),
            "{\"error\":{\"code\":\"vm_not_found\",\"message\":\"virtual machine was not found\","
            "\"retryable\":false}}\n");

  // Built by hand because the context has to be replaced between signing and serving.
  HttpRequest request = Signed("GET", VMPath(kUUID, "/state"), "", SuperAdmin());
  CancelableContext ended = WithCancel(Background());
  // Cancelled before the request is served, so the outcome does not depend on timing: the fake
  // finds the context already ended.
  ended.cancel();
  request.context = ended.context;
  CapturingResponseWriter timeout = Serve(request, "");
  EXPECT_EQ(timeout.status(), 503);
  // The client sees a backend timeout with a fixed message, not the context's own error text.
  EXPECT_EQ(timeout.body(),
            "{\"error\":{\"code\":\"backend_timeout\",\"message\":\"backend operation did not complete\","
            "\"retryable\":false}}\n");
}

// ---- creation ----

TEST_F(VMRoutesTest, CreationIsDispatchedReplayedAndFinished) {
  // With an executor set the server acts as the agent process: the mutation is handed over and
  // stays unfinished until the test calls Release.
  server_->SetMutationExecutor(&executor_);
  // The sample has neither an operation id nor a UUID, so the id comes from the actor and the UUID
  // is derived from it.
  const std::string body = Json(SampleCreation());
  const auth::Actor actor = SuperAdmin("op-create-0001");
  const std::string uuid = OperationUUID("op-create-0001");

  CapturingResponseWriter first = ServeSigned("POST", "/v1/vms", body, actor);
  EXPECT_EQ(first.status(), 202) << first.body();
  EXPECT_TRUE(Contains(first.body(), "\"action\":\"create-vm\",\"resource_id\":\"" + uuid + "\"")) << first.body();
  EXPECT_TRUE(Contains(first.body(), "\"status\":\"dispatching\",\"replayed\":false")) << first.body();

  // Sent while the first is still with the executor. The same id and body must join that operation
  // and not start another.
  CapturingResponseWriter repeat = ServeSigned("POST", "/v1/vms", body, actor);
  EXPECT_EQ(repeat.status(), 202);
  EXPECT_TRUE(Contains(repeat.body(), "\"resource_id\":\"" + uuid + "\"")) << repeat.body();
  EXPECT_TRUE(Contains(repeat.body(), "\"status\":\"dispatching\",\"replayed\":true")) << repeat.body();

  // Only the name changes. The id, and with it the derived UUID, stays the same, so the conflict
  // must come from comparing the requests.
  hypervisor::CreateVMRequest other = SampleCreation();
  other.name = "web-2";
  CapturingResponseWriter conflict = ServeSigned("POST", "/v1/vms", Json(other), actor);
  EXPECT_EQ(conflict.status(), 409);
  EXPECT_EQ(conflict.body(),
            "{\"error\":{\"code\":\"operation_id_conflict\",\"message\":\"operation_id is already bound to a "
            "different request\",\"retryable\":false}}\n");

  // Written out by hand as the worker's result, because the later replay must contain exactly this
  // text.
  const std::string metadata = "{\"uuid\":\"" + uuid + "\",\"name\":\"web-1\",\"status\":\"running\"}";
  // The result and an empty error: the operation finishes as succeeded only from this point on.
  executor_.Release({metadata, std::nullopt});
  operation::Record record = WaitFinal("op-create-0001");
  EXPECT_EQ(record.state, operation::kStateSucceeded);
  EXPECT_TRUE(record.destructive);
  EXPECT_TRUE(record.heavy_io);
  EXPECT_FALSE(record.expected_state.has_value());
  // The lock keys depend on the UUID, so the expected ones are computed from a sample completed in
  // the same way as in the route.
  hypervisor::CreateVMRequest completed = SampleCreation();
  completed.uuid = uuid;
  // The record keeps its keys in sorted order, while the admission's order is not relied on here.
  EXPECT_EQ(record.lock_keys, Sorted(hypervisor::CreateVMAdmission(completed).lock_keys));
  // The comparison above uses the same function as the route and would pass if both lost a key.
  // The fixed count catches that.
  EXPECT_EQ(record.lock_keys.size(), 9u);

  CapturingResponseWriter after = ServeSigned("POST", "/v1/vms", body, actor);
  EXPECT_EQ(after.status(), 200);
  EXPECT_TRUE(Contains(after.body(), "\"status\":\"succeeded\",\"replayed\":true,\"result\":" + metadata))
      << after.body();

  // The worker got the request as sent; the agent process never creates.
  ASSERT_EQ(executor_.requests().size(), 1u);
  // The body travels as sent, not as completed. The worker therefore has to derive the UUID and
  // normalise the script again, and reach the same values.
  EXPECT_EQ(executor_.requests()[0].body, body);
  EXPECT_EQ(executor_.requests()[0].actor.operation_id, "op-create-0001");
  EXPECT_TRUE(backend_.created.empty());
}

TEST_F(VMRoutesTest, WorkerCreatesFromTheCompletedRequest) {
  hypervisor::CreateVMRequest sent = SampleCreation();
  sent.operation_id = "op-create-0002";
  // Windows line ends, to see the normalised text arrive at the backend.
  sent.startup_script = "#!/bin/sh\r\necho hi\r\n";
  // The worker's actor carries the resolved id; the body's equal id passes.
  CapturingResponseWriter answer = ServeTrusted("POST", "/v1/vms", Json(sent), SuperAdmin("op-create-0002"));
  EXPECT_EQ(answer.status(), 201) << answer.body();
  const std::string uuid = OperationUUID("op-create-0002");
  // The pattern ends after a comma because the encoded metadata has more members than these three.
  EXPECT_TRUE(Contains(answer.body(), "\"status\":\"succeeded\",\"replayed\":false,\"result\":{\"uuid\":\"" + uuid +
                                          "\",\"name\":\"web-1\",\"status\":\"running\","))
      << answer.body();

  ASSERT_EQ(backend_.created.size(), 1u);
  const hypervisor::CreateVMRequest& completed = backend_.created[0];
  EXPECT_EQ(completed.operation_id, "op-create-0002");
  EXPECT_EQ(completed.uuid, uuid);
  // Takes the first 8 characters, skips the dash at index 8 and takes the next 4:
  // "0f8fad5b-d9cb-..." would give "0f8fad5bd9cb". The 7 in front is the acting user.
  EXPECT_EQ(completed.domain_name, "7:vm-" + uuid.substr(0, 8) + uuid.substr(9, 4));
  EXPECT_EQ(completed.startup_script, "#!/bin/sh\necho hi\n");

  // A repeat is answered from the journal.
  CapturingResponseWriter repeat = ServeTrusted("POST", "/v1/vms", Json(sent), SuperAdmin("op-create-0002"));
  // The first run answered 201; a replay answers 200, and the backend is not called a second time.
  EXPECT_EQ(repeat.status(), 200);
  EXPECT_TRUE(Contains(repeat.body(), "\"replayed\":true")) << repeat.body();
  EXPECT_EQ(backend_.created.size(), 1u);
}

TEST_F(VMRoutesTest, SentUpperCaseUUIDKeepsItsCaseInTheResourceIdOnly) {
  hypervisor::CreateVMRequest sent = SampleCreation();
  sent.uuid = std::string(kUpperUUID);
  CapturingResponseWriter answer = ServeTrusted("POST", "/v1/vms", Json(sent), SuperAdmin("op-create-0003"));
  EXPECT_EQ(answer.status(), 201) << answer.body();
  Result<operation::Record> record = journal_->Get("op-create-0003");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->resource_id, kUpperUUID);
  // The expected keys come from the lower-case spelling. They match, so requests that spell one
  // VM's UUID differently still exclude each other.
  hypervisor::CreateVMRequest lower = sent;
  lower.uuid = std::string(kUUID);
  EXPECT_EQ(record->lock_keys, Sorted(hypervisor::CreateVMAdmission(lower).lock_keys));
  ASSERT_EQ(backend_.created.size(), 1u);
  // The backend receives the UUID exactly as sent.
  EXPECT_EQ(backend_.created[0].uuid, kUpperUUID);
  // The domain name is built in lower case even from an upper-case UUID, so libvirt sees one name
  // per VM.
  EXPECT_EQ(backend_.created[0].domain_name, "7:vm-0f8fad5bd9cb");
}

TEST_F(VMRoutesTest, CreationRefusalsReachNeitherJournalNorWorker) {
  server_->SetMutationExecutor(&executor_);
  // Applies a change to an otherwise valid creation, so that a case built with it is refused for
  // that change.
  auto with = [](auto change) {
    hypervisor::CreateVMRequest request = SampleCreation();
    change(request);
    return Json(request);
  };
  // The administrator flag alone is not enough; can_manage is what the route asks for.
  auth::Actor no_manage{.user_id = 7, .is_admin = true, .operation_id = "op-refused-01"};
  auth::Actor owner_zero = SuperAdmin("op-refused-01");
  // The acting user becomes the owner, and 0 is not a valid owner.
  owner_zero.user_id = 0;
  const std::vector<Refusal> cases = {
      {"no manage", Json(SampleCreation()), no_manage, 403, "forbidden"},
      {"empty body", "", SuperAdmin("op-refused-01"), 400, "invalid_json"},
      {"domain name sent", R"({"domain_name":"1:vm-0f8fad5bd9cb"})", SuperAdmin("op-refused-01"), 400, "invalid_json"},
      {"script with NUL", with([](auto& r) { r.startup_script = std::string("a\0b", 3); }), SuperAdmin("op-refused-01"),
       422, "startup_script_contains_nul"},
      {"no operation id", Json(SampleCreation()), SuperAdmin(), 422, "invalid_operation_id"},
      {"ids differ", with([](auto& r) { r.operation_id = "op-other-0001"; }), SuperAdmin("op-refused-01"), 422,
       "invalid_operation_id"},
      // The owner check comes before validation: the bad source is not seen.
      {"owner 0", with([](auto& r) { r.source = "other"; }), owner_zero, 422, "invalid_owner_id"},
      {"bad sent uuid", with([](auto& r) { r.uuid = "0f8fad5b-d9cb-069f-a165-70867728950e"; }),
       SuperAdmin("op-refused-01"), 422, "invalid_uuid"},
      {"validator", with([](auto& r) { r.source = "other"; }), SuperAdmin("op-refused-01"), 422, "invalid_source"},
      // Accepted by ValidateCreateVM, refused by the seed builder.
      {"private dns", with([](auto& r) { r.dns_servers = std::vector<std::string>{"10.0.0.53"}; }),
       SuperAdmin("op-refused-01"), 422, "invalid_cloud_init"},
      {"ipv6 dns", with([](auto& r) { r.dns_servers = std::vector<std::string>{"2606:4700:4700::1111"}; }),
       SuperAdmin("op-refused-01"), 422, "invalid_cloud_init"},
      {"documentation address", with([](auto& r) {
         r.public_pool_cidr = "203.0.113.0/24";
         r.public_ip_cidr = "203.0.113.10/24";
         r.gateway = "203.0.113.1";
       }),
       SuperAdmin("op-refused-01"), 422, "invalid_cloud_init"},
      {"broadcast address", with([](auto& r) { r.public_ip_cidr = "45.67.89.255/24"; }), SuperAdmin("op-refused-01"),
       422, "invalid_cloud_init"},
  };
  ExpectRefusals("POST", "/v1/vms", cases);
  // The shared check looks at the code only. The whole document is compared once here, which also
  // shows that the builder's own reason is not passed to the client.
  EXPECT_EQ(ServeSigned("POST", "/v1/vms", with([](auto& r) { r.dns_servers = std::vector<std::string>{"10.0.0.53"}; }),
                        SuperAdmin("op-refused-01"))
                .body(),
            NotDispatchedError("invalid_cloud_init", "cloud-init request is invalid"));
  // All cases that carry an id use this one, so a single lookup covers them.
  EXPECT_FALSE(JournalHas("op-refused-01"));
  EXPECT_TRUE(executor_.requests().empty());

  // Nothing was reserved or fenced: a valid request under the same id runs.
  EXPECT_EQ(ServeSigned("POST", "/v1/vms", Json(SampleCreation()), SuperAdmin("op-refused-01")).status(), 202);
}

TEST(CreationSeedTest, MirrorsTheCreationRequest) {
  hypervisor::CreateVMRequest request = SampleCreation();
  // An upper-case UUID shows which seed fields keep the case that was sent and which do not depend
  // on it.
  request.uuid = std::string(kUpperUUID);
  // An empty key must still give a valid seed, as the validation further down confirms.
  request.guest_ssh_public_key = "";
  request.startup_script = "echo hi\n";
  // Built with the same second argument as in ValidateCreationSeed, so the fields checked here are
  // those the route validates.
  cloudinit::SeedRequest seed = hypervisor::CreationSeedRequest(request, false);
  EXPECT_EQ(seed.UUID, kUpperUUID);
  EXPECT_EQ(seed.Name, "web-1");
  EXPECT_EQ(seed.Hostname, "web-1.example.com");
  EXPECT_EQ(seed.RootPassword, "Secret-Pass1");
  EXPECT_EQ(seed.StartupScript, "echo hi\n");
  // Computed from the lower-case UUID although the request has the upper-case one: the address
  // must not depend on letter case.
  EXPECT_EQ(seed.MACAddress, hypervisor::VMMACAddress(kUUID));
  EXPECT_EQ(seed.PublicIPCIDR, "45.67.89.10/24");
  EXPECT_EQ(seed.Gateway, "45.67.89.1");
  EXPECT_EQ(seed.DNSServers, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(seed.InterfaceKey, "public0");
  EXPECT_TRUE(ValidateCreationSeed(request));

  // Without a list there are no DNS servers at all, which the builder refuses by their count.
  request.dns_servers.reset();
  Result<void> refused = ValidateCreationSeed(request);
  ASSERT_FALSE(refused);
  // The error matches on two levels: the invalid-request kind, which the route answers with 422,
  // and the builder's error beneath it.
  EXPECT_TRUE(Is(refused.error(), hypervisor::ErrInvalidRequest()));
  EXPECT_TRUE(Is(refused.error(), cloudinit::ErrDNSServerCount()));  // the builder's error is the cause
}

// ---- deletion ----

TEST_F(VMRoutesTest, DeletionRefusals) {
  server_->SetMutationExecutor(&executor_);
  const std::vector<Refusal> cases = {
      {"no manage", R"({"remove_managed_disks":true})", auth::Actor{.user_id = 7, .operation_id = "op-delete-001"}, 403,
       "forbidden"},
      {"not json", "{", SuperAdmin("op-delete-001"), 400, "invalid_json"},
      {"empty body", "", SuperAdmin("op-delete-001"), 422, "managed_disk_cleanup_required"},
      {"disks kept", R"({"remove_managed_disks":false})", SuperAdmin("op-delete-001"), 422,
       "managed_disk_cleanup_required"},
      {"no operation id", R"({"remove_managed_disks":true})", SuperAdmin(), 422, "invalid_operation_id"},
  };
  // The last case passes all of deleteVM's own checks and is refused only on the mutation path,
  // yet it must look like the others: not dispatched and not journaled.
  ExpectRefusals("DELETE", VMPath(kUUID), cases);
  EXPECT_FALSE(JournalHas("op-delete-001"));
}

TEST_F(VMRoutesTest, WorkerDeletesWithTheDecodedOperationId) {
  // No executor is set, so this server runs the mutation itself, as the worker does. The path has
  // the upper-case UUID to check the folding as well.
  CapturingResponseWriter answer =
      ServeTrusted("DELETE", VMPath(kUpperUUID), R"({"remove_managed_disks":true})", SuperAdmin("op-delete-002"));
  EXPECT_EQ(answer.status(), 200) << answer.body();
  EXPECT_TRUE(Contains(answer.body(), "\"action\":\"delete-vm\",\"resource_id\":\"" + std::string(kUUID) + "\""));
  EXPECT_TRUE(
      Contains(answer.body(), "\"result\":{\"deleted\":true,\"managed_artifacts_absent\":true,\"forced\":false}"))
      << answer.body();
  ASSERT_EQ(backend_.deleted.size(), 1u);
  // The fake received the folded UUID, the same one as in the resource id.
  EXPECT_EQ(backend_.deleted[0].first, kUUID);
  EXPECT_EQ(backend_.deleted[0].second.operation_id, "");  // the id came from the actor
  EXPECT_TRUE(backend_.deleted[0].second.remove_managed_disks);

  Result<operation::Record> record = journal_->Get("op-delete-002");
  ASSERT_TRUE(record);
  // Compared with the shared admission, which the force deletion also uses; the two must keep
  // equal keys for one to supersede the other.
  EXPECT_EQ(record->lock_keys, Sorted(hypervisor::DeleteVMAdmission(kUUID).lock_keys));
  EXPECT_FALSE(record->heavy_io);
  EXPECT_TRUE(record->destructive);
}

// ---- force deletion ----

TEST_F(VMRoutesTest, ForceDeletionRefusalsBeforeTheJournal) {
  server_->SetMutationExecutor(&executor_);
  // Each of these three predecessors misses one condition: the first is for another VM, the second
  // failed with another code, and the third was not a graceful stop.
  StorePredecessor("op-graceful-other", "delete-vm", kOtherUUID, "force_required");
  StorePredecessor("op-graceful-code", "delete-vm", kUUID, "vm_busy");
  StorePredecessor("op-power-forced", "power-start", kUUID, "force_required");
  // Defaults to both confirmations being true, so a case switches off only what it wants refused.
  auto body = [](std::string_view prior, bool remove = true, bool ack = true) {
    return std::string(R"({"prior_operation_id":")") + std::string(prior) + R"(","remove_managed_disks":)" +
           (remove ? "true" : "false") + R"(,"ack_data_loss":)" + (ack ? "true" : "false") + "}";
  };
  struct Case {
    std::string_view name;
    std::string body;
    auth::Actor actor;
    int status;
    std::string code;
    std::string_view message;
  };
  // This actor may manage VMs and could delete one gracefully, but is not a super administrator.
  auth::Actor admin{.user_id = 7, .is_admin = true, .can_manage = true, .operation_id = "op-force-0001"};
  const auth::Actor super = SuperAdmin("op-force-0001");
  const std::string_view not_authorized = "force delete requires the matching graceful stop to require force";
  // "op-graceful-0001" is not stored in this test: the cases naming it must be refused before the
  // predecessor is looked up. "disks kept" also lacks the acknowledgement, which shows that the
  // disk check comes first.
  const std::vector<Case> cases = {
      {"administrator", body("op-graceful-0001"), admin, 403, "forbidden",
       "actor is not authorized to perform this privileged operation"},
      {"empty body", "", super, 400, "invalid_json", "JSON request body is required"},
      {"disks kept", body("op-graceful-0001", false, false), super, 422, "managed_disk_cleanup_required",
       "remove_managed_disks must be true"},
      {"no ack", body("op-graceful-0001", true, false), super, 422, "data_loss_ack_required",
       "ack_data_loss must be true"},
      {"no operation id", body("op-graceful-0001"), SuperAdmin(), 422, "invalid_operation_id",
       "operation_id is required in X-Zarn-Actor or request body"},
      {"bad prior", body("short"), super, 422, "invalid_prior_operation_id",
       "prior_operation_id must contain 8-80 URL-safe characters"},
      {"reused id", body("op-force-0001"), super, 422, "force_operation_id_reused",
       "force delete requires a new operation_id"},
      {"no predecessor", body("op-graceful-none"), super, 409, "force_delete_not_authorized", not_authorized},
      {"another vm", body("op-graceful-other"), super, 409, "force_delete_not_authorized", not_authorized},
      {"another code", body("op-graceful-code"), super, 409, "force_delete_not_authorized", not_authorized},
      {"another action", body("op-power-forced"), super, 409, "force_delete_not_authorized", not_authorized},
  };
  for (const Case& c : cases) {
    CapturingResponseWriter answer = ServeSigned("POST", VMPath(kUUID, "/force-delete"), c.body, c.actor);
    EXPECT_EQ(answer.status(), c.status) << c.name;
    // Whole documents are compared, because several conflicts share a code and the message must
    // not tell which condition failed.
    EXPECT_EQ(answer.body(), NotDispatchedError(c.code, c.message)) << c.name;
  }
  // No refused attempt uses up the id, so the client may send a corrected request under it.
  EXPECT_FALSE(JournalHas("op-force-0001"));
  EXPECT_TRUE(executor_.requests().empty());
}

TEST_F(VMRoutesTest, ForceDeletionSupersedesTheGracefulStopAndLiftsItsFence) {
  server_->SetMutationExecutor(&executor_);
  // The uncertain outcome is what leaves the fence. The code "force_required" is what permits the
  // force deletion.
  StorePredecessor("op-graceful-0001", "delete-vm", kUUID, "force_required", /*may_have_applied=*/true);
  // The failed graceful stop fences the VM.
  CapturingResponseWriter fenced =
      ServeSigned("POST", VMPath(kUUID, "/actions"), R"({"action":"start"})", SuperAdmin("op-power-0001"));
  // The journal accepts the power request but fails it because of the fence. Its id is used up by
  // that, so the later attempt needs a new one.
  EXPECT_TRUE(Contains(fenced.body(), "\"status\":\"failed\"")) << fenced.body();

  const std::string body =
      R"({"prior_operation_id":"op-graceful-0001","remove_managed_disks":true,"ack_data_loss":true})";
  const auth::Actor actor = SuperAdmin("op-force-0001");
  // The predecessor was stored under the lower-case UUID. It still matches because the route folds
  // the path first.
  CapturingResponseWriter first = ServeSigned("POST", VMPath(kUpperUUID, "/force-delete"), body, actor);
  EXPECT_EQ(first.status(), 202) << first.body();
  EXPECT_TRUE(Contains(first.body(), "\"action\":\"force-delete-vm\",\"resource_id\":\"" + std::string(kUUID) + "\""));

  // The fence can be lifted only once the force deletion has finished, so the result is released
  // before the checks that follow.
  executor_.Release({R"({"deleted":true,"managed_artifacts_absent":true,"forced":true})", std::nullopt});
  operation::Record record = WaitFinal("op-force-0001");
  EXPECT_EQ(record.state, operation::kStateSucceeded);
  EXPECT_EQ(record.supersedes_operation_id, "op-graceful-0001");
  EXPECT_EQ(record.lock_keys, Sorted(hypervisor::DeleteVMAdmission(kUUID).lock_keys));
  // The link is kept in both records: the new one names what it supersedes, and the old one names
  // its successor.
  EXPECT_EQ(journal_->Get("op-graceful-0001")->superseded_by_operation_id, "op-force-0001");

  // A repeat with the same ids is answered from the journal.
  CapturingResponseWriter repeat = ServeSigned("POST", VMPath(kUpperUUID, "/force-delete"), body, actor);
  // The repeat is permitted by the force deletion's own record, without judging the predecessor
  // again.
  EXPECT_EQ(repeat.status(), 200) << repeat.body();
  EXPECT_TRUE(Contains(repeat.body(), "\"status\":\"succeeded\",\"replayed\":true")) << repeat.body();

  // The fence is gone: the next mutation on the VM is dispatched.
  CapturingResponseWriter power =
      ServeSigned("POST", VMPath(kUUID, "/actions"), R"({"action":"start"})", SuperAdmin("op-power-0002"));
  EXPECT_EQ(power.status(), 202) << power.body();
}

TEST_F(VMRoutesTest, WorkerForceDeletesWithoutThePredecessorItCannotSee) {
  // The worker's journal holds nothing but this operation.
  const std::string body =
      R"({"prior_operation_id":"op-graceful-0001","remove_managed_disks":true,"ack_data_loss":true})";
  // Without an executor the route skips its predecessor check. With that check this request would
  // be refused with 409, because "op-graceful-0001" was not stored.
  CapturingResponseWriter answer =
      ServeTrusted("POST", VMPath(kUUID, "/force-delete"), body, SuperAdmin("op-force-0001"));
  EXPECT_EQ(answer.status(), 200) << answer.body();
  EXPECT_TRUE(Contains(answer.body(), "\"status\":\"succeeded\"")) << answer.body();
  ASSERT_EQ(backend_.force_deleted.size(), 1u);
  EXPECT_EQ(backend_.force_deleted[0].first, kUUID);
  const hypervisor::ForceDeleteVMRequest& decoded = backend_.force_deleted[0].second;
  // The backend gets the body as decoded. The id came with the actor and is not copied into it.
  EXPECT_EQ(decoded.operation_id, "");
  EXPECT_EQ(decoded.prior_operation_id, "op-graceful-0001");
  EXPECT_TRUE(decoded.remove_managed_disks);
  EXPECT_TRUE(decoded.ack_data_loss);
}

// ---- power ----

TEST_F(VMRoutesTest, WorkerRunsEachPowerActionUnderTheDomainKey) {
  int round = 0;
  for (std::string_view action : {"start", "shutdown", "reboot", "reset", "destroy"}) {
    // Each round needs its own id, "op-power-0001" to "op-power-0005"; a reused one would meet the
    // record of the round before.
    const std::string operation_id = "op-power-000" + std::to_string(++round);
    CapturingResponseWriter answer =
        ServeTrusted("POST", VMPath(kUpperUUID, "/actions"), R"({"action":")" + std::string(action) + "\"}",
                     SuperAdmin(operation_id));
    EXPECT_EQ(answer.status(), 200) << action << ": " << answer.body();
    Result<operation::Record> record = journal_->Get(operation_id);
    ASSERT_TRUE(record) << action;
    EXPECT_EQ(record->action, "power-" + std::string(action));
    EXPECT_EQ(record->resource_id, kUUID);
    // The key is spelled out and not computed, which fixes its form: "domain:" and the lower-case
    // UUID. No other key is taken.
    EXPECT_EQ(record->lock_keys, std::vector<std::string>{"domain:" + std::string(kUUID)});
    EXPECT_FALSE(record->heavy_io);
    EXPECT_TRUE(record->destructive);
    // The journal stores the result as encoded text, so unset members such as the name do not
    // appear.
    EXPECT_EQ(record->result,
              "{\"uuid\":\"" + std::string(kUUID) + "\",\"state\":\"running\",\"command_accepted\":true}");
  }
  ASSERT_EQ(backend_.powered.size(), 5u);
  // Index 4 is the fifth and last round, "destroy"; the vector keeps the order of the calls.
  EXPECT_EQ(backend_.powered[4].first, kUUID);
  EXPECT_EQ(backend_.powered[4].second.action, "destroy");
}

TEST_F(VMRoutesTest, PowerRefusals) {
  server_->SetMutationExecutor(&executor_);
  struct Case {
    std::string body;
    auth::Actor actor;
    int status;
    std::string code;
  };
  // Three kinds of body fault are told apart: "{}" decodes to an empty action and gets 422, while
  // an empty body and an unknown member such as "force" are decoding errors and get 400.
  const std::vector<Case> cases = {
      {R"({"action":"Start"})", SuperAdmin("op-power-0001"), 422, "invalid_power_action"},
      {R"({"action":"suspend"})", SuperAdmin("op-power-0001"), 422, "invalid_power_action"},
      {R"({})", SuperAdmin("op-power-0001"), 422, "invalid_power_action"},
      {"", SuperAdmin("op-power-0001"), 400, "invalid_json"},
      {R"({"action":"start","force":true})", SuperAdmin("op-power-0001"), 400, "invalid_json"},
      {R"({"action":"start"})", auth::Actor{.user_id = 7, .operation_id = "op-power-0001"}, 403, "forbidden"},
      {R"({"action":"start"})", SuperAdmin(), 422, "invalid_operation_id"},
  };
  for (const Case& c : cases) {
    CapturingResponseWriter answer = ServeSigned("POST", VMPath(kUUID, "/actions"), c.body, c.actor);
    EXPECT_EQ(answer.status(), c.status) << c.body;
    EXPECT_TRUE(Contains(answer.body(), "{\"error\":{\"code\":\"" + c.code + "\"")) << c.body << answer.body();
    EXPECT_TRUE(Contains(answer.body(), "\"dispatch_state\":\"not_dispatched\"")) << c.body;
  }
  // The loop compares codes only. This fixes the message, which lists the accepted actions by
  // hand.
  EXPECT_EQ(ServeSigned("POST", VMPath(kUUID, "/actions"), R"({"action":"Start"})", SuperAdmin("op-power-0001")).body(),
            NotDispatchedError("invalid_power_action", "action must be start, shutdown, reboot, reset, or destroy"));
  EXPECT_FALSE(JournalHas("op-power-0001"));
}

// ---- console ----

TEST_F(VMRoutesTest, ConsoleTicketIgnoresTheBody) {
  // The actor has no operation id and the body is not JSON; neither matters, because a ticket is
  // not a journaled mutation.
  CapturingResponseWriter answer =
      ServeSigned("POST", VMPath(kUpperUUID, "/console-ticket"), "not json at all", SuperAdmin());
  EXPECT_EQ(answer.status(), 201) << answer.body();
  const std::string& body = answer.body();
  ASSERT_TRUE(body.starts_with("{\"ticket\":\"")) << body;
  // The opening {"ticket":" is 11 characters long, so the ticket starts at index 11 and the next
  // quote ends it. The difference is its length.
  const size_t ticket_end = body.find('"', 11);
  EXPECT_EQ(ticket_end - 11, 43u) << body;
  EXPECT_TRUE(Contains(body, "\",\"expires_at\":\"")) << body;
  EXPECT_TRUE(body.ends_with("Z\"}\n")) << body;
  // The broker holds the ticket it has just given out; the refusal test below expects none.
  EXPECT_EQ(broker_.LiveTicketCount(), 1u);
  EXPECT_EQ(backend_.read_uuids, std::vector<std::string>{std::string(kUUID)});
}

TEST_F(VMRoutesTest, ConsoleTicketRefusals) {
  // The session and failure are what the fake returns in that case; the body is the complete
  // expected answer.
  struct Case {
    std::string_view name;
    hypervisor::ConsoleSession session;
    std::optional<Error> failure;
    auth::Actor actor;
    int status;
    std::string body;
  };
  const auth::Actor super = SuperAdmin();
  // Only the permission refusal carries a dispatch state. The other answers come after the backend
  // was asked and leave it out.
  const std::vector<Case> cases = {
      {"no manage",
       {.protocol = "vnc", .address = "127.0.0.1:5901"},
       std::nullopt,
       auth::Actor{.user_id = 7},
       403,
       NotDispatchedError("forbidden", "actor is not authorized to manage this resource")},
      {"spice",
       {.protocol = "spice", .address = "127.0.0.1:5901"},
       std::nullopt,
       super,
       501,
       "{\"error\":{\"code\":\"unsupported_console\",\"message\":\"only VNC console targets are supported\","
       "\"retryable\":false}}\n"},
      {"not loopback",
       {.protocol = "vnc", .address = "10.0.0.1:5901"},
       std::nullopt,
       super,
       503,
       "{\"error\":{\"code\":\"console_unavailable\",\"message\":\"console target is unavailable\","
       "\"retryable\":false}}\n"},
      {"missing vm",
       {},
       VMNotFound(),
       super,
       404,
       "{\"error\":{\"code\":\"vm_not_found\",\"message\":\"virtual machine was not found\",\"retryable\":false}}\n"},
  };
  for (const Case& c : cases) {
    backend_.console = c.session;
    // Assigned in every round, also when empty, so that a failure from one case cannot reach the
    // next.
    backend_.console_failure = c.failure;
    CapturingResponseWriter answer = ServeSigned("POST", VMPath(kUUID, "/console-ticket"), "", c.actor);
    EXPECT_EQ(answer.status(), c.status) << c.name;
    EXPECT_EQ(answer.body(), c.body) << c.name;
  }
  // Checked once after all cases: none of the refusals may leave a usable ticket behind.
  EXPECT_EQ(broker_.LiveTicketCount(), 0u);
}

}  // namespace
}  // namespace zarn::api
