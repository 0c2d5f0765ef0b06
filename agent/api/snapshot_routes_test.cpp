// The snapshot routes through the request API's doors: signed requests in
// the agent process (with a worker executor that waits for the test) and
// trusted requests as the worker process routes them, against the shared
// fake backend and a real journal.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "agent/api/server_test_fixture.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "base/json/binding.h"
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

// The same UUID in both cases. Requests sent under the upper-case form are expected to reach the
// backend and the journal under the lower-case one, so the two constants must keep the same
// digits.
constexpr std::string_view kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kUpperUUID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// Thirty-two lower-case hex digits, a form the creation route accepts as a key. The refusal cases
// derive from it: the same digits in capitals, or with the last one dropped.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// `rest` is appended as it stands, so the caller supplies its leading slash and any
// percent-encoding. The bare path splits into four segments (v1, vms, the uuid, snapshots), which
// the router takes as the collection; "/snap-1" makes five and "/snap-1/restore" six.
std::string SnapshotsPath(std::string_view rest = "", std::string_view uuid = kUUID) {
  return "/v1/vms/" + std::string(uuid) + "/snapshots" + std::string(rest);
}

// A creation that is complete but for its operation id, which the actor has to bring.
// `snapshot_id` stays empty too, so a test that clears the key must set the id for the fallback to
// find one.
hypervisor::SnapshotRequest Creation(std::string_view consistency_mode = "crash") {
  hypervisor::SnapshotRequest request;
  request.snapshot_key = std::string(kKey);
  request.name = "before-upgrade";
  request.consistency_mode = std::string(consistency_mode);
  return request;
}

// Entries differ only in id and name and share one key, so a read that finds the right entry must
// have matched on the id.
hypervisor::Snapshot StoredSnapshot(std::string id, std::string name) {
  hypervisor::Snapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.snapshot_key = std::string(kKey);
  snapshot.name = std::move(name);
  snapshot.created_at = "2026-12-01T10:00:00Z";
  snapshot.state = "ready";
  snapshot.consistency = "crash";
  snapshot.size_bytes = 4096;
  return snapshot;
}

// Tests that install `executor_` on the server play the agent process: an admitted mutation is
// journalled, answered 202 and handed to the executor, and the fake backend sees none of it. The
// worker tests install no executor and use ServeTrusted, which runs the mutation against
// `backend_` and answers with its own success status. A test therefore looks for mutations in one
// place or the other, depending on the door it used.
class SnapshotRoutesTest : public test_support::ServerFixture {
 protected:
  // The base fixture reaches the fake through this override. `backend_` is a member of the derived
  // class and is built after the base, so the base constructor cannot use it.
  hypervisor::Hypervisor& Backend() override { return backend_; }

  void ExpectNoMutationReachedTheBackend() {
    // Listings are left out on purpose of the check: a read may have run in the same test, and
    // only creations, deletions and restores count as mutations here.
    FakeHypervisor::SnapshotCalls calls = backend_.snapshot_calls();
    EXPECT_TRUE(calls.creates.empty());
    EXPECT_TRUE(calls.deletes.empty());
    EXPECT_TRUE(calls.restores.empty());
  }

  // Refusals before anything runs: neither the worker nor the backend is
  // asked.
  void ExpectRefusedBeforeAnythingRuns(const std::vector<Refusal>& cases) {
    // The executor check below says something only if the test installed `executor_` first;
    // without that, its request list would be empty whatever the route did.
    ExpectRefusals(cases);
    EXPECT_TRUE(executor_.requests().empty());
    ExpectNoMutationReachedTheBackend();
  }

  // GoogleTest builds a new fixture object for each test, so the recorded calls start empty and
  // exact counts can be compared.
  FakeHypervisor backend_;
};

// ---- path dispatch ----

