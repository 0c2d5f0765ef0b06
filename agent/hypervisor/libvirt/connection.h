// ManagedLibvirt: the Hypervisor the agent holds, over a libvirt connection
// that replaces itself when it is lost.
//
// The manager owns at most one live connection at a time, a "session",
// numbered by a generation (every connection attempt takes the next number
// from 1 up). Each call of the 41 forwarded operations:
//   1. takes a reference on the current session (Acquire); with no usable
//      session it fails at once with "libvirt_unavailable" (kind
//      ErrUnavailable, message "libvirt is unavailable", cause the last
//      connection error) and never waits for a reconnect;
//   2. runs the operation of the same name on the session's backend;
//   3. on a connection failure (IsLibvirtConnectionFailure) marks the session
//      lost and, for a mutating operation whose error is not uncertain yet
//      (operation::IsUncertain), reports an uncertain outcome around the
//      error (operation::MarkUncertain): the host may or may not have
//      applied the change;
//   4. releases the reference on every way out.
//
// A lost session ("dead") is refused to new calls at once; the reconnect
// task detaches it and opens the next generation. The first attempt is made
// by Start; after a failure the task retries at once, then waits 1, 2, 4, 8
// and 16 s and from then on 30 s between attempts, and a new loss signal
// during a wait makes it retry at once. A detached session is "retired":
// calls that hold it finish on it, and a retire task tears it down once the
// last of them has released it, so a connection is never closed under a
// running call. Close ends the reconnect task, retires the current session,
// waits for every running call and teardown, and returns the teardown
// errors (the first 15 and the latest).
//
// libvirt's close and job-completed callbacks reach the manager only through
// ConnectionSignals: they act only while their session's generation is the
// current one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/hypervisor/hypervisor.h"
#include "base/context/context.h"
#include "base/error.h"
#include "base/sync/mailbox.h"
#include "base/sync/release.h"

namespace zarn::hypervisor {

class ManagedLibvirt;

// One generation of the libvirt connection. The session factory builds it,
// gives it a backend and a teardown, and hands it to the manager.
class ManagedSession {
 public:
  explicit ManagedSession(uint64_t generation) : generation_(generation) {}
  ManagedSession(const ManagedSession&) = delete;
  ManagedSession& operator=(const ManagedSession&) = delete;

  uint64_t generation() const { return generation_; }

  // The session's backend (a LibvirtBackend in production).
  Hypervisor* backend() const { return backend_.get(); }
  void set_backend(std::shared_ptr<Hypervisor> backend) { backend_ = std::move(backend); }

  // Tears the session's connection down; the manager runs it once.
  using Teardown = std::function<std::optional<Error>()>;
  bool has_teardown() const { return static_cast<bool>(teardown_); }
  void set_teardown(Teardown teardown) { teardown_ = std::move(teardown); }

  // Set when libvirt reported the connection closed or a call met a
  // connection failure; never cleared. Safe from any thread.
  bool dead() const { return dead_.load(); }
  void MarkDead() { dead_.store(true); }

 private:
  friend class ManagedLibvirt;

  const uint64_t generation_;
  std::shared_ptr<Hypervisor> backend_;
  Teardown teardown_;
  std::atomic<bool> dead_{false};

  // Guarded by the manager's mutex.
  int refs_ = 0;          // calls in flight on this session
  bool retired_ = false;  // no longer offered to new calls
  bool drained_ = false;  // retired and without references; set once
};

// What libvirt callbacks may touch: the current generation, the reconnect
// signal and the process's event broadcasters. Shared between the manager
// and each registered callback, so a late callback never outlives it.
class ConnectionSignals {
 public:
  // The generation of the published session; 0 when there is none.
  uint64_t current_generation() const { return current_generation_.load(); }

  // The session is lost: marks it dead and, when it is the current one,
  // wakes DomainJobEvents() then StorageStreamEvents() and signals the
  // reconnect task. Used by the close callback and by the forwarding layer.
  void MarkConnectionLost(ManagedSession& session);

  // A job-completed event of `session`: wakes DomainJobEvents() when the
  // session is the current one.
  void JobCompleted(const ManagedSession& session);

  // Asks the reconnect task to act; a pending signal absorbs further ones.
  void SignalReconnect() { reconnect_.TrySend(true); }

 private:
  friend class ManagedLibvirt;

  bool IsCurrent(const ManagedSession& session) const {
    return session.generation() != 0 && session.generation() == current_generation();
  }

