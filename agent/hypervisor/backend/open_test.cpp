/*
 * Runs the opening and teardown of a libvirt session against a fake host that records the calls
 * made on it, and compares the exact call order with what is expected. Sessions come either
 * straight from OpenLibvirtSession or through a ManagedLibvirt that uses the same opener, which
 * adds generations, leases and reconnecting. After a failure or a close the tests also ask the
 * host what is still open or registered. The event counters outlive a single test, so they are
 * compared with a snapshot taken just before the action. OpenLibvirt itself is called only with
 * URIs it refuses.
 */
#include "agent/hypervisor/backend/open.h"

#include <chrono>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using testing::FakeError;
using testing::FakeHost;

// The calls of opening a session, in order; the job events are the
// domain events registered, and their callback id is the host's first.
const std::string kRegisterJobEvents =
    "virConnectDomainEventRegisterAny " + std::to_string(VIR_DOMAIN_EVENT_ID_JOB_COMPLETED);
constexpr const char* kDeregisterJobEvents = "virConnectDomainEventDeregisterAny 1";

// A failure of a connection step, as the daemon reports one.
FakeError StepFailure(std::string message) { return FakeError(VIR_ERR_SYSTEM_ERROR, VIR_FROM_RPC, std::move(message)); }

class OpenLibvirtSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.emplace(); }

  // Opens against whichever host `host_` holds at the time of the call. Versions use libvirt's
  // encoding, major * 1000000 + minor * 1000 + release, so the default 9000000 is 9.0.0.
  Result<std::shared_ptr<ManagedSession>> Open(const std::shared_ptr<ConnectionSignals>& signals, uint64_t generation,
                                               unsigned long local_version = 9000000) {
    return OpenLibvirtSession(host_->Api(), "qemu:///system", local_version, LocalConfig{}, nullptr, signals,
                              generation);
  }

  // A manager whose sessions come from the fake host; it never retries on
  // its own, so each test sees only the attempts it causes.
  std::unique_ptr<ManagedLibvirt> StartManager() {
    auto manager = std::make_unique<ManagedLibvirt>(
        [](int) -> std::chrono::steady_clock::duration { return std::chrono::hours(1); });
    // The opener gets the manager's own signals, so a close callback fired on one of its sessions
    // reaches this manager. The lambda also captures the fixture and reads `host_` at each
    // attempt, so the manager must not outlive the test; the callers keep it as a local variable.
    manager->Start([this, signals = manager->signals()](uint64_t generation) { return Open(signals, generation); });
    return manager;
  }

  // The calls made since the `from`-th.
  std::vector<std::string> CallsSince(size_t from) const {
    const std::vector<std::string>& calls = host_->Calls();
    // The clamp keeps the start iterator within the vector: a `from` beyond the recorded calls
    // gives an empty list instead of undefined behavior.
    return std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())),
                                    calls.end());
  }

  // Optional so that a test can replace the host in place with emplace(), which drops the recorded
  // calls and injected failures of the previous case.
  std::optional<FakeHost> host_;
};