TEST_F(SnapshotRoutesTest, PathDispatchRefusals) {
  // With the executor in place, a path wrongly taken for a mutation would leave a request in it,
  // which the check after the loop would catch.
  server_->SetMutationExecutor(&executor_);
  struct Case {
    std::string_view method;
    std::string target;
    int status;
    std::string body;
    std::string_view allow;
  };
  // Whole bodies are compared, so these three strings also fix the message and the remaining
  // members of the error document, not just its code.
  const std::string not_found = NotDispatchedError("not_found", "endpoint not found");
  const std::string not_allowed = NotDispatchedError("method_not_allowed", "method is not allowed");
  const std::string bad_id = NotDispatchedError("invalid_snapshot_id", "snapshot ID is invalid");
  const std::string key = std::string(kKey);
  // The expected answers follow the router's order: the collection, then the id's form, then the
  // rest of the path. "/a:b/unknown" is therefore 422 for its colon and not 404 for its tail.
  // "//restore" yields an empty fifth segment, which fails the one-character minimum, and 129
  // letters are one past the maximum.
  const std::vector<Case> cases = {
      {"PUT", SnapshotsPath(), 405, not_allowed, "GET, POST"},
      {"DELETE", SnapshotsPath(), 405, not_allowed, "GET, POST"},
      {"POST", SnapshotsPath("/" + key), 405, not_allowed, "GET, DELETE"},
      {"PATCH", SnapshotsPath("/" + key), 405, not_allowed, "GET, DELETE"},
      // The restore path takes POST alone and never answers 405.
      {"GET", SnapshotsPath("/" + key + "/restore"), 404, not_found, ""},
      {"DELETE", SnapshotsPath("/" + key + "/restore"), 404, not_found, ""},
      {"post", SnapshotsPath("/" + key + "/restore"), 404, not_found, ""},
      {"POST", SnapshotsPath("/" + key + "/Restore"), 404, not_found, ""},
      {"POST", SnapshotsPath("/" + key + "/revert"), 404, not_found, ""},
      {"POST", SnapshotsPath("/" + key + "/restore/x"), 404, not_found, ""},
      {"GET", "/v1/vms/" + std::string(kUUID) + "/Snapshots", 404, not_found, ""},
      // A path id outside the pattern wins over the method and whatever follows.
      {"GET", SnapshotsPath("/a%20b"), 422, bad_id, ""},
      {"PATCH", SnapshotsPath("/a%20b"), 422, bad_id, ""},
      {"POST", SnapshotsPath("/" + std::string(129, 'a')), 422, bad_id, ""},
      {"GET", SnapshotsPath("/" + std::string(129, 'a') + "/restore/x/y"), 422, bad_id, ""},
      {"POST", SnapshotsPath("//restore"), 422, bad_id, ""},
      {"DELETE", SnapshotsPath("/a:b/unknown"), 422, bad_id, ""},
  };
  for (const Case& c : cases) {
    // The actor has every permission it needs and a valid operation id, so a refusal can only come
    // from the path or the method.
    CapturingResponseWriter answer = ServeSigned(c.method, c.target, "", SuperAdmin("op-snap-00001"));
    EXPECT_EQ(answer.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(answer.body(), c.body) << c.method << " " << c.target;
    EXPECT_EQ(answer.headers().Get("Allow"), c.allow) << c.method << " " << c.target;
  }
  // The longest id the pattern allows reaches the read.
  EXPECT_EQ(ServeSigned("GET", SnapshotsPath("/" + std::string(128, 'a')), "", Viewer()).status(), 404);
  EXPECT_TRUE(executor_.requests().empty());
  // A missing snapshot and an unknown endpoint both answer 404, so the status of the 128-letter
  // read does not tell them apart. The single listing does: that read reached the backend, and
  // none of the refused paths did.
  EXPECT_EQ(backend_.snapshot_calls().listed_uuids.size(), 1u);
  ExpectNoMutationReachedTheBackend();
}

// ---- reads ----

TEST_F(SnapshotRoutesTest, ListingAndReadingOneNeedNoPermission) {
  // Nothing has been stored yet, so this also fixes the empty form: an empty array, not null or a
  // missing member. The viewer carries no operation id, which reads do not ask for.
  CapturingResponseWriter empty = ServeSigned("GET", SnapshotsPath("", kUpperUUID), "", Viewer());
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.body(), "{\"snapshots\":[]}\n");

  const hypervisor::Snapshot first = StoredSnapshot("snap.1", "first");
  const hypervisor::Snapshot second = StoredSnapshot("snap-2", "second");
  // The same id twice: the read answers the first entry.
  backend_.SetSnapshots({first, second, StoredSnapshot("snap-2", "shadow")});
  CapturingResponseWriter list = ServeSigned("GET", SnapshotsPath(), "", Viewer());
  EXPECT_EQ(list.status(), 200);
  // The expected text ends in a comma because the third entry follows. The check covers the order
  // and the full form of the first two.
  EXPECT_TRUE(Contains(list.body(), "{\"snapshots\":[" + Json(first) + "," + Json(second) + ",")) << list.body();

  // Both "snap-2" entries match the id, and the scan returns at the first, so the body must be
  // that of "second" and not "shadow".
  CapturingResponseWriter one = ServeSigned("GET", SnapshotsPath("/snap-2"), "", Viewer());
  EXPECT_EQ(one.status(), 200);
  EXPECT_EQ(one.body(), Json(second) + "\n");

  // Ids are compared exactly.
  CapturingResponseWriter missing = ServeSigned("GET", SnapshotsPath("/SNAP-2"), "", Viewer());
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(),
            "{\"error\":{\"code\":\"snapshot_not_found\",\"message\":\"snapshot was not found\","
            "\"retryable\":false}}\n");

  // Four requests, four listings: reading one snapshot lists them all and searches the result,
  // even when nothing matches. The first request used the capital UUID, yet the backend was given
  // the lower-case form.
  EXPECT_EQ(backend_.snapshot_calls().listed_uuids, (std::vector<std::string>(4, std::string(kUUID))));
}

