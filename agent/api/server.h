// Server: the request API of the agent process and of each worker process.
//
// Every request the panel addresses to the agent comes through one of two
// doors:
//   - ServeHTTP: a signed request in the agent process (from the control
//     channel). Refusals before routing, in order: shutting down (503
//     "agent_shutting_down"); a path not under "/v1/" or ending in "/" (404);
//     a body over the limit (413) or unreadable (400); authentication (503
//     "nonce_store_unavailable", 401 "replayed_request", 401
//     "unauthorized").
//   - ServeTrustedWorkerRequest: the worker process's one request, already
//     authenticated by the agent process; it is marked trusted, so its
//     mutation runs through the worker's own journal.
// Both hand the request, body and actor to the top-level router.
//
// Mutations: in the agent process (an executor is set) the journal admits
// the operation and runs it in the background through the executor; the
// answer never waits for the effect (202 "dispatching", 200 once final or
// refused at admission). In the worker (trusted mark, no executor) the
// journal runs the route's backend call while the request waits.
//
//   Result<std::unique_ptr<Server>> server = NewServer(&authenticator, &journal, &backend,
//                                                     &broker, max_body_bytes, timeout);
//   (*server)->SetMutationExecutor(&executor);   // agent process only
//   ... control client calls Serve / ServeHTTP ...
//   Result<void> drained = (*server)->Shutdown(ctx_with_30s_deadline);
//
// The referenced authenticator, journal, hypervisor, console broker and
// executor must outlive the server. ServeHTTP, ServeTrustedWorkerRequest and
// Serve are safe from many threads; SetMutationExecutor must be called
// before the first request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/api/http.h"
#include "agent/auth/actor.h"
#include "agent/auth/authenticator.h"
#include "agent/console/broker.h"
#include "agent/control/request_api.h"
#include "agent/hypervisor/catalog/items.h"
#include "agent/hypervisor/domain/network_selector.h"
#include "agent/hypervisor/hypervisor.h"
#include "agent/operation/expected_state.h"
#include "agent/operation/journal.h"
#include "agent/operation/operation_spec.h"
#include "agent/worker/executor.h"
#include "base/context/context.h"
#include "base/error.h"
#include "base/sync/token_queue.h"
#include "base/sync/wait_group.h"

namespace zarn::api {

// Fixed errors of construction.
const Error& MissingServerDependency();  // "authenticator, journal, hypervisor, and console broker are required"
const Error& BodyLimitTooSmall();        // "max body size must be at least 1024 bytes"
const Error& TimeoutNotPositive();       // "operation timeout must be positive"

inline constexpr int64_t kMinBodyBytes = 1024;
inline constexpr std::chrono::seconds kMaxAdmissionTimeout{2};
// The run limit of a storage configuration in a worker process.
inline constexpr std::chrono::seconds kStorageConfigurationRunLimit{120};
// The run limit of a catalog import, whatever the operation time-out.
inline constexpr std::chrono::seconds kCatalogImportRunLimit{7200};
// Catalog imports that one worker process runs at the same time.
inline constexpr size_t kWorkerBackgroundSlots = 2;

// A route's mutation, as handed to the dispatch.
struct MutationInput {
  std::string body_operation_id;
  std::string resource_id;
  std::string action;
  std::optional<operation::ExpectedState> expected_state;
  bool destructive = false;
  int success_status = 200;  // of a first successful run inside the worker
  std::vector<std::string> lock_keys;
  bool heavy_io = false;
  std::string supersedes_operation_id;
  // The backend call; returns the result's JSON text. Runs only inside the
  // worker process.
  std::function<Result<std::string>(const Context&)> run;
};

class Server;

// Builds the server. Checks, in order: every reference present
// (MissingServerDependency()), max_body_bytes at least 1024
// (BodyLimitTooSmall()), operation_timeout above 0 (TimeoutNotPositive()).
// The admission time-out is the smaller of operation_timeout and 2 s; the
// server has its own background context and no mutation executor.
Result<std::unique_ptr<Server>> NewServer(auth::Authenticator* authenticator, operation::Journal* journal,
                                          hypervisor::Hypervisor* hypervisor, console::Broker* console,
                                          int64_t max_body_bytes, std::chrono::nanoseconds operation_timeout);

class Server : public control::RequestApi {
 public:
  // Cancels the background runs and waits for the tasks that wait on them.
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Every later mutation runs in a worker process through `executor`.
  void SetMutationExecutor(worker::Executor* executor) { mutation_executor_ = executor; }

