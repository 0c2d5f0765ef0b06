// The rescue routes through the request API's doors: signed requests in the
// agent process (with a worker executor that waits for the test) and trusted
// requests as the worker process routes them, against the shared fake
// backend and a real journal.
#include <string>
#include <utility>
#include <vector>

#include "agent/api/server_test_fixture.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/hypervisor_error.h"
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

// Requests use either spelling of this UUID, while the journal's resource id and the backend calls
// are compared with the lower-case one. The two constants must therefore differ in letter case
// alone, or the tests of normalisation would be comparing two different machines.
constexpr std::string_view kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kUpperUUID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// A well-formed id of 32 lower-case hex digits. The refusal table spoils this form in one way at a
// time: kImageID.substr(1) leaves 31 digits, another row has the same digits in upper case.
constexpr std::string_view kImageID = "0123456789abcdef0123456789abcdef";

// The rest is appended as it stands, so the caller supplies the leading slash:
// RescuePath("/enter") ends in "/rescue/enter", and RescuePath() names the collection itself.
std::string RescuePath(std::string_view rest = "", std::string_view uuid = kUUID) {
  return "/v1/vms/" + std::string(uuid) + "/rescue" + std::string(rest);
}

// The id is pasted in without JSON escaping, so it must hold no quote or backslash. The malformed
// ids used below still give valid JSON, which is why they are refused with 422 for the id and not
// with 400 for the body.
std::string EnterBody(std::string_view template_id = kImageID) {
  return R"({"template_id":")" + std::string(template_id) + R"("})";
}

// The same value serves as the state given to the fake and, through Json, as the expected answer.
// The tests thus compare against the serializer's own output and need no edit when the state gains
// a member.
hypervisor::RescueState ActiveRescue() {
  hypervisor::RescueState state;
  state.active = true;
  state.template_id = std::string(kImageID);
  state.network_suspended = true;
  return state;
}

class RescueRoutesTest : public test_support::ServerFixture {
 protected:
  // The returned object is a member of this derived class: it is constructed after ServerFixture's
  // constructor has run and destroyed before its destructor. The base may therefore use the
  // backend only between those two points.
  hypervisor::Hypervisor& Backend() override { return backend_; }

  // Reads are left out on purpose, because the state test calls this after several successful and
  // failing GETs. A test that must also rule out reads checks that list itself.
  void ExpectNoMutationReachedTheBackend() {
    FakeHypervisor::RescueCalls calls = backend_.rescue_calls();
    EXPECT_TRUE(calls.enters.empty());
    EXPECT_TRUE(calls.force_starts.empty());
    EXPECT_TRUE(calls.exits.empty());
  }

  FakeHypervisor backend_;
};

// ---- path dispatch ----

