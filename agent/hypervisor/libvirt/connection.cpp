/*
 * Keeps one libvirt session open for many callers and replaces it when the connection is lost.
 * Start makes the first connection and launches a reconnect thread. Each forwarded call borrows
 * the current session through a lease, runs on its backend and reports a connection failure, which
 * marks the session dead and wakes that thread. A replaced session is retired: a task of its own
 * waits until the last lease is back and then tears it down. mu_ guards the session state and
 * cleanup_mu_ the teardown errors, which Close collects after stopping all of this work.
 */
#include "agent/hypervisor/libvirt/connection.h"

#include <algorithm>
#include <utility>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/operation/failure.h"
#include "base/sync/thread.h"
#include "base/sync/wait.h"

namespace zarn::hypervisor {
namespace {

// Bounds the memory that teardown failures can take in a process that reconnects for a long time.
constexpr size_t kMaxCleanupErrors = 16;
constexpr int kLongestDoubling = 5;  // attempts 1..5 wait 1, 2, 4, 8, 16 s
// Takes over at attempt 6, where another doubling would have given 32 s.
constexpr auto kLongestReconnectDelay = std::chrono::seconds(30);

// The one list of codes that both error checks below use, so the search and the strict check agree
// on what a lost connection looks like.
bool IsConnectionFailureCode(int code) {
  return code == kLibvirtNoConnect || code == kLibvirtInvalidConn || code == kLibvirtRpc;
}

// The "incomplete session" failure of a factory that broke its contract.
const Error& IncompleteSession() {
  // Built on first use and then shared; initialization of a function-local static is thread-safe.
  static const Error error = zarn::NewError("libvirt session factory returned an incomplete session");
  return error;
}

}  // namespace

// Attempts count from 1, and lower values also wait 1 s. Attempt 4 gives 1 << 3 = 8 s. Both ends
// are cut off before the shift, so its count stays between 1 and 4 however long an outage lasts.
std::chrono::steady_clock::duration DefaultLibvirtReconnectDelay(int attempt) {
  if (attempt < 2) return std::chrono::seconds(1);
  if (attempt > kLongestDoubling) return kLongestReconnectDelay;
  return std::chrono::seconds(1) * (1 << (attempt - 1));
}

// True if a connection failure turns up in the error tree, even beside unrelated errors.
// ClassifyFailure uses this broad test because one such node is enough to give up on the session.
bool IsLibvirtConnectionFailure(const Error& error) {
  auto connection_failure = [](const ErrorNode& node) -> std::optional<bool> {
    if (const auto* libvirt = dynamic_cast<const LibvirtError*>(&node)) {
      if (IsConnectionFailureCode(libvirt->code())) return true;
    } else if (const auto* hypervisor = dynamic_cast<const HypervisorError*>(&node)) {
      if (hypervisor->code() == "libvirt_unavailable") return true;
    }
    // No answer for this node, so the search goes on. A LibvirtError with another code, or a
    // HypervisorError of another kind, does not rule out a match elsewhere in the tree.
    return std::nullopt;
  };
  return FindAnswer(error, connection_failure).has_value();
}

// The strict counterpart of IsLibvirtConnectionFailure, used to decide whether a teardown error
// may be dropped. For a join of a kLibvirtRpc error and an unrelated one, the broad test says true
// and this one false, so the unrelated error is not lost with the other.
bool OnlyLibvirtConnectionFailures(const Error& error) {
  const ErrorNode& node = error.node();
  if (const auto* libvirt = dynamic_cast<const LibvirtError*>(&node)) return IsConnectionFailureCode(libvirt->code());
  if (const auto* hypervisor = dynamic_cast<const HypervisorError*>(&node)) {
    // Judged by what it wraps: its cause, or else its kind (never one).
    return hypervisor->cause().has_value() && OnlyLibvirtConnectionFailures(*hypervisor->cause());
  }
  // A leaf of some other type, with nothing below it to judge, is left to the broad test.
  if (node.causes().empty()) return IsLibvirtConnectionFailure(error);
  // Each member has to pass by itself; a single unrelated one makes the whole join count as a real
  // failure.
  return std::all_of(node.causes().begin(), node.causes().end(),
                     [](const Error& member) { return OnlyLibvirtConnectionFailures(member); });
}

// The code string must stay the same as the one IsLibvirtConnectionFailure compares with, or
// errors built here stop counting as connection failures. Without a cause the result still passes
// that test but fails OnlyLibvirtConnectionFailures, which looks only at the cause.
Error LibvirtUnavailable(std::optional<Error> cause) {
  return NewError(ErrUnavailable(), "libvirt_unavailable", "libvirt is unavailable", std::move(cause));
}

// ---- ConnectionSignals ----

void ConnectionSignals::MarkConnectionLost(ManagedSession& session) {
  // Marked dead before the wake-up below, because the reconnect loop detaches only a session it
  // finds dead. Signaling first could let the loop see a usable session and go back to sleep.
  session.MarkDead();
  // A late report about a session that has been replaced or detached stops here, so it cannot
  // disturb the healthy one that took its place.
  if (!IsCurrent(session)) return;
  DomainJobEvents().Notify();
  StorageStreamEvents().Notify();
  SignalReconnect();
}

// Completions from a session that is no longer current are ignored, as in MarkConnectionLost.
void ConnectionSignals::JobCompleted(const ManagedSession& session) {
  if (IsCurrent(session)) DomainJobEvents().Notify();
}

// ---- the manager ----

ManagedLibvirt::ManagedLibvirt(ReconnectDelay retry_delay)
    : retry_delay_(retry_delay ? std::move(retry_delay) : ReconnectDelay(DefaultLibvirtReconnectDelay)),
      signals_(std::make_shared<ConnectionSignals>()) {
  // The reconnect loop watches this context, and Close cancels it. It derives from the background
  // context, so no caller's deadline or cancellation can end reconnecting.
  CancelableContext own = WithCancel(Background());
  ctx_ = own.context;
  cancel_ = own.cancel;
}

// Close joins the threads that use this object, so they are gone before its members are destroyed.
// Its result is dropped here; an owner who wants the teardown errors has to call Close itself.
ManagedLibvirt::~ManagedLibvirt() { (void)Close(); }

// Tries the first connection on the calling thread, so on a good start a session is ready when
// this returns. A failed attempt is not reported to the caller; later Acquire calls carry it as
// their cause.
void ManagedLibvirt::Start(ManagedSessionFactory factory) {
  // Stored before the reconnect thread exists, since that thread reads factory_ without a lock.
  factory_ = std::move(factory);
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
  }
  (void)ConnectAndPublish();  // a failure stays in last_connect_err_
  Result<std::thread> reconnect = StartOwnedThread([this] { ReconnectLoop(); });
  if (!reconnect) {
    std::lock_guard lock(mu_);
    // Without the thread nothing will replace a lost session. One that was just published keeps
    // serving, and this error shows up in Acquire once it is gone.
    last_connect_err_ = Wrap("start libvirt reconnect task", reconnect.error());
    return;
  }
  reconnect_thread_ = std::move(*reconnect);
  // The loop begins by waiting for a signal, so a failed first connection has to be announced or
  // no retry would follow.
  if (!HasUsableSession()) signals_->SignalReconnect();
}