TEST_F(SnapshotRoutesTest, ListingFailuresAreClassifiedWithoutDispatchState) {
  // One failure serves both reads, since the single read also goes through the listing.
  backend_.SetSnapshotFailure(
      hypervisor::NewError(hypervisor::ErrNotFound(), "vm_not_found", "virtual machine was not found"));
  const std::string vm_not_found =
      "{\"error\":{\"code\":\"vm_not_found\",\"message\":\"virtual machine was not found\",\"retryable\":false}}\n";
  // A failed listing must not turn into "snapshot_not_found" on the single read. Both are 404, so
  // only the body shows that the backend's error was passed on.
  for (const std::string& target : {SnapshotsPath(), SnapshotsPath("/snap-1")}) {
    CapturingResponseWriter answer = ServeSigned("GET", target, "", Viewer());
    EXPECT_EQ(answer.status(), 404) << target;
    EXPECT_EQ(answer.body(), vm_not_found) << target;
  }
}

// ---- creation ----

TEST_F(SnapshotRoutesTest, CreationRefusalsBeforeTheJournal) {
  server_->SetMutationExecutor(&executor_);
  const std::string target = SnapshotsPath();
  const std::string invalid_key = "snapshot key is invalid";
  // Starts from a valid creation and applies one change, so a refusal can be put down to that
  // change. Returns the request as JSON, ready to send.
  auto with = [](auto change) {
    hypervisor::SnapshotRequest request = Creation();
    change(request);
    return Json(request);
  };
  // The id is empty as well, so the fallback copies an empty string into the key and the key check
  // still refuses it.
  const std::string no_key = with([](auto& r) { r.snapshot_key.clear(); });
  // The rows follow the handler's order: permission, body, key, operation id. Where a request
  // breaks two rules, the expected code is that of the earlier check, so moving a check in the
  // handler changes these answers.
  ExpectRefusedBeforeAnythingRuns({
      // Permission comes before the body.
      {"no manage, broken body", "POST", target, "{", Viewer("op-snap-00001"), 403, "forbidden",
       "actor is not authorized to manage this resource"},
      {"empty body", "POST", target, "", Manager("op-snap-00001"), 400, "invalid_json",
       "JSON request body is required"},
      {"unknown member", "POST", target, R"({"snapshot_key":")" + std::string(kKey) + R"(","disk":"vdb"})",
       Manager("op-snap-00001"), 400, "invalid_json"},
      {"neither key nor id", "POST", target, no_key, Manager("op-snap-00001"), 422, "invalid_snapshot", invalid_key},
      {"upper-case key", "POST", target,
       with([](auto& r) { r.snapshot_key = "0123456789ABCDEF0123456789ABCDEF"; }), Manager("op-snap-00001"), 422,
       "invalid_snapshot", invalid_key},
      {"short key", "POST", target, with([](auto& r) { r.snapshot_key.pop_back(); }), Manager("op-snap-00001"), 422,
       "invalid_snapshot", invalid_key},
      {"id not a key", "POST", target, with([](auto& r) {
         // With the key cleared, "nightly" is taken as the key and then fails the key check. The
         // fallback does not loosen the format.
         r.snapshot_key.clear();
         r.snapshot_id = "nightly";
       }),
       Manager("op-snap-00001"), 422, "invalid_snapshot", invalid_key},
      // The key is checked before the operation id.
      {"bad key, no operation id", "POST", target, no_key, Manager(), 422, "invalid_snapshot", invalid_key},
      {"no operation id", "POST", target, Json(Creation()), Manager(), 422, "invalid_operation_id",
       "operation_id is required in X-Zarn-Actor or request body"},
      {"operation ids differ", "POST", target, with([](auto& r) { r.operation_id = "op-snap-other"; }),
       Manager("op-snap-00001"), 422, "invalid_operation_id", "actor and body operation_id values differ"},
  });
}

