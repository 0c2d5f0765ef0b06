#include "agent/hypervisor/backend/open.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/event_loop.h"

namespace zarn::hypervisor {
namespace {

// ---- a table of fakes for one connection ----

// What the fakes answer and what they saw; reset by each test.
struct FakeConnectionState {
  // -1 makes the step fail with `failure_code`.
  bool fail_open = false;
  bool fail_register_close = false;
  bool fail_register_job = false;
  bool fail_daemon_version = false;
  int alive = 1;  // -1 fails
  bool fail_deregister = false;
  bool fail_unregister = false;
  bool fail_close = false;
  int failure_code = VIR_ERR_SYSTEM_ERROR;
  unsigned long daemon_version = 9000000;

  std::vector<std::string> calls;
  // The latest registrations, for tests that invoke the callbacks.
  virConnectCloseFunc close_callback = nullptr;
  void* close_opaque = nullptr;
  virFreeCallback close_free = nullptr;
  virConnectPtr last_connection = nullptr;
  int opened = 0;
  virError last_error{};

  // Live registrations per connection: what libvirt would free when each
  // registration ends.
  struct Registration {
    void* opaque = nullptr;
    virFreeCallback free = nullptr;
  };
  std::map<virConnectPtr, Registration> close_registrations;
  std::map<virConnectPtr, Registration> job_registrations;
};

FakeConnectionState fake;
// The manager's threads call the fakes too.
std::recursive_mutex fake_mu;
char fake_connections[64];

int Failed(const char* message) {
  fake.last_error.code = fake.failure_code;
  fake.last_error.domain = VIR_FROM_RPC;
  fake.last_error.message = const_cast<char*>(message);
  return -1;
}

virConnectPtr FakeOpen(const char*) {
  std::lock_guard lock(fake_mu);
  fake.calls.push_back("open");
  if (fake.fail_open) {
    Failed("cannot reach the daemon");
    return nullptr;
  }
  fake.last_connection = reinterpret_cast<virConnectPtr>(&fake_connections[fake.opened++ % 64]);
  return fake.last_connection;
}

int FakeRegisterClose(virConnectPtr conn, virConnectCloseFunc cb, void* opaque, virFreeCallback freecb) {
  std::lock_guard lock(fake_mu);
  fake.calls.push_back("register close");
  if (fake.fail_register_close) return Failed("close callback refused");
  fake.close_callback = cb;
  fake.close_opaque = opaque;
  fake.close_free = freecb;
  fake.close_registrations[conn] = {opaque, freecb};
  return 0;
}

int FakeRegisterEvent(virConnectPtr conn, virDomainPtr dom, int event_id, virConnectDomainEventGenericCallback,
                      void* opaque, virFreeCallback freecb) {
  std::lock_guard lock(fake_mu);
  EXPECT_EQ(dom, nullptr);
  EXPECT_EQ(event_id, VIR_DOMAIN_EVENT_ID_JOB_COMPLETED);
  fake.calls.push_back("register job events");
  if (fake.fail_register_job) return Failed("event registration refused");
  fake.job_registrations[conn] = {opaque, freecb};
  return 7;
}

int FakeGetLibVersion(virConnectPtr, unsigned long* version) {
  std::lock_guard lock(fake_mu);
  fake.calls.push_back("daemon version");
  if (fake.fail_daemon_version) return Failed("version unknown");
  *version = fake.daemon_version;
  return 0;
}

int FakeIsAlive(virConnectPtr) {
  std::lock_guard lock(fake_mu);
  fake.calls.push_back("is alive");
  if (fake.alive < 0) return Failed("cannot tell");
  return fake.alive;
}

// Like libvirt, ending a registration frees its opaque data.
void EndRegistration(std::map<virConnectPtr, FakeConnectionState::Registration>& registrations, virConnectPtr conn) {
  auto found = registrations.find(conn);
  if (found == registrations.end()) return;
  FakeConnectionState::Registration registration = found->second;
  registrations.erase(found);
  if (registration.free != nullptr) registration.free(registration.opaque);
}

int FakeDeregisterEvent(virConnectPtr conn, int callback_id) {
  std::lock_guard lock(fake_mu);
  fake.calls.push_back("deregister job events " + std::to_string(callback_id));
  if (fake.fail_deregister) return Failed("deregister failed");
  EndRegistration(fake.job_registrations, conn);
  return 0;
}

int FakeUnregisterClose(virConnectPtr conn, virConnectCloseFunc cb) {
  std::lock_guard lock(fake_mu);
  EXPECT_EQ(cb, fake.close_callback);
  fake.calls.push_back("unregister close");
  if (fake.fail_unregister) return Failed("unregister failed");
  EndRegistration(fake.close_registrations, conn);
  return 0;
}

int FakeClose(virConnectPtr) {
  std::lock_guard lock(fake_mu);
  fake.calls.push_back("close");
  if (fake.fail_close) return Failed("close failed");
  return 0;
}

virErrorPtr FakeLastError() { return &fake.last_error; }

const LibvirtApi& FakeApi() {
  static const LibvirtApi api = [] {
    LibvirtApi table;
    table.virConnectOpen = &FakeOpen;
    table.virConnectRegisterCloseCallback = &FakeRegisterClose;
    table.virConnectDomainEventRegisterAny = &FakeRegisterEvent;
    table.virConnectGetLibVersion = &FakeGetLibVersion;
    table.virConnectIsAlive = &FakeIsAlive;
    table.virConnectDomainEventDeregisterAny = &FakeDeregisterEvent;
    table.virConnectUnregisterCloseCallback = &FakeUnregisterClose;
    table.virConnectClose = &FakeClose;
    table.virGetLastError = &FakeLastError;
    return table;
  }();
  return api;
}

class OpenLibvirtSessionTest : public testing::Test {
 protected:
  void SetUp() override { fake = FakeConnectionState{}; }