// Hands out the current session and counts the lease. Fails at once when there is no usable
// session instead of waiting for the reconnect loop.
Result<SessionLease> ManagedLibvirt::Acquire(const Context& ctx) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  std::lock_guard lock(mu_);
  // last_connect_err_ is empty if the last connection succeeded and was lost later; the error then
  // has no cause.
  if (closing_ || current_ == nullptr || current_->dead()) return Fail(LibvirtUnavailable(last_connect_err_));
  // Counted under the same lock that retires sessions, so a session cannot be taken for drained
  // between the check above and this line.
  ++current_->refs_;
  std::shared_ptr<ManagedSession> session = current_;
  // The release function holds the session alive through its shared_ptr but the manager only
  // through a plain pointer, so it must run while the manager still exists.
  return SessionLease{session, ReleaseFunc([this, session] { ReleaseSession(session); })};
}

void ManagedLibvirt::ReleaseSession(const std::shared_ptr<ManagedSession>& session) {
  std::lock_guard lock(mu_);
  --session->refs_;
  // A current session often drops to zero leases and stays open; only a retired one is finished at
  // that point. All waiters are woken because the retire tasks share one condition variable, each
  // waiting for its own session.
  if (session->retired_ && session->refs_ == 0) {
    session->drained_ = true;
    drained_cv_.notify_all();
  }
}