// The route leaves the consistency mode to the backend, except a mode that
// cannot be part of an action name: that request is refused 422 before the
// journal, with nothing reserved. A path id that fits no action is refused
// too (the next test).
TEST_F(SnapshotRoutesTest, ModesOutsideTheActionGrammarAreRefusedBeforeTheJournal) {
  server_->SetMutationExecutor(&executor_);
  executor_.Release({"{}", std::nullopt});  // every run ends at once
  struct Case {
    std::string_view method;
    std::string rest;
    std::string body;
    std::string action;  // empty: refused
  };
  const std::string key = std::string(kKey);
  // The two refused modes fail differently: the empty one leaves an action ending in a colon, and
  // "Crash" brings in a capital. "application" fits the grammar, so it is dispatched although no
  // backend has agreed to it.
  const std::vector<Case> cases = {
      {"POST", "", Json(Creation("crash")), "create-snapshot:" + key + ":crash"},
      {"POST", "", Json(Creation("filesystem")), "create-snapshot:" + key + ":filesystem"},
      // A lower-case mode the backend does not know is the backend's to refuse.
      {"POST", "", Json(Creation("application")), "create-snapshot:" + key + ":application"},
      {"POST", "", Json(Creation("")), ""},
      {"POST", "", Json(Creation("Crash")), ""},
      {"DELETE", "/snap-1", "", "delete-snapshot:snap-1"},
  };
  int round = 0;
  for (const Case& c : cases) {
    // Each round needs its own id because the journal is looked up by it: a shared id would let
    // the record of an earlier round answer for a refused request.
    const std::string operation_id = "op-snap-action-" + std::to_string(++round);
    CapturingResponseWriter answer = ServeSigned(c.method, SnapshotsPath(c.rest), c.body, Manager(operation_id));
    if (c.action.empty()) {
      EXPECT_EQ(answer.status(), 422) << c.body << c.rest << ": " << answer.body();
      EXPECT_TRUE(Contains(answer.body(), "{\"error\":{\"code\":\"invalid_snapshot\"")) << answer.body();
      // Nothing may be reserved under the id of a refused request, so the lookup has to fail.
      EXPECT_FALSE(journal_->Get(operation_id)) << c.body << c.rest;
      continue;
    }
    // The agent process answers 202 once the mutation is accepted, for creations and deletions
    // alike. The 201 and 200 set by the handlers show up at the worker's door.
    EXPECT_EQ(answer.status(), 202) << c.action << ": " << answer.body();
    EXPECT_EQ(WaitFinal(operation_id).action, c.action);
  }
  // Three creations and the deletion were dispatched; the two refused modes were not. The loop
  // waited for each accepted operation to end, so no run is still on its way to the executor when
  // they are counted.
  EXPECT_EQ(executor_.requests().size(), 4u);
  ExpectNoMutationReachedTheBackend();
}