  Result<std::shared_ptr<ManagedSession>> Open(const std::shared_ptr<ConnectionSignals>& signals, uint64_t generation,
                                               unsigned long local_version = 9000000) {
    return OpenLibvirtSession(FakeApi(), "qemu:///system", local_version, LocalConfig{}, nullptr, signals, generation);
  }

  // A manager whose sessions come from the fakes; it never retries on its
  // own, so each test sees only the attempts it causes.
  std::unique_ptr<ManagedLibvirt> StartManager() {
    auto manager = std::make_unique<ManagedLibvirt>(
        [](int) -> std::chrono::steady_clock::duration { return std::chrono::hours(1); });
    manager->Start([this, signals = manager->signals()](uint64_t generation) { return Open(signals, generation); });
    return manager;
  }
};

TEST_F(OpenLibvirtSessionTest, OpensASessionAndTearsItDownInOrderOnce) {
  std::unique_ptr<ManagedLibvirt> manager = StartManager();
  EXPECT_EQ(manager->CurrentGeneration(), 1u);
  EXPECT_EQ(fake.calls,
            (std::vector<std::string>{"open", "register close", "register job events", "daemon version", "is alive"}));

  Result<SessionLease> lease = manager->Acquire(Background());
  ASSERT_TRUE(lease.has_value());
  auto* backend = dynamic_cast<LibvirtBackend*>(lease->session->backend());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->connection(), fake.last_connection);
  EXPECT_EQ(backend->daemon_version(), 9000000u);
  EXPECT_TRUE(backend->guest_agent_response_timeout_supported());
  EXPECT_TRUE(manager->Ping(Background()).has_value());
  lease->release();

  fake.calls.clear();
  EXPECT_TRUE(manager->Close().has_value());
  EXPECT_TRUE(manager->Close().has_value());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"deregister job events 7", "unregister close", "close"}));
}

TEST_F(OpenLibvirtSessionTest, GuestAgentTimeoutNeedsBothVersions) {
  auto signals = std::make_shared<ConnectionSignals>();
  struct Case {
    unsigned long local_version;
    unsigned long daemon_version;
    bool supported;
  };
  for (const Case& test : {Case{5010000, 5010000, true}, Case{5009999, 9000000, false}, Case{9000000, 5009000, false}}) {
    fake = FakeConnectionState{};
    fake.daemon_version = test.daemon_version;
    Result<std::shared_ptr<ManagedSession>> session = Open(signals, 1, test.local_version);
    ASSERT_TRUE(session.has_value());
    auto* backend = dynamic_cast<LibvirtBackend*>((*session)->backend());
    EXPECT_EQ(backend->guest_agent_response_timeout_supported(), test.supported)
        << test.local_version << " " << test.daemon_version;
    // The close callback of a session that is not current only marks it dead.
    const uint64_t job_version = DomainJobEvents().Snapshot();
    fake.close_callback(fake.last_connection, VIR_CONNECT_CLOSE_REASON_EOF, fake.close_opaque);
    EXPECT_TRUE((*session)->dead());
    EXPECT_EQ(DomainJobEvents().Snapshot(), job_version);
    // End the registrations so the fakes free their callback data.
    FakeDeregisterEvent(fake.last_connection, 7);
    FakeUnregisterClose(fake.last_connection, fake.close_callback);
  }
}

