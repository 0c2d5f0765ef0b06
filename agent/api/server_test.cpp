// The request API through its doors: signed requests against a real journal
// in a temporary directory, a fake backend and a fake worker executor.
#include "agent/api/server.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/api/responses.h"
#include "agent/api/server_test_fixture.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/operation/failure.h"
#include "base/log/log.h"
#include "gtest/gtest.h"
#include "wire/signing.h"

namespace zarn::api {

// Reaches the dispatch of catalog imports, whose routes are served elsewhere.
class ServerTestPeer {
 public:
  // The input is taken by value and moved on, so a caller hands over its run closure; whatever
  // that closure refers to must outlive the run, which can go on after this call returns.
  static void RunAsync(Server& server, ResponseWriter& writer, const HttpRequest& request, std::string_view body,
                       const auth::Actor& actor, MutationInput input) {
    server.runAsyncMutation(writer, request, body, actor, std::move(input));
  }
  // The worker's background path, as for a trusted request.
  static void RunAsyncInWorker(Server& server, ResponseWriter& writer, const HttpRequest& request,
                               const operation::Spec& spec, const MutationInput& input) {
    server.runAsyncInWorker(writer, request, spec, input);
  }
  // Reads the free slot count at this instant. Slots come back on another thread, so a caller that
  // expects a certain number has to poll.
  static size_t FreeSlots(Server& server) { return server.async_->async_slots.available(); }
};

namespace {

using namespace std::chrono_literals;
using test_support::FakeExecutor;
using test_support::FakeHypervisor;
using test_support::NotDispatchedError;
using test_support::SuperAdmin;

// Serves both as the request target and as an input to the operation fingerprint, so the tests
// compute the same fingerprint as the server only while both use this one string.
constexpr std::string_view kStoragePath = "/v1/storage/configuration";

// Only the managed directory varies; the other four are fixed siblings under /srv/zarn. A
// different argument changes the fingerprint, and one below a sibling makes the directories
// overlap. The text is pasted into the JSON unescaped, so it must not hold quotes or backslashes.
std::string StorageBody(std::string_view managed = "/srv/zarn/managed") {
  return std::string(R"({"managed_directory":")") + std::string(managed) +
         R"(","template_directory":"/srv/zarn/templates","seed_directory":"/srv/zarn/seeds",)"
         R"("user_iso_directory":"/srv/zarn/user-isos","rescue_directory":"/srv/zarn/rescue"})";
}

class ServerTest : public test_support::ServerFixture {
 protected:
  // Hands the fake to the fixture through a virtual call. It cannot be used from the base
  // constructor: the override is not in force there and backend_ does not exist yet. At teardown
  // backend_ is destroyed before the base part, so nothing may be running in the backend by then.
  hypervisor::Hypervisor& Backend() override { return backend_; }