// Ids that the path pattern admits but no action name can carry (a capital,
// a dot, an underscore, or an action beyond 128 bytes) are refused as
// invalid snapshot ids before the journal, not as a backend failure; the
// longest id that fits is dispatched.
TEST_F(SnapshotRoutesTest, PathIdsThatFitNoActionAreRefusedAsInvalidSnapshotIds) {
  server_->SetMutationExecutor(&executor_);
  // The prefix takes 16 bytes, so 112 letters make an action of exactly 128. One more letter gives
  // 129, although an id of 113 is still well within the path pattern. The restore prefix is one
  // byte longer, so its longest id is one letter shorter.
  const std::string longest_delete(128 - std::string_view("delete-snapshot:").size(), 'a');
  const std::vector<Refusal> refusals = {
      {"capital and dot", "DELETE", SnapshotsPath("/Snap.1"), "", Manager("op-snap-id-0001"), 422,
       "invalid_snapshot_id", "snapshot ID is invalid"},
      {"underscore", "POST", SnapshotsPath("/snap_1/restore"), "", Manager("op-snap-id-0002"), 422,
       "invalid_snapshot_id", "snapshot ID is invalid"},
      {"trailing dash", "POST", SnapshotsPath("/snap-/restore"), "", Manager("op-snap-id-0003"), 422,
       "invalid_snapshot_id", "snapshot ID is invalid"},
      {"action of 129 bytes", "DELETE", SnapshotsPath("/" + longest_delete + "a"), "", Manager("op-snap-id-0004"),
       422, "invalid_snapshot_id", "snapshot ID is invalid"},
      // The permission and the operation id are still checked first.
      {"no manage", "DELETE", SnapshotsPath("/Snap.1"), "", Viewer("op-snap-id-0005"), 403, "forbidden"},
      {"no operation id", "DELETE", SnapshotsPath("/Snap.1"), "", Manager(), 422, "invalid_operation_id"},
  };
  // Only refusals so far, and the executor has not been released; the result below is meant for
  // the one deletion that is dispatched.
  ExpectRefusals(refusals);

  executor_.Release({R"({"deleted":true})", std::nullopt});
  CapturingResponseWriter longest =
      ServeSigned("DELETE", SnapshotsPath("/" + longest_delete), "", Manager("op-snap-id-0006"));
  EXPECT_EQ(longest.status(), 202) << longest.body();
  // Waits for the background run to end and shows that the longest action is recorded whole.
  EXPECT_EQ(WaitFinal("op-snap-id-0006").action, "delete-snapshot:" + longest_delete);
}

TEST_F(SnapshotRoutesTest, CreationIsDispatchedUnderTheSnapshotVolumeKeys) {
  server_->SetMutationExecutor(&executor_);
  hypervisor::SnapshotRequest sent = Creation();
  sent.snapshot_key.clear();
  sent.snapshot_id = std::string(kKey);  // taken as the key
  const std::string body = Json(sent);

  // The executor holds this run until it is released, so the 202 arrives and the record below is
  // read while the operation is still unfinished.
  CapturingResponseWriter first = ServeSigned("POST", SnapshotsPath("", kUpperUUID), body, Manager("op-snap-00002"));
  EXPECT_EQ(first.status(), 202) << first.body();
  EXPECT_TRUE(Contains(first.body(), "\"action\":\"create-snapshot:" + std::string(kKey) +
                                         ":crash\",\"resource_id\":\"" + std::string(kUUID) + "\""))
      << first.body();

  Result<operation::Record> record = journal_->Get("op-snap-00002");
  ASSERT_TRUE(record);
  // The record holds its lock keys in sorted order, so the admission's keys are sorted before the
  // comparison. Both sides come from the same admission function; the fixed count on the next line
  // is what notices a key added to or dropped from that function.
  EXPECT_EQ(record->lock_keys, Sorted(hypervisor::CreateSnapshotAdmission(kUUID, kKey).lock_keys));
  EXPECT_EQ(record->lock_keys.size(), 3u);
  EXPECT_TRUE(record->heavy_io);
  EXPECT_TRUE(record->destructive);
  // The creation handler sets no expected state, so the record must carry none.
  EXPECT_FALSE(record->expected_state.has_value());

  executor_.Release({Json(StoredSnapshot(std::string(kKey), "before-upgrade")), std::nullopt});
  EXPECT_EQ(WaitFinal("op-snap-00002").state, operation::kStateSucceeded);
  ASSERT_EQ(executor_.requests().size(), 1u);
  // The worker is sent the body as the client wrote it, with the key still empty and no operation
  // id filled in. It has to repeat the route's completion itself, taking the operation id from the
  // actor checked below.
  EXPECT_EQ(executor_.requests()[0].body, body);
  EXPECT_EQ(executor_.requests()[0].actor.operation_id, "op-snap-00002");
  ExpectNoMutationReachedTheBackend();
}