  void ServeHTTP(ResponseWriter& writer, HttpRequest& request);
  void ServeTrustedWorkerRequest(ResponseWriter& writer, HttpRequest& request, std::string_view body,
                                 const auth::Actor& actor);

  // control::RequestApi: ServeHTTP over a capturing writer (2 MiB).
  control::ApiResponse Serve(const Context& ctx, const control::ApiRequest& request) override;

  // Stops admitting requests (the first call also cancels every background
  // run), then waits for the admitted requests and for the tasks that wait
  // on background runs; the context's error when it ends first.
  Result<void> Shutdown(const Context& ctx);

  int64_t max_body_bytes() const { return max_body_bytes_; }
  std::chrono::nanoseconds operation_timeout() const { return operation_timeout_; }
  std::chrono::nanoseconds admission_timeout() const { return admission_timeout_; }

 private:
  // State shared with the tasks that outlive a request.
  struct AsyncState {
    WaitGroup async_wg;  // the tasks that wait for a background run
    std::mutex async_mu;
    std::set<std::string> async_running;  // guarded by async_mu
    TokenQueue async_slots{kWorkerBackgroundSlots};

    // Adds `operation_id` to async_running; false when it is there already.
    bool claimAsync(const std::string& operation_id);
    void releaseAsync(const std::string& operation_id);
  };

  friend Result<std::unique_ptr<Server>> NewServer(auth::Authenticator*, operation::Journal*, hypervisor::Hypervisor*,
                                                   console::Broker*, int64_t, std::chrono::nanoseconds);

  Server(auth::Authenticator& authenticator, operation::Journal& journal, hypervisor::Hypervisor& hypervisor,
         console::Broker& console, int64_t max_body_bytes, std::chrono::nanoseconds operation_timeout);

  bool beginRequest();

  // ---- routing ----
  void route(ResponseWriter& writer, const HttpRequest& request, std::string_view body, const auth::Actor& actor);
  void routeHealth(ResponseWriter& writer, const HttpRequest& request, const std::vector<std::string>& segments);
  void routeCapabilities(ResponseWriter& writer, const HttpRequest& request, const std::vector<std::string>& segments);
  void routeStorage(ResponseWriter& writer, const HttpRequest& request, const std::vector<std::string>& segments,
                    std::string_view body, const auth::Actor& actor);

  // ---- the VM routes (vm_routes.cpp); `uuid` is the lower-cased path UUID ----
  void routeVMs(ResponseWriter& writer, const HttpRequest& request, const std::vector<std::string>& segments,
                std::string_view body, const auth::Actor& actor);
  void createVM(ResponseWriter& writer, const HttpRequest& request, std::string_view body, const auth::Actor& actor);
  void deleteVM(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid, std::string_view body,
                const auth::Actor& actor);
  void forceDeleteVM(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                     std::string_view body, const auth::Actor& actor);
  // The journal checks of a force deletion in the agent process: true when
  // the request repeats an accepted force deletion or names a graceful
  // stop of this VM that failed with "force_required"; otherwise writes
  // the refusal and returns false.
  bool forceDeletePermitted(ResponseWriter& writer, const std::string& uuid, const std::string& operation_id,
                            const std::string& prior_operation_id);
  void powerVM(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid, std::string_view body,
               const auth::Actor& actor);
  void issueConsoleTicket(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                          const auth::Actor& actor);

