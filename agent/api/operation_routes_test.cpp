// The operation routes through the signed request path, against a real
// journal on a clock the test moves and the fake backend, whose inspection
// answers what each test sets; and the creation absence proof on its own.
#include "agent/api/operation_routes.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/api/responses.h"
#include "agent/api/server_test_fixture.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/operation/buckets.h"
#include "agent/operation/completion.h"
#include "agent/operation/failure.h"
#include "agent/operation/lmdb_store.h"
#include "base/json/binding.h"
#include "gtest/gtest.h"

namespace zarn::api {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHypervisor;
using test_support::NotDispatchedError;
using test_support::SuperAdmin;

// Where the test clock starts, in Unix seconds. Tests write inspection times as offsets from it,
// so kNow - 121 reads as an inspection 121 seconds old until the clock is advanced.
constexpr int64_t kNow = 1'800'000'000;
constexpr std::string_view kVM = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Exactly 32 lowercase hexadecimal digits, the only form the resolve route takes. ResolutionAnswer
// repeats this constant, so the two must change together.
constexpr std::string_view kResolutionID = "0123456789abcdef0123456789abcdef";
// The compact form of the proof object, 56 bytes long. The size test below pads this text to just
// past the limit.
constexpr std::string_view kAbsent = R"({"creation_absent":true,"managed_artifacts_absent":true})";

// `rest` is appended as it stands, so a sub-route has to bring its own leading slash, as in
// "/inspect".
std::string OperationPath(std::string_view operation_id, std::string_view rest = "") {
  return "/v1/operations/" + std::string(operation_id) + std::string(rest);
}

// The exact answer body of a refusal without dispatch_state.
std::string PlainError(std::string_view code, std::string_view message) {
  // The text is joined by hand so that tests compare the exact bytes, final newline included.
  // Nothing is escaped here, so a code or message holding a quote or backslash would not give
  // valid JSON.
  return std::string(R"({"error":{"code":")") + std::string(code) + R"(","message":")" + std::string(message) +
         R"(","retryable":false}})" + "\n";
}

// The panel acting for a single operation. No user id is set, and resolutions made by this actor
// are expected to carry resolved_by 0.
auth::Actor Recovery(std::string operation_id) {
  return auth::Actor{.system_recovery = true, .operation_id = std::move(operation_id)};
}

// An administrator who can manage but is not a super-administrator: enough to read an ordinary
// record, not enough to inspect an operation or to see the storage record.
auth::Actor Ordinary() { return auth::Actor{.user_id = 5, .is_admin = true, .can_manage = true}; }

// A resolution body naming `record`'s identity.
std::string ResolutionBody(const operation::Record& record, std::string_view resolution, int64_t checked_at,
                           std::string_view resolution_id = kResolutionID) {
  // Action, resource and fingerprint come from `record`, so a test forges an identity conflict by
  // passing an altered copy of the record. The reason hash is 64 times 'e', which ResolutionAnswer
  // expects back.
  return std::string(R"({"resolution_id":")") + std::string(resolution_id) + R"(","resolution":")" +
         std::string(resolution) + R"(","inspection_checked_at":)" + std::to_string(checked_at) +
         R"(,"reason_sha256":")" + std::string(64, 'e') + R"(","action":")" + record.action + R"(","resource_id":")" +
         record.resource_id + R"(","request_fingerprint":")" + record.fingerprint + R"("})";
}

// The expected success body, for the first resolution and its replays alike. It assumes the
// default resolution id and the reason hash of ResolutionBody; a body posted with another id
// cannot match it.
std::string ResolutionAnswer(std::string_view operation_id, std::string_view resolution, int64_t checked_at,
                             int64_t resolved_at, int64_t resolved_by, bool replayed) {
  return std::string(R"({"operation_id":")") + std::string(operation_id) + R"(","resolution_id":")" +
         std::string(kResolutionID) + R"(","resolution":")" + std::string(resolution) +
         R"(","inspection_checked_at":)" + std::to_string(checked_at) + R"(,"reason_sha256":")" + std::string(64, 'e') +
         R"(","resolved_at":)" + std::to_string(resolved_at) + R"(,"resolved_by":)" + std::to_string(resolved_by) +
         R"(,"replayed":)" + (replayed ? "true" : "false") + "}\n";
}

// What the host shows of a creation that left nothing behind.
hypervisor::OperationInspection AbsentCreation(const operation::Record& record, int64_t checked_at) {
  // The abort job, the cleanup plan and the completion delivery fields keep their defaults on
  // purpose: the absence proof requires that none of them is set.
  hypervisor::OperationInspection inspection;
  inspection.operation_id = record.operation_id;
  inspection.action = record.action;
  inspection.resource_id = record.resource_id;
  inspection.request_fingerprint = record.fingerprint;
  inspection.operation_status = record.state;
  // Taken from the caller and not from the record, because the proof compares it with the time the
  // resolution cites. Passing an earlier time gives evidence that is complete but too old.
  inspection.checked_at = checked_at;
  inspection.outcome = "failed";
  inspection.summary_code = "operation_failed";
  inspection.error_code = "creation_absent";
  inspection.effect_resolution = "not_applied";
  // Set as raw text, so tests can vary spacing, member order and escapes, which the proof examines
  // and an encoder would even out.
  inspection.effect_projection = json::RawValue{std::string(kAbsent)};
  return inspection;
}

// Runs the server over a journal that this class opens itself, so that journal time is clock_ and
// moves only when a test advances it. The server and journal pointers belong to the base fixture,
// while the backend and clock belong to this class; that split decides the order of teardown. Run
// and RunFenced bring the journal to a known state, and requests are then sent through
// ServeSigned.
class OperationRoutesTest : public test_support::ServerFixture {
 protected:
  // The backend is a member of the fixture, so the answer set in it and the inspections it
  // recorded survive a Reopen within the same test.
  hypervisor::Hypervisor& Backend() override { return backend_; }

