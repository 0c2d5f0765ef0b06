// The managed connection against the running libvirt daemon
// ("qemu:///system"). Needs the daemon: scripts/setup starts it. The tests
// cut only this process's own client; they never restart that daemon. The
// restart test runs a private, unprivileged libvirtd of its own instead.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hypervisor/backend/libvirt_backend.h"
#include "agent/hypervisor/backend/open.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/connection.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

using namespace std::chrono_literals;


const LibvirtApi& Api() {
  Result<const LibvirtApi*> api = LoadLibvirtApi();
  EXPECT_TRUE(api.has_value()) << api.error().message();
  if (!api) std::abort();
  return **api;
}

// Runs a shell command and returns its standard output.
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
}

// The daemon's client ids that belong to this process.
std::vector<std::string> OwnClientIds() {
  std::vector<std::string> ids;
  std::istringstream list(RunCommand("virt-admin srv-clients-list libvirtd 2>/dev/null"));
  std::string line;
  const std::string own_pid = std::to_string(getpid());
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string id;
    fields >> id;
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream info(RunCommand("virt-admin client-info libvirtd " + id + " 2>/dev/null"));
    std::string info_line;
    while (std::getline(info, info_line)) {
      if (info_line.rfind("unix_process_id", 0) != 0) continue;
      std::string value = info_line.substr(info_line.find(':') + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (value == own_pid) ids.push_back(id);
    }
  }
  return ids;
}

template <class Condition>
bool Eventually(Condition done, std::chrono::milliseconds limit = 10000ms) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A LocalConfig whose traffic state lives in a fresh temporary directory.
LocalConfig TemporaryLocalConfig() {
  char directory[] = "/tmp/zarn-libvirt-live-XXXXXX";
  EXPECT_NE(mkdtemp(directory), nullptr);
  LocalConfig local;
  local.traffic_state_path = std::string(directory) + "/state/journal.db.traffic.json";
  return local;
}

TEST(LibvirtConnectionLiveTest, OpensPingsAndReportsVersions) {
  const LocalConfig local = TemporaryLocalConfig();
  Result<std::unique_ptr<ManagedLibvirt>> opened = OpenLibvirt("qemu:///system", local);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ManagedLibvirt& manager = **opened;
  EXPECT_EQ(manager.CurrentGeneration(), 1u);
  EXPECT_TRUE(ProcessLibvirtEventLoop().running());
  ASSERT_TRUE(manager.Ping(Background()).has_value());

  Result<SessionLease> lease = manager.Acquire(Background());
  ASSERT_TRUE(lease.has_value());
  auto* backend = dynamic_cast<LibvirtBackend*>(lease->session->backend());
  ASSERT_NE(backend, nullptr);
  unsigned long local_version = 0;
  ASSERT_EQ(Api().virGetVersion(&local_version, nullptr, nullptr), 0);
  const LibvirtVersion daemon = LibvirtVersion::FromNumber(backend->daemon_version());
  EXPECT_GE(daemon.major, 9u) << daemon.ToString();
  EXPECT_EQ(daemon.ToString(), LibvirtVersion::FromNumber(local_version).ToString());
  EXPECT_TRUE(backend->guest_agent_response_timeout_supported());
  EXPECT_NE(backend->traffic(), nullptr);
  EXPECT_EQ(backend->local().traffic_state_path, local.traffic_state_path);
  unsigned long qemu_version = 0;
  ASSERT_EQ(Api().virConnectGetVersion(backend->connection(), &qemu_version), 0);
  EXPECT_GE(LibvirtVersion::FromNumber(qemu_version).major, 7u) << LibvirtVersion::FromNumber(qemu_version).ToString();
  lease->release();

  EXPECT_TRUE(manager.Close().has_value());
  EXPECT_TRUE(Eventually([] { return OwnClientIds().empty(); })) << "a connection was left open";
  std::filesystem::remove_all(std::filesystem::path(local.traffic_state_path).parent_path().parent_path());
}

TEST(LibvirtConnectionLiveTest, AnUnusableTrafficStateFailsTheOpening) {
  LocalConfig local;
  local.traffic_state_path = "relative/journal.db.traffic.json";
  Result<std::unique_ptr<ManagedLibvirt>> opened = OpenLibvirt("qemu:///system", local);
  ASSERT_FALSE(opened.has_value());
  ASSERT_NE(FindHypervisorError(opened.error()), nullptr);
  EXPECT_EQ(FindHypervisorError(opened.error())->code(), "traffic_state_unavailable");
  EXPECT_EQ(opened.error().message(), "durable traffic state could not be opened");
  EXPECT_TRUE(Is(opened.error(), TrafficStatePathInvalid()));
}