// Only a snapshot: the session can die right after the lock is released. Callers that need to use
// it go through Acquire.
bool ManagedLibvirt::HasUsableSession() {
  std::lock_guard lock(mu_);
  return !closing_ && current_ != nullptr && !current_->dead();
}

// Opens a session and makes it current. Success means it was published; on every other path a
// session that was opened and has a teardown is cleaned up here or handed to a retire task.
Result<void> ManagedLibvirt::ConnectAndPublish() {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (closing_) return Fail(Canceled());
    generation = ++next_generation_;
  }

  // Called without mu_, so a slow connection attempt does not block Acquire, lease releases or the
  // start of Close.
  Result<std::shared_ptr<ManagedSession>> opened = factory_(generation);
  if (!opened) {
    std::lock_guard lock(mu_);
    last_connect_err_ = opened.error();
    return Fail(opened.error());
  }
  std::shared_ptr<ManagedSession> session = std::move(*opened);
  if (session == nullptr || session->backend() == nullptr || !session->has_teardown()) {
    // A session without a backend may still hold resources, so whatever teardown it brought is run
    // before it is rejected.
    if (session != nullptr && session->has_teardown()) CleanupSession(*session);
    std::lock_guard lock(mu_);
    last_connect_err_ = IncompleteSession();
    return Fail(IncompleteSession());
  }

  std::unique_lock lock(mu_);
  // Checked again because things may have changed while the factory ran: Close may have begun, or
  // the new connection may already be lost. A session that is already current is never
  // overwritten, which is why the loop detaches a dead one first.
  if (closing_ || current_ != nullptr || session->dead()) {
    const bool was_dead = session->dead();
    // Teardown runs outside mu_ so that other callers are not held up by it. The dead state is
    // read before, as it picks the error returned.
    lock.unlock();
    CleanupSession(*session);
    return Fail(was_dead ? LibvirtUnavailable(std::nullopt) : Canceled());
  }
  current_ = session;
  // Stored before dead() is read a second time, so a loss reported around now is not missed:
  // either the check below sees it, or the report comes after the store and MarkConnectionLost
  // finds the session current and signals.
  signals_->current_generation_.store(session->generation());
  if (!session->dead()) {
    last_connect_err_.reset();
    return {};
  }
  // The close callback fired between the check and the publication.
  current_.reset();
  signals_->current_generation_.store(0);
  // mu_ has been held since the publication, so no lease was handed out and the retire task need
  // not wait for one.
  RetireSessionLocked(session);
  return Fail(LibvirtUnavailable(std::nullopt));
}

// Makes room for a new session. A live session is left alone, so a stale or repeated signal does
// no harm.
void ManagedLibvirt::DetachDeadSession() {
  std::lock_guard lock(mu_);
  if (current_ == nullptr || !current_->dead()) return;
  std::shared_ptr<ManagedSession> dead = std::move(current_);
  current_.reset();
  signals_->current_generation_.store(0);
  RetireSessionLocked(dead);
}

// Call with mu_ held and after the session has been taken out of current_, so that no new lease
// can be added. retired_ makes a second call a no-op, which keeps teardown to one run per session.
void ManagedLibvirt::RetireSessionLocked(const std::shared_ptr<ManagedSession>& session) {
  if (session == nullptr || session->retired_) return;
  session->retired_ = true;
  // With no lease outstanding, no ReleaseSession call will come to set this, and the task would
  // wait forever.
  if (session->refs_ == 0) session->drained_ = true;

  // Join the retire tasks that have already finished, so they do not pile
  // up over a long run; joining a finished task does not wait.
  std::erase_if(retire_tasks_, [](RetireTask& task) {
    // The flag is set after the task's last use of mu_, so joining here with mu_ held cannot
    // deadlock. An unfinished task is kept for a later pass or for JoinRetireTasks.
    if (!task.finished->load()) return false;
    task.thread.join();
    return true;
  });

  // Shared by the thread and its entry in retire_tasks_, since the entry can move when the vector
  // grows or is swapped out.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Result<std::thread> thread = StartOwnedThread([this, session, finished] {
    RunRetireTask(session);
    finished->store(true);
  });
  if (!thread) {
    // The session is never torn down; Close reports why.
    RecordCleanupError(Wrap("start libvirt session retire task", thread.error()));
    return;
  }
  retire_tasks_.push_back(RetireTask{std::move(*thread), std::move(finished)});
}