  // ---- the reconfiguration routes (reconfigure_routes.cpp); `uuid` is the
  // lower-cased path UUID ----
  // Serves the reconfiguration paths (settings, network, service, resources,
  // reinstall, firewall, metrics, traffic/daily); false, writing nothing,
  // for any other path or a method these paths do not take (except on
  // "firewall" and "resources", which answer a wrong method with 405).
  bool routeReconfiguration(ResponseWriter& writer, const HttpRequest& request,
                            const std::vector<std::string>& segments, const std::string& uuid,
                            std::string_view body, const auth::Actor& actor);
  void getDailyTraffic(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid);
  void updateSettings(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                      std::string_view body, const auth::Actor& actor);
  void changeNetwork(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                     std::string_view body, const auth::Actor& actor);
  // The source type and name of a network selector: parsed in the agent
  // process, resolved against the host in the worker; std::nullopt after
  // writing the refusal.
  std::optional<hypervisor::NetworkSelector> networkSource(ResponseWriter& writer, const HttpRequest& request,
                                                           const std::string& selector);
  // `network` picks the network (else the service) state; `enabled` is true
  // for a resumption.
  void setNetworkOrServiceState(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                                bool network, bool enabled, std::string_view body, const auth::Actor& actor);
  void resizeResources(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                       std::string_view body, const auth::Actor& actor);
  void reinstallVM(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid, std::string_view body,
                   const auth::Actor& actor);
  void applyFirewall(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                     std::string_view body, const auth::Actor& actor);

  // ---- the snapshot routes (snapshot_routes.cpp); `uuid` is the lower-cased
  // path UUID, `snapshot_id` the checked path id ----
  void routeSnapshots(ResponseWriter& writer, const HttpRequest& request, const std::vector<std::string>& segments,
                      const std::string& uuid, std::string_view body, const auth::Actor& actor);
  // The first snapshot whose id is `snapshot_id`, or 404
  // "snapshot_not_found" (no dispatch state).
  void getSnapshot(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                   const std::string& snapshot_id);
  void createSnapshot(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                      std::string_view body, const auth::Actor& actor);
  void deleteSnapshot(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                      const std::string& snapshot_id, std::string_view body, const auth::Actor& actor);
  void restoreSnapshot(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                       const std::string& snapshot_id, std::string_view body, const auth::Actor& actor);

  // ---- the rescue routes (rescue_routes.cpp); `uuid` is the lower-cased path
  // UUID ----
  void routeRescue(ResponseWriter& writer, const HttpRequest& request, const std::vector<std::string>& segments,
                   const std::string& uuid, std::string_view body, const auth::Actor& actor);
  void enterRescue(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid, std::string_view body,
                   const auth::Actor& actor);
  void forceStartRescue(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                        std::string_view body, const auth::Actor& actor);
  void exitRescue(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid, std::string_view body,
                  const auth::Actor& actor);

  // ---- the catalog routes (catalog_routes.cpp) ----
  void routeTemplates(ResponseWriter& writer, const HttpRequest& request, const std::vector<std::string>& segments,
                      std::string_view body, const auth::Actor& actor);
  void routeRescueTemplates(ResponseWriter& writer, const HttpRequest& request,
                            const std::vector<std::string>& segments, std::string_view body, const auth::Actor& actor);
  void routeUserISOs(ResponseWriter& writer, const HttpRequest& request, const std::vector<std::string>& segments,
                     std::string_view body, const auth::Actor& actor);
  void importTemplate(ResponseWriter& writer, const HttpRequest& request, std::string_view body,
                      const auth::Actor& actor);
  void updateTemplate(ResponseWriter& writer, const HttpRequest& request, const std::string& template_id,
                      std::string_view body, const auth::Actor& actor);
  void importRescueTemplate(ResponseWriter& writer, const HttpRequest& request, std::string_view body,
                            const auth::Actor& actor);
  // `owner` is the owner the user-ISO gate resolved.
  void importUserISO(ResponseWriter& writer, const HttpRequest& request, int64_t owner, std::string_view body,
                     const auth::Actor& actor);
  // The delete of a template, rescue template or user ISO.
  void deleteCatalogItem(ResponseWriter& writer, const HttpRequest& request, const hypervisor::CatalogItem& item,
                         std::string_view body, const auth::Actor& actor);