  void SetUp() override {
    // The base goes first because it prepares what Reopen builds on. Reopen then drops any server
    // and journal left by the base and opens a pair that runs on clock_.
    ServerFixture::SetUp();
    Reopen();
  }

  // Closes the server and the journal, then opens the same journal file on
  // the test's clock and a new server over it.
  void Reopen(const std::function<Result<void>(store::Transaction&)>& change = nullptr) {
    // The server goes before the journal it works over. Both must be gone before the file is
    // opened again, since LMDB does not allow one process to have the same environment open twice.
    server_.reset();
    journal_.reset();
    // `change` edits the stored bytes behind the journal's back, which is how a test produces a
    // state the journal would not write itself. The store lives only in this block, so it is
    // closed again before the journal opens the file.
    if (change) {
      std::unique_ptr<store::Store> db = store::OpenLmdb(dir_.path() + "/journal.db", {}).value();
      Result<void> done = db->Update(change);
      ASSERT_TRUE(done.has_value()) << done.error().message();
    }
    // The journal keeps a pointer to clock_, so times it stamps, such as resolved_at, follow the
    // test's clock and can be compared exactly.
    Result<std::unique_ptr<operation::Journal>> journal = operation::Journal::OpenWithHeavyIOConcurrency(
        dir_.path() + "/journal.db", 2, operation::JournalOptions{.clock = &clock_});
    ASSERT_TRUE(journal) << journal.error().message();
    journal_ = std::move(*journal);
    // The 600 seconds are the request limit that the inspection test checks against the deadline
    // the backend receives. Change both together.
    MakeServer(1024, 600s);
  }

  // The journal has to be closed here and not left to the destructors. journal_ is a base member
  // and clock_ a member of this class, so clock_ is destroyed first, and the journal would be left
  // holding a pointer to a dead clock.
  void TearDown() override {
    ServerFixture::TearDown();
    journal_.reset();
  }

  // Runs `action` on the test VM to the end with the outcome given.
  operation::Record Run(std::string_view operation_id, std::string action, operation::RunOutcome outcome,
                        std::string resource_id = std::string(kVM)) {
    operation::Spec spec;
    spec.operation_id = std::string(operation_id);
    spec.resource_id = std::move(resource_id);
    spec.action = std::move(action);
    // The operation id is part of the hashed path, so operations with different ids get different
    // fingerprints even when action and resource agree.
    spec.fingerprint = operation::Fingerprint("POST", "/v1/test/" + spec.operation_id, "");
    // The action ignores its context and returns the prepared outcome at once. Execute hands back
    // the record, and the check after it makes sure that this record is final and not one still
    // running.
    operation::OperationAnswer answer = journal_->Execute(
        Background(), [outcome](const Context&) { return outcome; }, spec);
    EXPECT_TRUE(operation::TerminalState(answer.record.state)) << operation_id;
    return answer.record;
  }

  // A failure whose effect may have applied: it fences its resource.
  operation::Record RunFenced(std::string_view operation_id, std::string action) {
    // An empty result with an error marked uncertain is what makes the journal raise the effect
    // fence. The check below stops a test from going on quietly with an operation that holds no
    // fence.
    operation::Record record = Run(operation_id, std::move(action), {"", operation::MarkUncertain(std::nullopt)});
    EXPECT_EQ(*journal_->FenceState(operation_id), operation::kFenceActive);
    return record;
  }

  // Reads the state from the journal and not from an answer, so a test can tell whether a refusal
  // left the fence as it was.
  std::string FenceState(std::string_view operation_id) { return journal_->FenceState(operation_id).value(); }

  FakeHypervisor backend_;
  // Starts at kNow and stands still until Advance is called. Deadlines and context timeouts do not
  // use it; they run on the real steady clock.
  FakeClock clock_{FromUnixSeconds(kNow)};
};

// Tells two kinds of 404 apart. Without a usable or known id the answer is operation_not_found;
// with a wrong method or an unknown tail it is the general endpoint answer. The id op-unknown-01
// is not in the journal in either group, so the endpoint answers show that the shape of the route
// is settled before any lookup.
TEST_F(OperationRoutesTest, PathShapesOutsideTheRoutesAreNotFound) {
  const std::string operation_not_found = PlainError("operation_not_found", "operation was not found");
  const std::string endpoint_not_found = NotDispatchedError("not_found", "endpoint not found");
  struct Case {
    std::string_view method;
    std::string target;
    // Refers to one of the two strings above, which outlive the loop.
    const std::string& body;
  };
  for (const Case& shape : {
           Case{"GET", "/v1/operations", operation_not_found},
           Case{"POST", "/v1/operations", operation_not_found},
           Case{"GET", "/v1/operations/bad$id", operation_not_found},
           Case{"GET", "/v1/operations/" + std::string(129, 'a'), operation_not_found},
           Case{"GET", "/v1/operations/op-unknown-01", operation_not_found},
           Case{"GET", "/v1/operations/op-unknown-01/inspect", operation_not_found},
           Case{"POST", "/v1/operations/op-unknown-01", endpoint_not_found},
           Case{"DELETE", "/v1/operations/op-unknown-01", endpoint_not_found},
           Case{"POST", "/v1/operations/op-unknown-01/inspect", endpoint_not_found},
           Case{"GET", "/v1/operations/op-unknown-01/resolve-fence", endpoint_not_found},
           Case{"PUT", "/v1/operations/op-unknown-01/fence-resolution", endpoint_not_found},
           Case{"GET", "/v1/operations/op-unknown-01/audit", endpoint_not_found},
           Case{"GET", "/v1/operations/op-unknown-01/inspect/more", endpoint_not_found},
       }) {
    CapturingResponseWriter answer = ServeSigned(shape.method, shape.target, "", SuperAdmin());
    EXPECT_EQ(answer.status(), 404) << shape.method << " " << shape.target;
    EXPECT_EQ(answer.body(), shape.body) << shape.method << " " << shape.target;
  }
}