  FakeHypervisor backend_;
};

// Each failing call spoils exactly one argument, so the error names the check that caught it. The
// pair 1023 and 1024 pins the smallest body limit that is accepted.
TEST_F(ServerTest, NewServerChecksItsInputs) {
  auth::Authenticator* authenticator = authenticator_.get();
  operation::Journal* journal = journal_.get();
  EXPECT_TRUE(Is(NewServer(nullptr, journal, &backend_, &broker_, 1024, 1s).error(), MissingServerDependency()));
  EXPECT_TRUE(Is(NewServer(authenticator, nullptr, &backend_, &broker_, 1024, 1s).error(), MissingServerDependency()));
  EXPECT_TRUE(Is(NewServer(authenticator, journal, nullptr, &broker_, 1024, 1s).error(), MissingServerDependency()));
  EXPECT_TRUE(Is(NewServer(authenticator, journal, &backend_, nullptr, 1024, 1s).error(), MissingServerDependency()));
  EXPECT_TRUE(Is(NewServer(authenticator, journal, &backend_, &broker_, 1023, 1s).error(), BodyLimitTooSmall()));
  EXPECT_TRUE(Is(NewServer(authenticator, journal, &backend_, &broker_, 1024, 0s).error(), TimeoutNotPositive()));
  // The admission timeout follows the operation timeout but stops at 2 seconds: 1s stays 1s, while
  // 600s becomes 2s.
  EXPECT_EQ(NewServer(authenticator, journal, &backend_, &broker_, 1024, 1s).value()->admission_timeout(), 1s);
  EXPECT_EQ(NewServer(authenticator, journal, &backend_, &broker_, 1024, 600s).value()->admission_timeout(), 2s);
}

TEST_F(ServerTest, PathsOutsideV1AreRefusedBeforeAuthentication) {
  // The bare prefix, the prefix with nothing after it, another version, and a known route with a
  // trailing slash. Each request is correctly signed, so the 404 cannot stem from a bad signature.
  for (std::string_view target : {"/v1", "/v1/", "/v2/health", "/v1/health/"}) {
    HttpRequest request = Signed("GET", target, "", SuperAdmin());
    std::string nonce(request.Head().Header(wire::kNonceHeader));
    CapturingResponseWriter answer = Serve(request, "");
    EXPECT_EQ(answer.status(), 404) << target;
    EXPECT_EQ(answer.body(), NotDispatchedError("not_found", "endpoint not found")) << target;
    // Authentication records the nonce of a request it accepts, which is how a replay is
    // recognised later. A nonce missing from the store therefore shows that the path was refused
    // first.
    EXPECT_FALSE(nonces_.Contains(nonce)) << target;
  }
}

TEST_F(ServerTest, EveryAnswerCarriesTheCommonHeaders) {
  // The target is one that gets a 404, so the headers are checked on a refusal and not just on a
  // successful route.
  CapturingResponseWriter answer = ServeSigned("GET", "/v1", "", SuperAdmin());
  EXPECT_EQ(answer.headers().Get("Cache-Control"), "no-store");
  EXPECT_EQ(answer.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(answer.headers().Get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(ServerTest, BodyAtTheLimitReachesAuthenticationAndOneMoreByteDoesNot) {
  std::string at_limit(1024, ' ');
  // Authenticated, then refused by the health route's method check.
  EXPECT_EQ(ServeSigned("POST", "/v1/health", at_limit, SuperAdmin()).status(), 405);

  std::string over_limit(1025, ' ');
  // The signature covers all 1025 bytes, so size is the only thing wrong with this request. The
  // absent nonce below shows that the size check comes before authentication.
  HttpRequest request = Signed("POST", "/v1/health", over_limit, SuperAdmin());
  std::string nonce(request.Head().Header(wire::kNonceHeader));
  CapturingResponseWriter answer = Serve(request, over_limit);
  EXPECT_EQ(answer.status(), 413);
  EXPECT_EQ(answer.body(), NotDispatchedError("body_too_large", "request body exceeds configured limit"));
  EXPECT_FALSE(nonces_.Contains(nonce));
}

class FailingBody : public BodyReader {
 public:
  // Fails on the first read and leaves the buffer untouched, as a connection that breaks before
  // any body arrives.
  Result<size_t> Read(char*, size_t) override { return Fail(NewError("connection reset")); }
};

TEST_F(ServerTest, UnreadableBodyIsInvalidBody) {
  HttpRequest request = Signed("POST", "/v1/health", "", SuperAdmin());
  // The body is swapped after signing. The answer is 400 and not 401, because the body has to be
  // read in full before its signature can be checked.
  request.body = std::make_shared<FailingBody>();
  CapturingResponseWriter answer;
  server_->ServeHTTP(answer, request);
  EXPECT_EQ(answer.status(), 400);
  EXPECT_EQ(answer.body(), NotDispatchedError("invalid_body", "could not read request body"));
}

TEST_F(ServerTest, AuthenticationFailures) {
  // A replay: the second use of a nonce, without dispatch_state.
  HttpRequest request = Signed("GET", "/v1/health", "", SuperAdmin());
  // Serving the same request object twice keeps its nonce and signature. ServeSigned would not do
  // here, since it signs each request afresh.
  CapturingResponseWriter first = Serve(request, "");
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(first.body(), "{\"service\":\"zarn-host-agent\",\"status\":\"ok\",\"version\":\"0.1.0\"}\n");
  // This answer cannot claim not_dispatched, as the other two failures in this test do: the first
  // use of the nonce did reach its route.
  CapturingResponseWriter replay = Serve(request, "");
  EXPECT_EQ(replay.status(), 401);
  EXPECT_EQ(replay.body(),
            "{\"error\":{\"code\":\"replayed_request\",\"message\":\"request nonce has already been used\","
            "\"retryable\":false}}\n");

  // A tampered body.
  HttpRequest tampered = Signed("POST", "/v1/health", "{}", SuperAdmin());
  // Signed over {} but sent as { }. Both are the same JSON value, so this shows that the signature
  // covers the exact bytes and not the parsed content.
  CapturingResponseWriter unauthorized = Serve(tampered, "{ }");
  EXPECT_EQ(unauthorized.status(), 401);
  EXPECT_EQ(unauthorized.body(), NotDispatchedError("unauthorized", "request authentication failed"));

  // The nonce store fails.
  nonces_.SetFailure(NewError("disk gone"));
  CapturingResponseWriter unavailable = ServeSigned("GET", "/v1/health", "", SuperAdmin());
  EXPECT_EQ(unavailable.status(), 503);
  EXPECT_EQ(unavailable.body(), NotDispatchedError("nonce_store_unavailable", "authentication state is unavailable"));
}

TEST_F(ServerTest, SystemRecoveryActorReachesOnlyItsOperationEndpoints) {
  // The actor is bound to one operation. Its operation_id is what the gate compares with the id in
  // the path.
  auth::Actor recovery{.system_recovery = true, .operation_id = "op-recover-0001"};
  std::string refusal = NotDispatchedError("forbidden", "system recovery actor is not authorized for this endpoint");
  struct Case {
    std::string_view method;
    std::string_view target;
  };
  // Two unrelated endpoints, then three near misses: the right path with the wrong method, the
  // right path for another operation, and the operation itself without a permitted subpath.
  for (Case refused :
       {Case{"GET", "/v1/health"}, Case{"GET", "/v1/vms"}, Case{"POST", "/v1/operations/op-recover-0001/inspect"},
        Case{"GET", "/v1/operations/op-other-00001/inspect"}, Case{"GET", "/v1/operations/op-recover-0001"}}) {
    CapturingResponseWriter answer = ServeSigned(refused.method, refused.target, "", recovery);
    EXPECT_EQ(answer.status(), 403) << refused.target;
    EXPECT_EQ(answer.body(), refusal) << refused.target;
  }
  // Past the gate (the operations collection itself answers).
  for (Case passed : {Case{"GET", "/v1/operations/op-recover-0001/inspect"},
                      Case{"GET", "/v1/operations/op-recover-0001/fence-resolution"},
                      Case{"POST", "/v1/operations/op-recover-0001/resolve-fence"}}) {
    EXPECT_NE(ServeSigned(passed.method, passed.target, "", recovery).status(), 403) << passed.target;
  }
}

TEST_F(ServerTest, HealthRoute) {
  EXPECT_EQ(ServeSigned("GET", "/v1/health", "", SuperAdmin()).status(), 200);

  CapturingResponseWriter post = ServeSigned("POST", "/v1/health", "", SuperAdmin());
  EXPECT_EQ(post.status(), 405);
  EXPECT_EQ(post.headers().Get("Allow"), "GET");
  EXPECT_EQ(post.body(), NotDispatchedError("method_not_allowed", "method is not allowed"));
  // Neither an extra segment nor an empty one is folded into the health route; paths are matched
  // as they were sent.
  EXPECT_EQ(ServeSigned("GET", "/v1/health/x", "", SuperAdmin()).status(), 404);
  EXPECT_EQ(ServeSigned("GET", "/v1//health", "", SuperAdmin()).status(), 404);

  // The code and message of the backend error travel unchanged into the answer, while its kind,
  // ErrUnavailable, goes with the 503. The answer carries no dispatch_state, unlike the refusals
  // made by the routing above.
  backend_.SetPingFailure(
      hypervisor::NewError(hypervisor::ErrUnavailable(), "libvirt_unavailable", "libvirt connection is not alive"));
  CapturingResponseWriter down = ServeSigned("GET", "/v1/health", "", SuperAdmin());
  EXPECT_EQ(down.status(), 503);
  EXPECT_EQ(down.body(),
            "{\"error\":{\"code\":\"libvirt_unavailable\",\"message\":\"libvirt connection is not alive\","
            "\"retryable\":false}}\n");
}

TEST_F(ServerTest, CapabilitiesAnswerTheBackendsRefusal) {
  CapturingResponseWriter answer = ServeSigned("GET", "/v1/capabilities", "", SuperAdmin());
  EXPECT_EQ(answer.status(), 501);
  EXPECT_EQ(answer.body(),
            "{\"error\":{\"code\":\"unsupported\",\"message\":\"Capabilities is not supported by this backend\","
            "\"retryable\":false}}\n");
  // The answer is 405 and not 501, so the method is checked before the backend is asked.
  EXPECT_EQ(ServeSigned("DELETE", "/v1/capabilities", "", SuperAdmin()).status(), 405);
}

// The control interface passes method, target and headers as separate fields. They must repeat
// what was signed, or authentication fails; the actor travels in the signed headers, and the body
// stays empty because an empty body was signed.
TEST_F(ServerTest, ServeAnswersThroughTheControlInterface) {
  HttpRequest signed_request = Signed("GET", "/v1/health", "", SuperAdmin());
  control::ApiRequest request;
  request.method = "GET";
  request.request_uri = "/v1/health";
  request.url = signed_request.url;
  request.headers = signed_request.headers;
  control::ApiResponse answer = server_->Serve(Background(), request);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"service\":\"zarn-host-agent\",\"status\":\"ok\",\"version\":\"0.1.0\"}\n");
}

TEST_F(ServerTest, ShutdownRefusesNewRequestsAndWaitsForRunningOnes) {
  backend_.HoldPing(true);
  // This request is held inside the backend's ping, which keeps it counted as running. ServeSigned
  // is then called from two threads, so the fixture helpers it uses must tolerate that.
  std::thread running([&] { EXPECT_EQ(ServeSigned("GET", "/v1/health", "", SuperAdmin()).status(), 200); });
  // Without this wait Shutdown could begin before the request is admitted. The thread would then
  // get 503 instead of 200, and Shutdown would have nothing to wait for.
  backend_.WaitPingEntered();

  // The held ping cannot end within these 50ms, so the first Shutdown must run into its deadline.
  auto [short_ctx, cancel_short] = WithTimeout(Background(), 50ms);
  Result<void> early = server_->Shutdown(short_ctx);
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), DeadlineExceeded()));