// A client cut by the daemon: the close callback fires on the event loop,
// calls fail "libvirt_unavailable" with the last connection error as cause
// while reconnecting fails, and a new generation comes once it succeeds.
// Close then waits for a call that still holds a session.
TEST(LibvirtConnectionLiveTest, SurvivesAClientDisconnect) {
  const LibvirtApi& api = Api();
  ASSERT_TRUE(StartLibvirtEventLoop(api).has_value());
  unsigned long local_version = 0;
  ASSERT_EQ(api.virGetVersion(&local_version, nullptr, nullptr), 0);

  // The factory dials `uri`; the test points it at a socket that does not
  // exist to hold the manager without a session, and remembers each error.
  std::mutex mu;
  std::string uri = "qemu:///system";
  std::optional<Error> last_failure;
  int attempts = 0;

  ManagedLibvirt manager([](int) -> std::chrono::steady_clock::duration { return 1h; });
  manager.Start([&, signals = manager.signals()](uint64_t generation) {
    std::string dial;
    {
      std::lock_guard lock(mu);
      dial = uri;
      ++attempts;
    }
    Result<std::shared_ptr<ManagedSession>> session =
        OpenLibvirtSession(api, dial, local_version, LocalConfig{}, nullptr, signals, generation);
    if (!session) {
      std::lock_guard lock(mu);
      last_failure = session.error();
    }
    return session;
  });
  ASSERT_EQ(manager.CurrentGeneration(), 1u);
  ASSERT_TRUE(manager.Ping(Background()).has_value());

  // A call holds the first session across the loss.
  Result<SessionLease> held = manager.Acquire(Background());
  ASSERT_TRUE(held.has_value());
  const std::vector<std::string> clients = OwnClientIds();
  ASSERT_EQ(clients.size(), 1u);
  {
    std::lock_guard lock(mu);
    uri = "qemu+unix:///system?socket=/nonexistent/zarn-libvirt-sock";
  }
  const uint64_t job_version = DomainJobEvents().Snapshot();
  const uint64_t stream_version = StorageStreamEvents().Snapshot();

  RunCommand("virt-admin client-disconnect libvirtd " + clients[0] + " >/dev/null 2>&1");

  ASSERT_TRUE(Eventually([&] { return held->session->dead(); })) << "the close callback did not fire";
  EXPECT_GT(DomainJobEvents().Snapshot(), job_version);
  EXPECT_GT(StorageStreamEvents().Snapshot(), stream_version);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return attempts >= 2 && last_failure.has_value();
  }));

  Result<void> ping = manager.Ping(Background());
  ASSERT_FALSE(ping.has_value());
  ASSERT_NE(FindHypervisorError(ping.error()), nullptr);
  EXPECT_EQ(FindHypervisorError(ping.error())->code(), "libvirt_unavailable");
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(Is(ping.error(), *last_failure)) << ping.error().message();
  }
  Result<VMState> power = manager.Power(Background(), "uuid", PowerRequest{});
  ASSERT_FALSE(power.has_value());
  EXPECT_EQ(FindNode<operation::UncertainError>(power.error()), nullptr);  // never started: not uncertain

  // The call that held the lost session fails on it.
  EXPECT_FALSE(held->session->backend()->Ping(Background()).has_value());

  // The daemon is reachable again: the next signal publishes a session.
  {
    std::lock_guard lock(mu);
    uri = "qemu:///system";
  }
  manager.signals()->SignalReconnect();
  ASSERT_TRUE(Eventually([&] { return manager.HasUsableSession(); }));
  EXPECT_EQ(manager.CurrentGeneration(), 3u);
  EXPECT_TRUE(manager.Ping(Background()).has_value());

  // Close waits for the call that still holds the first session.
  std::future<Result<void>> closed = std::async(std::launch::async, [&] { return manager.Close(); });
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
  held->release();
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  // The lost first session fails to deregister with libvirt error 1
  // ("client socket is closed"), which does not count as a connection
  // failure, so Close reports it; the live sessions close cleanly.
  Result<void> result = closed.get();
  if (!result.has_value()) {
    for (const Error& member : result.error().node().causes()) {
      EXPECT_NE(member.message().find("client socket is closed"), std::string::npos) << member.message();
    }
  }
  EXPECT_TRUE(Eventually([] { return OwnClientIds().empty(); })) << "a connection was left open";
}