// The stored record is returned byte for byte as EncodeRecordJson writes it, plus a newline. The
// storage record is the exception in who may read it: the same ordinary administrator who sees the
// shutdown is refused there.
TEST_F(OperationRoutesTest, RecordIsShownAsStoredAndStorageOnlyToStorageAdministrators) {
  operation::Record shutdown = RunFenced("op-shutdown-01", "power-shutdown");
  // Uses its own resource, so the fence that the shutdown holds on the VM has no bearing on it.
  operation::Record storage =
      Run("op-storage-01", "configure-storage", {R"({"configured":true})", std::nullopt}, "host-storage");

  CapturingResponseWriter shown = ServeSigned("GET", OperationPath("op-shutdown-01"), "", Ordinary());
  EXPECT_EQ(shown.status(), 200);
  EXPECT_EQ(shown.body(), EncodeRecordJson(shutdown) + "\n");

  CapturingResponseWriter refused = ServeSigned("GET", OperationPath("op-storage-01"), "", Ordinary());
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(), NotDispatchedError("forbidden", "actor is not authorized to configure host storage"));

  // An unknown id is not found before any permission test.
  CapturingResponseWriter unknown = ServeSigned("GET", OperationPath("op-unknown-01"), "", Ordinary());
  // The ordinary actor gets 404 here and 403 for the storage record, so the refusal depends on the
  // record that was found.
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(unknown.body(), PlainError("operation_not_found", "operation was not found"));

  CapturingResponseWriter storage_shown = ServeSigned("GET", OperationPath("op-storage-01"), "", SuperAdmin());
  EXPECT_EQ(storage_shown.status(), 200);
  EXPECT_EQ(storage_shown.body(), EncodeRecordJson(storage) + "\n");
}

// Each weakened actor below lacks one thing only, so a refusal can be traced to that one. All of
// them name op-shutdown-01, the operation in the path, which rules out an id mismatch as the
// cause.
TEST_F(OperationRoutesTest, PermissionRefusals) {
  RunFenced("op-shutdown-01", "power-shutdown");
  Run("op-storage-01", "configure-storage", {"", NewError("disk gone")}, "host-storage");
  const std::string inspect = "actor is not authorized to inspect operation state";
  const std::string resolve = "actor is not authorized to resolve operation effect fences";
  const std::string no_system = "system recovery is not enabled for this operation kind";
  auth::Actor not_super = SuperAdmin("op-shutdown-01");
  not_super.is_super_admin = false;
  auth::Actor cannot_manage = SuperAdmin("op-shutdown-01");
  cannot_manage.can_manage = false;
  // The super-administrator flags stay set; user id 0 alone is enough to be refused. A panel actor
  // is recognised by its system_recovery flag instead.
  auth::Actor user_zero = SuperAdmin("op-shutdown-01");
  user_zero.user_id = 0;
  struct Case {
    std::string_view method;
    std::string target;
    auth::Actor actor;
    std::string message;
  };
  for (const Case& refused : {
           Case{"GET", OperationPath("op-shutdown-01", "/inspect"), not_super, inspect},
           Case{"GET", OperationPath("op-shutdown-01", "/inspect"), cannot_manage, inspect},
           Case{"GET", OperationPath("op-shutdown-01", "/inspect"), user_zero, inspect},
           // The permission comes before the journal is read.
           Case{"GET", OperationPath("op-unknown-01", "/inspect"), Ordinary(), inspect},
           Case{"GET", OperationPath("op-shutdown-01", "/fence-resolution"), not_super, inspect},
           Case{"POST", OperationPath("op-shutdown-01", "/resolve-fence"), not_super, resolve},
           Case{"POST", OperationPath("op-shutdown-01", "/resolve-fence"), user_zero, resolve},
           Case{"GET", OperationPath("op-storage-01", "/inspect"), Recovery("op-storage-01"), no_system},
           Case{"GET", OperationPath("op-storage-01", "/fence-resolution"), Recovery("op-storage-01"), no_system},
           Case{"POST", OperationPath("op-storage-01", "/resolve-fence"), Recovery("op-storage-01"), no_system},
       }) {
    // The POST cases also send an empty body. They answer 403 and not the 400 for a required body,
    // so permission is decided before the body is judged.
    CapturingResponseWriter answer = ServeSigned(refused.method, refused.target, "", refused.actor);
    EXPECT_EQ(answer.status(), 403) << refused.target << " " << refused.message;
    EXPECT_EQ(answer.body(), NotDispatchedError("forbidden", refused.message)) << refused.target;
  }
  // Checked once after the whole loop: no refused request may have reached the host.
  EXPECT_TRUE(backend_.inspected_records().empty());
}