void ManagedLibvirt::RunRetireTask(std::shared_ptr<ManagedSession> session) {
  {
    std::unique_lock lock(mu_);
    // The predicate covers a session that drained before this thread got here, when no
    // notification would follow. There is no timeout: a lease that is never returned keeps this
    // task, and Close with it, waiting.
    drained_cv_.wait(lock, [&] { return session->drained_; });
  }
  CleanupSession(*session);
}

// Must be called without mu_, as teardown can be slow. Runs on a retire task for sessions that
// were published, and directly in ConnectAndPublish for those that were not.
void ManagedLibvirt::CleanupSession(ManagedSession& session) {
  if (!session.has_teardown()) return;
  std::optional<Error> failure = session.teardown_();
  if (!failure) return;
  // A connection already known lost may fail to close; that says nothing new.
  if (session.dead() && OnlyLibvirtConnectionFailures(*failure)) return;
  RecordCleanupError(*failure);
}

// Takes cleanup_mu_ and is also called with mu_ held, so the order is mu_ first; code holding
// cleanup_mu_ must not take mu_.
void ManagedLibvirt::RecordCleanupError(const Error& failure) {
  std::lock_guard lock(cleanup_mu_);
  if (cleanup_errs_.size() < kMaxCleanupErrors) {
    cleanup_errs_.push_back(failure);
  } else {
    // With the list full, the last slot is overwritten: after 20 failures it holds the first 15
    // and the 20th, showing both how the trouble began and its latest state.
    cleanup_errs_.back() = failure;
  }
}

// Sleeps until a loss is signaled, then tries until a session is usable or Close cancels the
// context. Attempts start again from 1 for each outage.
void ManagedLibvirt::ReconnectLoop() {
  Mailbox<bool>& reconnect = signals_->reconnect_;
  while (true) {
    // WaitFirst returns the position in the list, so 0 is the canceled context. The signal is
    // taken out before any work is done, so one that arrives during an attempt stays in the
    // mailbox and causes another look.
    if (WaitFirst({ContextDone(ctx_), reconnect.ValueReady()}) == 0) return;
    (void)reconnect.TryReceive();

    int attempt = 0;
    while (true) {
      if (ctx_.Done()) return;
      // Has to come before connecting, because ConnectAndPublish refuses to publish while current_
      // is set, even to a dead session.
      DetachDeadSession();
      if (HasUsableSession() || ConnectAndPublish().has_value()) break;
      ++attempt;
      // The count was raised just above, so the first failure waits for attempt 1, which is 1 s
      // with the default delays. Waiting on the context as well lets Close interrupt a long delay.
      const size_t woke = WaitFirst({ContextDone(ctx_), reconnect.ValueReady(), TimerAfter(retry_delay_(attempt))});
      if (woke == 0) return;
      // Only the wait is cut short; the attempt count is kept, so the next delay is still the
      // longer one.
      if (woke == 1) (void)reconnect.TryReceive();  // a new loss: retry at once
    }
  }
}

// Joins without holding mu_, because the tasks need that lock to see their session drained.
// Repeats until the list is found empty, to catch tasks added while the previous batch was being
// joined.
void ManagedLibvirt::JoinRetireTasks() {
  while (true) {
    std::vector<RetireTask> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(retire_tasks_);
    }
    if (tasks.empty()) return;
    for (RetireTask& task : tasks) task.thread.join();
  }
}

