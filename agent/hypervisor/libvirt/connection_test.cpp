/*
 * Drives ManagedLibvirt without a libvirt daemon and checks reconnecting, forwarding, session
 * retirement, Close and the two connection-failure predicates. A test hands the manager a scripted
 * factory; generation 1 is opened inside Start on the test's own thread, later generations on the
 * reconnect task, and the test reaches each opened session and its backend through the factory by
 * generation number. Results of background work are polled, while short sleeps give an unwanted
 * effect time to show. The factory and whatever its hooks capture must be declared before the
 * manager, because the manager's destructor closes it and can still run teardowns that use them.
 * The event broadcasters belong to the process, so tests compare their versions with an earlier
 * snapshot instead of with fixed numbers.
 */
#include "agent/hypervisor/libvirt/connection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

using namespace std::chrono_literals;

// ---- fixtures ----

bool HasUncertainMarker(const Error& error) { return FindNode<operation::UncertainError>(error) != nullptr; }

// Domain and text stay fixed and just the code varies, since the code is what the predicates
// judge: 39 (VIR_ERR_RPC) is a connection failure, 42 is not.
Error LibvirtFailure(int code) { return MakeLibvirtError("virFake", code, VIR_FROM_RPC, "fake failure"); }

// A one-shot gate a backend call or a factory can wait on.
class Gate {
 public:
  // The flag is never reset, so a thread that arrives after Open passes at once, and one Open
  // frees any number of waiters.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers both an Open that came before the wait and a spurious wakeup.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A backend whose answers the test sets. Calls of `CreateVM` may block on a
// gate to keep a session busy.
class FakeBackend : public UnimplementedHypervisor {
 public:
  std::optional<Error> failure;  // returned by every faked operation
  // Both pointers are borrowed and read without a lock: set them before the call starts, and keep
  // the gate and the promise alive until it has returned.
  Gate* create_gate = nullptr;
  std::promise<void>* create_entered = nullptr;

  Result<void> Ping(const Context&) override { return Answer<void>(); }
  Result<VMState> GetVMState(const Context&, const std::string&) override { return Answer<VMState>(); }
  Result<VMState> Power(const Context&, const std::string&, const PowerRequest&) override { return Answer<VMState>(); }
  Result<DeleteVMResult> DeleteVM(const Context&, const std::string&, const DeleteVMRequest&) override {
    return Answer<DeleteVMResult>();
  }
  Result<VMMetadata> CreateVM(const Context&, const CreateVMRequest&) override {
    // The promise is fulfilled before the gate is waited on, so a test that sees it knows the call
    // already holds its session. A promise can be set once, so a second CreateVM on the same
    // backend would throw while this pointer is set.
    if (create_entered != nullptr) create_entered->set_value();
    if (create_gate != nullptr) create_gate->Wait();
    return Answer<VMMetadata>();
  }

 private:
  // One template serves void and value results alike: a default-constructed Result counts as
  // success, and a set failure is returned as the same error, which the SameAs checks depend on.
  template <class T>
  Result<T> Answer() {
    if (failure) return Fail(*failure);
    return Result<T>();
  }
};

// A session factory driven by the test: each attempt either fails with the
// next scripted error or opens a session with a FakeBackend; teardowns are
// counted and may fail.
class FakeFactory {
 public:
  // Attempts fail with `connect_failure` while it is set.
  std::optional<Error> connect_failure;
  // When set, every opened session's teardown fails with this.
  std::function<std::optional<Error>(uint64_t generation)> teardown_failure;
  // Called at the start of each attempt (may block).
  std::function<void(uint64_t generation)> on_attempt;
  // Marks each new session dead before it is returned.
  bool open_dead = false;
  // Leaves the backend out of new sessions.
  bool incomplete = false;

  // The returned function captures this factory by pointer, and so does the teardown of each
  // session it opens, so the factory must outlive the manager.
  ManagedSessionFactory Bind() {
    return [this](uint64_t generation) { return Open(generation); };
  }