// Only GET on the collection and POST on the three verbs are served; every
// other shape is 404, never 405, and an unknown verb is 404 before any
// permission check.
TEST_F(RescueRoutesTest, UnservedShapesAreNotFound) {
  // With the executor installed, an empty request list at the end shows that no row was
  // dispatched; if it were not connected, the list would be empty whatever the routes did.
  server_->SetMutationExecutor(&executor_);
  struct Case {
    std::string_view method;
    // Owned text, because RescuePath returns a temporary that a view would outlive. The method can
    // stay a view since the rows give it string literals.
    std::string target;
    auth::Actor actor;
  };
  // Most rows are one step away from a served shape: the method, its letter case ("post"), the
  // verb's letter case ("/Enter"), an underscore for the hyphen in "/force-start", or an extra
  // segment. Together they require exact, case-sensitive matching of everything but the UUID.
  const std::vector<Case> cases = {
      {"POST", RescuePath(), SuperAdmin("op-rescue-0001")},
      {"PUT", RescuePath(), SuperAdmin("op-rescue-0001")},
      {"DELETE", RescuePath(), SuperAdmin("op-rescue-0001")},
      {"GET", RescuePath("/enter"), SuperAdmin("op-rescue-0001")},
      {"PUT", RescuePath("/exit"), SuperAdmin("op-rescue-0001")},
      {"post", RescuePath("/enter"), SuperAdmin("op-rescue-0001")},
      {"POST", RescuePath("/Enter"), SuperAdmin("op-rescue-0001")},
      {"POST", RescuePath("/force_start"), SuperAdmin("op-rescue-0001")},
      {"POST", RescuePath("/enter/now"), SuperAdmin("op-rescue-0001")},
      {"GET", RescuePath("/state"), Viewer()},
      {"GET", "/v1/vms/" + std::string(kUUID) + "/Rescue", Viewer()},
      // An unknown action is unknown before it is forbidden.
      {"POST", RescuePath("/reboot"), Viewer("op-rescue-0001")},
      {"POST", RescuePath("/enter/x"), Viewer("op-rescue-0001")},
  };
  // Whole bodies are compared, so a wrong method and an unknown verb have to give identical bytes,
  // whoever the actor is.
  const std::string not_found = NotDispatchedError("not_found", "endpoint not found");
  for (const Case& c : cases) {
    // A valid enter body goes with each row, GET included, so a refusal cannot be put down to the
    // body.
    CapturingResponseWriter answer = ServeSigned(c.method, c.target, EnterBody(), c.actor);
    EXPECT_EQ(answer.status(), 404) << c.method << " " << c.target;
    EXPECT_EQ(answer.body(), not_found) << c.method << " " << c.target;
    // MethodOrNotFound sets Allow when it answers 405 for a matched path; an empty header confirms
    // that these requests did not take that branch.
    EXPECT_EQ(answer.headers().Get("Allow"), "") << c.method << " " << c.target;
  }
  EXPECT_TRUE(executor_.requests().empty());
  // The helper below does not look at reads, and a GET on "/rescue/state" must not be served as if
  // it were the collection.
  EXPECT_TRUE(backend_.rescue_calls().reads.empty());
  ExpectNoMutationReachedTheBackend();
}

// ---- the state ----

TEST_F(RescueRoutesTest, StateNeedsNoPermissionAndMapsBackendFailures) {
  backend_.SetRescueState(ActiveRescue());
  // One request covers two rules: the body "ignored" is not JSON, so a 200 shows that it is not
  // parsed, and the upper-case path must still lead to a read under the lower-case UUID.
  CapturingResponseWriter active = ServeSigned("GET", RescuePath("", kUpperUUID), "ignored", Viewer());
  EXPECT_EQ(active.status(), 200);
  // WriteJsonText ends each JSON answer with a line feed, which Json does not include.
  EXPECT_EQ(active.body(), Json(ActiveRescue()) + "\n");
  // The exact one-element list is checked before the loop below, whose GETs go to the backend as
  // well.
  EXPECT_EQ(backend_.rescue_calls().reads, std::vector<std::string>{std::string(kUUID)});

  struct Case {
    Error failure;
    int status;
  };
  // The expected statuses agree with ClassifyError. The kind decides, not the code: "vm_busy"
  // gives 409 because its kind is ErrConflict. The last row is a plain error without a kind and so
  // ends at the general 503.
  const std::vector<Case> failures = {
      {hypervisor::NewError(hypervisor::ErrNotFound(), "vm_not_found", "virtual machine was not found"), 404},
      {hypervisor::NewError(hypervisor::ErrUnsupported(), "unsupported", "operation is not supported"), 501},
      {hypervisor::NewError(hypervisor::ErrConflict(), "vm_busy", "virtual machine is busy"), 409},
      {NewError("libvirt went away"), 503},
  };
  for (const Case& c : failures) {
    backend_.SetRescueState(Fail(c.failure));
    CapturingResponseWriter answer = ServeSigned("GET", RescuePath(), "", Viewer());
    EXPECT_EQ(answer.status(), c.status) << c.failure.message();
    // A read's failure is never a dispatch.
    EXPECT_FALSE(Contains(answer.body(), "dispatch_state")) << answer.body();
  }
  ExpectNoMutationReachedTheBackend();
}

// ---- mutations ----