  std::atomic<uint64_t> current_generation_{0};
  Mailbox<bool> reconnect_;  // one pending signal at most
};

// Builds the session of one connection attempt, or fails.
using ManagedSessionFactory = std::function<Result<std::shared_ptr<ManagedSession>>(uint64_t generation)>;

// The wait before the next attempt after the `attempt`-th failed one
// (counted from 1 since the reconnect task was woken).
using ReconnectDelay = std::function<std::chrono::steady_clock::duration(int attempt)>;

// 1 s for attempt 1 or less, then doubled per attempt (2, 4, 8, 16 s), and
// 30 s from attempt 6 on.
std::chrono::steady_clock::duration DefaultLibvirtReconnectDelay(int attempt);

// True when the chain of `error` holds a libvirt error 5 (no connection),
// 6 (invalid connection) or 39 (RPC failure), or a hypervisor error with the
// code "libvirt_unavailable". Any node of the chain counts, not only the
// first of its type.
bool IsLibvirtConnectionFailure(const Error& error);

// True when `error` consists of connection failures only: every member of a
// joined error, the cause of a wrapping error, and for a hypervisor error
// its cause (one without a cause is judged by its kind, hence false).
bool OnlyLibvirtConnectionFailures(const Error& error);

// "libvirt_unavailable": kind ErrUnavailable, "libvirt is unavailable".
Error LibvirtUnavailable(std::optional<Error> cause);

// A reference on one session, taken by Acquire. `release` gives it back;
// calling it again does nothing.
struct SessionLease {
  std::shared_ptr<ManagedSession> session;
  ReleaseFunc release;
};

class ManagedLibvirt final : public Hypervisor {
 public:
  // `retry_delay` defaults to DefaultLibvirtReconnectDelay when empty.
  explicit ManagedLibvirt(ReconnectDelay retry_delay = {});
  // Closes the manager (see Close) if that has not happened yet.
  ~ManagedLibvirt() override;

  ManagedLibvirt(const ManagedLibvirt&) = delete;
  ManagedLibvirt& operator=(const ManagedLibvirt&) = delete;

  // For the session factory's callbacks.
  const std::shared_ptr<ConnectionSignals>& signals() const { return signals_; }

  // Makes the first connection attempt with `factory` (its failure is only
  // remembered as the last connection error), starts the reconnect task
  // and, when no session is usable, signals it. Call once, before the
  // manager is shared. When the reconnect task cannot start, that failure
  // becomes the last connection error and a lost session is not replaced.
  void Start(ManagedSessionFactory factory);

  // The current session with one more reference, or the context's error,
  // or LibvirtUnavailable(last connection error) when the manager is
  // closing or has no current session that is alive.
  Result<SessionLease> Acquire(const Context& ctx);

  // The generation of the published session; 0 when there is none.
  uint64_t CurrentGeneration() const { return signals_->current_generation(); }

  // True when the manager is not closing and its current session is alive.
  bool HasUsableSession();

  // Runs once: stops publishing, retires the current session, ends the
  // reconnect task and waits (without a deadline) for it, for every call
  // still holding a session and for every teardown. Returns the joined
  // teardown errors; later calls return the same result at once, and a
  // concurrent call waits for the first.
  Result<void> Close() override;