  // ---- the operation routes (operation_routes.cpp) ----
  void routeOperations(ResponseWriter& writer, const HttpRequest& request, const std::vector<std::string>& segments,
                       std::string_view body, const auth::Actor& actor);
  void getOperation(ResponseWriter& writer, const std::string& operation_id, const auth::Actor& actor);
  void inspectOperation(ResponseWriter& writer, const HttpRequest& request, const std::string& operation_id,
                        const auth::Actor& actor);
  void getFenceResolution(ResponseWriter& writer, const std::string& operation_id, const auth::Actor& actor);
  void resolveFence(ResponseWriter& writer, const HttpRequest& request, const std::string& operation_id,
                    std::string_view body, const auth::Actor& actor);
  // The backend's inspection of `record` under the request's context and
  // the operation time-out.
  Result<hypervisor::OperationInspection> inspectOnHost(const HttpRequest& request, const operation::Record& record);
  // The system-recovery actor's resolution of a failed creation: true when
  // it may go to the journal (a fresh inspection proved the creation
  // absent, or the fence is no longer active and the journal judges);
  // otherwise writes the refusal and returns false.
  bool systemCreateAbsenceProved(ResponseWriter& writer, const HttpRequest& request, const operation::Record& record,
                                 const operation::FenceResolutionRequest& resolution);

  // ---- mutations ----
  void runMutationExpected(ResponseWriter& writer, const HttpRequest& request, std::string_view body,
                           const auth::Actor& actor, MutationInput input);
  void runIsolatedMutation(ResponseWriter& writer, const HttpRequest& request, std::string_view body,
                           const auth::Actor& actor, const operation::Spec& spec, std::chrono::nanoseconds run_timeout);
  void runInWorker(ResponseWriter& writer, const HttpRequest& request, const operation::Spec& spec,
                   const MutationInput& input);
  // A catalog import: in the agent process as runIsolatedMutation with a
  // 7200 s limit; inside the worker in the journal's background, at most
  // kWorkerBackgroundSlots at once (a full set answers 503 not dispatched).
  // The input's expected state, success status and superseded id are unused.
  void runAsyncMutation(ResponseWriter& writer, const HttpRequest& request, std::string_view body,
                        const auth::Actor& actor, MutationInput input);
  void runAsyncInWorker(ResponseWriter& writer, const HttpRequest& request, const operation::Spec& spec,
                        const MutationInput& input);
  // Starts a task, counted in async_wg, that waits for `done`, logs the
  // outcome of the record and then runs `after`.
  void startOutcomeWaiter(const std::string& operation_id, std::shared_ptr<operation::DoneSignal> done,
                          std::move_only_function<void()> after);

  friend class ServerTestPeer;

  auth::Authenticator& authenticator_;
  operation::Journal& journal_;
  hypervisor::Hypervisor& hypervisor_;
  console::Broker& console_;
  const int64_t max_body_bytes_;
  const std::chrono::nanoseconds operation_timeout_;
  const std::chrono::nanoseconds admission_timeout_;
  worker::Executor* mutation_executor_ = nullptr;

  std::shared_ptr<AsyncState> async_ = std::make_shared<AsyncState>();

  std::mutex lifecycle_mu_;
  bool closing_ = false;  // guarded by lifecycle_mu_
  WaitGroup request_wg_;

  Context background_ctx_;
  CancelFunc background_cancel_;
};

// Writes the outcome line of a failed record to the log; other records
// write nothing.
void LogOperationOutcome(const operation::Record& record);

}  // namespace zarn::api