TEST_F(RescueRoutesTest, MutationRefusalsBeforeTheJournal) {
  server_->SetMutationExecutor(&executor_);
  const std::string enter = RescuePath("/enter");
  const std::string force = RescuePath("/force-start");
  const std::string exit = RescuePath("/exit");
  const std::string invalid_template = "rescue template id is invalid";
  const std::string ack_required = "ack_data_loss must be true";
  const std::string network_required = "network_suspended must be provided";
  const std::string forbidden = "actor is not authorized to manage this resource";
  const std::string body_required = "JSON request body is required";
  // One operation id is reused from row to row. That works only while no refusal leaves a journal
  // record behind for a later row to collide with.
  const auth::Actor manager = Manager("op-rescue-0002");
  // A row holds its label, method, path, body, actor, status, code and, last, the message, which
  // the two rows for undecodable bodies omit. Rows with several faults at once pin the order of
  // the checks: exit with "{}" lacks both the acknowledgement and the network state, yet must
  // answer "data_loss_ack_required". Swapping two checks in a route therefore breaks a row even
  // though each fault is still refused.
  ExpectRefusals({
      // The permission comes before the body.
      {"enter, no manage, broken body", "POST", enter, "{", Viewer("op-rescue-0002"), 403, "forbidden", forbidden},
      {"force, no manage", "POST", force, R"({"ack_data_loss":true})", Viewer("op-rescue-0002"), 403, "forbidden",
       forbidden},
      {"exit, no manage", "POST", exit, "", Viewer("op-rescue-0002"), 403, "forbidden", forbidden},
      // Every body is required and strict.
      {"enter, empty body", "POST", enter, "", manager, 400, "invalid_json", body_required},
      {"force, empty body", "POST", force, "", manager, 400, "invalid_json", body_required},
      {"exit, empty body", "POST", exit, "", manager, 400, "invalid_json", body_required},
      {"enter, unknown member", "POST", enter, R"({"template_id":")" + std::string(kImageID) + R"(","cd":1})",
       manager, 400, "invalid_json"},
      {"exit, wrong type", "POST", exit, R"({"ack_data_loss":"yes","network_suspended":true})", manager, 400,
       "invalid_json"},
      // The rescue image id.
      {"enter, no template", "POST", enter, "{}", manager, 422, "invalid_template_id", invalid_template},
      {"enter, upper-case template", "POST", enter, EnterBody("0123456789ABCDEF0123456789ABCDEF"), manager, 422,
       "invalid_template_id", invalid_template},
      {"enter, short template", "POST", enter, EnterBody(kImageID.substr(1)), manager, 422, "invalid_template_id",
       invalid_template},
      {"enter, path in template", "POST", enter, EnterBody("../0123456789abcdef0123456789abcd"), manager, 422,
       "invalid_template_id", invalid_template},
      // The acknowledgement, and then the exit's network state.
      {"force, no ack", "POST", force, "{}", manager, 422, "data_loss_ack_required", ack_required},
      {"force, ack false", "POST", force, R"({"ack_data_loss":false})", manager, 422, "data_loss_ack_required",
       ack_required},
      {"exit, no ack, no network", "POST", exit, "{}", manager, 422, "data_loss_ack_required", ack_required},
      {"exit, ack false", "POST", exit, R"({"ack_data_loss":false,"network_suspended":false})", manager, 422,
       "data_loss_ack_required", ack_required},
      {"exit, no network", "POST", exit, R"({"ack_data_loss":true})", manager, 422, "network_state_required",
       network_required},
      {"exit, null network", "POST", exit, R"({"ack_data_loss":true,"network_suspended":null})", manager, 422,
       "network_state_required", network_required},
      // The dispatch resolves the operation id after the route's checks.
      {"enter, bad template, no operation id", "POST", enter, "{}", Manager(), 422, "invalid_template_id",
       invalid_template},
      {"enter, no operation id", "POST", enter, EnterBody(), Manager(), 422, "invalid_operation_id",
       "operation_id is required in X-Zarn-Actor or request body"},
      {"force, operation ids differ", "POST", force, R"({"operation_id":"op-rescue-other","ack_data_loss":true})",
       manager, 422, "invalid_operation_id", "actor and body operation_id values differ"},
      {"exit, malformed operation id", "POST", exit,
       R"({"operation_id":"short","ack_data_loss":true,"network_suspended":true})", Manager(), 422,
       "invalid_operation_id", "operation_id must contain 8-80 URL-safe characters"},
  });
  // These checks come after the whole table, so a stray dispatch fails the test without naming its
  // row.
  EXPECT_TRUE(executor_.requests().empty());
  ExpectNoMutationReachedTheBackend();
}