  // The forwarded operations.
  Result<FirewallPolicy> ApplyFirewall(const Context& ctx, const std::string& uuid,
                                       const FirewallPolicy& policy) override;
  Result<hypervisor::Capabilities> Capabilities(const Context& ctx) override;
  Result<VMMetadata> ChangeNetwork(const Context& ctx, const std::string& uuid,
                                   const ChangeNetworkRequest& request) override;
  Result<StorageConfigurationResult> ConfigureStorage(const Context& ctx,
                                                      const StorageConfigurationRequest& request) override;
  Result<Snapshot> CreateSnapshot(const Context& ctx, const std::string& uuid, const SnapshotRequest& request) override;
  Result<VMMetadata> CreateVM(const Context& ctx, const CreateVMRequest& request) override;
  Result<void> DeleteRescueTemplate(const Context& ctx, const std::string& rescue_id) override;
  Result<SnapshotMutationResult> DeleteSnapshot(const Context& ctx, const std::string& uuid,
                                                const std::string& snapshot_key,
                                                const SnapshotMutationRequest& request) override;
  Result<void> DeleteTemplate(const Context& ctx, const std::string& template_id) override;
  Result<void> DeleteUserISO(const Context& ctx, const std::string& iso_id, int64_t owner_id) override;
  Result<DeleteVMResult> DeleteVM(const Context& ctx, const std::string& uuid, const DeleteVMRequest& request) override;
  Result<RescueState> EnterRescue(const Context& ctx, const std::string& uuid, const RescueRequest& request) override;
  Result<RescueState> ExitRescue(const Context& ctx, const std::string& uuid,
                                 const ExitRescueRequest& request) override;
  Result<DeleteVMResult> ForceDeleteVM(const Context& ctx, const std::string& uuid,
                                       const ForceDeleteVMRequest& request) override;
  Result<RescueState> ForceStartRescue(const Context& ctx, const std::string& uuid,
                                       const ForceRescueStartRequest& request) override;
  Result<ConsoleSession> GetConsole(const Context& ctx, const std::string& uuid) override;
  Result<std::vector<DailyTraffic>> GetDailyTraffic(const Context& ctx, const std::string& uuid, int days) override;
  Result<FirewallPolicy> GetFirewall(const Context& ctx, const std::string& uuid) override;
  Result<Metrics> GetMetrics(const Context& ctx, const std::string& uuid) override;
  Result<RescueState> GetRescue(const Context& ctx, const std::string& uuid) override;
  Result<VMMetadata> GetVMMetadata(const Context& ctx, const std::string& uuid) override;
  Result<VMState> GetVMState(const Context& ctx, const std::string& uuid) override;
  Result<RescueTemplate> ImportRescueTemplate(const Context& ctx, const ImportRescueTemplateRequest& request) override;
  Result<ImageTemplate> ImportTemplate(const Context& ctx, const ImportTemplateRequest& request) override;
  Result<UserISO> ImportUserISO(const Context& ctx, const ImportUserISORequest& request) override;
  Result<OperationInspection> InspectOperation(const Context& ctx, const operation::Record& record) override;
  Result<std::vector<RescueTemplate>> ListRescueTemplates(const Context& ctx) override;
  Result<std::vector<Snapshot>> ListSnapshots(const Context& ctx, const std::string& uuid) override;
  Result<std::vector<ImageTemplate>> ListTemplates(const Context& ctx) override;
  Result<std::vector<UserISO>> ListUserISOs(const Context& ctx, int64_t owner_id) override;
  Result<std::vector<VMMetadata>> ListVMs(const Context& ctx) override;
  Result<void> Ping(const Context& ctx) override;
  Result<VMState> Power(const Context& ctx, const std::string& uuid, const PowerRequest& request) override;
  Result<VMMetadata> Reinstall(const Context& ctx, const std::string& uuid, const ReinstallRequest& request) override;
  Result<ResizeResourcesResult> ResizeResources(const Context& ctx, const std::string& uuid,
                                                const ResizeResourcesRequest& request) override;
  Result<LocalNetworkSource> ResolveNetworkSelector(const Context& ctx, const std::string& selector) override;
  Result<SnapshotMutationResult> RestoreSnapshot(const Context& ctx, const std::string& uuid,
                                                 const std::string& snapshot_key,
                                                 const SnapshotMutationRequest& request) override;
  Result<void> SetNetworkState(const Context& ctx, const std::string& uuid, bool enabled,
                               const NetworkStateRequest& request) override;
  Result<VMState> SetServiceState(const Context& ctx, const std::string& uuid, bool enabled,
                                  const ServiceStateRequest& request) override;
  Result<VMMetadata> UpdateSettings(const Context& ctx, const std::string& uuid,
                                    const SettingsRequest& request) override;
  Result<ImageTemplate> UpdateTemplate(const Context& ctx, const std::string& template_id,
                                       const UpdateTemplateRequest& request) override;

 private:
  enum class Mode { kRead, kMutate };

  // The forwarding rule for one call: acquire, run `forward` on the
  // session's backend, classify a failure, release.
  template <class T, class Forward>
  Result<T> ManagedCall(const Context& ctx, Mode mode, Forward&& forward);

  // Step 3 of the rule for a failed call on `session`.
  Error ClassifyFailure(ManagedSession& session, Mode mode, const Error& error);

  // Session manager steps; "Locked" ones expect mu_ to be held.
  Result<void> ConnectAndPublish();
  void DetachDeadSession();
  void RetireSessionLocked(const std::shared_ptr<ManagedSession>& session);
  void RunRetireTask(std::shared_ptr<ManagedSession> session);
  void CleanupSession(ManagedSession& session);
  void RecordCleanupError(const Error& failure);
  void ReleaseSession(const std::shared_ptr<ManagedSession>& session);
  void ReconnectLoop();
  void JoinRetireTasks();

  const ReconnectDelay retry_delay_;
  const std::shared_ptr<ConnectionSignals> signals_;
  ManagedSessionFactory factory_;  // set once by Start

  // The manager's own context; cancelled by Close.
  Context ctx_;
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable drained_cv_;           // a session became drained
  std::shared_ptr<ManagedSession> current_;      // guarded by mu_
  uint64_t next_generation_ = 0;                 // guarded by mu_
  bool closing_ = false;                         // guarded by mu_
  std::optional<Error> last_connect_err_;        // guarded by mu_
  struct RetireTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<RetireTask> retire_tasks_;  // guarded by mu_

  std::thread reconnect_thread_;

  std::mutex cleanup_mu_;
  std::vector<Error> cleanup_errs_;  // guarded by cleanup_mu_; at most 16

  std::once_flag close_once_;
  std::optional<Error> close_err_;  // fixed by the one Close
};

}  // namespace zarn::hypervisor