  // A Shutdown that timed out still leaves the server closed to new work, for signed requests and
  // for trusted worker requests alike.
  CapturingResponseWriter refused = ServeSigned("GET", "/v1/health", "", SuperAdmin());
  EXPECT_EQ(refused.status(), 503);
  EXPECT_EQ(refused.body(), NotDispatchedError("agent_shutting_down", "Agent is shutting down"));
  CapturingResponseWriter worker_refused = ServeTrusted("GET", "/v1/health", "", SuperAdmin("op-worker-0001"));
  EXPECT_EQ(worker_refused.status(), 503);

  // The ping has to be released before the join, or the join would never return.
  backend_.HoldPing(false);
  running.join();
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  // Shutdown may be called again after a timeout; with the last request gone it now succeeds.
  EXPECT_TRUE(server_->Shutdown(ctx));
}

TEST_F(ServerTest, StorageRouteRefusalsBeforeDispatch) {
  struct Case {
    std::string_view name;
    std::string_view method;
    std::string_view target;
    std::string body;
    auth::Actor actor;
    int status;
    std::string code;
  };
  // An ordinary admin with management rights, but not a super admin. Configuring storage needs the
  // latter.
  auth::Actor admin_only{.user_id = 7, .is_admin = true, .can_manage = true, .operation_id = "op-storage-0001"};
  // The rows pin the order of the checks. A caller without the right gets 403 even with a body
  // that is not JSON, so authorization precedes parsing. The last row passes every check on the
  // request and stops because no executor has been set.
  std::vector<Case> cases = {
      {"collection", "GET", "/v1/storage", "", SuperAdmin("op-storage-0001"), 404, "not_found"},
      {"deeper path", "POST", "/v1/storage/configuration/x", StorageBody(), SuperAdmin("op-storage-0001"), 404,
       "not_found"},
      {"not super admin", "POST", kStoragePath, "not json", admin_only, 403, "forbidden"},
      {"wrong method", "GET", kStoragePath, "", SuperAdmin("op-storage-0001"), 405, "method_not_allowed"},
      {"empty body", "POST", kStoragePath, "", SuperAdmin("op-storage-0001"), 400, "invalid_json"},
      {"unknown member", "POST", kStoragePath, R"({"other":1})", SuperAdmin("op-storage-0001"), 400, "invalid_json"},
      {"overlapping", "POST", kStoragePath, StorageBody("/srv/zarn/templates/managed"), SuperAdmin("op-storage-0001"),
       422, "invalid_storage_configuration"},
      {"no operation id", "POST", kStoragePath, StorageBody(), SuperAdmin(), 422, "invalid_operation_id"},
      {"no worker", "POST", kStoragePath, StorageBody(), SuperAdmin("op-storage-0001"), 503,
       "mutation_worker_unavailable"},
  };
  for (const Case& c : cases) {
    CapturingResponseWriter answer = ServeSigned(c.method, c.target, c.body, c.actor);
    EXPECT_EQ(answer.status(), c.status) << c.name;
    EXPECT_NE(answer.body().find("\"code\":\"" + c.code + "\""), std::string::npos) << c.name << answer.body();
    EXPECT_NE(answer.body().find("\"dispatch_state\":\"not_dispatched\""), std::string::npos) << c.name;
  }
  EXPECT_EQ(ServeSigned("GET", kStoragePath, "", SuperAdmin()).headers().Get("Allow"), "POST");
  // Not even the request that lacked only a worker left a record, so the operation id remains free
  // for a later attempt.
  EXPECT_TRUE(Is(journal_->Get("op-storage-0001").error(), operation::OperationNotFound()));
  EXPECT_EQ(ServeSigned("POST", kStoragePath, "", admin_only).body(),
            NotDispatchedError("forbidden", "actor is not authorized to configure host storage"));
}