TEST_F(SnapshotRoutesTest, WorkerCreatesFromTheCompletedRequest) {
  hypervisor::SnapshotRequest sent = Creation("filesystem");
  sent.snapshot_key.clear();
  sent.snapshot_id = std::string(kKey);
  sent.quiesce = true;
  // No executor is installed, so the mutation runs on the fake backend within this call and the
  // answer is the final one: 201 with the result in it.
  CapturingResponseWriter answer =
      ServeTrusted("POST", SnapshotsPath("", kUpperUUID), Json(sent), Manager("op-snap-00003"));
  EXPECT_EQ(answer.status(), 201) << answer.body();
  EXPECT_TRUE(Contains(answer.body(), "\"status\":\"succeeded\",\"replayed\":false,\"result\":{\"id\":\"" +
                                          std::string(kKey) + "\""))
      << answer.body();

  // These are the requests as the backend received them, after the route's completion. The key was
  // filled from the id, the id was kept, and the mode and the quiesce flag passed through
  // unchanged.
  std::vector<std::pair<std::string, hypervisor::SnapshotRequest>> creates = backend_.snapshot_calls().creates;
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].first, kUUID);
  const hypervisor::SnapshotRequest& completed = creates[0].second;
  EXPECT_EQ(completed.snapshot_key, kKey);
  EXPECT_EQ(completed.snapshot_id, kKey);
  EXPECT_EQ(completed.operation_id, "op-snap-00003");  // resolved from the actor
  EXPECT_EQ(completed.consistency_mode, "filesystem");
  EXPECT_TRUE(completed.quiesce);
}

// ---- deletion and restore ----

TEST_F(SnapshotRoutesTest, DeletionAndRestoreRefusalsBeforeTheJournal) {
  server_->SetMutationExecutor(&executor_);
  const std::string entry = SnapshotsPath("/snap-1");
  const std::string restore = SnapshotsPath("/snap-1/restore");
  // An empty body and "{}" both decode, so those rows get as far as the missing operation id. "[]"
  // is well-formed JSON but not an object and is refused as invalid_json. "short" has five
  // characters, below the minimum of eight.
  ExpectRefusedBeforeAnythingRuns({
      {"delete, no manage", "DELETE", entry, "", Viewer("op-snap-00004"), 403, "forbidden"},
      {"delete, not json", "DELETE", entry, "{", Manager("op-snap-00004"), 400, "invalid_json"},
      {"delete, unknown member", "DELETE", entry, R"({"force":true})", Manager("op-snap-00004"), 400,
       "invalid_json"},
      {"delete, no operation id", "DELETE", entry, "", Manager(), 422, "invalid_operation_id"},
      {"restore, no manage", "POST", restore, "{", Viewer("op-snap-00004"), 403, "forbidden"},
      {"restore, not json", "POST", restore, "[]", Manager("op-snap-00004"), 400, "invalid_json"},
      {"restore, no operation id", "POST", restore, "{}", Manager(), 422, "invalid_operation_id"},
      {"restore, operation ids differ", "POST", restore, R"({"operation_id":"op-snap-other"})",
       Manager("op-snap-00004"), 422, "invalid_operation_id", "actor and body operation_id values differ"},
      {"restore, malformed operation id", "POST", restore, R"({"operation_id":"short"})", Manager(), 422,
       "invalid_operation_id", "operation_id must contain 8-80 URL-safe characters"},
  });
}

