/*
 * Runs the agent's main mode: it builds the parts of the process one after another from the
 * configuration, runs the control channel until it is told to stop, then drains and closes. Each
 * part is moved into the caller's ProcessParts as soon as it exists, and later parts are built on
 * pointers or references to earlier ones, so the order of construction matters. A step that fails
 * logs one line and ends the run with status 1, leaving the parts built so far in ProcessParts.
 * The outcome of the control channel is carried into the shutdown and affects the exit status only
 * after the drain.
 */
#include "agent/cmd/zarn-agent/agent_mode.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/cmd/zarn-agent/control_loop.h"
#include "agent/cmd/zarn-agent/stop_signals.h"
#include "agent/config/config.h"
#include "agent/control/net.h"
#include "agent/hypervisor/backend/open.h"
#include "base/files/path.h"
#include "base/files/system_error.h"
#include "base/log/log.h"
#include "base/time/time.h"

namespace zarn::agent {

void ExitProcess(int status) {
  // _Exit runs no atexit handlers or static destructors and need not flush stdio, so buffered
  // output has to be written out first.
  std::fflush(nullptr);
  std::_Exit(status);
}

namespace {

constexpr int kExitFailure = 1;

// Logs "<step>: <error>" and returns the failure status.
int Fatal(std::string_view step, const Error& error) {
  Logf("{}: {}", step, error.message());
  return kExitFailure;
}

Result<std::string> WorkingDirectory() {
  std::string buffer(PATH_MAX, '\0');
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return Fail(SystemCallFailure("getcwd", errno));
  // getcwd leaves a terminated string in the zero-filled buffer; cutting at the first zero byte
  // turns "/srv" plus padding into a string of length 4.
  buffer.resize(buffer.find('\0'));
  return buffer;
}

// `path` made absolute against the working directory and cleaned.
Result<std::string> AbsolutePath(const std::string& path) {
  // The working directory is read only for a relative path: "conf/a.json" started in "/srv"
  // becomes "/srv/conf/a.json".
  if (path.starts_with("/")) return CleanPath(path);
  Result<std::string> directory = WorkingDirectory();
  if (!directory) return Fail(directory.error());
  return CleanPath(*directory + "/" + path);
}

// The running executable as the kernel reports it.
Result<std::string> ExecutablePath() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) return Fail(SystemCallFailure("readlink /proc/self/exe", errno));
  // readlink truncates silently and adds no terminator, so a completely filled buffer may hold a
  // cut-off path. With a PATH_MAX of 4096 the longest accepted path is 4095 bytes.
  if (static_cast<size_t>(length) >= buffer.size()) return Fail(NewError("executable path is too long"));
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

// Shutdown: drains under one deadline, then closes the backend and the
// journal. Returns the exit status.
int ShutDown(ProcessParts& parts, const Result<void>& control_result) {
  auto [drain_ctx, cancel_drain] = WithTimeout(Background(), kShutdownBudget);
  // Handlers drain before the journal's workers, and both share one deadline: time spent here is
  // no longer available to the wait below. If either drain fails, the function returns without
  // closing the backend or the journal, which unfinished work may still be using.
  if (Result<void> drained = parts.server->Shutdown(drain_ctx); !drained) {
    return Fatal("Agent handlers did not drain safely", drained.error());
  }
  if (Result<void> drained = parts.journal->Wait(drain_ctx); !drained) {
    return Fatal("Agent operation workers did not drain safely", drained.error());
  }
  cancel_drain();
  // A failed close is only logged and does not change the exit status.
  if (Result<void> closed = parts.backend->Close(); !closed) {
    Logf("close libvirt connection: {}", closed.error().message());
  }
  if (Result<void> closed = parts.journal->Close(); !closed) {
    Logf("close operation journal: {}", closed.error().message());
  }
  // Checked last, so that a failed control channel still gets the full drain and both closes
  // before status 1 is returned.
  if (!control_result) return Fatal("run outbound control channel", control_result.error());
  return 0;
}

}  // namespace

hypervisor::LocalConfig LocalConfigFor(const config::Config& config) {
  hypervisor::LocalConfig local;
  local.storage_path_roots = config.storage_path_roots;
  // This path and the traffic state path are the journal path with a suffix, so "/a/journal.db"
  // gives "/a/journal.db.storage-config.lock". Moving the journal moves these files with it.
  local.storage_configuration_lock_path = config.journal_path + ".storage-config.lock";
  local.firmware_loader = config.firmware_loader;
  local.firmware_nvram_template = config.firmware_nvram_template;
  local.nvram_directory = config.nvram_directory;
  local.traffic_state_path = config.journal_path + ".traffic.json";
  local.guest_agent_timeout_seconds = config.guest_agent_timeout_sec;
  return local;
}