TEST_F(ServerTest, IsolatedMutationIsDispatchedReplayedAndFinished) {
  // The fake holds a run until Release is called, so the operation is sure to be still dispatching
  // while the first requests below are answered.
  server_->SetMutationExecutor(&executor_);
  std::string body = StorageBody();
  auth::Actor actor = SuperAdmin("op-storage-0001");

  CapturingResponseWriter first = ServeSigned("POST", kStoragePath, body, actor);
  EXPECT_EQ(first.status(), 202) << first.body();
  // The fingerprint covers method, target and body. It decides below whether a second request with
  // the same operation id is a repeat or a conflict.
  std::string fingerprint = operation::Fingerprint("POST", kStoragePath, body);
  EXPECT_EQ(first.body(),
            "{\"operation_id\":\"op-storage-0001\",\"action\":\"configure-storage\","
            "\"resource_id\":\"host-storage\",\"request_fingerprint\":\"" +
                fingerprint +
                "\",\"status\":\"dispatching\",\"replayed\":false,"
                "\"effect_may_have_applied\":false,\"safe_to_resubmit\":false,\"retryable\":false}\n");

  // Signed anew with a fresh nonce, so authentication does not see a replay. The matching
  // operation id and fingerprint make it a repeat, which reports the current state and starts no
  // second run.
  CapturingResponseWriter repeat = ServeSigned("POST", kStoragePath, body, actor);
  EXPECT_EQ(repeat.status(), 202);
  EXPECT_NE(repeat.body().find("\"status\":\"dispatching\",\"replayed\":true"), std::string::npos) << repeat.body();

  // Only the managed directory differs, which is enough to change the fingerprint. The operation
  // id stays bound to the first request, so this one is refused with 409.
  CapturingResponseWriter conflict = ServeSigned("POST", kStoragePath, StorageBody("/srv/zarn/other"), actor);
  EXPECT_EQ(conflict.status(), 409);
  EXPECT_EQ(conflict.body(),
            "{\"error\":{\"code\":\"operation_id_conflict\",\"message\":\"operation_id is already bound to a "
            "different request\",\"retryable\":false}}\n");

  // The run ends on another thread, so the record must be awaited before its final fields are
  // read.
  executor_.Release({R"({"configured":true})", std::nullopt});
  operation::Record final_record = WaitFinal("op-storage-0001");
  EXPECT_EQ(final_record.state, operation::kStateSucceeded);
  ASSERT_TRUE(final_record.expected_state);
  EXPECT_EQ(final_record.expected_state->kind, "storage-configuration");
  EXPECT_EQ(final_record.expected_state->transition_id, "op-storage-0001");
  // This lock key ties all storage configurations together. An uncertain operation that holds the
  // same key can block them, as the fencing test shows.
  EXPECT_EQ(final_record.lock_keys, std::vector<std::string>{"storage-config"});
  EXPECT_TRUE(final_record.heavy_io);

  // Once the record is final a repeat gets 200 and the stored result, where it got 202 while the
  // operation was running.
  CapturingResponseWriter after = ServeSigned("POST", kStoragePath, body, actor);
  EXPECT_EQ(after.status(), 200);
  EXPECT_NE(after.body().find("\"status\":\"succeeded\",\"replayed\":true,\"result\":{\"configured\":true}"),
            std::string::npos)
      << after.body();

  // The worker got the request as the agent authenticated it.
  std::vector<worker::Request> requests = executor_.requests();
  // Four requests were posted under this operation id, yet only one run reached the executor.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].version, 1);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].request_target, kStoragePath);
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].actor, actor);
  EXPECT_EQ(requests[0].operation_id, "op-storage-0001");
  EXPECT_EQ(requests[0].fingerprint, fingerprint);
  EXPECT_TRUE(requests[0].Validate()) << requests[0].Validate().error().message();
  EXPECT_EQ(backend_.configure_calls(), 0);  // the agent process never runs the backend call
}

