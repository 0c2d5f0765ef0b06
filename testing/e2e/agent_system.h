// The whole system on one host, for end-to-end tests and benchmarks: the
// stand-in panel, the real gateway on 127.0.0.1:8001 behind nginx as the
// panel origin's TLS front end, and the built agent binary dialling it.
//
//   this process --signed POST /internal/agent/request--> gateway :8001
//   zarn-agent --wss--> nginx (test CA) --> gateway /agent/connect
//   gateway --agent-auth, operation-completion--> stand-in panel
//
//   Result<std::unique_ptr<AgentSystem>> system = AgentSystem::Start({
//       .agent_binary = ZARN_AGENT_BINARY, .gateway_binary = ZARN_GATEWAY_BINARY,
//       .agent_id = "47", .agent_secret = "...", .panel_secret = "..."});
//   Result<AgentAnswer> answer = (*system)->Send({.method = "GET", .target = "/v1/health"});
//   Result<json::Value> done = (*system)->WaitCompletionAcknowledged("op-…", 5min);
//
// Everything lives in one new directory under /var/tmp (mode 0755, so QEMU,
// which runs as another user, reaches the storage directories below it):
//   agent.json, agent/journal.db        the agent's configuration and state
//   storage/{managed,template,seed,user_iso,rescue}
//   firmware/vars-template.bin, nvram/  the SeaBIOS loader's variables paths
//   gateway.json, nginx.conf, nginx's temporary directories
//
// The agent is configured with the SeaBIOS loader (UEFI guests do not run
// on these hosts). The destructor stops the agent with SIGTERM (SIGKILL after
// 40 s), then nginx, the gateway and the panel, and removes the directory;
// it does not touch libvirt: what a test made there is the test's to remove
// (RemoveFixedPoolsUnder(directory()) for the pools a storage
// configuration defined).
//
// With `configuration_fifo`, the agent's workers can be held: HoldWorkers
// puts a FIFO in place of the agent's configuration file
// (testing/agent/holdable_configuration.h), so that the next worker waits
// in front of it before it has touched its journal or libvirt; KillAgent
// kills the agent binary with SIGKILL (the held worker dies with it),
// HoldWorkers(false) puts the file back and RestartAgent starts the agent
// again on the same state. Workers held at the same moment share one copy
// of the configuration when they are released: a test that holds its
// workers runs one mutation at a time.
//
// Port 8001 is shared by every test that runs a gateway: such tests take
// the ctest RESOURCE_LOCK gateway_port_8001.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/auth/actor.h"
#include "base/error.h"
#include "base/json/tree.h"
#include "testing/gateway/real_gateway.h"
#include "testing/panel/panel_process.h"

namespace zarn::testing {

class HoldableConfiguration;

struct AgentSystemOptions {
  std::string agent_binary;
  std::string gateway_binary;
  // Credentials of this run only: no agent or panel of another test on port
  // 8001 is ever accepted by this gateway.
  std::string agent_id;
  std::string agent_secret;
  std::string panel_secret;
  std::string directory_prefix = "zarn-e2e";  // the directory is /var/tmp/<prefix>-XXXXXX
  // Served by nginx beside the gateway's paths, on the panel origin.
  std::vector<StaticFiles> static_files{};
  // The agent's workers can be held in front of a FIFO in place of the
  // configuration file (see above).
  bool configuration_fifo = false;
  // CA files (PEM) that the agent trusts besides the system's test CA, for
  // instance that of a local HTTPS server its imports download from.
  std::vector<std::string> extra_trusted_ca_files{};
  // The agent's operation_timeout_seconds (5 to 840); 0 leaves the agent's
  // default. A shorter one lets a test see an operation end at its
  // deadline.
  int64_t operation_timeout_seconds = 0;
};

// One request to the agent as the panel sends it: signed with the agent's
// secret for `actor`, inside an envelope signed with the panel's secret.
struct AgentRequest {
  std::string method = "GET";
  std::string target = "/v1/health";
  std::string body{};
  auth::Actor actor{.user_id = 1};
};

// The agent's answer as the gateway passed it on.
struct AgentAnswer {
  int status = 0;
  std::string body;
};

// A console as the panel hands it to a browser: the agent's ticket for the
// VM and the panel session that carries it, which the browser names in its
// WebSocket subprotocol on the panel origin's /engine-console.
struct ConsoleSession {
  std::string agent_ticket;
  std::string agent_expires_at;
  std::string browser_ticket;  // 43 characters, fresh for each session
  std::string subprotocol() const { return "cloud-ticket." + browser_ticket; }
};

class AgentSystem {
 public:
  // Starts the panel, the gateway (waiting up to 3 minutes for port 8001),
  // nginx and the agent, then waits until a signed health request is
  // answered 200 through the gateway.
  static Result<std::unique_ptr<AgentSystem>> Start(const AgentSystemOptions& options);
  ~AgentSystem();

  AgentSystem(const AgentSystem&) = delete;
  AgentSystem& operator=(const AgentSystem&) = delete;