// The first call does the work; concurrent callers wait for it, and later ones get the same stored
// result. It blocks until the leases on retired sessions are returned, so a thread that still
// holds one must not call it.
Result<void> ManagedLibvirt::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mu_);
      // Set under mu_, so from here on Acquire fails and ConnectAndPublish no longer publishes.
      closing_ = true;
      signals_->current_generation_.store(0);
      if (current_ != nullptr) {
        std::shared_ptr<ManagedSession> session = std::move(current_);
        current_.reset();
        RetireSessionLocked(session);
      }
      cancel_();
    }
    // The loop is joined first because it can still be cleaning up a session it just opened. Once
    // the retire tasks are joined as well, neither can add to the error list read below. The
    // thread is not joinable if Start never launched it.
    if (reconnect_thread_.joinable()) reconnect_thread_.join();
    JoinRetireTasks();

    std::lock_guard lock(cleanup_mu_);
    std::vector<std::optional<Error>> members(cleanup_errs_.begin(), cleanup_errs_.end());
    close_err_ = Join(members);
  });
  if (close_err_) return Fail(*close_err_);
  return {};
}

// ---- forwarding ----

Error ManagedLibvirt::ClassifyFailure(ManagedSession& session, Mode mode, const Error& error) {
  // Errors that are not about the connection go back untouched and leave the session in use.
  if (!IsLibvirtConnectionFailure(error)) return error;
  signals_->MarkConnectionLost(session);
  // A read changed nothing, so its error needs no mark. A mutating call that fails with, say,
  // kLibvirtRpc may have taken effect before the connection broke, so it is marked uncertain
  // unless the backend already did so.
  if (mode == Mode::kRead || operation::IsUncertain(error)) return error;
  return operation::MarkUncertain(error);
}

// The shared path of the forwarding methods: lease, call, classify, release. A call is not
// repeated after a lost connection; the caller gets the error, and the reconnect loop prepares a
// session for later calls.
template <class T, class Forward>
Result<T> ManagedLibvirt::ManagedCall(const Context& ctx, Mode mode, Forward&& forward) {
  Result<SessionLease> lease = Acquire(ctx);
  // Returned without ClassifyFailure: the request never reached a backend, so even a mutating call
  // is not marked uncertain.
  if (!lease) return Fail(lease.error());
  // Only the release function is moved out. lease->session stays set and is used below for both
  // the call and the classification, while the lease still protects the session from teardown.
  ScopedRelease release(std::move(lease->release));  // also on an exception
  Result<T> result = forward(*lease->session->backend());
  if (!result) return Fail(ClassifyFailure(*lease->session, mode, result.error()));
  return result;
}

// The lambdas here and below capture by reference, which works because ManagedCall runs them
// before it returns. The mode is the one decision each forwarder makes: a mutating call labeled
// kRead would lose its uncertain mark after a lost connection.
Result<FirewallPolicy> ManagedLibvirt::ApplyFirewall(const Context& ctx, const std::string& uuid,
                                                     const FirewallPolicy& policy) {
  return ManagedCall<FirewallPolicy>(ctx, Mode::kMutate,
                                     [&](Hypervisor& backend) { return backend.ApplyFirewall(ctx, uuid, policy); });
}

Result<hypervisor::Capabilities> ManagedLibvirt::Capabilities(const Context& ctx) {
  return ManagedCall<hypervisor::Capabilities>(ctx, Mode::kRead,
                                               [&](Hypervisor& backend) { return backend.Capabilities(ctx); });
}

Result<VMMetadata> ManagedLibvirt::ChangeNetwork(const Context& ctx, const std::string& uuid,
                                                 const ChangeNetworkRequest& request) {
  return ManagedCall<VMMetadata>(ctx, Mode::kMutate,
                                 [&](Hypervisor& backend) { return backend.ChangeNetwork(ctx, uuid, request); });
}

Result<StorageConfigurationResult> ManagedLibvirt::ConfigureStorage(const Context& ctx,
                                                                    const StorageConfigurationRequest& request) {
  return ManagedCall<StorageConfigurationResult>(
      ctx, Mode::kMutate, [&](Hypervisor& backend) { return backend.ConfigureStorage(ctx, request); });
}