TEST_F(ServerTest, BodyOperationIdIsUsedForTheWorkerActor) {
  server_->SetMutationExecutor(&executor_);
  // Puts operation_id in front of the usual members: substr(1) drops the opening brace of the
  // storage body, because the new text brings its own.
  std::string body = R"({"operation_id":"op-from-body-01",)" + StorageBody().substr(1);
  EXPECT_EQ(ServeSigned("POST", kStoragePath, body, SuperAdmin()).status(), 202);
  executor_.Release({R"({"configured":true})", std::nullopt});
  WaitFinal("op-from-body-01");
  ASSERT_EQ(executor_.requests().size(), 1u);
  // The signed actor had no operation id. The one from the body is filled into the actor before
  // the worker receives it.
  EXPECT_EQ(executor_.requests()[0].actor.operation_id, "op-from-body-01");
}

TEST_F(ServerTest, StorageConfigurationRunIsLimitedTo120Seconds) {
  struct Case {
    std::chrono::seconds operation_timeout;
    std::chrono::seconds want;
  };
  int round = 0;
  // The run gets the smaller of the operation timeout and 120 seconds: 600s is cut to 120s, while
  // 60s stays as it is.
  for (Case c : {Case{600s, 120s}, Case{60s, 60s}}) {
    MakeServer(1024, c.operation_timeout);
    // MakeServer has replaced the server, so the executor has to be attached again. The executor
    // itself is kept and collects the limits of both rounds.
    server_->SetMutationExecutor(&executor_);
    // Each round needs its own id, here op-limit-0001 and op-limit-0002, since a known id would be
    // answered from the journal without a run.
    std::string operation_id = "op-limit-000" + std::to_string(++round);
    EXPECT_EQ(ServeSigned("POST", kStoragePath, StorageBody(), SuperAdmin(operation_id)).status(), 202);
    executor_.Release({R"({"configured":true})", std::nullopt});
    WaitFinal(operation_id);
  }
  std::vector<std::chrono::steady_clock::duration> limits = executor_.run_limits();
  ASSERT_EQ(limits.size(), 2u);
  // The limit is measured as time left when the run starts, so it falls slightly below the nominal
  // value. The 10 seconds of slack absorb a slow machine and still tell 120s from 60s or 600s.
  EXPECT_GT(limits[0], 110s);
  EXPECT_LE(limits[0], 120s);
  EXPECT_GT(limits[1], 50s);
  EXPECT_LE(limits[1], 60s);
}