  const std::string& directory() const { return directory_; }
  const std::string& journal_path() const { return journal_path_; }
  // <directory>/storage/<role>, for the roles "managed", "template", "seed",
  // "user_iso" and "rescue".
  std::string StorageDirectory(std::string_view role) const;

  // Sends `request` through the gateway; fails only when no HTTP answer
  // came back within `timeout`.
  Result<AgentAnswer> Send(const AgentRequest& request,
                           std::chrono::milliseconds timeout = std::chrono::minutes(15)) const;

  // The operation-completion document that the panel received for
  // `operation_id` (the first one), or nullopt while none has arrived. A
  // completion whose signature the panel refused is an error.
  Result<std::optional<json::Value>> FindCompletion(std::string_view operation_id) const;
  // True once the agent has logged the acknowledgement of the completion of
  // `operation_id`.
  bool AgentAcknowledged(std::string_view operation_id);
  // Waits until both have happened; the completion document.
  Result<json::Value> WaitCompletionAcknowledged(std::string_view operation_id, std::chrono::milliseconds timeout);

  // POST /v1/storage/configuration over the five storage directories as a
  // super-administrator under `operation_id`, and waits for its completion
  // to succeed and be acknowledged.
  Result<void> ConfigureStorage(const std::string& operation_id);

  // Asks the agent for a console ticket for VM `uuid` as `actor` (POST
  // /v1/vms/<uuid>/console-ticket) and gives the stand-in panel a browser
  // session that carries it, as the panel does when a user opens the
  // console. Fails unless the agent answers 201 with a ticket.
  Result<ConsoleSession> OpenConsoleSession(const std::string& uuid, const auth::Actor& actor);
  // "wss://127.0.0.1:PORT/engine-console", where a browser opens a console.
  std::string ConsoleUrl() const { return "wss://127.0.0.1:" + std::to_string(origin_port()) + "/engine-console"; }

  // Everything the agent has written to its standard output and error,
  // through every start.
  std::string AgentLog();

  // Only with `configuration_fifo`. While held, the configuration is a FIFO
  // that no one writes: a worker started meanwhile waits in front of it.
  // Releasing puts the file back and hands a worker still waiting one copy.
  // A failure (also a hold without `configuration_fifo`, where a release
  // does nothing) is reported by the next WaitForHeldWorker or RestartAgent.
  void HoldWorkers(bool hold);
  // The agent's worker that waits in front of the configuration, waiting up
  // to `timeout` for it to get there.
  Result<pid_t> WaitForHeldWorker(std::chrono::milliseconds timeout);
  // Kills the agent binary with SIGKILL and reaps it; its workers die with it.
  Result<void> KillAgent();
  // Starts the agent binary again (after KillAgent) and waits until a signed
  // health request is answered 200 through the gateway.
  Result<void> RestartAgent();
  StandInPanel& panel() { return *panel_; }
  // The panel origin that nginx serves ("https://127.0.0.1:PORT"), where a
  // browser opens /engine-console; the test CA in certificate_authority().
  std::string Origin() const { return front_->Origin(); }
  uint16_t origin_port() const { return front_->port(); }
  const std::string& certificate_authority() const { return certificates_->ca_file; }
  // The CA bundle that SSL_CERT_FILE names for the agent: the test CA, and
  // the extra trusted CA files when there are any.
  const std::string& trusted_ca_bundle() const { return trusted_ca_bundle_; }
  // The test CA and the certificate nginx serves (a browser that has no
  // CA file to trust is told that certificate's key).
  const TestCertificates& certificates() const { return *certificates_; }

 private:
  AgentSystem() = default;
  Result<void> StartAll(const AgentSystemOptions& options);
  Result<void> StartAgent();

  AgentSystemOptions options_;
  std::string directory_;
  std::string journal_path_;
  std::unique_ptr<TestCertificates> certificates_;
  std::string trusted_ca_bundle_;
  std::unique_ptr<StandInPanel> panel_;
  std::unique_ptr<ChildProcess> gateway_;
  std::unique_ptr<TlsFrontEnd> front_;
  std::unique_ptr<ChildProcess> agent_;
  std::string earlier_agent_output_;  // of the starts before the current one
  std::string config_path_;
  std::unique_ptr<HoldableConfiguration> configuration_;  // with configuration_fifo only
  std::optional<Error> hold_failure_;                     // of the last HoldWorkers
};

// ---- host helpers ----

// The names of the host's five fixed storage pools.
const std::vector<std::string>& FixedPoolNames();
// True when any of them is defined.
bool AnyFixedPoolDefined();
// Stops and undefines every fixed pool whose target directory lies under
// `directory` (their volumes' files stay; remove the directory for those).
// Pools elsewhere are someone else's and stay.
void RemoveFixedPoolsUnder(const std::string& directory);

// Runs `command` with /bin/sh; its standard output and standard error, or
// an error with both when it exits with another status than 0.
Result<std::string> RunShell(const std::string& command);
// "'text'" with every ' written as '\''.
std::string ShellQuote(std::string_view text);
// "virsh -q -c qemu:///system " + arguments.
Result<std::string> Virsh(const std::string& arguments);

}  // namespace zarn::testing
