// zarn-cloud-agent-gateway: builds the panel clients, the agent registry and
// the browser console relay, serves the four routes on 127.0.0.1:8001 and,
// on SIGINT or SIGTERM, drains and stops in a fixed order:
//
//   1. the registry and the relay stop admitting new work;
//   2. at most 10 s for the running work (both waited for at once);
//   3. every browser console, then every agent session, is closed;
//   4. the HTTP server shuts down within 2 s (then every connection is cut).
//
// A reader of standard error that goes away does not stop the process: its
// log lines are then lost.
//
// Exit status: 0 after an orderly stop (or the usage text on request), 1 for
// any start-up failure or a listener failure before a signal, 2 for a
// malformed command line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/log/log.h"
#include "base/sync/thread.h"
#include "base/sync/wait_group.h"
#include "gateway/agent/auth.h"
#include "gateway/agent/completion_sink.h"
#include "gateway/agent/registry.h"
#include "gateway/cmd/zarn-cloud-agent-gateway/command_line.h"
#include "gateway/console/config.h"
#include "gateway/console/introspection.h"
#include "gateway/console/relay.h"
#include "gateway/internal/server/connection_cap.h"
#include "gateway/internal/server/http_server.h"

namespace zarn::gateway::cmd {
namespace {

constexpr std::chrono::seconds kDrainWait{10};
constexpr std::chrono::seconds kShutdownWait{2};

// SIGINT and SIGTERM, turned into a readable pipe by a handler.
class StopSignals {
 public:
  StopSignals() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
    write_end_ = pipe_[1];
    struct sigaction action {};
    action.sa_handler = &StopSignals::OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previous_int_);
    ::sigaction(SIGTERM, &action, &previous_term_);
  }

  ~StopSignals() {
    ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    write_end_ = -1;
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
  }

  // Ends Wait without a signal (the listener failed).
  void Wake() const {
    const char byte = 0;
    if (pipe_[1] >= 0) (void)!::write(pipe_[1], &byte, 1);
  }

  // True once SIGINT or SIGTERM has arrived.
  static bool Signalled() { return signalled_ != 0; }

  // Blocks until a signal has arrived or Wake was called.
  void Wait() const {
    pollfd poll_fd{pipe_[0], POLLIN, 0};
    while (::poll(&poll_fd, 1, -1) < 0 && errno == EINTR) {
    }
  }

 private:
  static void OnSignal(int) {
    const int saved = errno;
    signalled_ = 1;
    if (write_end_ >= 0) {
      const char byte = 1;
      (void)!::write(write_end_, &byte, 1);
    }
    errno = saved;
  }

  static inline volatile sig_atomic_t write_end_ = -1;
  static inline volatile sig_atomic_t signalled_ = 0;
  int pipe_[2] = {-1, -1};
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

// The listener's failure, reported from an io thread.
class ListenerFailure {
 public:
  void Set(const Error& failure) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = failure;
  }
  std::optional<Error> Get() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Error> failure_;
};

// The listen address "host:port" split for the server.
bool SplitListenAddress(std::string_view address, server::ServerOptions& options) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  options.address = std::string(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  char* end = nullptr;
  const long value = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || value < 1 || value > 65535) return false;
  options.port = static_cast<uint16_t>(value);
  return true;
}

// Steps 1 to 5 of the drain; the HTTP server is shut down by the caller.
void DrainAndClose(agent::Registry& registry, console::Relay& relay) {
  registry.BeginDrain();
  relay.BeginDrain();
  auto [drain_ctx, cancel_drain] = WithTimeout(Background(), kDrainWait);
  // Both drains run at once and share the one deadline; one that cannot
  // run on a thread of its own runs here, after the other.
  WaitGroup drains;
  if (!StartThread(drains, [&registry, ctx = drain_ctx] { (void)registry.Wait(ctx); })) (void)registry.Wait(drain_ctx);
  if (!StartThread(drains, [&relay, ctx = drain_ctx] { (void)relay.Wait(ctx); })) (void)relay.Wait(drain_ctx);
  (void)drains.Wait(Background());  // Background never ends: only the drains end this wait
  cancel_drain();
  relay.Close();
  registry.Close();
}