TEST_F(SnapshotRoutesTest, RestoreWithoutABodyTakesTheActorsOperationIdForItsVolume) {
  server_->SetMutationExecutor(&executor_);
  CapturingResponseWriter answer =
      ServeSigned("POST", SnapshotsPath("/snap-1/restore", kUpperUUID), "", Manager("op-snap-00005"));
  EXPECT_EQ(answer.status(), 202) << answer.body();
  EXPECT_TRUE(Contains(answer.body(), "\"action\":\"restore-snapshot:snap-1\",\"resource_id\":\"" +
                                          std::string(kUUID) + "\""))
      << answer.body();
  Result<operation::Record> record = journal_->Get("op-snap-00005");
  ASSERT_TRUE(record);
  // The admission takes the operation id because the restored disk is named after it. The
  // comparison fails if the handler passes the id from the empty body instead of the one resolved
  // from the actor.
  EXPECT_EQ(record->lock_keys,
            Sorted(hypervisor::RestoreSnapshotAdmission(kUUID, "snap-1", "op-snap-00005").lock_keys));
  // One key more than a creation takes. As there, the fixed count guards against a change in the
  // admission function that both sides of the comparison would share.
  EXPECT_EQ(record->lock_keys.size(), 4u);
  EXPECT_TRUE(record->heavy_io);
  EXPECT_TRUE(record->destructive);
  // The worker's run starts in the background: let it end before counting.
  executor_.Release({R"({"restored":true})", std::nullopt});
  WaitFinal("op-snap-00005");
  ASSERT_EQ(executor_.requests().size(), 1u);
  // The empty body is forwarded as it is; the resolved operation id is not written into it.
  EXPECT_EQ(executor_.requests()[0].body, "");
}

TEST_F(SnapshotRoutesTest, WorkerDeletesAndRestoresWithTheResolvedOperationId) {
  struct Case {
    std::string_view method;
    std::string rest;
    std::string body;
    std::string operation_id;
    int status;
    std::string action;
    // What the journal record must agree with, both in lock keys and in the heavy-I/O flag.
    hypervisor::Admission admission;
    std::string result;
  };
  const std::string key = std::string(kKey);
  // The deletion has its operation id from the actor alone, while the restore repeats it in the
  // body, where the two must be equal to be accepted.
  const std::vector<Case> cases = {
      {"DELETE", "/" + key, "", "op-snap-00006", 200, "delete-snapshot:" + key,
       hypervisor::DeleteSnapshotAdmission(kUUID, kKey), R"({"snapshot_key":")" + key + R"(","deleted":true})"},
      {"POST", "/" + key + "/restore", R"({"operation_id":"op-snap-00007"})", "op-snap-00007", 202,
       "restore-snapshot:" + key, hypervisor::RestoreSnapshotAdmission(kUUID, kKey, "op-snap-00007"),
       R"({"snapshot_key":")" + key + R"(","restored":true,"power_state":"shutoff"})"},
  };
  for (const Case& c : cases) {
    CapturingResponseWriter answer =
        ServeTrusted(c.method, SnapshotsPath(c.rest, kUpperUUID), c.body, Manager(c.operation_id));
    EXPECT_EQ(answer.status(), c.status) << c.action << ": " << answer.body();
    EXPECT_TRUE(Contains(answer.body(), "\"result\":" + c.result)) << c.action << ": " << answer.body();
    // The worker's door leaves a journal record too, with the same action, resource and locks that
    // the agent's door derives from the request.
    Result<operation::Record> record = journal_->Get(c.operation_id);
    ASSERT_TRUE(record) << c.action;
    EXPECT_EQ(record->action, c.action);
    EXPECT_EQ(record->resource_id, kUUID);
    EXPECT_EQ(record->lock_keys, Sorted(c.admission.lock_keys)) << c.action;
    EXPECT_EQ(record->heavy_io, c.admission.heavy_io) << c.action;
    EXPECT_TRUE(record->destructive);
  }
  FakeHypervisor::SnapshotCalls calls = backend_.snapshot_calls();
  // The sizes are asserted first because the checks below index the first element, which would be
  // undefined on an empty list.
  ASSERT_EQ(calls.deletes.size(), 1u);
  ASSERT_EQ(calls.restores.size(), 1u);
  // The backend gets the resolved id even when only the actor carried it.
  EXPECT_EQ(calls.deletes[0].uuid, kUUID);
  EXPECT_EQ(calls.deletes[0].snapshot_key, kKey);
  EXPECT_EQ(calls.deletes[0].request.operation_id, "op-snap-00006");
  EXPECT_EQ(calls.restores[0].uuid, kUUID);
  EXPECT_EQ(calls.restores[0].snapshot_key, kKey);
  EXPECT_EQ(calls.restores[0].request.operation_id, "op-snap-00007");
}

}  // namespace
}  // namespace zarn::api