// What each mutation hands the journal in the agent process: its action, the
// VM as its resource, its lock keys, destructive and without an expected
// state; the worker gets the request exactly as it came.
TEST_F(RescueRoutesTest, MutationsAreDispatchedWithTheirActionsAndLocks) {
  server_->SetMutationExecutor(&executor_);
  struct Case {
    std::string rest;
    std::string body;
    std::string operation_id;
    std::string action;
    // Expected locks are taken from the hypervisor's own admission functions instead of being
    // spelled out, so this test follows a change in the key format. Only lock_keys is compared.
    hypervisor::Admission admission;
  };
  // Exit appears twice because its choice becomes part of the action: network_suspended true gives
  // "exit-rescue:suspended", false gives "exit-rescue:connected". Each row has its own operation
  // id and so its own journal record.
  const std::vector<Case> cases = {
      {"/enter", EnterBody(), "op-rescue-0003", "enter-rescue", hypervisor::EnterRescueAdmission(kUUID, kImageID)},
      {"/force-start", R"({"ack_data_loss":true})", "op-rescue-0004", "force-start-rescue",
       hypervisor::DomainMutationAdmission(kUUID)},
      {"/exit", R"({"network_suspended":true,"ack_data_loss":true})", "op-rescue-0005", "exit-rescue:suspended",
       hypervisor::DomainMutationAdmission(kUUID)},
      {"/exit", R"({"network_suspended":false,"ack_data_loss":true})", "op-rescue-0006", "exit-rescue:connected",
       hypervisor::DomainMutationAdmission(kUUID)},
  };
  // Every run ends at once: the four share the domain's lock.
  executor_.Release({Json(ActiveRescue()), std::nullopt});
  for (const Case& c : cases) {
    CapturingResponseWriter answer =
        ServeSigned("POST", RescuePath(c.rest, kUpperUUID), c.body, Manager(c.operation_id));
    EXPECT_EQ(answer.status(), 202) << c.action << ": " << answer.body();
    // The fragment spans two neighbouring members, so it also fixes their order as
    // EncodeOperationResponse writes them. The resource id is expected in lower case although the
    // path was sent in upper case.
    EXPECT_TRUE(Contains(answer.body(), "\"action\":\"" + c.action + "\",\"resource_id\":\"" + std::string(kUUID) +
                                            "\""))
        << answer.body();
    Result<operation::Record> record = journal_->Get(c.operation_id);
    // An assertion that stops the test, because the lines below dereference the record.
    ASSERT_TRUE(record) << c.action;
    EXPECT_EQ(record->action, c.action);
    EXPECT_EQ(record->resource_id, kUUID);
    // The record is expected to hold its keys in sorted order, so the admission's list is sorted
    // before the comparison.
    EXPECT_EQ(record->lock_keys, Sorted(c.admission.lock_keys)) << c.action;
    EXPECT_FALSE(record->heavy_io) << c.action;
    EXPECT_TRUE(record->destructive) << c.action;
    EXPECT_FALSE(record->expected_state.has_value()) << c.action;
    // Waiting inside the loop matters: the next row targets the same VM and needs its lock, which
    // the current run has to give up first.
    EXPECT_EQ(WaitFinal(c.operation_id).state, operation::kStateSucceeded) << c.action;
  }
  // Entering also locks the rescue catalog entry and its image volume.
  EXPECT_EQ(hypervisor::EnterRescueAdmission(kUUID, kImageID).lock_keys.size(), 3u);

  std::vector<worker::Request> requests = executor_.requests();
  // Stops on a wrong count, since the loop below indexes both lists with the same number.
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // None of these bodies contains an operation id. Equality shows that it is not written into
    // the body on the way; it travels in the actor, as the next line checks.
    EXPECT_EQ(requests[i].body, cases[i].body);
    EXPECT_EQ(requests[i].actor.operation_id, cases[i].operation_id);
  }
  // The runs succeeded on the result released by the executor alone, so the agent process must not
  // have called the backend itself.
  ExpectNoMutationReachedTheBackend();
}