Result<Snapshot> ManagedLibvirt::CreateSnapshot(const Context& ctx, const std::string& uuid,
                                                const SnapshotRequest& request) {
  return ManagedCall<Snapshot>(ctx, Mode::kMutate,
                               [&](Hypervisor& backend) { return backend.CreateSnapshot(ctx, uuid, request); });
}

Result<VMMetadata> ManagedLibvirt::CreateVM(const Context& ctx, const CreateVMRequest& request) {
  return ManagedCall<VMMetadata>(ctx, Mode::kMutate, [&](Hypervisor& backend) { return backend.CreateVM(ctx, request); });
}

// With T as void there is no value to unwrap; ManagedCall returns the Result itself, so the same
// template serves.
Result<void> ManagedLibvirt::DeleteRescueTemplate(const Context& ctx, const std::string& rescue_id) {
  return ManagedCall<void>(ctx, Mode::kMutate,
                           [&](Hypervisor& backend) { return backend.DeleteRescueTemplate(ctx, rescue_id); });
}

Result<SnapshotMutationResult> ManagedLibvirt::DeleteSnapshot(const Context& ctx, const std::string& uuid,
                                                              const std::string& snapshot_key,
                                                              const SnapshotMutationRequest& request) {
  return ManagedCall<SnapshotMutationResult>(ctx, Mode::kMutate, [&](Hypervisor& backend) {
    return backend.DeleteSnapshot(ctx, uuid, snapshot_key, request);
  });
}

Result<void> ManagedLibvirt::DeleteTemplate(const Context& ctx, const std::string& template_id) {
  return ManagedCall<void>(ctx, Mode::kMutate,
                           [&](Hypervisor& backend) { return backend.DeleteTemplate(ctx, template_id); });
}

Result<void> ManagedLibvirt::DeleteUserISO(const Context& ctx, const std::string& iso_id, int64_t owner_id) {
  return ManagedCall<void>(ctx, Mode::kMutate,
                           [&](Hypervisor& backend) { return backend.DeleteUserISO(ctx, iso_id, owner_id); });
}

Result<DeleteVMResult> ManagedLibvirt::DeleteVM(const Context& ctx, const std::string& uuid,
                                                const DeleteVMRequest& request) {
  return ManagedCall<DeleteVMResult>(ctx, Mode::kMutate,
                                     [&](Hypervisor& backend) { return backend.DeleteVM(ctx, uuid, request); });
}

Result<RescueState> ManagedLibvirt::EnterRescue(const Context& ctx, const std::string& uuid,
                                                const RescueRequest& request) {
  return ManagedCall<RescueState>(ctx, Mode::kMutate,
                                  [&](Hypervisor& backend) { return backend.EnterRescue(ctx, uuid, request); });
}

Result<RescueState> ManagedLibvirt::ExitRescue(const Context& ctx, const std::string& uuid,
                                               const ExitRescueRequest& request) {
  return ManagedCall<RescueState>(ctx, Mode::kMutate,
                                  [&](Hypervisor& backend) { return backend.ExitRescue(ctx, uuid, request); });
}

Result<DeleteVMResult> ManagedLibvirt::ForceDeleteVM(const Context& ctx, const std::string& uuid,
                                                     const ForceDeleteVMRequest& request) {
  return ManagedCall<DeleteVMResult>(ctx, Mode::kMutate,
                                     [&](Hypervisor& backend) { return backend.ForceDeleteVM(ctx, uuid, request); });
}

Result<RescueState> ManagedLibvirt::ForceStartRescue(const Context& ctx, const std::string& uuid,
                                                     const ForceRescueStartRequest& request) {
  return ManagedCall<RescueState>(ctx, Mode::kMutate,
                                  [&](Hypervisor& backend) { return backend.ForceStartRescue(ctx, uuid, request); });
}

Result<ConsoleSession> ManagedLibvirt::GetConsole(const Context& ctx, const std::string& uuid) {
  return ManagedCall<ConsoleSession>(ctx, Mode::kRead,
                                     [&](Hypervisor& backend) { return backend.GetConsole(ctx, uuid); });
}