// Follows one inspection from the backend to the client. The backend supplies the evidence, while
// the identity comes from the stored record and the fence members from the journal. A
// super-administrator and the operation's own recovery actor must receive the same document.
TEST_F(OperationRoutesTest, InspectionIsTheBackendsDocumentUnderTheRecordsIdentityAndFence) {
  operation::Record record = RunFenced("op-shutdown-01", "power-shutdown");
  hypervisor::OperationInspection shown;
  // The four identity members are wrong on purpose. If the route passed on what the backend says
  // of itself, these values would show up in the answer.
  shown.operation_id = "op-other-0001";
  shown.action = "power-start";
  shown.resource_id = "another";
  shown.request_fingerprint = std::string(64, 'b');
  shown.operation_status = record.state;
  shown.checked_at = kNow;
  shown.outcome = "applied";
  shown.summary_code = "operation_applied";
  shown.effect_resolution = "applied";
  shown.effect_projection = json::RawValue{R"({"power_state":"shutoff"})"};
  shown.abort_job = {.available = true, .kind = "backup", .inspection_token = "backup-token-1"};
  shown.cleanup = {.available = true, .plan_id = "plan-1", .steps = std::vector<std::string>{"remove volume"}};
  backend_.SetInspection(shown);

  for (const auth::Actor& actor : {SuperAdmin(), Recovery("op-shutdown-01")}) {
    CapturingResponseWriter answer = ServeSigned("GET", OperationPath("op-shutdown-01", "/inspect"), "", actor);
    ASSERT_EQ(answer.status(), 200) << answer.body();
    // Evidence, abort job and cleanup plan stay as the backend gave them. Only the four identity
    // members and the two fence members are replaced.
    hypervisor::OperationInspection expected = shown;
    expected.operation_id = record.operation_id;
    expected.action = record.action;
    expected.resource_id = record.resource_id;
    expected.request_fingerprint = record.fingerprint;
    expected.fence_state = "active";
    expected.fence_resolution_required = true;
    EXPECT_EQ(answer.body(), json::Encode(expected).value() + "\n");
  }
  std::vector<operation::Record> asked = backend_.inspected_records();
  // Two requests, two inspections: each actor's answer came from its own look at the host, not
  // from a kept copy. The size check also guards the index that follows.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].operation_id, "op-shutdown-01");
  std::vector<std::optional<SteadyTime>> deadlines = backend_.inspection_deadlines();
  ASSERT_TRUE(deadlines[0].has_value());
  // The clock is read after the request, so a deadline set 600 seconds from the request cannot lie
  // beyond now + 600 s. The lower bound leaves 10 seconds for a slow run; a deadline of, say, 60
  // seconds would fail it.
  EXPECT_LE(*deadlines[0], std::chrono::steady_clock::now() + 600s);
  EXPECT_GT(*deadlines[0], std::chrono::steady_clock::now() + 590s);
}

// Covers how a backend error becomes an answer. A hypervisor error with its own code keeps code
// and message, whereas a deadline or a plain error gets a fixed message, so "libvirt went away"
// never appears in the body.
TEST_F(OperationRoutesTest, InspectionFailuresAreMapped) {
  RunFenced("op-shutdown-01", "power-shutdown");
  struct Case {
    // Two layers: an empty optional makes the fake answer that it does not support inspection, and
    // a Result holding an error is an inspection that was tried and failed.
    std::optional<Result<hypervisor::OperationInspection>> answer;
    int status;
    std::string body;
  };
  for (const Case& failure : {
           Case{std::nullopt, 501, PlainError("unsupported", "InspectOperation is not supported by this backend")},
           Case{Fail(hypervisor::NewError(hypervisor::ErrNotFound(), "vm_not_found", "virtual machine was not found")),
                404, PlainError("vm_not_found", "virtual machine was not found")},
           Case{Fail(DeadlineExceeded()), 503, PlainError("backend_timeout", "backend operation did not complete")},
           Case{Fail(NewError("libvirt went away")), 503, PlainError("backend_error", "backend operation failed")},
       }) {
    backend_.SetInspection(failure.answer);
    CapturingResponseWriter answer = ServeSigned("GET", OperationPath("op-shutdown-01", "/inspect"), "", SuperAdmin());
    EXPECT_EQ(answer.status(), failure.status);
    EXPECT_EQ(answer.body(), failure.body);
  }
}

// Once the delivery of a completion is quarantined, the route answers from the journal alone:
// outcome uncertain, resolution inconclusive, no abort job or cleanup, and the host is not asked.
TEST_F(OperationRoutesTest, QuarantinedCompletionIsInspectedWithoutTheHost) {
  operation::Record record = Run("op-started-01", "power-start", {R"({"secret":"x"})", std::nullopt});
  // Called for its side effect: claiming is the step that checks the pending completion and
  // quarantines it. The next line confirms that an incident was stored.
  ASSERT_TRUE(journal_->ClaimPendingCompletionsWithExpiredExcluding(10, {}).has_value());
  ASSERT_TRUE(journal_->GetCompletionDeliveryIncident("op-started-01").value().has_value());
  // Moves the clock past the run, so that checked_at = kNow + 30 shows the time of the inspection
  // and not the time the operation ended.
  clock_.Advance(30s);

  CapturingResponseWriter answer = ServeSigned("GET", OperationPath("op-started-01", "/inspect"), "", SuperAdmin());
  ASSERT_EQ(answer.status(), 200) << answer.body();
  // Written out in full to fix member order and the absence of unset members. The stored result
  // does not appear in it: neither "secret" nor its value is part of the answer.
  EXPECT_EQ(answer.body(),
            R"({"operation_id":"op-started-01","action":"power-start","resource_id":")" + std::string(kVM) +
                R"(","request_fingerprint":")" + record.fingerprint +
                R"(","operation_status":"succeeded","checked_at":)" + std::to_string(kNow + 30) +
                R"(,"outcome":"uncertain","summary_code":"evidence_incomplete",)"
                R"("completion_delivery_state":"quarantined",)"
                R"("completion_delivery_error_code":"completion_receipt_invalid","effect_resolution":"inconclusive",)"
                R"("fence_state":"not_required","fence_resolution_required":false,)"
                R"("abort_job":{"available":false},"cleanup":{"available":false}})"
                "\n");
  EXPECT_TRUE(backend_.inspected_records().empty());
}