TEST_F(OpenLibvirtSessionTest, TheCloseCallbackOfTheCurrentSessionCausesAReconnect) {
  std::unique_ptr<ManagedLibvirt> manager = StartManager();
  ASSERT_EQ(manager->CurrentGeneration(), 1u);
  const uint64_t job_version = DomainJobEvents().Snapshot();
  const uint64_t stream_version = StorageStreamEvents().Snapshot();

  fake.close_callback(fake.last_connection, VIR_CONNECT_CLOSE_REASON_EOF, fake.close_opaque);
  for (int i = 0; i < 1000 && manager->CurrentGeneration() != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(manager->CurrentGeneration(), 2u);
  EXPECT_EQ(DomainJobEvents().Snapshot(), job_version + 1);
  EXPECT_EQ(StorageStreamEvents().Snapshot(), stream_version + 1);
  EXPECT_TRUE(manager->Close().has_value());
}

struct OpenFailureCase {
  std::string name;
  std::function<void()> arrange;
  std::string message;  // the translated (or unavailable) error's text
  std::vector<std::string> calls;
};

TEST_F(OpenLibvirtSessionTest, AFailedStepTearsTheConnectionDown) {
  const std::vector<std::string> opened = {"open", "register close", "register job events", "daemon version",
                                           "is alive"};
  const std::vector<OpenFailureCase> cases = {
      {"connect", [] { fake.fail_open = true; }, "connect failed", {"open"}},
      {"close callback",
       [] { fake.fail_register_close = true; },
       "register connection close callback failed",
       {"open", "register close", "close"}},
      {"job events (no deregistration)",
       [] { fake.fail_register_job = true; },
       "register completed job events failed",
       {"open", "register close", "register job events", "unregister close", "close"}},
      {"daemon version",
       [] { fake.fail_daemon_version = true; },
       "get daemon libvirt version failed",
       {"open", "register close", "register job events", "daemon version", "deregister job events 7",
        "unregister close", "close"}},
      {"liveness unknown",
       [] { fake.alive = -1; },
       "verify libvirt connection failed",
       {"open", "register close", "register job events", "daemon version", "is alive", "deregister job events 7",
        "unregister close", "close"}},
      {"not alive",
       [] { fake.alive = 0; },
       "libvirt is unavailable",
       {"open", "register close", "register job events", "daemon version", "is alive", "deregister job events 7",
        "unregister close", "close"}},
  };
  auto signals = std::make_shared<ConnectionSignals>();
  for (const OpenFailureCase& test : cases) {
    SCOPED_TRACE(test.name);
    fake = FakeConnectionState{};
    test.arrange();
    Result<std::shared_ptr<ManagedSession>> session = Open(signals, 1);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message(), test.message);
    EXPECT_EQ(fake.calls, test.calls);
    const HypervisorError* translated = FindHypervisorError(session.error());
    ASSERT_NE(translated, nullptr);
    EXPECT_EQ(translated->code(), test.message == "libvirt is unavailable" ? "libvirt_unavailable" : "libvirt_error");
  }
}

TEST_F(OpenLibvirtSessionTest, TeardownRunsEveryStepAndJoinsTheFailures) {
  fake.fail_register_job = true;
  fake.fail_unregister = true;
  fake.fail_close = true;
  auto signals = std::make_shared<ConnectionSignals>();
  Result<std::shared_ptr<ManagedSession>> session = Open(signals, 1);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(),
            "register completed job events failed\n"
            "unregister connection close callback: virConnectUnregisterCloseCallback: unregister failed "
            "(libvirt error 38, domain 7)\n"
            "close libvirt connection: virConnectClose: close failed (libvirt error 38, domain 7)");
  EXPECT_EQ(fake.calls,
            (std::vector<std::string>{"open", "register close", "register job events", "unregister close", "close"}));
  // The close registration stayed in place; free its data as libvirt would.
  EndRegistration(fake.close_registrations, fake.last_connection);
}

TEST_F(OpenLibvirtSessionTest, PingAsksWhetherTheConnectionIsAlive) {
  fake.last_connection = reinterpret_cast<virConnectPtr>(&fake_connections[0]);
  LibvirtBackend backend(FakeApi(), fake.last_connection, LocalConfig{}, nullptr, 9000000, 9000000);
  EXPECT_TRUE(backend.Ping(Background()).has_value());

  fake.alive = 0;
  Result<void> not_alive = backend.Ping(Background());
  ASSERT_FALSE(not_alive.has_value());
  EXPECT_EQ(FindHypervisorError(not_alive.error())->code(), "libvirt_unavailable");
  EXPECT_EQ(not_alive.error().message(), "libvirt connection is not alive");
  EXPECT_TRUE(IsLibvirtConnectionFailure(not_alive.error()));

  fake.alive = -1;
  Result<void> unknown = backend.Ping(Background());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(FindHypervisorError(unknown.error())->code(), "libvirt_error");
  EXPECT_EQ(unknown.error().message(), "ping failed");

  fake.calls.clear();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Result<void> canceled = backend.Ping(ctx);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().SameAs(Canceled()));
  EXPECT_TRUE(fake.calls.empty());  // libvirt was not asked
}

TEST(OpenLibvirtTest, RefusesEveryUriButTheSystemOne) {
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