// The number of days is passed on unchecked, so its valid range is up to the backend.
Result<std::vector<DailyTraffic>> ManagedLibvirt::GetDailyTraffic(const Context& ctx, const std::string& uuid,
                                                                  int days) {
  return ManagedCall<std::vector<DailyTraffic>>(
      ctx, Mode::kRead, [&](Hypervisor& backend) { return backend.GetDailyTraffic(ctx, uuid, days); });
}

// Returns the same type as ApplyFirewall but as a read: the mode follows what the call does, not
// what it returns.
Result<FirewallPolicy> ManagedLibvirt::GetFirewall(const Context& ctx, const std::string& uuid) {
  return ManagedCall<FirewallPolicy>(ctx, Mode::kRead,
                                     [&](Hypervisor& backend) { return backend.GetFirewall(ctx, uuid); });
}

Result<Metrics> ManagedLibvirt::GetMetrics(const Context& ctx, const std::string& uuid) {
  return ManagedCall<Metrics>(ctx, Mode::kRead, [&](Hypervisor& backend) { return backend.GetMetrics(ctx, uuid); });
}

Result<RescueState> ManagedLibvirt::GetRescue(const Context& ctx, const std::string& uuid) {
  return ManagedCall<RescueState>(ctx, Mode::kRead, [&](Hypervisor& backend) { return backend.GetRescue(ctx, uuid); });
}

Result<VMMetadata> ManagedLibvirt::GetVMMetadata(const Context& ctx, const std::string& uuid) {
  return ManagedCall<VMMetadata>(ctx, Mode::kRead,
                                 [&](Hypervisor& backend) { return backend.GetVMMetadata(ctx, uuid); });
}

Result<VMState> ManagedLibvirt::GetVMState(const Context& ctx, const std::string& uuid) {
  return ManagedCall<VMState>(ctx, Mode::kRead, [&](Hypervisor& backend) { return backend.GetVMState(ctx, uuid); });
}

Result<RescueTemplate> ManagedLibvirt::ImportRescueTemplate(const Context& ctx,
                                                            const ImportRescueTemplateRequest& request) {
  return ManagedCall<RescueTemplate>(ctx, Mode::kMutate,
                                     [&](Hypervisor& backend) { return backend.ImportRescueTemplate(ctx, request); });
}

Result<ImageTemplate> ManagedLibvirt::ImportTemplate(const Context& ctx, const ImportTemplateRequest& request) {
  return ManagedCall<ImageTemplate>(ctx, Mode::kMutate,
                                    [&](Hypervisor& backend) { return backend.ImportTemplate(ctx, request); });
}

Result<UserISO> ManagedLibvirt::ImportUserISO(const Context& ctx, const ImportUserISORequest& request) {
  return ManagedCall<UserISO>(ctx, Mode::kMutate,
                              [&](Hypervisor& backend) { return backend.ImportUserISO(ctx, request); });
}

// A read, so a connection lost during the inspection is reported as it is and not marked
// uncertain.
Result<OperationInspection> ManagedLibvirt::InspectOperation(const Context& ctx, const operation::Record& record) {
  return ManagedCall<OperationInspection>(ctx, Mode::kRead,
                                          [&](Hypervisor& backend) { return backend.InspectOperation(ctx, record); });
}

Result<std::vector<RescueTemplate>> ManagedLibvirt::ListRescueTemplates(const Context& ctx) {
  return ManagedCall<std::vector<RescueTemplate>>(ctx, Mode::kRead,
                                                  [&](Hypervisor& backend) { return backend.ListRescueTemplates(ctx); });
}

Result<std::vector<Snapshot>> ManagedLibvirt::ListSnapshots(const Context& ctx, const std::string& uuid) {
  return ManagedCall<std::vector<Snapshot>>(ctx, Mode::kRead,
                                            [&](Hypervisor& backend) { return backend.ListSnapshots(ctx, uuid); });
}

Result<std::vector<ImageTemplate>> ManagedLibvirt::ListTemplates(const Context& ctx) {
  return ManagedCall<std::vector<ImageTemplate>>(ctx, Mode::kRead,
                                                 [&](Hypervisor& backend) { return backend.ListTemplates(ctx); });
}