TEST_F(OperationRoutesTest, CreationWhoseWorkerMayStillRunIsInconclusiveAndNotResolvedBySystem) {
  // The run outlives its context and the reaping grace: the journal fences
  // its execution.
  auto release = std::make_shared<std::atomic<bool>>(false);
  operation::Spec spec;
  spec.operation_id = "op-create-001";
  spec.resource_id = std::string(kVM);
  spec.action = "create-vm";
  spec.fingerprint = operation::Fingerprint("POST", "/v1/vms", "{}");
  // Real time, since the fixture's clock does not drive contexts. After 200 ms the context ends
  // while the worker is still looping.
  CancelableContext short_run = WithTimeout(Background(), 200ms);
  // The worker ignores its context, so cancelling cannot stop it, and Execute returns while it
  // still runs. It holds its own share of the flag, which therefore stays valid however long the
  // thread lives.
  operation::OperationAnswer fenced = journal_->Execute(
      short_run.context,
      [release](const Context&) {
        while (!release->load()) std::this_thread::sleep_for(5ms);
        return operation::RunOutcome{};
      },
      spec);
  // Done before any assertion, because a failed ASSERT leaves the test at once and would otherwise
  // leave the worker looping for good.
  release->store(true);
  // The fence on the execution stays in the record although the worker has now been let go. The
  // routes below go by that record.
  ASSERT_TRUE(fenced.record.execution_fenced);
  ASSERT_TRUE(fenced.record.error.has_value());
  const operation::Record& record = fenced.record;

  // The backend reports a complete absence, which would prove the creation undone in the ordinary
  // case. The answer must not repeat that, because a worker still running could create something
  // after the host was looked at.
  hypervisor::OperationInspection absent = AbsentCreation(record, kNow);
  absent.abort_job = {.available = true, .kind = "backup", .inspection_token = "backup-token-1"};
  backend_.SetInspection(absent);
  CapturingResponseWriter answer = ServeSigned("GET", OperationPath("op-create-001", "/inspect"), "", SuperAdmin());
  ASSERT_EQ(answer.status(), 200) << answer.body();
  // What survives from the backend's document is the identity, the status and the time of the
  // check. The verdict becomes inconclusive, the error code is the one stored in the record, and
  // projection and abort job are emptied.
  hypervisor::OperationInspection expected = absent;
  expected.outcome = "uncertain";
  expected.summary_code = "evidence_incomplete";
  expected.error_code = record.error->code;
  expected.effect_resolution = "inconclusive";
  expected.effect_projection = {};
  expected.abort_job = {};
  expected.fence_state = FenceState("op-create-001");
  // Resolution is required only while the effect fence is active. That fence is separate from the
  // execution fence, so its state is read from the journal and not assumed.
  expected.fence_resolution_required = expected.fence_state == "active";
  EXPECT_EQ(answer.body(), json::Encode(expected).value() + "\n");

  // The verdict, the cited time and the identity are all in order, so the refusal rests on the
  // execution fence alone.
  CapturingResponseWriter refused = ServeSigned("POST", OperationPath("op-create-001", "/resolve-fence"),
                                                ResolutionBody(record, "not_applied", kNow), Recovery("op-create-001"));
  EXPECT_EQ(refused.status(), 409);
  EXPECT_EQ(refused.body(),
            PlainError("create_absence_not_confirmed",
                       "automatic create recovery cannot conclude while the original worker may still be running"));
  // The one inspection is that of the GET above. The refused resolution was decided from the
  // record without asking the host again.
  EXPECT_EQ(backend_.inspected_records().size(), 1u);
}

// Walks a fence through its whole life: no resolution stored, resolved, stored and readable,
// repeated, contradicted. Repeating the same request must stay possible at any later time, since a
// client that lost the answer can only send it again.
TEST_F(OperationRoutesTest, SuperAdministratorResolvesAFenceAndRepeatsItAsAReplay) {
  operation::Record record = RunFenced("op-shutdown-01", "power-shutdown");
  // Ten seconds old is well inside the accepted age. The same text is sent again later, as a
  // replay has to match what was stored.
  const std::string body = ResolutionBody(record, "applied", kNow - 10);
  const std::string path = OperationPath("op-shutdown-01", "/resolve-fence");

  CapturingResponseWriter none =
      ServeSigned("GET", OperationPath("op-shutdown-01", "/fence-resolution"), "", SuperAdmin());
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.body(), PlainError("fence_resolution_not_found", "operation fence resolution was not found"));

  CapturingResponseWriter resolved = ServeSigned("POST", path, body, SuperAdmin("op-shutdown-01"));
  EXPECT_EQ(resolved.status(), 200);
  // The 7 is the user id of the fixture's super-administrator, and resolved_at is the journal's
  // clock, which has not moved.
  EXPECT_EQ(resolved.body(), ResolutionAnswer("op-shutdown-01", "applied", kNow - 10, kNow, 7, false));
  EXPECT_EQ(FenceState("op-shutdown-01"), "resolved");
  // A super-administrator's verdict is taken without a new look at the host; only the age of the
  // cited inspection is checked.
  EXPECT_TRUE(backend_.inspected_records().empty());

  // The fence is lifted: the next operation on the VM runs.
  operation::Record next = Run("op-start-0001", "power-start", {R"({"state":"running"})", std::nullopt});
  EXPECT_EQ(next.state, operation::kStateSucceeded);

  CapturingResponseWriter stored =
      ServeSigned("GET", OperationPath("op-shutdown-01", "/fence-resolution"), "", SuperAdmin());
  EXPECT_EQ(stored.status(), 200);
  EXPECT_EQ(stored.body(), ResolutionAnswer("op-shutdown-01", "applied", kNow - 10, kNow, 7, false));

  // Unchanged and long after the window: a replay of the stored resolution.
  clock_.Advance(10min);
  // The cited inspection is now 610 seconds old, far over the limit of 120, yet the request
  // succeeds. The stored resolution is compared before the age matters, and resolved_at keeps its
  // first value.
  CapturingResponseWriter replayed = ServeSigned("POST", path, body, SuperAdmin("op-shutdown-01"));
  EXPECT_EQ(replayed.status(), 200);
  EXPECT_EQ(replayed.body(), ResolutionAnswer("op-shutdown-01", "applied", kNow - 10, kNow, 7, true));

  // The same body from another administrator, or another verdict: conflicts.
  auth::Actor other = SuperAdmin("op-shutdown-01");
  // The person who resolved is part of what must match: the same body from user 8 is a conflict,
  // not a replay.
  other.user_id = 8;
  const std::string conflict =
      PlainError("operation_fence_resolution_conflict", "operation fence already has a different audit resolution");
  // Both attempts cite the same old inspection and still answer conflict and not stale, so the
  // stored resolution decides here as well.
  for (const auto& [actor, attempt] :
       {std::pair{other, body},
        std::pair{SuperAdmin("op-shutdown-01"), ResolutionBody(record, "not_applied", kNow - 10)}}) {
    CapturingResponseWriter answer = ServeSigned("POST", path, attempt, actor);
    EXPECT_EQ(answer.status(), 409);
    EXPECT_EQ(answer.body(), conflict);
  }
}