  int attempts() const { return attempts_.load(); }
  int teardowns(uint64_t generation) {
    std::lock_guard lock(mu_);
    // Indexing creates a zero entry for a generation not torn down yet, so a test may poll this
    // count before the teardown has happened.
    return teardowns_[generation];
  }
  int total_teardowns() {
    std::lock_guard lock(mu_);
    int total = 0;
    for (const auto& [generation, count] : teardowns_) total += count;
    return total;
  }
  // For a generation that was never opened this returns null, as does session(); callers
  // dereference the result, so they must know that the generation exists.
  std::shared_ptr<FakeBackend> backend(uint64_t generation) {
    std::lock_guard lock(mu_);
    return backends_[generation];
  }
  std::shared_ptr<ManagedSession> session(uint64_t generation) {
    std::lock_guard lock(mu_);
    return sessions_[generation];
  }
  std::vector<uint64_t> attempted_generations() {
    std::lock_guard lock(mu_);
    return attempted_;
  }

 private:
  // The order matters to the tests: the attempt is counted first, then the hook runs, then the
  // scripted failure is looked at. attempts() therefore tells how many attempts have begun,
  // including one still blocked in its hook.
  Result<std::shared_ptr<ManagedSession>> Open(uint64_t generation) {
    ++attempts_;
    {
      std::lock_guard lock(mu_);
      attempted_.push_back(generation);
    }
    // Called without mu_ held, because a hook may block on a gate and the accessors must keep
    // answering meanwhile.
    if (on_attempt) on_attempt(generation);
    if (connect_failure) return Fail(*connect_failure);
    auto session = std::make_shared<ManagedSession>(generation);
    auto backend = std::make_shared<FakeBackend>();
    if (!incomplete) session->set_backend(backend);
    // The teardown captures the generation number and not the session: the session owns this
    // function, so a captured shared_ptr to it would form a cycle and never be freed. The count
    // goes up before the outcome is chosen, so failing teardowns are counted too.
    session->set_teardown([this, generation]() -> std::optional<Error> {
      {
        std::lock_guard lock(mu_);
        ++teardowns_[generation];
      }
      if (teardown_failure) return teardown_failure(generation);
      return std::nullopt;
    });
    if (open_dead) session->MarkDead();
    // The maps are filled before the session is returned, so once a generation is published its
    // lookups give non-null pointers. They also keep a session alive after the manager has let go
    // of it, which lets a test send late callbacks for it.
    std::lock_guard lock(mu_);
    backends_[generation] = backend;
    sessions_[generation] = session;
    return session;
  }