TEST_F(ServerTest, FencedResourceIsAnsweredNotDispatched) {
  // A failed configuration never fences, so the fence comes from another
  // operation on the same lock key whose effect may have applied.
  operation::Spec fenced;
  fenced.operation_id = "op-earlier-0001";
  fenced.resource_id = "host-storage";
  fenced.action = "repair-storage";
  fenced.fingerprint = operation::Fingerprint("POST", "/v1/earlier", "");
  // The shared lock key is what makes this operation stand in the way of a storage configuration;
  // its action and fingerprint are different.
  fenced.lock_keys = {"storage-config"};
  operation::OperationAnswer earlier = journal_->Execute(
      Background(),
      [](const Context&) {
        // An uncertain mark without an underlying error is enough: the operation is recorded as
        // failed with an effect that may have applied, which is the state that fences.
        return operation::RunOutcome{"", operation::MarkUncertain(std::nullopt)};
      },
      fenced);
  // The rest of the test depends on this fence, so it stops here if the record did not end in the
  // state that causes one.
  ASSERT_EQ(earlier.record.state, operation::kStateFailed);
  ASSERT_TRUE(earlier.record.effect_may_have_applied);

  server_->SetMutationExecutor(&executor_);
  // A second attempt is made to show that the refused first one neither lifts the fence nor adds
  // an uncertain effect of its own; both get the same answer.
  for (std::string_view operation_id : {"op-storage-0002", "op-storage-0003"}) {
    CapturingResponseWriter answer =
        ServeSigned("POST", kStoragePath, StorageBody(), SuperAdmin(std::string(operation_id)));
    // The status is 200 because the operation exists and has a final record. The refusal is told
    // by that record: failed, no effect, safe to resubmit.
    EXPECT_EQ(answer.status(), 200) << operation_id;
    EXPECT_NE(answer.body().find("\"status\":\"failed\",\"replayed\":false,\"result\":{\"not_dispatched\":true},"
                                 "\"error\":{\"code\":\"operation_not_dispatched\",\"message\":\"operation did "
                                 "not cross the dispatch boundary\"},\"effect_may_have_applied\":false,"
                                 "\"safe_to_resubmit\":true"),
              std::string::npos)
        << answer.body();
  }
  EXPECT_TRUE(executor_.requests().empty());
}

TEST_F(ServerTest, FailedConfigurationDoesNotBlockTheNextOne) {
  server_->SetMutationExecutor(&executor_);
  EXPECT_EQ(ServeSigned("POST", kStoragePath, StorageBody(), SuperAdmin("op-storage-0001")).status(), 202);
  // The same kind of uncertain outcome fences a repair-storage operation in the test above. For
  // configure-storage it is recorded as result_unconfirmed and leaves the lock key free.
  executor_.Release({"", operation::MarkUncertain(NewError("worker vanished"))});
  operation::Record failed = WaitFinal("op-storage-0001");
  EXPECT_EQ(failed.error->code, "result_unconfirmed");
  // A fenced resource would have answered 200 with not_dispatched here; 202 means that the new
  // operation was really started. It needs no second Release to finish.
  EXPECT_EQ(ServeSigned("POST", kStoragePath, StorageBody(), SuperAdmin("op-storage-0002")).status(), 202);
  WaitFinal("op-storage-0002");
}