// Each case breaks one condition of a resolution that would otherwise be accepted, and the fence
// is checked after all of them. The refusals depend on order too: an actor who names the wrong
// operation is turned away before the body counts.
TEST_F(OperationRoutesTest, ResolutionRefusalsLeaveTheFence) {
  operation::Record record = RunFenced("op-shutdown-01", "power-shutdown");
  operation::Record done = Run("op-started-01", "power-start", {R"({"state":"running"})", std::nullopt});
  // A copy with another action: the body then names power-reset while the journal holds
  // power-shutdown, and the journal refuses it for its identity.
  operation::Record other_identity = record;
  other_identity.action = "power-reset";
  const std::string path = OperationPath("op-shutdown-01", "/resolve-fence");
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    auth::Actor actor;
    int status;
    std::string answer;
  };
  // The same answer whether the actor names no operation or a different one. The unknown-operation
  // case names the id in its own path, and so gets past this check to the 404.
  const std::string mismatch =
      PlainError("operation_id_mismatch", "actor operation_id must match the fenced operation");
  // Covers both directions: an inspection 121 seconds old and one dated 6 seconds ahead of the
  // journal's clock.
  const std::string stale =
      PlainError("fence_inspection_stale", "operation fence resolution requires a fresh read-only inspection");
  for (const Case& refused : {
           Case{"no actor operation", path, ResolutionBody(record, "applied", kNow), SuperAdmin(), 400, mismatch},
           Case{"another actor operation", path, ResolutionBody(record, "applied", kNow), SuperAdmin("op-started-01"),
                400, mismatch},
           Case{"unknown operation", OperationPath("op-unknown-01", "/resolve-fence"),
                ResolutionBody(record, "applied", kNow), SuperAdmin("op-unknown-01"), 404,
                PlainError("operation_not_found", "operation was not found")},
           Case{"empty body", path, "", SuperAdmin("op-shutdown-01"), 400,
                NotDispatchedError("invalid_json", "JSON request body is required")},
           Case{"unknown member", path, R"({"resolution_id":"x","extra":1})", SuperAdmin("op-shutdown-01"), 400, ""},
           Case{"bad resolution id", path, ResolutionBody(record, "applied", kNow, "ABC"), SuperAdmin("op-shutdown-01"),
                400,
                PlainError("invalid_fence_resolution", "resolution_id must be 32 lowercase hexadecimal characters")},
           Case{"bad verdict", path, ResolutionBody(record, "maybe", kNow), SuperAdmin("op-shutdown-01"), 400,
                PlainError("invalid_fence_resolution", "resolution must be applied or not_applied")},
           Case{"other identity", path, ResolutionBody(other_identity, "applied", kNow), SuperAdmin("op-shutdown-01"),
                409,
                PlainError("operation_identity_conflict",
                           "fence resolution identity does not match the immutable operation")},
           Case{"121 s old", path, ResolutionBody(record, "applied", kNow - 121), SuperAdmin("op-shutdown-01"), 409,
                stale},
           Case{"6 s ahead", path, ResolutionBody(record, "applied", kNow + 6), SuperAdmin("op-shutdown-01"), 409,
                stale},
           Case{"no fence", OperationPath("op-started-01", "/resolve-fence"), ResolutionBody(done, "applied", kNow),
                SuperAdmin("op-started-01"), 409,
                PlainError("operation_fence_not_resolvable", "operation does not hold an active effect fence")},
       }) {
    CapturingResponseWriter answer = ServeSigned("POST", refused.target, refused.body, refused.actor);
    EXPECT_EQ(answer.status(), refused.status) << refused.name;
    // An empty expected answer means that only the code is compared, so the test does not depend
    // on the decoder's wording for an unknown member.
    if (!refused.answer.empty()) {
      EXPECT_EQ(answer.body(), refused.answer) << refused.name;
    } else {
      EXPECT_NE(answer.body().find(R"("code":"invalid_json")"), std::string::npos) << answer.body();
    }
  }
  EXPECT_EQ(FenceState("op-shutdown-01"), "active");

  // The window's edges are accepted.
  CapturingResponseWriter oldest =
      ServeSigned("POST", path, ResolutionBody(record, "applied", kNow - 120), SuperAdmin("op-shutdown-01"));
  // 120 seconds is accepted and 121 was refused above, which fixes the limit to the second.
  // Success here also shows that the refusals did no harm to the fence.
  EXPECT_EQ(oldest.status(), 200) << oldest.body();
}