int Run(int argc, char** argv) {
  IgnoreBrokenPipes();
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  CommandLine line = ParseCommandLine(arguments);
  if (line.outcome == CommandLine::kUsage) {
    if (!line.problem.empty()) std::fprintf(stderr, "%s\n", line.problem.c_str());
    std::fputs(UsageText().c_str(), stderr);
    return line.exit_status;
  }
  if (line.config_path.empty() || line.config_path.front() != '/') {
    LogLine("--config must be an absolute path");
    return 1;
  }

  Result<console::Config> config = console::LoadConfig(line.config_path);
  if (!config) {
    Logf("Agent gateway configuration is invalid: {}", config.error().message());
    return 1;
  }
  const std::string& secret = config->panel_shared_secret;

  Result<std::unique_ptr<console::HTTPIntrospector>> introspector =
      console::NewHTTPIntrospector(config->panel_introspection_url, secret, config->ConnectTimeout());
  if (!introspector) {
    Logf("console introspection client cannot start: {}", introspector.error().message());
    return 1;
  }
  Result<std::unique_ptr<agent::HTTPConnectionAuthenticator>> authenticator =
      agent::NewHTTPConnectionAuthenticator(config->panel_agent_auth_url, secret, config->ConnectTimeout());
  if (!authenticator) {
    Logf("Agent authentication client cannot start: {}", authenticator.error().message());
    return 1;
  }
  Result<std::unique_ptr<agent::HTTPCompletionSink>> sink =
      agent::NewHTTPCompletionSink(config->panel_agent_auth_url, secret, config->ConnectTimeout());
  if (!sink) {
    Logf("operation completion client cannot start: {}", sink.error().message());
    return 1;
  }
  Result<std::unique_ptr<agent::Registry>> registry =
      agent::NewRegistry(std::move(*authenticator), secret, config->AgentRequestTimeout(), config->ConnectTimeout(),
                         {std::shared_ptr<agent::CompletionSink>(std::move(*sink))});
  if (!registry) {
    Logf("Agent registry cannot start: {}", registry.error().message());
    return 1;
  }
  console::Relay relay(std::move(*introspector), registry->get(), console::RelaySettings{});

  server::Router router;
  agent::Registry& agents = **registry;
  router.Handle("/agent/connect", [&agents](auto& request, auto& writer) { agents.ServeControl(request, writer); });
  router.Handle("/agent/console",
                [&agents](auto& request, auto& writer) { agents.ServeAgentConsole(request, writer); });
  router.Handle("/internal/agent/request",
                [&agents](auto& request, auto& writer) { agents.ServeInternalRequest(request, writer); });
  router.Handle("/engine-console", [&relay](auto& request, auto& writer) { relay.ServeHTTP(request, writer); });
  // 5 s for the head, 5 s of body progress, 60 s idle, 32 KiB of headers, at
  // most 2048 handlers at once; the connection cap leaves descriptors in
  // reserve for the panel calls of the agents already connected.
  server::ServerOptions options;
  options.max_connections = server::ConnectionCap(server::RaiseDescriptorLimit());
  options.busy = &agent::Registry::ServeBusy;
  if (!SplitListenAddress(config->listen_address, options)) {
    Logf("Agent gateway stopped unexpectedly: invalid listen address");
    return 1;
  }

  StopSignals signals;
  ListenerFailure listener_failure;
  options.on_listener_failure = [&signals, &listener_failure](const Error& failure) {
    listener_failure.Set(failure);
    signals.Wake();
  };
  Logf("zarn-cloud Agent gateway listening on {}", config->listen_address);
  Result<std::unique_ptr<server::HttpServer>> server = server::HttpServer::Listen(options, router);
  if (!server) {
    Logf("Agent gateway stopped unexpectedly: {}", server.error().message());
    return 1;
  }

  signals.Wait();
  if (!StopSignals::Signalled()) {
    if (std::optional<Error> failure = listener_failure.Get()) {
      Logf("Agent gateway stopped unexpectedly: {}", failure->message());
      return 1;
    }
  }
  DrainAndClose(**registry, relay);
  auto [shutdown_ctx, cancel_shutdown] = WithTimeout(Background(), kShutdownWait);
  if (Result<void> shut = (*server)->Shutdown(shutdown_ctx); !shut) {
    Logf("Agent gateway HTTP shutdown was forced: {}", shut.error().message());
  }
  cancel_shutdown();
  // The listener has stopped with the shutdown; a failure before that is
  // reported, and the stop goes on.
  if (std::optional<Error> failure = listener_failure.Get()) {
    Logf("Agent gateway stopped unexpectedly: {}", failure->message());
  }
  return 0;
}

}  // namespace
}  // namespace zarn::gateway::cmd

int main(int argc, char** argv) { return zarn::gateway::cmd::Run(argc, argv); }