TEST_F(ServerTest, FailedIsolatedOperationLogsOneOutcomeLineAfterTheRun) {
  std::string log_path = dir_.path() + "/log";
  int log_fd = ::open(log_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(log_fd, 0);
  // Log output goes to the file from here on. The descriptor must stay open until the task that
  // writes the outcome line has ended.
  SetLogDescriptorForTesting(log_fd);

  server_->SetMutationExecutor(&executor_);
  EXPECT_EQ(ServeSigned("POST", kStoragePath, StorageBody(), SuperAdmin("op-storage-0001")).status(), 202);
  executor_.Release({"", operation::MarkUncertain(NewError("worker vanished"))});
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  EXPECT_TRUE(server_->Shutdown(ctx));  // waits for the task that logs
  // The logger has to let go of the descriptor before it is closed, or later lines would go to a
  // closed descriptor or to another file that reused its number.
  SetLogDescriptorForTesting(-1);
  ::close(log_fd);

  std::ifstream log(log_path);
  std::string line;
  std::vector<std::string> outcome_lines;
  while (std::getline(log, line)) {
    // Other log lines may be present, so only outcome lines are counted. Exactly one is expected,
    // whatever else was logged.
    if (line.find("Agent operation outcome") != std::string::npos) outcome_lines.push_back(line);
  }
  ASSERT_EQ(outcome_lines.size(), 1u);
  // The match ends at cause_code= and so requires the field without fixing its value.
  EXPECT_NE(outcome_lines[0].find("Agent operation outcome operation_id=op-storage-0001 action=configure-storage "
                                  "status=failed error_code=result_unconfirmed cause_code="),
            std::string::npos)
      << outcome_lines[0];
}

TEST_F(ServerTest, TrustedWorkerRequestRunsTheMutationInProcess) {
  auth::Actor actor = SuperAdmin("op-storage-0001");
  // No executor is set in this test. A trusted request does not need one, because it calls the
  // backend itself and answers with the final result instead of 202.
  CapturingResponseWriter answer = ServeTrusted("POST", kStoragePath, StorageBody(), actor);
  EXPECT_EQ(answer.status(), 200) << answer.body();
  EXPECT_NE(answer.body().find("\"status\":\"succeeded\",\"replayed\":false,\"result\":{\"configured\":true}"),
            std::string::npos)
      << answer.body();
  EXPECT_EQ(backend_.configure_calls(), 1);
  EXPECT_EQ(backend_.last_configuration().managed_directory, "/srv/zarn/managed");

  CapturingResponseWriter repeat = ServeTrusted("POST", kStoragePath, StorageBody(), actor);
  EXPECT_EQ(repeat.status(), 200);
  EXPECT_NE(repeat.body().find("\"replayed\":true"), std::string::npos);
  // The repeat is answered from the journal: the count of backend calls stays at 1.
  EXPECT_EQ(backend_.configure_calls(), 1);

  // A signed request without an operation id gets 422 and an oversized one gets 413. On the
  // trusted path both are simply an invalid worker request with status 400.
  CapturingResponseWriter no_operation = ServeTrusted("POST", kStoragePath, StorageBody(), SuperAdmin());
  EXPECT_EQ(no_operation.status(), 400);
  EXPECT_EQ(no_operation.body(), NotDispatchedError("invalid_worker_request", "worker request is invalid"));
  CapturingResponseWriter too_large =
      ServeTrusted("POST", kStoragePath, std::string(1025, ' '), SuperAdmin("op-storage-0002"));
  EXPECT_EQ(too_large.status(), 400);
}

TEST_F(ServerTest, TrustedWorkerFailureIsAnsweredByItsCode) {
  // MarkNotApplied states that nothing was changed, which is where the false effect and the true
  // safe_to_resubmit in the answer come from. The error's kind is ErrInvalidRequest, yet the
  // status is chosen by its code.
  backend_.SetConfigureFailure(operation::MarkNotApplied(hypervisor::NewError(
      hypervisor::ErrInvalidRequest(), "storage_path_not_allowed", "storage directory is not allowed")));
  CapturingResponseWriter answer = ServeTrusted("POST", kStoragePath, StorageBody(), SuperAdmin("op-storage-0001"));
  EXPECT_EQ(answer.status(), 503) << answer.body();  // no "invalid_" prefix: the default row
  EXPECT_NE(answer.body().find("\"error\":{\"code\":\"storage_path_not_allowed\""), std::string::npos) << answer.body();
  EXPECT_NE(answer.body().find("\"effect_may_have_applied\":false,\"safe_to_resubmit\":true"), std::string::npos);
}

// A run that waits until the test opens the gate.
class Gate {
 public:
  // Opening is permanent: runs already waiting are woken, and later ones pass without waiting.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits for the gate or for the end of the context, whichever comes first. If both have happened
  // the open gate wins, because the error is returned only while open_ is false.
  Result<std::string> Pass(const Context& ctx) {
    // Registered before mu_ is locked, since the callback locks mu_ too and must not run under a
    // lock held by this same thread. On return the lock, declared later, is released first, so the
    // registration is dropped with mu_ free.
    CancelRegistration wake = ctx.OnCancel([this] {
      // Taking the lock keeps the wake-up from falling between the waiter's check of the condition
      // and its sleep, where it would be lost.
      std::lock_guard inner(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return open_ || ctx.Done(); });
    if (!open_) return Fail(*ctx.Err());
    return std::string(R"({"imported":true})");
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
};

MutationInput ImportInput(Gate& gate, std::string id) {
  MutationInput input;
  input.resource_id = "template:" + id;
  input.action = "import-template";
  input.heavy_io = true;
  // The gate is captured by reference, so it must live until the run has ended. Tests that start
  // such a run wait for it before the gate goes out of scope.
  input.run = [&gate](const Context& ctx) { return gate.Pass(ctx); };
  return input;
}

// The resource id must agree with the one in ImportInput for the same id. The id also stands in
// for the body in the fingerprint, so the same operation id and template make a repeat rather than
// a conflict.
operation::Spec ImportSpec(const std::string& operation_id, const std::string& id) {
  operation::Spec spec;
  spec.operation_id = operation_id;
  spec.resource_id = "template:" + id;
  spec.action = "import-template";
  spec.fingerprint = operation::Fingerprint("POST", "/v1/templates", id);
  spec.heavy_io = false;
  return spec;
}

TEST_F(ServerTest, WorkerRunsAtMostTwoImportsInTheBackground) {
  // Kept closed while the three imports are started, so the first two still hold their slots when
  // the third arrives.
  Gate gate;
  HttpRequest request;
  request.method = "POST";
  // No signature is needed: the peer enters behind authentication, and the operation comes from
  // the spec.
  request.url = *wire::ParseRequestUri("/v1/templates");
  std::vector<int> statuses;
  std::string third_body;
  for (int i = 1; i <= 3; ++i) {
    std::string id = "tpl" + std::to_string(i);
    CapturingResponseWriter answer;
    ServerTestPeer::RunAsyncInWorker(*server_, answer, request, ImportSpec("op-import-000" + std::to_string(i), id),
                                     ImportInput(gate, id));
    statuses.push_back(answer.status());
    if (i == 3) third_body = answer.body();
  }
  // The templates differ, so the third import is not refused over its resource but for want of a
  // free slot. It gets 503 and a failed record that was never dispatched.
  EXPECT_EQ(statuses, (std::vector<int>{202, 202, 503}));
  EXPECT_NE(third_body.find("\"status\":\"failed\",\"replayed\":false,\"result\":{\"not_dispatched\":true},"
                            "\"error\":{\"code\":\"operation_not_dispatched\""),
            std::string::npos)
      << third_body;

  // The gate must open before Shutdown, which would otherwise wait for the blocked runs until its
  // 10 seconds are over.
  gate.Open();
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  EXPECT_TRUE(server_->Shutdown(ctx));  // waits for both background runs
  EXPECT_EQ(journal_->Get("op-import-0001")->state, operation::kStateSucceeded);
  EXPECT_EQ(journal_->Get("op-import-0002")->state, operation::kStateSucceeded);

  // A repeat of a finished import starts nothing.
  MakeServer(1024, 600s);
  CapturingResponseWriter repeat;
  ServerTestPeer::RunAsyncInWorker(*server_, repeat, request, ImportSpec("op-import-0001", "tpl1"),
                                   ImportInput(gate, "tpl1"));
  // On this background path a repeat is answered 202 even when the record is final, where a
  // repeated isolated mutation gets 200.
  EXPECT_EQ(repeat.status(), 202);
  EXPECT_NE(repeat.body().find("\"status\":\"succeeded\",\"replayed\":true"), std::string::npos) << repeat.body();
}

TEST_F(ServerTest, WorkerSlotsAreGivenBackWhenRunsEnd) {
  Gate gate;
  // Open from the start, so each run ends as soon as it begins and only the return of its slot is
  // under test.
  gate.Open();
  HttpRequest request;
  request.method = "POST";
  request.url = *wire::ParseRequestUri("/v1/templates");
  // Five rounds exceed the number of slots, so a slot that is not returned would also make a later
  // import fail.
  for (int i = 1; i <= 5; ++i) {
    std::string id = "tpl" + std::to_string(i);
    std::string operation_id = "op-import-000" + std::to_string(i);
    CapturingResponseWriter answer;
    ServerTestPeer::RunAsyncInWorker(*server_, answer, request, ImportSpec(operation_id, id), ImportInput(gate, id));
    EXPECT_EQ(answer.status(), 202) << i << answer.body();
    WaitFinal(operation_id);
    // The waiting task gives the slot back after the record is final.
    for (int spin = 0; spin < 200 && ServerTestPeer::FreeSlots(*server_) != kWorkerBackgroundSlots; ++spin) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ServerTestPeer::FreeSlots(*server_), kWorkerBackgroundSlots) << i;
  }
}

TEST_F(ServerTest, ImportInTheAgentProcessRunsWithTwoHours) {
  server_->SetMutationExecutor(&executor_);
  // This gate is never opened. In the agent process the import goes to the executor, so the
  // input's own run is not called; if it were, it would block here and the record would not become
  // final.
  Gate gate;
  HttpRequest request = Signed("POST", "/v1/templates", "{}", SuperAdmin("op-import-0001"));
  CapturingResponseWriter answer;
  // The actor is passed in directly, since this call starts behind authentication.
  ServerTestPeer::RunAsync(*server_, answer, request, "{}", SuperAdmin("op-import-0001"), ImportInput(gate, "tpl1"));
  EXPECT_EQ(answer.status(), 202) << answer.body();
  executor_.Release({R"({"imported":true})", std::nullopt});
  WaitFinal("op-import-0001");
  std::vector<std::chrono::steady_clock::duration> limits = executor_.run_limits();
  ASSERT_EQ(limits.size(), 1u);
  // Two hours are 7200 seconds, far above the 120 seconds given to a storage configuration. The
  // lower bound leaves 10 seconds for the time spent before the limit is measured.
  EXPECT_GT(limits[0], 7190s);
  EXPECT_LE(limits[0], 7200s);
}

}  // namespace
}  // namespace zarn::api