// Inside the worker each route calls its backend operation with the VM's
// lower-case UUID and the body as decoded (its operation id empty when only
// the actor carried one), answers 202 with the rescue state and stores it
// as the result.
TEST_F(RescueRoutesTest, WorkerCallsTheBackendWithTheDecodedBody) {
  // Unlike the mutation tests above, this one installs no executor: the trusted requests are
  // carried out against the fake backend, whose state becomes the answer.
  backend_.SetRescueState(ActiveRescue());
  const std::string state = Json(ActiveRescue());
  struct Case {
    std::string rest;
    std::string body;
    std::string operation_id;
  };
  // Each actor carries an operation id, and two bodies repeat it. The repeated value has to be
  // equal, as differing ids are refused with "invalid_operation_id".
  const std::vector<Case> cases = {
      {"/enter", EnterBody(), "op-rescue-0007"},
      {"/force-start", R"({"operation_id":"op-rescue-0008","ack_data_loss":true})", "op-rescue-0008"},
      {"/exit", R"({"network_suspended":true,"ack_data_loss":true})", "op-rescue-0009"},
      {"/exit", R"({"operation_id":"op-rescue-0010","network_suspended":false,"ack_data_loss":true})",
       "op-rescue-0010"},
  };
  for (const Case& c : cases) {
    CapturingResponseWriter answer = ServeTrusted("POST", RescuePath(c.rest, kUpperUUID), c.body,
                                                  Manager(c.operation_id));
    EXPECT_EQ(answer.status(), 202) << c.rest << ": " << answer.body();
    // The three members are matched as one piece of text, so the result must directly follow
    // "replayed" and be the state's exact JSON.
    EXPECT_TRUE(Contains(answer.body(), "\"status\":\"succeeded\",\"replayed\":false,\"result\":" + state))
        << answer.body();
    Result<operation::Record> record = journal_->Get(c.operation_id);
    ASSERT_TRUE(record) << c.rest;
    EXPECT_EQ(record->result, state);
  }

  FakeHypervisor::RescueCalls calls = backend_.rescue_calls();
  // The four rows make one enter, one force start and two exits. Each count is asserted before its
  // list is indexed.
  ASSERT_EQ(calls.enters.size(), 1u);
  EXPECT_EQ(calls.enters[0].first, kUUID);
  EXPECT_EQ(calls.enters[0].second.template_id, kImageID);
  EXPECT_EQ(calls.enters[0].second.operation_id, "");
  ASSERT_EQ(calls.force_starts.size(), 1u);
  EXPECT_EQ(calls.force_starts[0].first, kUUID);
  EXPECT_EQ(calls.force_starts[0].second.operation_id, "op-rescue-0008");
  EXPECT_TRUE(calls.force_starts[0].second.ack_data_loss);
  ASSERT_EQ(calls.exits.size(), 2u);
  EXPECT_EQ(calls.exits[0].first, kUUID);
  EXPECT_EQ(calls.exits[0].second.operation_id, "");
  // Compared as an optional, because a bare truth test would only ask whether a value is present
  // and would pass for a stored false as well.
  EXPECT_EQ(calls.exits[0].second.network_suspended, std::optional<bool>(true));
  EXPECT_TRUE(calls.exits[0].second.ack_data_loss);
  EXPECT_EQ(calls.exits[1].second.operation_id, "op-rescue-0010");
  EXPECT_EQ(calls.exits[1].second.network_suspended, std::optional<bool>(false));
  // The state in the answers must come from what the mutation returned, not from a further read.
  EXPECT_TRUE(backend_.rescue_calls().reads.empty());
}

}  // namespace
}  // namespace zarn::api
