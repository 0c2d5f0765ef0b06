/*
 * Takes requests in through two doors, checks them, routes them by path and runs mutations through
 * the operation journal. ServeHTTP reads and authenticates a request, while
 * ServeTrustedWorkerRequest takes one with its actor already settled and marks its context; both
 * end in route. A mutation is turned into an operation::Spec, then goes to the executor if one is
 * set, or runs in this process if the request carries the mark. Background runs use the server's
 * own context instead of the request's, and waiter threads log their outcome. Two wait groups
 * count requests and waiters, and shutdown must drain them in that order.
 */
#include "agent/api/server.h"

#include <algorithm>
#include <utility>

#include "agent/api/body.h"
#include "agent/api/identifiers.h"
#include "agent/api/responses.h"
#include "agent/operation/admission.h"
#include "base/log/log.h"
#include "wire/signing.h"
#include "base/sync/thread.h"

namespace zarn::api {
namespace {

// Set only by ServeTrustedWorkerRequest: no header, query or body maps to it.
const ContextKey<bool> kTrustedWorkerRequestKey("trusted worker request");

// A request without the mark yields a null pointer, which counts as untrusted.
bool IsTrustedWorkerRequest(const HttpRequest& request) {
  const bool* mark = request.context.Value(kTrustedWorkerRequestKey);
  return mark != nullptr && *mark;
}

// The decoded path without its leading "/", split at every "/"; empty
// segments stay.
std::vector<std::string> PathSegments(std::string_view path) {
  // For example "/v1/vms/abc" gives "v1", "vms", "abc", and "/v1//x" gives "v1", "", "x". Routes
  // count segments, so dropping the empty one would make two different paths look alike.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> segments;
  while (true) {
    size_t slash = path.find('/');
    // Without a further slash the length is npos, which substr cuts to the rest of the path, so
    // the last segment is stored before the return.
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Releases one admitted request when the door returns.
class RequestDone {
 public:
  // Create it only after beginRequest has returned true: it gives back the count taken there. A
  // Done without that Add would unbalance the group, which is also why copying is deleted.
  explicit RequestDone(WaitGroup& group) : group_(group) {}
  ~RequestDone() { group_.Done(); }
  RequestDone(const RequestDone&) = delete;
  RequestDone& operator=(const RequestDone&) = delete;

 private:
  WaitGroup& group_;
};

void WriteShuttingDown(ResponseWriter& writer) {
  WritePreDispatchError(writer, 503, "agent_shutting_down", "Agent is shutting down");
}

// Attaches no record, so the caller learns that the id is taken but is not shown the operation
// that holds it.
void WriteOperationIDConflict(ResponseWriter& writer) {
  WriteErrorDocument(writer, ErrorDocument{409, "operation_id_conflict",
                                           "operation_id is already bound to a different request", "", std::nullopt});
}

bool IsRecordStatus(const operation::Record& record, std::string_view state) { return record.state == state; }

}  // namespace

const Error& MissingServerDependency() {
  // A function-local static is built on first use, in a thread-safe way, so the error does not
  // depend on the order in which static objects of different files are set up.
  static const Error error = NewError("authenticator, journal, hypervisor, and console broker are required");
  return error;
}

const Error& BodyLimitTooSmall() {
  static const Error error = NewError("max body size must be at least 1024 bytes");
  return error;
}

const Error& TimeoutNotPositive() {
  static const Error error = NewError("operation timeout must be positive");
  return error;
}

Result<std::unique_ptr<Server>> NewServer(auth::Authenticator* authenticator, operation::Journal* journal,
                                          hypervisor::Hypervisor* hypervisor, console::Broker* console,
                                          int64_t max_body_bytes, std::chrono::nanoseconds operation_timeout) {
  // The pointers are checked first because they are turned into references below, and a reference
  // cannot stand for a missing part.
  if (authenticator == nullptr || journal == nullptr || hypervisor == nullptr || console == nullptr) {
    return Fail(MissingServerDependency());
  }
  if (max_body_bytes < kMinBodyBytes) return Fail(BodyLimitTooSmall());
  if (operation_timeout <= std::chrono::nanoseconds::zero()) return Fail(TimeoutNotPositive());
  // The constructor is private and std::make_unique has no access to it; this function is a
  // friend, so it calls new itself.
  return std::unique_ptr<Server>(
      new Server(*authenticator, *journal, *hypervisor, *console, max_body_bytes, operation_timeout));
}

Server::Server(auth::Authenticator& authenticator, operation::Journal& journal, hypervisor::Hypervisor& hypervisor,
               console::Broker& console, int64_t max_body_bytes, std::chrono::nanoseconds operation_timeout)
    : authenticator_(authenticator),
      journal_(journal),
      hypervisor_(hypervisor),
      console_(console),
      max_body_bytes_(max_body_bytes),
      operation_timeout_(operation_timeout),
      admission_timeout_(
          std::min<std::chrono::nanoseconds>(operation_timeout, std::chrono::nanoseconds(kMaxAdmissionTimeout))) {
  // This context does not derive from any request, so a background run can go on after its request
  // has been answered. The destructor and the first Shutdown cancel it.
  CancelableContext background = WithCancel(Background());
  background_ctx_ = background.context;
  background_cancel_ = background.cancel;
}

Server::~Server() {
  // Cancelling first lets the runs end early instead of using up their limits, which for an import
  // may be two hours. The wait covers the waiter tasks but not requests still being served, so
  // those must have ended before the server is destroyed.
  background_cancel_();
  // The wait tasks end once the journal has finished their runs.
  (void)async_->async_wg.Wait(Background());
}

// The closing check and the Add share one lock. Otherwise Shutdown could find the count at zero
// and return while a request that had just passed the check was still on its way in. A true result
// obliges the caller to call Done once.
bool Server::beginRequest() {
  std::lock_guard lock(lifecycle_mu_);
  if (closing_) return false;
  request_wg_.Add(1);
  return true;
}

Result<void> Server::Shutdown(const Context& ctx) {
  {
    // The lock is dropped before the waits, so that new requests can still take it and be refused.
    // A later call skips the cancel but waits again, which lets a caller try once more after its
    // context has run out.
    std::lock_guard lock(lifecycle_mu_);
    if (!closing_) {
      closing_ = true;
      background_cancel_();
    }
  }
  // Requests drain first because an admitted one may still start an outcome waiter and so add to
  // async_wg. Both waits use the same context, so a deadline covers them together.
  if (Result<void> requests = request_wg_.Wait(ctx); !requests) return requests;
  return async_->async_wg.Wait(ctx);
}

void Server::ServeHTTP(ResponseWriter& writer, HttpRequest& request) {
  // Set before any refusal, so that refusals carry these headers too.
  SetResponseHeaders(writer);
  if (!beginRequest()) {
    WriteShuttingDown(writer);
    return;
  }
  RequestDone done(request_wg_);

  const std::string& path = request.url.path;
  // The prefix test runs first, so back() is never called on an empty path. "/v1/" itself ends in
  // a slash and gets 404.
  if (!StartsWith(path, "/v1/") || path.back() == '/') {
    WriteNotFound(writer);
    return;
  }
  // The body has to be read before authentication, because the authenticator takes it as input.
  // The limit therefore also bounds what an unauthenticated caller can make the agent hold.
  Result<std::string> body = ReadBoundedBody(request, max_body_bytes_);
  if (!body) {
    if (Is(body.error(), RequestBodyTooLarge())) {
      WritePreDispatchError(writer, 413, "body_too_large", "request body exceeds configured limit");
    } else {
      WritePreDispatchError(writer, 400, "invalid_body", "could not read request body");
    }
    return;
  }
  Result<auth::Actor> actor = authenticator_.Authenticate(request.Head(), *body);
  if (!actor) {
    // Kept apart from 401 because a store that cannot answer says nothing about the caller's
    // credentials.
    if (Is(actor.error(), auth::NonceStoreUnavailable())) {
      WritePreDispatchError(writer, 503, "nonce_store_unavailable", "authentication state is unavailable");
    } else if (Is(actor.error(), auth::NonceAlreadyUsed())) {
      // Does not use the pre-dispatch helper, whose answers say "not_dispatched": the earlier
      // request with this nonce may well have been dispatched.
      WriteErrorDocument(
          writer, ErrorDocument{401, "replayed_request", "request nonce has already been used", "", std::nullopt});
    } else {
      WritePreDispatchError(writer, 401, "unauthorized", "request authentication failed");
    }
    return;
  }
  route(writer, request, *body, *actor);
}

void Server::ServeTrustedWorkerRequest(ResponseWriter& writer, HttpRequest& request, std::string_view body,
                                       const auth::Actor& actor) {
  SetResponseHeaders(writer);
  if (!beginRequest()) {
    WriteShuttingDown(writer);
    return;
  }
  RequestDone done(request_wg_);

  // The size is cast to a signed type to match the limit, and a body of exactly the limit passes.
  // The operation id must be present because runIsolatedMutation always puts the resolved id into
  // the actor it sends to a worker.
  if (static_cast<int64_t>(body.size()) > max_body_bytes_ || actor.operation_id.empty()) {
    WritePreDispatchError(writer, 400, "invalid_worker_request", "worker request is invalid");
    return;
  }
  // The mark goes on a copy, so the caller's request stays unmarked.
  HttpRequest trusted = request;
  trusted.context = WithValue(request.context, kTrustedWorkerRequestKey, true);
  route(writer, trusted, body, actor);
}

control::ApiResponse Server::Serve(const Context& ctx, const control::ApiRequest& api_request) {
  HttpRequest request;
  request.method = api_request.method;
  request.url = api_request.url;
  request.headers = api_request.headers;
  request.body = std::make_shared<StringBody>(api_request.body);
  request.context = ctx;
  CapturingResponseWriter writer(kMaxCapturedBodyBytes);
  ServeHTTP(writer, request);
  // Status 0 means that no handler set one, and it is reported as 200.
  return control::ApiResponse{writer.status() == 0 ? 200 : writer.status(), writer.headers().list(), writer.body()};
}

// ---- routing ----

void Server::route(ResponseWriter& writer, const HttpRequest& request, std::string_view body,
                   const auth::Actor& actor) {
  std::vector<std::string> segments = PathSegments(request.url.path);
  // The size test protects the access to segments[1] below.
  if (segments.size() < 2 || segments[0] != "v1") {
    WriteNotFound(writer);
    return;
  }
  // A recovery actor is held to its own operation before any collection is looked at. With
  // operation id "op-1" it may GET /v1/operations/op-1/inspect, but neither the same path for
  // "op-2" nor /v1/operations/op-1, which has three segments instead of four. A new recovery
  // endpoint must be added to this list to be reachable.
  if (actor.system_recovery) {
    bool allowed = actor.user_id == 0 && !actor.operation_id.empty() && segments.size() == 4 &&
                   segments[1] == "operations" && segments[2] == actor.operation_id &&
                   ((segments[3] == "inspect" && request.method == "GET") ||
                    (segments[3] == "fence-resolution" && request.method == "GET") ||
                    (segments[3] == "resolve-fence" && request.method == "POST"));
    if (!allowed) {
      WritePreDispatchError(writer, 403, "forbidden", "system recovery actor is not authorized for this endpoint");
      return;
    }
  }
  const std::string& collection = segments[1];
  if (collection == "health") {
    routeHealth(writer, request, segments);
  } else if (collection == "capabilities") {
    routeCapabilities(writer, request, segments);
  } else if (collection == "storage") {
    routeStorage(writer, request, segments, body, actor);
  } else if (collection == "vms") {
    routeVMs(writer, request, segments, body, actor);
  } else if (collection == "operations") {
    routeOperations(writer, request, segments, body, actor);
  } else if (collection == "templates") {
    routeTemplates(writer, request, segments, body, actor);
  } else if (collection == "rescue-templates") {
    routeRescueTemplates(writer, request, segments, body, actor);
  } else if (collection == "user-isos") {
    routeUserISOs(writer, request, segments, body, actor);
  } else {
    WriteNotFound(writer);
  }
}

void Server::routeHealth(ResponseWriter& writer, const HttpRequest& request, const std::vector<std::string>& segments) {
  // The segment count tells the two refusals apart: POST /v1/health is a known path with a wrong
  // method and gets 405, while GET /v1/health/x gets 404.
  if (segments.size() != 2 || request.method != "GET") {
    MethodOrNotFound(writer, segments.size() == 2, {"GET"});
    return;
  }
  // Health depends on the hypervisor answering, so a live agent with an unreachable backend
  // reports an error, for example 503 "backend_timeout" when the ping runs out of time.
  if (Result<void> alive = hypervisor_.Ping(request.context); !alive) {
    WriteMappedError(writer, alive.error(), std::nullopt);
    return;
  }
  WriteJsonText(writer, 200, R"({"service":"zarn-host-agent","status":"ok","version":"0.1.0"})");
}

void Server::routeCapabilities(ResponseWriter& writer, const HttpRequest& request,
                               const std::vector<std::string>& segments) {
  if (segments.size() != 2 || request.method != "GET") {
    MethodOrNotFound(writer, segments.size() == 2, {"GET"});
    return;
  }
  WriteResult(writer, hypervisor_.Capabilities(request.context));
}

// ---- mutations ----

void Server::runMutationExpected(ResponseWriter& writer, const HttpRequest& request, std::string_view body,
                                 const auth::Actor& actor, MutationInput input) {
  // The id may come from the actor or from the body. A failure to settle on one is answered here,
  // before the journal has heard of the operation.
  Result<std::string> operation_id = ResolveOperationID(actor.operation_id, input.body_operation_id);
  if (!operation_id) {
    WritePreDispatchError(writer, 422, "invalid_operation_id", operation_id.error().message());
    return;
  }
  operation::Spec spec;
  spec.operation_id = *operation_id;
  spec.resource_id = input.resource_id;
  spec.action = input.action;
  // Ties the operation id to this exact method, target and body. Reusing the id with another body
  // gives another fingerprint, by which the journal can tell a repeat from a conflict.
  spec.fingerprint = operation::Fingerprint(request.method, wire::RequestTarget(request.url), body);
  spec.destructive = input.destructive;
  if (input.expected_state) {
    spec.expected_state = *input.expected_state;
    // The transition always carries the resolved operation id, whatever the route put there.
    spec.expected_state->transition_id = *operation_id;
  }
  spec.lock_keys = input.lock_keys;
  spec.heavy_io = input.heavy_io;
  spec.supersedes_operation_id = input.supersedes_operation_id;

  // The executor is tested first, so a process that has one never runs the backend call itself,
  // even for a marked request.
  if (mutation_executor_ != nullptr) {
    std::chrono::nanoseconds run_timeout = operation_timeout_;
    if (spec.action == "configure-storage") {
      // Takes the smaller limit: an operation time-out of 300 s becomes 120 s here, while one of
      // 60 s stays.
      run_timeout = std::min<std::chrono::nanoseconds>(run_timeout, kStorageConfigurationRunLimit);
    }
    runIsolatedMutation(writer, request, body, actor, spec, run_timeout);
  } else if (IsTrustedWorkerRequest(request)) {
    // The worker's journal holds nothing but this operation, so it could
    // never find the predecessor a force deletion supersedes and would
    // refuse every one. The agent's journal has checked the supersession at
    // admission and lifts the predecessor's fence when the outcome arrives.
    spec.supersedes_operation_id.clear();
    runInWorker(writer, request, spec, input);
  } else {
    // With neither an executor nor the mark the mutation is refused; there is no fallback to
    // running it in this process.
    WritePreDispatchError(writer, 503, "mutation_worker_unavailable", "isolated mutation worker is unavailable");
  }
}

void Server::runIsolatedMutation(ResponseWriter& writer, const HttpRequest& request, std::string_view body,
                                 const auth::Actor& actor, const operation::Spec& spec,
                                 std::chrono::nanoseconds run_timeout) {
  // A limit of zero or less falls back to the operation time-out, so the run does not start with
  // its time already spent.
  if (run_timeout <= std::chrono::nanoseconds::zero()) run_timeout = operation_timeout_;
  worker::Request worker_request;
  worker_request.version = 1;
  worker_request.method = request.method;
  // Method, target and body are passed on as they went into the fingerprint, because the worker's
  // router computes it again from them.
  worker_request.request_target = wire::RequestTarget(request.url);
  worker_request.body = std::string(body);
  worker_request.actor = actor;
  // The id may have come from the body alone, and the worker's door refuses an actor whose
  // operation id is empty.
  worker_request.actor.operation_id = spec.operation_id;
  worker_request.operation_id = spec.operation_id;
  worker_request.fingerprint = spec.fingerprint;

  worker::Executor* executor = mutation_executor_;
  // Captures by value, since the run can start or continue after this function has returned. The
  // executor is held as a plain pointer and must outlive the run.
  operation::RunFunction run = [executor, worker_request](const Context& run_ctx) {
    worker::MutationOutcome outcome = executor->Execute(run_ctx, worker_request);
    return operation::RunOutcome{std::move(outcome.result), std::move(outcome.failure)};
  };
  // Two contexts with different jobs: the request's, cut to the admission time-out, bounds how
  // long the caller waits for admission, while background_ctx_ with run_timeout governs the run. A
  // caller that goes away thus does not stop an admitted mutation.
  CancelableContext admission = WithTimeout(request.context, admission_timeout_);
  operation::OperationAnswer answer =
      journal_.ExecuteBackground(admission.context, background_ctx_, run_timeout, std::move(run), spec);
  admission.cancel();

  // Nothing was reserved in this process for the run, so the waiter has nothing to give back and
  // just logs the outcome.
  if (answer.done) startOutcomeWaiter(spec.operation_id, answer.done, [] {});

  // The order of these cases matters. A conflict or a dispatch already starting has an answer of
  // its own. A refused admission is tested before the general error, so the caller gets 200 with
  // the record that says nothing was dispatched. Without an error, a final record gives 200 and
  // one still under way 202.
  if (answer.error && Is(*answer.error, operation::OperationPayloadConflict())) {
    WriteOperationIDConflict(writer);
  } else if (answer.error && Is(*answer.error, operation::OperationDispatchAlreadyStarting())) {
    WriteOperationStarting(writer, answer.record);
  } else if (operation::WasNotDispatched(answer.record)) {
    WriteOperationResponse(writer, 200, answer.replayed, answer.record);
  } else if (answer.error) {
    WriteMappedError(writer, *answer.error, answer.record);
  } else if (operation::TerminalState(answer.record.state)) {
    WriteOperationResponse(writer, 200, answer.replayed, answer.record);
  } else {
    WriteOperationResponse(writer, 202, answer.replayed, answer.record);
  }
}

void Server::runInWorker(ResponseWriter& writer, const HttpRequest& request, const operation::Spec& spec,
                         const MutationInput& input) {
  // Adapts the route's Result to the journal's outcome: a failure travels with an empty result, a
  // success with no failure.
  operation::RunFunction run = [route_run = input.run](const Context& run_ctx) {
    Result<std::string> result = route_run(run_ctx);
    if (!result) return operation::RunOutcome{"", result.error()};
    return operation::RunOutcome{std::move(*result), std::nullopt};
  };
  // One context covers both admission and the run, because here the request waits for the effect.
  CancelableContext execution = WithTimeout(request.context, operation_timeout_);
  operation::OperationAnswer answer = journal_.Execute(execution.context, run, spec);
  execution.cancel();
  // Logged directly, since this path waits for the run and starts no outcome waiter.
  LogOperationOutcome(answer.record);

  const operation::Record& record = answer.record;
  if (answer.error && Is(*answer.error, operation::OperationPayloadConflict())) {
    WriteOperationIDConflict(writer);
  } else if (answer.error && Is(*answer.error, operation::OperationDispatchAlreadyStarting())) {
    // The failed record is tested before the general error below, so a failure is answered from
    // what the journal recorded and not from the error returned beside it.
    WriteOperationStarting(writer, record);
  } else if (operation::WasNotDispatched(record) || IsRecordStatus(record, operation::kStateFailed)) {
    WriteOperationFailure(writer, answer.replayed, record);
  } else if (answer.error) {
    WriteMappedError(writer, *answer.error, record);
  } else if (IsRecordStatus(record, operation::kStateDispatching) ||
             IsRecordStatus(record, operation::kStateReserved)) {
    WriteOperationResponse(writer, 202, answer.replayed, record);
  } else {
    // The route's success status belongs to the first run. If a route sets 201, the first answer
    // is 201 and a repeat of the same request gets 200.
    WriteOperationResponse(writer, answer.replayed ? 200 : input.success_status, answer.replayed, record);
  }
}

void Server::startOutcomeWaiter(const std::string& operation_id, std::shared_ptr<operation::DoneSignal> done,
                                std::move_only_function<void()> after) {
  // The task holds only what outlives the server's destructor wait: the
  // shared state and the journal, which outlives the server.
  auto give_back = std::make_shared<std::move_only_function<void()>>(std::move(after));
  // The callback sits behind a shared pointer because it must be reachable from two places: the
  // thread that normally calls it, and this function when no thread could be started. It runs once
  // either way.
  Result<void> started = StartThread(
      async_->async_wg, [state = async_, journal = &journal_, operation_id, done = std::move(done), give_back] {
        (void)done->Wait(Background());
        // A record that cannot be read costs just the log line; the callback below still runs, so
        // a slot or claim is not lost with it.
        if (Result<operation::Record> record = journal->Get(operation_id)) LogOperationOutcome(*record);
        (*give_back)();
      });
  if (!started) {
    // No thread: the journal still finishes the record; the outcome line is
    // lost and what `after` gives back is given back now.
    (*give_back)();
  }
}

// insert() tests and adds in one step under the lock, so of two callers with the same id exactly
// one gets true. That caller must see to it that releaseAsync is called.
bool Server::AsyncState::claimAsync(const std::string& operation_id) {
  std::lock_guard lock(async_mu);
  return async_running.insert(operation_id).second;
}

void Server::AsyncState::releaseAsync(const std::string& operation_id) {
  std::lock_guard lock(async_mu);
  async_running.erase(operation_id);
}

void Server::runAsyncMutation(ResponseWriter& writer, const HttpRequest& request, std::string_view body,
                              const auth::Actor& actor, MutationInput input) {
  Result<std::string> operation_id = ResolveOperationID(actor.operation_id, input.body_operation_id);
  if (!operation_id) {
    WritePreDispatchError(writer, 422, "invalid_operation_id", operation_id.error().message());
    return;
  }
  operation::Spec spec;
  spec.operation_id = *operation_id;
  spec.resource_id = input.resource_id;
  spec.action = input.action;
  spec.fingerprint = operation::Fingerprint(request.method, wire::RequestTarget(request.url), body);
  spec.destructive = input.destructive;
  spec.lock_keys = input.lock_keys;
  spec.heavy_io = input.heavy_io;

  if (mutation_executor_ != nullptr) {
    // The import limit is passed as it is, without a minimum against the operation time-out, so an
    // import may run far longer than other mutations.
    runIsolatedMutation(writer, request, body, actor, spec, kCatalogImportRunLimit);
  } else if (IsTrustedWorkerRequest(request)) {
    runAsyncInWorker(writer, request, spec, input);
  } else {
    WritePreDispatchError(writer, 503, "mutation_worker_unavailable", "isolated mutation worker is unavailable");
  }
}

// Takes what an import needs in steps: the journal's reservation, the claim on the id, then a
// slot. Each early return must give back what was taken before it. After a successful start the
// claim and the slot belong to the outcome waiter.
void Server::runAsyncInWorker(ResponseWriter& writer, const HttpRequest& request, const operation::Spec& spec,
                              const MutationInput& input) {
  operation::OperationAnswer reserved = journal_.Reserve(spec);
  if (reserved.error) {
    if (Is(*reserved.error, operation::OperationPayloadConflict())) {
      WriteOperationIDConflict(writer);
    } else {
      WriteMappedError(writer, *reserved.error, std::nullopt);
    }
    return;
  }
  const bool replayed = reserved.replayed;
  // A record beyond "reserved" was already dispatched or settled by an earlier request, so it is
  // reported as it stands and nothing is started.
  if (reserved.record.state != operation::kStateReserved) {
    WriteOperationResponse(writer, 202, replayed, reserved.record);
    return;
  }
  // Two requests with the same id can both see the reserved record. The claim lets one go on and
  // answers the other with "operation_starting".
  if (!async_->claimAsync(spec.operation_id)) {
    WriteOperationStarting(writer, reserved.record);
    return;
  }
  // Does not wait for a free slot: with two imports running, a third is failed at once. Its record
  // is marked as not dispatched while the claim is still held, so no other request can claim the
  // id while the record still looks ready to start.
  std::optional<ReleaseFunc> slot = async_->async_slots.TryTake();
  if (!slot) {
    Result<operation::Record> failed = journal_.FailNotDispatched(spec.operation_id);
    async_->releaseAsync(spec.operation_id);
    if (!failed) {
      WriteMappedError(writer, failed.error(), reserved.record);
    } else {
      WriteOperationFailure(writer, false, *failed);
    }
    return;
  }

  operation::RunFunction run = [route_run = input.run](const Context& run_ctx) {
    Result<std::string> result = route_run(run_ctx);
    if (!result) return operation::RunOutcome{"", result.error()};
    return operation::RunOutcome{std::move(*result), std::nullopt};
  };
  // The short limit applies to admission alone; the import runs under the background context for
  // up to 7200 s.
  CancelableContext admission = WithTimeout(request.context, admission_timeout_);
  operation::OperationAnswer answer =
      journal_.ExecuteBackground(admission.context, background_ctx_, kCatalogImportRunLimit, std::move(run), spec);
  admission.cancel();

  // Without a done signal there is no run to wait for, so no waiter will return the slot and the
  // claim. They are given back here before any answer is written.
  if (answer.error || !answer.done) {
    (*slot)();
    async_->releaseAsync(spec.operation_id);
    if (!answer.error) {
      WriteOperationResponse(writer, 202, replayed, answer.record);
    } else if (Is(*answer.error, operation::OperationDispatchAlreadyStarting())) {
      WriteOperationStarting(writer, answer.record);
    } else if (operation::WasNotDispatched(answer.record)) {
      WriteOperationFailure(writer, false, answer.record);
    } else {
      WriteMappedError(writer, *answer.error, answer.record);
    }
    return;
  }
  // The callback takes over the slot and holds the shared state instead of the server. If no
  // thread can be started, startOutcomeWaiter calls it at once, and the slot is then free while
  // the import still runs.
  startOutcomeWaiter(spec.operation_id, answer.done,
                     [state = async_, operation_id = spec.operation_id, token = std::move(*slot)]() mutable {
                       state->releaseAsync(operation_id);
                       token();
                     });
  // Uses the flag from Reserve, because ExecuteBackground always meets a record that already
  // exists, even when this very request made it.
  WriteOperationResponse(writer, 202, replayed, answer.record);
}

void LogOperationOutcome(const operation::Record& record) {
  if (record.state != operation::kStateFailed) return;
  std::string error_code;
  // Logs the code only if it is short and plain snake case; otherwise the field stays empty. The
  // error's message is left out altogether, so free text from a backend does not enter the line.
  if (record.error && record.error->code.size() <= 64 && ValidLowerSnakeCode(record.error->code)) {
    error_code = record.error->code;
  }
  Logf("Agent operation outcome operation_id={} action={} status={} error_code={} cause_code={}", record.operation_id,
       record.action, record.state, error_code, record.cause_code);
}

}  // namespace zarn::api