// For a creation the panel's word is not enough: the route inspects the host itself and compares
// the result with the request. A verdict of "applied" is refused outright, an unproven absence is
// refused after inspection, and only a complete and recent absence lifts the fence.
TEST_F(OperationRoutesTest, SystemRecoveryResolvesACreationOnlyOnFreshAbsenceEvidence) {
  operation::Record record = RunFenced("op-create-001", "create-vm");
  const std::string path = OperationPath("op-create-001", "/resolve-fence");
  const auth::Actor recovery = Recovery("op-create-001");

  CapturingResponseWriter applied = ServeSigned("POST", path, ResolutionBody(record, "applied", kNow), recovery);
  EXPECT_EQ(applied.status(), 409);
  EXPECT_EQ(applied.body(), PlainError("operation_fence_not_resolvable",
                                       "automatic create recovery can only confirm that creation was not applied"));
  // No inspection was made, because no evidence could make the panel's "applied" acceptable for a
  // creation.
  EXPECT_TRUE(backend_.inspected_records().empty());

  const std::string not_confirmed = PlainError(
      "create_absence_not_confirmed", "automatic create recovery requires fresh complete host absence evidence");
  hypervisor::OperationInspection leftover = AbsentCreation(record, kNow);
  // Fresh and complete in form, but something of the VM is still on the host.
  leftover.effect_projection = json::RawValue{R"({"creation_absent":true,"managed_artifacts_absent":false})"};
  // A complete absence, but seen 5 seconds before the time the request cites. It is refused even
  // though the age limit for resolutions would allow it.
  hypervisor::OperationInspection older = AbsentCreation(record, kNow - 5);
  for (const hypervisor::OperationInspection& unproven : {leftover, older}) {
    backend_.SetInspection(unproven);
    CapturingResponseWriter answer = ServeSigned("POST", path, ResolutionBody(record, "not_applied", kNow), recovery);
    EXPECT_EQ(answer.status(), 409);
    EXPECT_EQ(answer.body(), not_confirmed);
  }
  EXPECT_EQ(FenceState("op-create-001"), "active");

  // Made at exactly the cited time, which is enough; the inspection only must not be earlier.
  backend_.SetInspection(AbsentCreation(record, kNow));
  const std::string body = ResolutionBody(record, "not_applied", kNow);
  CapturingResponseWriter resolved = ServeSigned("POST", path, body, recovery);
  EXPECT_EQ(resolved.status(), 200) << resolved.body();
  EXPECT_EQ(resolved.body(), ResolutionAnswer("op-create-001", "not_applied", kNow, kNow, 0, false));
  EXPECT_EQ(FenceState("op-create-001"), "resolved");
  std::vector<operation::Record> asked = backend_.inspected_records();
  // Two refused attempts and the successful one, each with its own inspection. The "applied"
  // request added none.
  ASSERT_EQ(asked.size(), 3u);
  // The backend was handed the stored record. It still equals the journal's copy after the
  // resolution, so resolving a fence leaves the record itself unchanged.
  EXPECT_EQ(asked.back(), *journal_->Get("op-create-001"));

  // The fence is no longer active: no new proof, the journal replays.
  backend_.SetInspection(std::nullopt);
  // Five minutes put the cited time outside the 120 seconds, and the fake now answers any
  // inspection with an error. The repeat can therefore succeed only as a replay.
  clock_.Advance(5min);
  CapturingResponseWriter replayed = ServeSigned("POST", path, body, recovery);
  EXPECT_EQ(replayed.status(), 200) << replayed.body();
  EXPECT_EQ(replayed.body(), ResolutionAnswer("op-create-001", "not_applied", kNow, kNow, 0, true));
  EXPECT_EQ(backend_.inspected_records().size(), 3u);
}

// A quarantined completion blocks the automatic route even when the host would prove the absence.
// The test damages a stored receipt, lets the journal find the damage, and then sends a resolution
// that would otherwise succeed.
TEST_F(OperationRoutesTest, SystemRecoveryDoesNotResolveACreationWhoseCompletionIsQuarantined) {
  operation::Record record = RunFenced("op-create-002", "create-vm");
  // A receipt that no longer matches its record is quarantined by the next
  // claim.
  const std::string event = operation::CompletionEventID("op-create-002");
  // The receipt is edited while the journal is closed. The bucket pointer is used only inside this
  // transaction.
  Reopen([&](store::Transaction& txn) -> Result<void> {
    store::Bucket* receipts = *txn.FindBucket(operation::bucket::kCompletionReceipts);
    operation::CompletionReceipt receipt = operation::DecodeCompletionReceipt(**receipts->Get(event)).value();
    // The text still decodes as a receipt; it merely names another error than its record does, so
    // the mismatch and not broken JSON causes the quarantine.
    receipt.error_code = "backend-error";
    return receipts->Put(event, json::Encode(receipt).value());
  });
  ASSERT_TRUE(journal_->ClaimPendingCompletionsWithExpiredExcluding(10, {}).has_value());
  ASSERT_TRUE(journal_->GetCompletionDeliveryIncident("op-create-002").value().has_value());
  // A full proof lies ready in the backend, so the refusal can only come from the incident. The
  // empty list of inspections below shows that it was never read.
  backend_.SetInspection(AbsentCreation(record, kNow));

  CapturingResponseWriter refused = ServeSigned("POST", OperationPath("op-create-002", "/resolve-fence"),
                                                ResolutionBody(record, "not_applied", kNow), Recovery("op-create-002"));
  EXPECT_EQ(refused.status(), 409);
  EXPECT_EQ(refused.body(), PlainError("create_absence_not_confirmed",
                                       "automatic create recovery requires fresh complete host absence evidence"));
  EXPECT_TRUE(backend_.inspected_records().empty());
  EXPECT_EQ(FenceState("op-create-002"), "active");
}