TEST_F(OpenLibvirtSessionTest, OpensASessionAndTearsItDownInOrderOnce) {
  std::unique_ptr<ManagedLibvirt> manager = StartManager();
  // The first attempt has already been made when Start returns, so generation 1 can be checked
  // without waiting.
  EXPECT_EQ(manager->CurrentGeneration(), 1u);
  EXPECT_EQ(host_->Calls(), (std::vector<std::string>{"virConnectOpen", "virConnectRegisterCloseCallback",
                                                       kRegisterJobEvents, "virConnectGetLibVersion",
                                                       "virConnectIsAlive"}));

  Result<SessionLease> lease = manager->Acquire(Background());
  ASSERT_TRUE(lease.has_value());
  auto* backend = dynamic_cast<LibvirtBackend*>(lease->session->backend());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(host_->OpenConnections(), std::vector<virConnectPtr>{backend->connection()});
  EXPECT_EQ(backend->daemon_version(), 9000000u);
  EXPECT_TRUE(backend->guest_agent_response_timeout_supported());
  EXPECT_TRUE(manager->Ping(Background()).has_value());
  lease->release();

  // Counted after the ping, so that the comparison below sees only the calls made by closing.
  const size_t opened = host_->Calls().size();
  EXPECT_TRUE(manager->Close().has_value());
  // The second Close must succeed without repeating the teardown; the list below holds each
  // teardown call just once although Close ran twice.
  EXPECT_TRUE(manager->Close().has_value());
  EXPECT_EQ(CallsSince(opened), (std::vector<std::string>{kDeregisterJobEvents, "virConnectUnregisterCloseCallback",
                                                           "virConnectClose"}));
  EXPECT_TRUE(host_->OpenConnections().empty());
  EXPECT_EQ(host_->Registrations(), 0);
  EXPECT_EQ(host_->LiveHandles(), 0);
}

TEST_F(OpenLibvirtSessionTest, GuestAgentTimeoutNeedsBothVersions) {
  // No manager publishes a session through these signals, so the generation 1 given to Open below
  // never becomes the current one.
  auto signals = std::make_shared<ConnectionSignals>();
  struct Case {
    unsigned long local_version;
    unsigned long daemon_version;
    bool supported;
  };
  // The limit is 5010000 (5.10.0) and applies to both sides. The first case sits exactly on it,
  // the second has a local library one below it (5009999) with a newer daemon, and the third has a
  // new library with a 5.9.0 daemon.
  for (const Case& test : {Case{5010000, 5010000, true}, Case{5009999, 9000000, false}, Case{9000000, 5009000, false}}) {
    host_.emplace();  // a new host ends the previous session's registrations
    host_->lib_version = test.daemon_version;
    Result<std::shared_ptr<ManagedSession>> session = Open(signals, 1, test.local_version);
    ASSERT_TRUE(session.has_value());
    auto* backend = dynamic_cast<LibvirtBackend*>((*session)->backend());
    EXPECT_EQ(backend->guest_agent_response_timeout_supported(), test.supported)
        << test.local_version << " " << test.daemon_version;
    // The close callback of a session that is not current only marks it dead.
    const uint64_t job_version = DomainJobEvents().Snapshot();
    host_->DropConnections(VIR_CONNECT_CLOSE_REASON_EOF);
    EXPECT_TRUE((*session)->dead());
    EXPECT_EQ(DomainJobEvents().Snapshot(), job_version);
  }
}