// A private libvirtd run as the user "nobody", with every directory under
// one temporary root: restarting it disturbs neither the host's daemon nor
// other tests. Its session driver answers on its own socket.
class PrivateLibvirtd {
 public:
  PrivateLibvirtd() {
    char directory[] = "/tmp/zarn-libvirtd-XXXXXX";
    EXPECT_NE(mkdtemp(directory), nullptr);
    root_ = directory;
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    EXPECT_EQ(chown(root_.c_str(), kNobody, kNobody), 0);
  }
  ~PrivateLibvirtd() {
    Stop();
    std::filesystem::remove_all(root_);
  }

  std::string uri() const { return "qemu+unix:///session?socket=" + root_ + "/run/libvirt/libvirt-sock"; }

  // Starts the daemon and waits until it answers.
  bool Start() {
    const std::vector<std::string> arguments = {
        "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "-i",
        "HOME=" + root_, "XDG_RUNTIME_DIR=" + root_ + "/run", "XDG_CONFIG_HOME=" + root_ + "/config",
        "XDG_CACHE_HOME=" + root_ + "/cache", "PATH=/usr/sbin:/usr/bin:/bin", "/usr/sbin/libvirtd", "--timeout=0"};
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string log = root_ + "/libvirtd.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    return Eventually([&] { return RunCommand("virsh -c '" + uri() + "' uri 2>/dev/null") == uri() + "\n\n"; },
                      20000ms);
  }

  // Stops the daemon (SIGTERM, SIGKILL after 10 s) and reaps it.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    const bool exited = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10000ms);
    if (!exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  static constexpr uid_t kNobody = 65534;
  std::string root_;
  pid_t pid_ = -1;
};

// The daemon goes away and comes back while a call holds the session: the
// close callback fires, calls fail "libvirt_unavailable" with the last
// connection error as cause, and the reconnect task publishes a new
// generation on its own schedule (1, 2, 4, 8, 16, then 30 s).
TEST(LibvirtConnectionLiveTest, SurvivesADaemonRestart) {
  const LibvirtApi& api = Api();
  ASSERT_TRUE(StartLibvirtEventLoop(api).has_value());
  unsigned long local_version = 0;
  ASSERT_EQ(api.virGetVersion(&local_version, nullptr, nullptr), 0);
  PrivateLibvirtd daemon;
  ASSERT_TRUE(daemon.Start()) << "the private libvirtd did not answer";

  std::mutex mu;
  std::vector<Error> failures;
  ManagedLibvirt manager;  // the default reconnect schedule
  manager.Start([&, signals = manager.signals()](uint64_t generation) {
    Result<std::shared_ptr<ManagedSession>> session =
        OpenLibvirtSession(api, daemon.uri(), local_version, LocalConfig{}, nullptr, signals, generation);
    if (!session) {
      std::lock_guard lock(mu);
      failures.push_back(session.error());
    }
    return session;
  });
  ASSERT_EQ(manager.CurrentGeneration(), 1u);
  ASSERT_TRUE(manager.Ping(Background()).has_value());
  Result<SessionLease> held = manager.Acquire(Background());
  ASSERT_TRUE(held.has_value());
  const uint64_t job_version = DomainJobEvents().Snapshot();

  daemon.Stop();
  ASSERT_TRUE(Eventually([&] { return held->session->dead(); })) << "the close callback did not fire";
  EXPECT_GT(DomainJobEvents().Snapshot(), job_version);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return failures.size() >= 2;
  })) << "no reconnect attempts while the daemon was down";

  Result<void> ping = manager.Ping(Background());
  ASSERT_FALSE(ping.has_value());
  ASSERT_NE(FindHypervisorError(ping.error()), nullptr);
  EXPECT_EQ(FindHypervisorError(ping.error())->code(), "libvirt_unavailable");
  {
    std::lock_guard lock(mu);
    bool caused_by_an_attempt = false;
    for (const Error& failure : failures) caused_by_an_attempt |= Is(ping.error(), failure);
    EXPECT_TRUE(caused_by_an_attempt) << ping.error().message();
  }
  EXPECT_FALSE(held->session->backend()->Ping(Background()).has_value());
  held->release();

  ASSERT_TRUE(daemon.Start()) << "the private libvirtd did not come back";
  const auto restarted = std::chrono::steady_clock::now();
  // The next attempt is at most one full back-off step away.
  ASSERT_TRUE(Eventually([&] { return manager.HasUsableSession(); }, 35000ms))
      << "no new session within the reconnect schedule";
  EXPECT_LE(std::chrono::steady_clock::now() - restarted, 31s);
  EXPECT_GT(manager.CurrentGeneration(), 2u);
  EXPECT_TRUE(manager.Ping(Background()).has_value());

  // The lost session's teardown may fail on its closed socket; nothing else may.
  Result<void> closed = manager.Close();
  if (!closed.has_value()) {
    for (const Error& member : closed.error().node().causes()) {
      EXPECT_NE(member.message().find("client socket is closed"), std::string::npos) << member.message();
    }
  }
  daemon.Stop();
}