Result<std::vector<UserISO>> ManagedLibvirt::ListUserISOs(const Context& ctx, int64_t owner_id) {
  return ManagedCall<std::vector<UserISO>>(ctx, Mode::kRead,
                                           [&](Hypervisor& backend) { return backend.ListUserISOs(ctx, owner_id); });
}

Result<std::vector<VMMetadata>> ManagedLibvirt::ListVMs(const Context& ctx) {
  return ManagedCall<std::vector<VMMetadata>>(ctx, Mode::kRead, [&](Hypervisor& backend) { return backend.ListVMs(ctx); });
}

// More than a probe: if it hits a connection failure, the session is marked dead and the reconnect
// loop is woken. With no usable session it fails in Acquire without reaching a backend.
Result<void> ManagedLibvirt::Ping(const Context& ctx) {
  return ManagedCall<void>(ctx, Mode::kRead, [&](Hypervisor& backend) { return backend.Ping(ctx); });
}

Result<VMState> ManagedLibvirt::Power(const Context& ctx, const std::string& uuid, const PowerRequest& request) {
  return ManagedCall<VMState>(ctx, Mode::kMutate,
                              [&](Hypervisor& backend) { return backend.Power(ctx, uuid, request); });
}

Result<VMMetadata> ManagedLibvirt::Reinstall(const Context& ctx, const std::string& uuid,
                                             const ReinstallRequest& request) {
  return ManagedCall<VMMetadata>(ctx, Mode::kMutate,
                                 [&](Hypervisor& backend) { return backend.Reinstall(ctx, uuid, request); });
}

Result<ResizeResourcesResult> ManagedLibvirt::ResizeResources(const Context& ctx, const std::string& uuid,
                                                              const ResizeResourcesRequest& request) {
  return ManagedCall<ResizeResourcesResult>(
      ctx, Mode::kMutate, [&](Hypervisor& backend) { return backend.ResizeResources(ctx, uuid, request); });
}

Result<LocalNetworkSource> ManagedLibvirt::ResolveNetworkSelector(const Context& ctx, const std::string& selector) {
  return ManagedCall<LocalNetworkSource>(
      ctx, Mode::kRead, [&](Hypervisor& backend) { return backend.ResolveNetworkSelector(ctx, selector); });
}

Result<SnapshotMutationResult> ManagedLibvirt::RestoreSnapshot(const Context& ctx, const std::string& uuid,
                                                               const std::string& snapshot_key,
                                                               const SnapshotMutationRequest& request) {
  return ManagedCall<SnapshotMutationResult>(ctx, Mode::kMutate, [&](Hypervisor& backend) {
    return backend.RestoreSnapshot(ctx, uuid, snapshot_key, request);
  });
}

Result<void> ManagedLibvirt::SetNetworkState(const Context& ctx, const std::string& uuid, bool enabled,
                                             const NetworkStateRequest& request) {
  return ManagedCall<void>(ctx, Mode::kMutate,
                           [&](Hypervisor& backend) { return backend.SetNetworkState(ctx, uuid, enabled, request); });
}

// Mutating although it returns a VMState as GetVMState does, so a connection lost midway leaves
// the outcome marked uncertain.
Result<VMState> ManagedLibvirt::SetServiceState(const Context& ctx, const std::string& uuid, bool enabled,
                                                const ServiceStateRequest& request) {
  return ManagedCall<VMState>(ctx, Mode::kMutate,
                              [&](Hypervisor& backend) { return backend.SetServiceState(ctx, uuid, enabled, request); });
}

Result<VMMetadata> ManagedLibvirt::UpdateSettings(const Context& ctx, const std::string& uuid,
                                                  const SettingsRequest& request) {
  return ManagedCall<VMMetadata>(ctx, Mode::kMutate,
                                 [&](Hypervisor& backend) { return backend.UpdateSettings(ctx, uuid, request); });
}

Result<ImageTemplate> ManagedLibvirt::UpdateTemplate(const Context& ctx, const std::string& template_id,
                                                     const UpdateTemplateRequest& request) {
  return ManagedCall<ImageTemplate>(
      ctx, Mode::kMutate, [&](Hypervisor& backend) { return backend.UpdateTemplate(ctx, template_id, request); });
}

}  // namespace zarn::hypervisor