TEST_F(OpenLibvirtSessionTest, TheCloseCallbackOfTheCurrentSessionCausesAReconnect) {
  std::unique_ptr<ManagedLibvirt> manager = StartManager();
  ASSERT_EQ(manager->CurrentGeneration(), 1u);
  const uint64_t job_version = DomainJobEvents().Snapshot();
  const uint64_t stream_version = StorageStreamEvents().Snapshot();

  host_->DropConnections(VIR_CONNECT_CLOSE_REASON_EOF);
  // The reconnect happens on another thread, so the generation is polled for at most 1000 * 5 ms,
  // about 5 seconds. The manager's retry delay is an hour, so reaching generation 2 in that time
  // shows that the lost connection itself triggered the attempt.
  for (int i = 0; i < 1000 && manager->CurrentGeneration() != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(manager->CurrentGeneration(), 2u);
  // Exactly one step on each counter: losing the session wakes the waiters once, and opening the
  // replacement must not wake them again.
  EXPECT_EQ(DomainJobEvents().Snapshot(), job_version + 1);
  EXPECT_EQ(StorageStreamEvents().Snapshot(), stream_version + 1);
  EXPECT_TRUE(manager->Close().has_value());
}

// One way for the opening to fail: `arrange` prepares a fresh host, and `calls` is the whole
// expected sequence, teardown included.
struct OpenFailureCase {
  std::string name;
  std::function<void(FakeHost&)> arrange;
  std::string message;  // the translated (or unavailable) error's text
  std::vector<std::string> calls;
};

TEST_F(OpenLibvirtSessionTest, AFailedStepTearsTheConnectionDown) {
  // The cases follow the order of the opening steps. The teardown part of each list undoes only
  // what had succeeded: a failed connect has nothing to close, a refused close callback leaves
  // just the close, and from the daemon version on all three teardown calls appear.
  const std::vector<OpenFailureCase> cases = {
      {"connect", [](FakeHost& host) { host.FailCall("virConnectOpen", StepFailure("cannot reach the daemon")); },
       "connect failed", {"virConnectOpen"}},
      {"close callback",
       [](FakeHost& host) {
         host.FailCall("virConnectRegisterCloseCallback", StepFailure("close callback refused"));
       },
       "register connection close callback failed",
       {"virConnectOpen", "virConnectRegisterCloseCallback", "virConnectClose"}},
      {"job events (no deregistration)",
       [](FakeHost& host) {
         host.FailCall("virConnectDomainEventRegisterAny", StepFailure("event registration refused"));
       },
       "register completed job events failed",
       {"virConnectOpen", "virConnectRegisterCloseCallback", kRegisterJobEvents, "virConnectUnregisterCloseCallback",
        "virConnectClose"}},
      {"daemon version",
       [](FakeHost& host) { host.FailCall("virConnectGetLibVersion", StepFailure("version unknown")); },
       "get daemon libvirt version failed",
       {"virConnectOpen", "virConnectRegisterCloseCallback", kRegisterJobEvents, "virConnectGetLibVersion",
        kDeregisterJobEvents, "virConnectUnregisterCloseCallback", "virConnectClose"}},
      {"liveness unknown",
       [](FakeHost& host) { host.FailCall("virConnectIsAlive", StepFailure("cannot tell")); },
       "verify libvirt connection failed",
       {"virConnectOpen", "virConnectRegisterCloseCallback", kRegisterJobEvents, "virConnectGetLibVersion",
        "virConnectIsAlive", kDeregisterJobEvents, "virConnectUnregisterCloseCallback", "virConnectClose"}},
      {"not alive",
       [](FakeHost& host) { host.alive = 0; },
       "libvirt is unavailable",
       {"virConnectOpen", "virConnectRegisterCloseCallback", kRegisterJobEvents, "virConnectGetLibVersion",
        "virConnectIsAlive", kDeregisterJobEvents, "virConnectUnregisterCloseCallback", "virConnectClose"}},
  };
  auto signals = std::make_shared<ConnectionSignals>();
  for (const OpenFailureCase& test : cases) {
    SCOPED_TRACE(test.name);
    // A new host for each case, otherwise the failure injected by the previous case and its
    // recorded calls would carry over.
    host_.emplace();
    test.arrange(*host_);
    Result<std::shared_ptr<ManagedSession>> session = Open(signals, 1);
    ASSERT_FALSE(session.has_value());
    // The teardown succeeds in these cases and adds nothing, so the message is the failed step's
    // text alone.
    EXPECT_EQ(session.error().message(), test.message);
    EXPECT_EQ(host_->Calls(), test.calls);
    // Whatever was opened is closed again.
    EXPECT_TRUE(host_->OpenConnections().empty());
    EXPECT_EQ(host_->Registrations(), 0);
    const HypervisorError* translated = FindHypervisorError(session.error());
    ASSERT_NE(translated, nullptr);
    // A step that reports an error gets "libvirt_error"; only the connection that answers that it
    // is not alive gets "libvirt_unavailable".
    EXPECT_EQ(translated->code(), test.message == "libvirt is unavailable" ? "libvirt_unavailable" : "libvirt_error");
  }
}

TEST_F(OpenLibvirtSessionTest, TeardownRunsEveryStepAndJoinsTheFailures) {
  // Since this registration fails, there is no callback id to deregister, and the teardown starts
  // with the close callback.
  host_->FailCall("virConnectDomainEventRegisterAny", StepFailure("event registration refused"));
  host_->FailCall("virConnectUnregisterCloseCallback", StepFailure("unregister failed"));
  host_->FailCall("virConnectClose", StepFailure("close failed"));
  auto signals = std::make_shared<ConnectionSignals>();
  Result<std::shared_ptr<ManagedSession>> session = Open(signals, 1);
  ASSERT_FALSE(session.has_value());
  // The opening failure comes first, as its translated phrase, then one line per failed teardown
  // step with libvirt's own text. The numbers come from StepFailure: 38 is VIR_ERR_SYSTEM_ERROR
  // and 7 is VIR_FROM_RPC.
  EXPECT_EQ(session.error().message(),
            "register completed job events failed\n"
            "unregister connection close callback: virConnectUnregisterCloseCallback: unregister failed "
            "(libvirt error 38, domain 7)\n"
            "close libvirt connection: virConnectClose: close failed (libvirt error 38, domain 7)");
  // virConnectClose is still called after the unregistration failed.
  EXPECT_EQ(host_->Calls(),
            (std::vector<std::string>{"virConnectOpen", "virConnectRegisterCloseCallback", kRegisterJobEvents,
                                      "virConnectUnregisterCloseCallback", "virConnectClose"}));
  // The close registration stayed in place (the host's end frees its data).
  EXPECT_EQ(host_->Registrations(), 1);
}

TEST_F(OpenLibvirtSessionTest, PingAsksWhetherTheConnectionIsAlive) {
  LibvirtBackend backend(host_->Api(), host_->Connection(), LocalConfig{}, nullptr, 9000000, 9000000);
  EXPECT_TRUE(backend.Ping(Background()).has_value());

  // Here the liveness call succeeds and answers no, which must count as a connection failure,
  // unlike a plain "libvirt_error".
  host_->alive = 0;
  Result<void> not_alive = backend.Ping(Background());
  ASSERT_FALSE(not_alive.has_value());
  EXPECT_EQ(FindHypervisorError(not_alive.error())->code(), "libvirt_unavailable");
  EXPECT_EQ(not_alive.error().message(), "libvirt connection is not alive");
  EXPECT_TRUE(IsLibvirtConnectionFailure(not_alive.error()));

  // `alive` is still 0, but now the call itself fails, and that decides the result: the error is
  // translated as "ping failed".
  host_->FailCall("virConnectIsAlive", StepFailure("cannot tell"));
  Result<void> unknown = backend.Ping(Background());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(FindHypervisorError(unknown.error())->code(), "libvirt_error");
  EXPECT_EQ(unknown.error().message(), "ping failed");

  const size_t asked = host_->Calls().size();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Result<void> canceled = backend.Ping(ctx);
  ASSERT_FALSE(canceled.has_value());
  // Cancellation comes back as the context's own error, not wrapped in a hypervisor error.
  EXPECT_TRUE(canceled.error().SameAs(Canceled()));
  EXPECT_EQ(host_->Calls().size(), asked);  // libvirt was not asked
}

TEST(OpenLibvirtTest, RefusesEveryUriButTheSystemOne) {
  // The URI is matched exactly: a trailing slash or a scheme in capitals is refused just like the
  // session URI.
  for (const std::string uri : {"qemu:///session", "qemu:///system/", "", "QEMU:///system"}) {
    Result<std::unique_ptr<ManagedLibvirt>> opened = OpenLibvirt(uri, LocalConfig{});
    ASSERT_FALSE(opened.has_value()) << uri;
    const HypervisorError* refused = FindHypervisorError(opened.error());
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->code(), "invalid_libvirt_uri");
    EXPECT_EQ(opened.error().message(), "only qemu:///system is allowed");
    EXPECT_TRUE(Is(opened.error(), ErrInvalidRequest()));
  }
}

}  // namespace
}  // namespace zarn::hypervisor