  // Atomic because tests poll it without the lock while the reconnect task may be in an attempt.
  std::atomic<int> attempts_{0};
  // Guards the containers below: attempts, teardowns and the test's own lookups can run on
  // different threads.
  std::mutex mu_;
  std::vector<uint64_t> attempted_;
  std::map<uint64_t, int> teardowns_;
  std::map<uint64_t, std::shared_ptr<FakeBackend>> backends_;
  std::map<uint64_t, std::shared_ptr<ManagedSession>> sessions_;
};

// A retry delay that never lets the reconnect task retry on its own.
std::chrono::steady_clock::duration NeverRetry(int) { return 1h; }

// Polls for at least 10 s (2000 rounds of 5 ms) with one last check at the end, and returns as
// soon as the condition holds, so the long limit costs time in a failing test only.
template <class Condition>
bool Eventually(Condition done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

const HypervisorError* AsHypervisorError(const Error& error) { return FindHypervisorError(error); }

// A failed ASSERT leaves this helper but not the calling test. The null check has to come before
// the lines that dereference the hypervisor error.
void ExpectUnavailable(const Result<void>& result) {
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(AsHypervisorError(result.error()), nullptr) << result.error().message();
  EXPECT_EQ(AsHypervisorError(result.error())->code(), "libvirt_unavailable");
  EXPECT_EQ(result.error().message(), "libvirt is unavailable");
  EXPECT_TRUE(Is(result.error(), ErrUnavailable()));
}

// ---- the reconnect schedule ----

TEST(DefaultLibvirtReconnectDelayTest, DoublesFromOneSecondUpToThirty) {
  // Attempt 6 is the first to meet the cap, as doubling 16 s would give 32 s. Attempt 0 takes the
  // same 1 s as attempt 1, and 1000 shows that a huge count does not overflow the doubling.
  const std::vector<std::pair<int, std::chrono::seconds>> cases = {
      {0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {7, 30s}, {1000, 30s}};
  for (const auto& [attempt, wait] : cases) {
    EXPECT_EQ(DefaultLibvirtReconnectDelay(attempt), wait) << "attempt " << attempt;
  }
}

// Start makes attempt 1, and its failure wakes the task, which connects as generation 2 without
// waiting. The delay's argument counts failures since that wakeup, so generation 2 is its attempt
// 1 and generation 8 its attempt 7, which makes eight connects and seven waits.
TEST(ManagedLibvirtTest, RetriesAtOnceThenWaitsOnTheSchedule) {
  FakeFactory factory;
  // A system error is not one of the connection-failure codes; the reconnect task retries after
  // any failure of the factory.
  const Error daemon_down = LibvirtFailure(VIR_ERR_SYSTEM_ERROR);
  factory.connect_failure = daemon_down;

  // Records, in order, each attempt and each wait the task asked for (as
  // the default schedule's duration), without waiting for real.
  std::mutex log_mu;
  std::vector<std::string> log;
  factory.on_attempt = [&](uint64_t generation) {
    std::lock_guard lock(log_mu);
    log.push_back("connect " + std::to_string(generation));
  };
  std::promise<void> schedule_seen;
  auto delay = [&](int attempt) -> std::chrono::steady_clock::duration {
    std::lock_guard lock(log_mu);
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(DefaultLibvirtReconnectDelay(attempt));
    log.push_back("wait " + std::to_string(wait.count()) + "s");
    // The first six waits are cut to zero. The seventh releases the test and then parks the task
    // for an hour, so the log stays still while it is compared and the promise is not set a second
    // time.
    if (attempt < 7) return 0s;
    schedule_seen.set_value();
    return 1h;
  };

  ManagedLibvirt manager(delay);
  manager.Start(factory.Bind());
  // The limit makes a broken schedule fail here instead of hanging the test.
  ASSERT_EQ(schedule_seen.get_future().wait_for(30s), std::future_status::ready);

  // A call while the daemon is down fails at once, with the last
  // connection error as cause.
  Result<void> ping = manager.Ping(Background());
  ExpectUnavailable(ping);
  EXPECT_TRUE(Is(ping.error(), daemon_down));
  EXPECT_FALSE(HasUncertainMarker(ping.error()));

  {
    std::lock_guard lock(log_mu);
    EXPECT_EQ(log, (std::vector<std::string>{"connect 1", "connect 2", "wait 1s", "connect 3", "wait 2s", "connect 4",
                                             "wait 4s", "connect 5", "wait 8s", "connect 6", "wait 16s", "connect 7",
                                             "wait 30s", "connect 8", "wait 30s"}));
  }
  EXPECT_TRUE(manager.Close().has_value());
  EXPECT_EQ(factory.attempts(), 8);  // the long wait ended with Close
}

TEST(ManagedLibvirtTest, ALossSignalDuringAWaitRetriesAtOnceAndPublishes) {
  FakeFactory factory;
  factory.connect_failure = LibvirtFailure(VIR_ERR_SYSTEM_ERROR);
  ManagedLibvirt manager(NeverRetry);
  manager.Start(factory.Bind());
  ASSERT_TRUE(Eventually([&] { return factory.attempts() == 2; }));
  EXPECT_EQ(manager.CurrentGeneration(), 0u);

  factory.connect_failure.reset();  // the daemon is back
  manager.signals()->SignalReconnect();
  // Failed attempts use up their numbers: generations 1 and 2 were spent while the daemon was
  // down, so the first session to be published is 3. With an hour between retries, the signal is
  // what brings this attempt about.
  ASSERT_TRUE(Eventually([&] { return manager.CurrentGeneration() == 3; }));
  EXPECT_TRUE(manager.Ping(Background()).has_value());
  EXPECT_TRUE(manager.Close().has_value());
  EXPECT_EQ(factory.teardowns(3), 1);
}

// ---- forwarding ----

struct ForwardingCase {
  std::string name;
  // The result type is reduced to void so that one loop can drive operations with different
  // results.
  std::function<Result<void>(ManagedLibvirt&)> call;
  // Must agree with how the manager treats the operation behind `call`, because the loop derives
  // the expected outcome from it.
  bool mutating;
  std::function<Error()> backend_error;
  bool connection_failure;
};

// Each case passes one backend error through a forwarded call and checks two separate decisions:
// whether the error comes back wrapped as uncertain, and whether the session counts as lost.
TEST(ManagedLibvirtTest, ClassifiesBackendFailures) {
  const Error rpc_failure = LibvirtFailure(VIR_ERR_RPC);
  const Error already_uncertain = operation::MarkUncertain(LibvirtFailure(VIR_ERR_INVALID_CONN));
  // Cancellation and connection loss in one error: the session must be given up, yet the error
  // comes back without an uncertain marker.
  const Error canceled_with_connection_loss = *Join({Canceled(), LibvirtFailure(VIR_ERR_NO_CONNECT)});
  // The cause is a libvirt error, but 42 is not a connection code, so the session must survive.
  const Error not_found = NewError(ErrNotFound(), "vm_not_found", "virtual machine was not found", LibvirtFailure(42));
  // Holds no libvirt error at all; the code string alone makes it a connection failure.
  const Error not_alive = NewError(ErrUnavailable(), "libvirt_unavailable", "libvirt connection is not alive");
  // The RPC failure is the second libvirt error in the chain, so a search that stopped at the
  // first one (38) would miss it.
  const Error deep_rpc = Wrap("define domain", *Join({LibvirtFailure(38), LibvirtFailure(VIR_ERR_RPC)}));

  // This and the next three adapters drop the value but pass on the very same error, so identity
  // can still be checked after the conversion.
  auto create = [](ManagedLibvirt& m) -> Result<void> {
    Result<VMMetadata> r = m.CreateVM(Background(), CreateVMRequest{});
    if (!r) return Fail(r.error());
    return {};
  };
  auto read_state = [](ManagedLibvirt& m) -> Result<void> {
    Result<VMState> r = m.GetVMState(Background(), "uuid");
    if (!r) return Fail(r.error());
    return {};
  };
  auto delete_vm = [](ManagedLibvirt& m) -> Result<void> {
    Result<DeleteVMResult> r = m.DeleteVM(Background(), "uuid", DeleteVMRequest{});
    if (!r) return Fail(r.error());
    return {};
  };
  auto power = [](ManagedLibvirt& m) -> Result<void> {
    Result<VMState> r = m.Power(Background(), "uuid", PowerRequest{});
    if (!r) return Fail(r.error());
    return {};
  };
  auto ping = [](ManagedLibvirt& m) { return m.Ping(Background()); };

  const std::vector<ForwardingCase> cases = {
      {"mutation cut by an RPC failure", create, true, [&] { return rpc_failure; }, true},
      {"read cut by an RPC failure", read_state, false, [&] { return rpc_failure; }, true},
      {"mutation already uncertain", delete_vm, true, [&] { return already_uncertain; }, true},
      {"mutation with a cancelled context", power, true, [&] { return canceled_with_connection_loss; }, true},
      {"not found", delete_vm, true, [&] { return not_found; }, false},
      {"ping on a connection that is not alive", ping, false, [&] { return not_alive; }, true},
      {"connection failure deeper in a joined chain", create, true, [&] { return deep_rpc; }, true},
  };

  for (const ForwardingCase& test : cases) {
    SCOPED_TRACE(test.name);
    FakeFactory factory;
    // The reconnect attempt after the loss waits here, so the test can see
    // the gap in which no session is usable.
    Gate reconnect_gate;
    // Generation 1 must not wait here: Start opens it on this thread, and the gate is opened
    // further down, so the test would block itself.
    factory.on_attempt = [&](uint64_t generation) {
      if (generation > 1) reconnect_gate.Wait();
    };
    ManagedLibvirt manager(NeverRetry);
    manager.Start(factory.Bind());
    ASSERT_EQ(manager.CurrentGeneration(), 1u);

    const uint64_t job_version = DomainJobEvents().Snapshot();
    const uint64_t stream_version = StorageStreamEvents().Snapshot();
    const Error sent = test.backend_error();
    factory.backend(1)->failure = sent;
    Result<void> result = test.call(manager);
    ASSERT_FALSE(result.has_value());

    // For the RPC failure, create gives true and the read gives false because it changes nothing
    // on the host. The error already marked fails the third condition, and the cancelled one the
    // fourth; both come back unchanged.
    const bool wrapped = test.mutating && test.connection_failure && !HasUncertainMarker(sent) && !Is(sent, Canceled());
    if (wrapped) {
      EXPECT_TRUE(HasUncertainMarker(result.error()));
      // The original error must be the direct cause of the wrapper, as the same object, so that
      // callers can still inspect it.
      EXPECT_TRUE(result.error().node().causes()[0].SameAs(sent));
    } else {
      EXPECT_TRUE(result.error().SameAs(sent)) << result.error().message();
    }
    EXPECT_EQ(factory.session(1)->dead(), test.connection_failure);
    if (test.connection_failure) {
      // Exactly one step each: a single loss wakes each broadcaster once.
      EXPECT_EQ(DomainJobEvents().Snapshot(), job_version + 1);
      EXPECT_EQ(StorageStreamEvents().Snapshot(), stream_version + 1);
      // Attempt 2 is still held at the gate, so this call has to be refused. Without the gate it
      // could reach generation 2, whose backend has no failure set, and succeed.
      ExpectUnavailable(manager.Ping(Background()));
      reconnect_gate.Open();
      ASSERT_TRUE(Eventually([&] { return manager.CurrentGeneration() == 2; }));
      // Polled apart from the new generation, because the old session is torn down by a retire
      // task of its own.
      ASSERT_TRUE(Eventually([&] { return factory.teardowns(1) == 1; }));
    } else {
      EXPECT_EQ(manager.CurrentGeneration(), 1u);
      EXPECT_TRUE(manager.HasUsableSession());
      // No attempt should be waiting here. If one were, Close would wait for it forever; with the
      // gate open, the attempt count below reports it instead.
      reconnect_gate.Open();
    }
    EXPECT_TRUE(manager.Close().has_value());
    EXPECT_EQ(factory.attempts(), test.connection_failure ? 2 : 1);
  }
}

// The refusal comes before any backend is reached, so the host cannot have changed, and marking
// the outcome uncertain would be wrong. The manager is closed by its destructor.
TEST(ManagedLibvirtTest, AMutationWithoutASessionIsNotUncertain) {
  FakeFactory factory;
  const Error down = LibvirtFailure(VIR_ERR_NO_CONNECT);
  factory.connect_failure = down;
  ManagedLibvirt manager(NeverRetry);
  manager.Start(factory.Bind());

  Result<VMState> power = manager.Power(Background(), "uuid", PowerRequest{});
  ASSERT_FALSE(power.has_value());
  EXPECT_EQ(AsHypervisorError(power.error())->code(), "libvirt_unavailable");
  EXPECT_TRUE(Is(power.error(), down));
  EXPECT_FALSE(HasUncertainMarker(power.error()));
}

// A usable session exists here, and FakeBackend ignores its context and would report success, so
// the error can come from the manager alone.
TEST(ManagedLibvirtTest, AnEndedContextTouchesNoSession) {
  FakeFactory factory;
  ManagedLibvirt manager(NeverRetry);
  manager.Start(factory.Bind());
  auto [ctx, cancel] = WithCancel(Background());
  cancel();

  Result<VMMetadata> created = manager.CreateVM(ctx, CreateVMRequest{});
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().SameAs(Canceled()));
  // No reference was left behind: Close does not wait for one.
  EXPECT_TRUE(manager.Close().has_value());
  EXPECT_EQ(factory.teardowns(1), 1);
}

// ---- sessions, retirement and Close ----

TEST(ManagedLibvirtTest, CloseWaitsForARunningCallAndTearsDownOnce) {
  FakeFactory factory;
  ManagedLibvirt manager(NeverRetry);
  manager.Start(factory.Bind());
  Gate finish_create;
  std::promise<void> create_entered;
  factory.backend(1)->create_gate = &finish_create;
  factory.backend(1)->create_entered = &create_entered;

  std::future<Result<VMMetadata>> create =
      std::async(std::launch::async, [&] { return manager.CreateVM(Background(), CreateVMRequest{}); });
  // Without this wait Close could win the race, and CreateVM would be refused instead of holding
  // the session.
  create_entered.get_future().wait();
  std::future<Result<void>> closed = std::async(std::launch::async, [&] { return manager.Close(); });

  // Close has to be blocked by the running call, and the teardown count of zero shows that the
  // connection was not closed under it.
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(factory.teardowns(1), 0);
  ExpectUnavailable(manager.Ping(Background()));  // refused once Close began

  finish_create.Open();
  EXPECT_TRUE(create.get().has_value());
  EXPECT_TRUE(closed.get().has_value());
  EXPECT_EQ(factory.teardowns(1), 1);
  // A repeated Close returns the stored result and must not run the teardown again.
  EXPECT_TRUE(manager.Close().has_value());
  EXPECT_EQ(factory.teardowns(1), 1);
  EXPECT_EQ(factory.attempts(), 1);
}

// Two leases taken directly stand in for two running calls, which lets the test choose the order
// of release without extra threads.
TEST(ManagedLibvirtTest, ARetiredSessionIsTornDownAfterItsLastRelease) {
  FakeFactory factory;
  ManagedLibvirt manager(NeverRetry);
  manager.Start(factory.Bind());

  Result<SessionLease> first = manager.Acquire(Background());
  Result<SessionLease> second = manager.Acquire(Background());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());

  // The session is lost while both calls hold it; the next generation is
  // published at once and new calls use it.
  manager.signals()->MarkConnectionLost(*first->session);
  ASSERT_TRUE(Eventually([&] { return manager.CurrentGeneration() == 2; }));
  EXPECT_TRUE(manager.Ping(Background()).has_value());

  first->release();
  first->release();  // a second release does nothing
  // If the repeated release had given back a second reference, the count would have dropped from 2
  // to 0 and the teardown would run during this pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(factory.teardowns(1), 0);  // `second` still holds it
  second->release();
  ASSERT_TRUE(Eventually([&] { return factory.teardowns(1) == 1; }));

  EXPECT_TRUE(manager.Close().has_value());
  EXPECT_EQ(factory.teardowns(1), 1);
  EXPECT_EQ(factory.teardowns(2), 1);
}

TEST(ManagedLibvirtTest, CallbacksOfAnOldGenerationChangeNothing) {
  FakeFactory factory;
  ManagedLibvirt manager(NeverRetry);
  manager.Start(factory.Bind());
  std::shared_ptr<ManagedSession> old_session = factory.session(1);
  manager.signals()->MarkConnectionLost(*old_session);
  ASSERT_TRUE(Eventually([&] { return manager.CurrentGeneration() == 2; }));
  ASSERT_TRUE(Eventually([&] { return factory.teardowns(1) == 1; }));

  const uint64_t job_version = DomainJobEvents().Snapshot();
  const uint64_t stream_version = StorageStreamEvents().Snapshot();
  manager.signals()->MarkConnectionLost(*old_session);  // a late close callback
  manager.signals()->JobCompleted(*old_session);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(DomainJobEvents().Snapshot(), job_version);
  EXPECT_EQ(StorageStreamEvents().Snapshot(), stream_version);
  EXPECT_EQ(factory.attempts(), 2);
  EXPECT_TRUE(manager.HasUsableSession());

  // The same event from the current session does get through, and wakes the job broadcaster but
  // not the storage one.
  manager.signals()->JobCompleted(*factory.session(2));
  EXPECT_EQ(DomainJobEvents().Snapshot(), job_version + 1);
  EXPECT_EQ(StorageStreamEvents().Snapshot(), stream_version);

  // After Close no session is current: its callbacks are ignored too.
  EXPECT_TRUE(manager.Close().has_value());
  manager.signals()->JobCompleted(*factory.session(2));
  EXPECT_EQ(DomainJobEvents().Snapshot(), job_version + 1);
}

// The loss of generation 1 starts attempt 2, which is held in its hook. Of the two signals sent
// meanwhile, the mailbox keeps one and absorbs the other; when the task handles the one left over,
// generation 2 is already usable, so no third attempt is made.
TEST(ManagedLibvirtTest, LossesDuringAnAttemptCauseOneMoreRoundOnly) {
  FakeFactory factory;
  Gate attempt_two;
  std::promise<void> attempt_two_started;
  // The promise is fulfilled for generation 2 alone, and generation 1 has to pass freely because
  // Start opens it on this thread.
  factory.on_attempt = [&](uint64_t generation) {
    if (generation != 2) return;
    attempt_two_started.set_value();
    attempt_two.Wait();
  };
  ManagedLibvirt manager(NeverRetry);
  manager.Start(factory.Bind());
  manager.signals()->MarkConnectionLost(*factory.session(1));
  attempt_two_started.get_future().wait();

  manager.signals()->SignalReconnect();
  manager.signals()->SignalReconnect();
  attempt_two.Open();
  ASSERT_TRUE(Eventually([&] { return manager.CurrentGeneration() == 2; }));
  std::this_thread::sleep_for(100ms);  // the pending signal finds a usable session
  EXPECT_EQ(factory.attempts(), 2);
  EXPECT_TRUE(manager.Close().has_value());
}

// Both attempts open a session that is already dead, so neither is published and CurrentGeneration
// stays 0, yet each must still be torn down because its connection was opened.
TEST(ManagedLibvirtTest, ASessionThatDiesBeforePublicationIsTornDown) {
  FakeFactory factory;
  factory.open_dead = true;
  ManagedLibvirt manager(NeverRetry);
  manager.Start(factory.Bind());
  ASSERT_TRUE(Eventually([&] { return factory.attempts() == 2; }));
  ASSERT_TRUE(Eventually([&] { return factory.teardowns(2) == 1; }));
  EXPECT_EQ(factory.teardowns(1), 1);
  EXPECT_EQ(manager.CurrentGeneration(), 0u);
  ExpectUnavailable(manager.Ping(Background()));

  // Changed after teardown 2 was seen: by then attempt 2 has left the factory, and the next
  // attempt waits for the signal below.
  factory.open_dead = false;
  manager.signals()->SignalReconnect();
  ASSERT_TRUE(Eventually([&] { return manager.CurrentGeneration() == 3; }));
  EXPECT_TRUE(manager.Close().has_value());
}

// A session without a backend could serve no call, so the manager must refuse it and keep the
// reason as the last connection error.
TEST(ManagedLibvirtTest, AnIncompleteSessionIsRefused) {
  FakeFactory factory;
  factory.incomplete = true;
  ManagedLibvirt manager(NeverRetry);
  manager.Start(factory.Bind());
  ASSERT_TRUE(Eventually([&] { return factory.attempts() == 2; }));

  Result<void> ping = manager.Ping(Background());
  ExpectUnavailable(ping);
  // The last connection error is the cause of the unavailable error. Both attempts fail with the
  // same text, so it does not matter which of them is reported.
  const std::string text = ping.error().node().causes().back().message();
  EXPECT_EQ(text, "libvirt session factory returned an incomplete session");
  // Refused sessions still carry a teardown, and it has to run for both of them.
  ASSERT_TRUE(Eventually([&] { return factory.total_teardowns() == 2; }));
}

TEST(ManagedLibvirtTest, AfterCloseNothingIsAttempted) {
  FakeFactory factory;
  factory.connect_failure = LibvirtFailure(VIR_ERR_SYSTEM_ERROR);
  ManagedLibvirt manager(NeverRetry);
  manager.Start(factory.Bind());
  ASSERT_TRUE(Eventually([&] { return factory.attempts() == 2; }));
  EXPECT_TRUE(manager.Close().has_value());

  // An attempt would succeed from here on, so a manager that still reacted to the signal would
  // show a third attempt and answer the ping.
  factory.connect_failure.reset();
  manager.signals()->SignalReconnect();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(factory.attempts(), 2);
  ExpectUnavailable(manager.Ping(Background()));
}

// Teardowns 1 to 17 fail with an error of their own, 18 fails with a connection failure only, and
// 19 succeeds. Errors 1 to 15 are kept for good, 16 takes the last place, and 17 replaces it; 18
// is dropped and so does not displace 17.
TEST(ManagedLibvirtTest, CloseKeepsTheFirstFifteenAndTheLatestTeardownErrors) {
  FakeFactory factory;
  std::map<uint64_t, Error> failures;
  for (uint64_t generation = 1; generation <= 18; ++generation) {
    failures.emplace(generation, zarn::NewError("teardown " + std::to_string(generation)));
  }
  factory.teardown_failure = [&](uint64_t generation) -> std::optional<Error> {
    if (generation == 18) {
      // A connection already lost that fails to close only with connection
      // failures says nothing new: dropped.
      return Wrap("close libvirt connection", LibvirtFailure(VIR_ERR_NO_CONNECT));
    }
    if (generation > 18) return std::nullopt;
    return failures.at(generation);
  };
  ManagedLibvirt manager(NeverRetry);
  manager.Start(factory.Bind());
  // Each round waits for the next generation, because the following round looks up that session
  // and dereferences it.
  for (uint64_t generation = 1; generation <= 17; ++generation) {
    manager.signals()->MarkConnectionLost(*factory.session(generation));
    ASSERT_TRUE(Eventually([&] { return factory.teardowns(generation) == 1; }));
    ASSERT_TRUE(Eventually([&] { return manager.CurrentGeneration() == generation + 1; }));
  }
  manager.signals()->MarkConnectionLost(*factory.session(18));
  ASSERT_TRUE(Eventually([&] { return factory.teardowns(18) == 1; }));
  ASSERT_TRUE(Eventually([&] { return manager.CurrentGeneration() == 19; }));
  // Close tears generation 19 down without failure.

  Result<void> closed = manager.Close();
  ASSERT_FALSE(closed.has_value());
  // The span refers to causes held by the error in `closed`, so that result must stay alive while
  // the members are read.
  std::span<const Error> members = closed.error().node().causes();
  ASSERT_EQ(members.size(), 16u);
  // Members are counted from 0, so the error of generation 1 is at index 0 and that of generation
  // 15 at index 14; index 15 is the place of the latest error.
  for (uint64_t generation = 1; generation <= 15; ++generation) {
    EXPECT_TRUE(members[generation - 1].SameAs(failures.at(generation))) << members[generation - 1].message();
  }
  EXPECT_TRUE(members[15].SameAs(failures.at(17))) << members[15].message();

  Result<void> again = manager.Close();
  ASSERT_FALSE(again.has_value());
  // The stored error itself comes back, not a newly joined copy.
  EXPECT_TRUE(again.error().SameAs(closed.error()));
}

// ---- connection-failure predicates ----

TEST(LibvirtConnectionFailureTest, FindsConnectionFailuresAnywhereInTheChain) {
  struct Case {
    std::string name;
    Error error;
    bool connection_failure;
    // The stricter question: in this table it is true only where connection_failure is true as
    // well.
    bool only_connection_failures;
  };
  const Error rpc = LibvirtFailure(VIR_ERR_RPC);
  // The rows where the two answers differ matter most. RPC behind error 38 is found by the search,
  // but 38 is something else, so "only" fails. The unavailable hypervisor error matches by its
  // code, but it has no cause and is judged by its kind. The "libvirt_error" row does not match by
  // code; its RPC cause decides both answers.
  const std::vector<Case> cases = {
      {"no connection", LibvirtFailure(VIR_ERR_NO_CONNECT), true, true},
      {"invalid connection", LibvirtFailure(VIR_ERR_INVALID_CONN), true, true},
      {"rpc", rpc, true, true},
      {"system error", LibvirtFailure(VIR_ERR_SYSTEM_ERROR), false, false},
      {"operation timeout", LibvirtFailure(VIR_ERR_OPERATION_TIMEOUT), false, false},
      {"wrapped rpc", Wrap("close libvirt connection", rpc), true, true},
      {"rpc behind another libvirt error", *Join({LibvirtFailure(38), rpc}), true, false},
      {"joined connection failures", *Join({rpc, Wrap("x", LibvirtFailure(VIR_ERR_NO_CONNECT))}), true, true},
      {"hypervisor error unavailable", NewError(ErrUnavailable(), "libvirt_unavailable", "libvirt is unavailable"),
       true, false},
      {"hypervisor error around rpc", NewError(ErrUnavailable(), "libvirt_error", "x failed", rpc), true, true},
      {"not found", NewError(ErrNotFound(), "vm_not_found", "virtual machine was not found"), false, false},
      {"plain error", zarn::NewError("boom"), false, false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(IsLibvirtConnectionFailure(test.error), test.connection_failure) << test.name;
    EXPECT_EQ(OnlyLibvirtConnectionFailures(test.error), test.only_connection_failures) << test.name;
  }
}

}  // namespace
}  // namespace zarn::hypervisor