int RunAgent(const CommandLine& options, ProcessParts& parts) {
  // Either worker path without worker mode is refused before any configuration is read or journal
  // opened.
  if (!options.worker_journal.empty() || !options.worker_receipt.empty()) {
    LogLine("worker paths require --operation-worker");
    return kExitFailure;
  }
  Result<config::Config> loaded = config::Load(options.config_path);
  if (!loaded) return Fatal("load configuration", loaded.error());
  const config::Config& config = *loaded;

  Result<std::unique_ptr<operation::Journal>> journal =
      operation::Journal::OpenWithHeavyIOConcurrency(config.journal_path, static_cast<int>(config.heavy_io_concurrency));
  if (!journal) return Fatal("open durable operation journal", journal.error());
  parts.journal = std::move(*journal);

  Result<std::string> executable = ExecutablePath();
  if (!executable) return Fatal("resolve Agent executable", executable.error());
  Result<std::string> absolute_executable = AbsolutePath(*executable);
  if (!absolute_executable) return Fatal("resolve absolute Agent executable", absolute_executable.error());

  Result<std::string> config_path = AbsolutePath(options.config_path);
  if (!config_path) return Fatal("resolve absolute configuration path", config_path.error());

  Result<std::unique_ptr<worker::SubprocessExecutor>> executor =
      worker::SubprocessExecutor::New(*absolute_executable, *config_path, config.journal_path + ".workers");
  if (!executor) return Fatal("initialize isolated mutation executor", executor.error());
  parts.executor = std::move(*executor);

  // Needs the journal and the executor, and runs before the control channel can bring in new
  // requests, so interrupted operations are dealt with first.
  if (Result<void> recovered = worker::RecoverInterruptedWorkerState(*parts.journal, *parts.executor); !recovered) {
    return Fatal("recover interrupted isolated mutations", recovered.error());
  }

  // The journal doubles as the nonce store, so it must be open by now and outlive the
  // authenticator.
  Result<std::unique_ptr<auth::Authenticator>> authenticator = auth::Authenticator::NewWithNonceStore(
      config.agent_secret, std::chrono::seconds(config.clock_skew_seconds),
      std::chrono::seconds(config.nonce_ttl_seconds), *parts.journal, SystemClock());
  if (!authenticator) return Fatal("initialize request authentication", authenticator.error());
  parts.authenticator = std::move(*authenticator);

  Result<std::unique_ptr<hypervisor::ManagedLibvirt>> backend =
      hypervisor::OpenLibvirt(config.libvirt_uri, LocalConfigFor(config));
  if (!backend) return Fatal("connect to libvirt", backend.error());
  parts.backend = std::move(*backend);

  parts.broker = std::make_shared<console::Broker>(SystemClock(), net::ConsoleDialer(kConsoleDialTimeout),
                                                   console::kTicketLifetime);

  // The server gets plain pointers, taken from ProcessParts because the local results have been
  // moved from. ProcessParts must keep these objects alive as long as the server uses them.
  Result<std::unique_ptr<api::Server>> server =
      api::NewServer(parts.authenticator.get(), parts.journal.get(), parts.backend.get(), parts.broker.get(),
                     config.max_body_bytes, std::chrono::seconds(config.operation_timeout_sec));
  if (!server) return Fatal("initialize Agent request dispatcher", server.error());
  parts.server = std::move(*server);
  // Set before the client exists, so no request from the control channel reaches a server without
  // its executor.
  parts.server->SetMutationExecutor(parts.executor.get());

  parts.outbox = std::make_shared<worker::WorkerCompletionOutbox>(*parts.journal, *parts.executor);

  // The body limit and operation timeout are the same values the server was given; keep the two in
  // step.
  Result<std::shared_ptr<control::Client>> client = control::NewClient({
      .panel_url = config.panel_url,
      .agent_id = config.agent_id,
      .agent_secret = config.agent_secret,
      .handler = parts.server,
      .console = parts.broker,
      .max_body_bytes = config.max_body_bytes,
      .operation_timeout = std::chrono::seconds(config.operation_timeout_sec),
      .completion_outboxes = {parts.outbox},
  });
  if (!client) return Fatal("initialize outbound control channel", client.error());
  parts.client = std::move(*client);

  Result<std::unique_ptr<StopSignals>> listening = StopSignals::Listen();
  if (!listening) return Fatal("listen for stop signals", listening.error());
  std::unique_ptr<StopSignals> stop_signals = std::move(*listening);
  Result<void> control_result;
  // A stop signal may already have arrived since listening began. The channel is then never
  // started, control_result keeps its success value, and a successful drain ends with status 0.
  if (!stop_signals->context().Done()) {
    Logf("zarn host agent {} connecting to panel as Agent {}", kAgentVersion, config.agent_id);
    std::shared_ptr<control::Client> control_client = parts.client;
    control_result = RunControlUntilStopped(stop_signals->context(), parts.journal->BackgroundFailures(),
                                            [control_client](const Context& ctx) -> Result<void> {
                                              // Run's outcome is not reported: the lambda returns
                                              // success whenever Run returns, so an error in
                                              // control_result comes from RunControlUntilStopped
                                              // itself. The captured shared_ptr keeps the client
                                              // alive for as long as the lambda exists.
                                              control_client->Run(ctx);
                                              return {};
                                            });
  }
  stop_signals->StopListening();

  return ShutDown(parts, control_result);
}

}  // namespace zarn::agent