// A push backup of a running blank-disk domain ends with a job-completed
// event, which wakes a waiter on DomainJobEvents() through the session's
// registration. The guest runs under plain emulation (type "qemu"): the
// test needs no access to /dev/kvm.
TEST(LibvirtConnectionLiveTest, AFinishedBackupWakesTheJobBroadcaster) {
  const LocalConfig local = TemporaryLocalConfig();
  Result<std::unique_ptr<ManagedLibvirt>> opened = OpenLibvirt("qemu:///system", local);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ManagedLibvirt& manager = **opened;
  Result<SessionLease> lease = manager.Acquire(Background());
  ASSERT_TRUE(lease.has_value());
  const LibvirtApi& api = Api();
  virConnectPtr conn = dynamic_cast<LibvirtBackend*>(lease->session->backend())->connection();

  // QEMU runs as another user: the directory must be reachable by it.
  char directory[] = "/var/tmp/zarn-backup-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  std::filesystem::permissions(directory, std::filesystem::perms(0755));
  const std::string disk = std::string(directory) + "/disk.qcow2";
  const std::string target = std::string(directory) + "/backup.qcow2";
  ASSERT_EQ(RunCommand("qemu-img create -q -f qcow2 " + disk + " 64M && qemu-img create -q -f qcow2 " + target +
                       " 64M && echo ok"),
            "ok\n");

  const std::string name = "zarn-live-backup-" + std::to_string(getpid());
  const std::string domain_xml =
      "<domain type='qemu'><name>" + name +
      "</name><memory unit='MiB'>64</memory><vcpu>1</vcpu>"
      "<os><type arch='x86_64' machine='pc'>hvm</type></os>"
      "<devices><disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" +
      disk + "'/><target dev='vda' bus='virtio'/></disk></devices></domain>";
  Domain domain = OwnDomain(api, api.virDomainDefineXML(conn, domain_xml.c_str()));
  ASSERT_TRUE(domain) << CaptureLibvirtError(api, "virDomainDefineXML").message();
  // Removes the domain and the files on every way out.
  struct Cleanup {
    const LibvirtApi& api;
    Domain& domain;
    std::string directory;
    ~Cleanup() {
      api.virDomainDestroyFlags(domain.get(), 0);
      api.virDomainUndefineFlags(domain.get(), 0);
      domain.Reset();
      std::filesystem::remove_all(directory);
    }
  } cleanup{api, domain, directory};
  ASSERT_EQ(api.virDomainCreate(domain.get()), 0) << CaptureLibvirtError(api, "virDomainCreate").message();

  const uint64_t seen = DomainJobEvents().Snapshot();
  const std::string backup_xml =
      "<domainbackup mode='push'><disks><disk name='vda' type='file'><driver type='qcow2'/><target file='" + target +
      "'/></disk></disks></domainbackup>";
  const int begun = api.virDomainBackupBegin(domain.get(), backup_xml.c_str(), nullptr,
                                             VIR_DOMAIN_BACKUP_BEGIN_REUSE_EXTERNAL);
  EXPECT_EQ(begun, 0) << CaptureLibvirtError(api, "virDomainBackupBegin").message();
  if (begun == 0) {
    auto [ctx, cancel] = WithTimeout(Background(), 60s);
    Result<void> woke = DomainJobEvents().Wait(ctx, seen);
    EXPECT_TRUE(woke.has_value()) << woke.error().message();
    cancel();
  }

  lease->release();
  std::filesystem::remove_all(std::filesystem::path(local.traffic_state_path).parent_path().parent_path());
}

}  // namespace
}  // namespace zarn::hypervisor