// The proof of absence is asked for creations only. For a shutdown the panel may even state
// "applied", which it may not for a creation, and the host is not consulted.
TEST_F(OperationRoutesTest, SystemRecoveryResolvesOtherActionsWithoutInspection) {
  operation::Record record = RunFenced("op-shutdown-01", "power-shutdown");
  CapturingResponseWriter resolved = ServeSigned("POST", OperationPath("op-shutdown-01", "/resolve-fence"),
                                                 ResolutionBody(record, "applied", kNow), Recovery("op-shutdown-01"));
  EXPECT_EQ(resolved.status(), 200) << resolved.body();
  EXPECT_EQ(resolved.body(), ResolutionAnswer("op-shutdown-01", "applied", kNow, kNow, 0, false));
  EXPECT_TRUE(backend_.inspected_records().empty());
}

// ---- the creation absence proof ----

TEST(SystemCreateAbsenceConfirmedTest, HoldsOnlyForCompleteFreshAbsence) {
  // Built by hand without a journal, as the function depends on its three arguments alone. Just
  // the fields it compares are filled in.
  operation::Record record;
  record.operation_id = "op-create-001";
  record.resource_id = std::string(kVM);
  record.action = "create-vm";
  record.fingerprint = std::string(64, 'a');
  record.state = std::string(operation::kStateFailed);
  operation::FenceResolutionRequest request;
  request.inspection_checked_at = kNow;
  const hypervisor::OperationInspection proving = AbsentCreation(record, kNow);
  // The base case must hold first. Each refusal below changes this proof in one respect, and would
  // mean nothing if the unchanged proof failed already.
  ASSERT_TRUE(SystemCreateAbsenceConfirmed(record, request, proving));

  auto with_projection = [&](std::string text) {
    hypervisor::OperationInspection changed = proving;
    changed.effect_projection = json::RawValue{std::move(text)};
    return changed;
  };
  // Order and white space between the members do not matter, only the members and their values.
  EXPECT_TRUE(SystemCreateAbsenceConfirmed(
      record, request, with_projection(R"( { "managed_artifacts_absent" : true , "creation_absent" : true } )")));

  struct Case {
    std::string name;
    std::function<void(operation::Record&, hypervisor::OperationInspection&)> change;
  };
  // The text is captured by value, since the returned function runs after `projection` has
  // returned.
  auto projection = [](std::string text) {
    return [text](operation::Record&, hypervisor::OperationInspection& inspection) {
      inspection.effect_projection = json::RawValue{text};
    };
  };
  std::string padded = std::string(kAbsent);
  // 1024 - 56 + 1 = 969 spaces go in after the opening brace, giving 1025 bytes. It is still a
  // valid object with the right members, so length alone refuses it; with one space fewer it would
  // be accepted.
  padded.insert(1, kMaxAbsenceProjectionBytes - padded.size() + 1, ' ');
  // The projection cases show that two members are not enough by themselves: a repeated name, an
  // escaped spelling of a right name and the string "true" are each refused, as is a second value
  // after the object.
  for (const Case& refused : std::vector<Case>{
           {"third member", projection(R"({"creation_absent":true,"managed_artifacts_absent":true,"x":true})")},
           {"member false", projection(R"({"creation_absent":false,"managed_artifacts_absent":true})")},
           {"string true", projection(R"({"creation_absent":"true","managed_artifacts_absent":true})")},
           {"one member", projection(R"({"creation_absent":true})")},
           {"member twice", projection(R"({"creation_absent":true,"creation_absent":true})")},
           {"escaped name", projection(R"({"creation\u005fabsent":true,"managed_artifacts_absent":true})")},
           {"over 1024 bytes", projection(padded)},
           {"empty", projection("")},
           {"array", projection("[true,true]")},
           {"trailing value", projection(std::string(kAbsent) + " {}")},
           {"checked before the cited time",
            [](operation::Record&, hypervisor::OperationInspection&inspection) { inspection.checked_at = kNow - 1; }},
           {"cleanup plan", [](operation::Record&,
                               hypervisor::OperationInspection&inspection) { inspection.cleanup.available = true; }},
           {"abort job", [](operation::Record&,
                            hypervisor::OperationInspection&inspection) { inspection.abort_job.available = true; }},
           {"delivery state",
            [](operation::Record&, hypervisor::OperationInspection&inspection) {
              inspection.completion_delivery_state = "quarantined";
            }},
           {"other error code",
            [](operation::Record&, hypervisor::OperationInspection&inspection) { inspection.error_code = "x"; }},
           {"other outcome",
            [](operation::Record&, hypervisor::OperationInspection&inspection) { inspection.outcome = "uncertain"; }},
           {"other fingerprint",
            [](operation::Record&, hypervisor::OperationInspection&inspection) {
              inspection.request_fingerprint = std::string(64, 'b');
            }},
           {"record not failed",
            [](operation::Record&stored, hypervisor::OperationInspection&inspection) {
              stored.state = std::string(operation::kStateSucceeded);
              // Record and inspection are changed together so that they still agree. The refusal
              // then comes from the operation not having failed, not from a mismatch between the
              // two.
              inspection.operation_status = stored.state;
            }},
           {"not a creation",
            [](operation::Record&stored, hypervisor::OperationInspection&inspection) {
              stored.action = "delete-vm";
              // Changed on both sides for the same reason: a deletion is refused for what it is,
              // although its inspection names it correctly.
              inspection.action = stored.action;
            }},
       }) {
    // Fresh copies for each case, so that no change carries over into the next one.
    operation::Record stored = record;
    hypervisor::OperationInspection inspection = proving;
    refused.change(stored, inspection);
    EXPECT_FALSE(SystemCreateAbsenceConfirmed(stored, request, inspection)) << refused.name;
  }
}

}  // namespace
}  // namespace zarn::api
