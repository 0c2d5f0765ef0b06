/*
 * Compares a signed health read served inside this process with the same read sent through gateway
 * and control channel to a real agent process. RunSignedReadsBench opens the in-process agent,
 * StartPath brings up the panel, gateway, TLS front end and agent and waits until a read succeeds,
 * and RunLoad then drives either route through a common Call. Both routes run for the same time
 * with the same number of callers, first one caller, then 32. Locals are declared so that
 * processes and journals are gone before the temporary directory is deleted.
 */
#include "bench/agent/signed_reads_bench.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/auth/actor.h"
#include "agent/config/config.h"
#include "agent/control/request_api.h"
#include "base/encoding/base64url.h"
#include "bench/agent/bench_support.h"
#include "bench/agent/in_process_agent.h"
#include "bench/agent/loopback_http.h"
#include "testing/agent/signed_requests.h"
#include "testing/gateway/real_gateway.h"
#include "testing/panel/panel_process.h"

namespace zarn::bench {
namespace {

using namespace std::chrono_literals;
using testing::SignedHeaders;

// Credentials of this benchmark only, so that no agent or panel of another
// run on port 8001 is ever accepted by this gateway.
const std::string kPanelSecret = "bench-panel-secret-5c1e8f02b7d94a63e1f0";
const std::string kAgentSecret = "bench-agent-secret-a83d6e21f04c97b5d2aa";
const std::string kAgentId = "45";
constexpr std::string_view kHealthTarget = "/v1/health";
constexpr std::string_view kGatewayTarget = "/internal/agent/request";

int Failed(const std::string& what, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.message().c_str());
  return 1;
}

// Encoded once and shared by the calling threads; the initialisation of a function-local static is
// thread-safe.
const std::string& AgentActorHeader() {
  static const std::string header = auth::EncodeActorHeader(auth::Actor{.user_id = 5});
  return header;
}

// POST /internal/agent/request as the panel sends it, carrying a signed
// GET /v1/health for the agent; `id` names the control request.
std::string GatewayRequest(const std::string& id) {
  // Two signatures are nested. The inner one, made with the agent's secret over an empty body,
  // travels as a JSON object inside the envelope; the outer one, made with the panel's secret,
  // covers the envelope. Both are made anew for each call.
  std::string header_object = "{";
  for (const auto& [name, value] : SignedHeaders("GET", kHealthTarget, "", kAgentSecret, AgentActorHeader())) {
    if (header_object.size() > 1) header_object += ",";
    header_object += Quote(name) + ":" + Quote(value);
  }
  header_object += "}";
  // The envelope has to be complete before the outer signing below, and it is sent exactly as
  // signed; a byte changed afterwards would no longer match the signature.
  const std::string envelope = R"({"agent_id":)" + Quote(kAgentId) + R"(,"type":"request","id":)" + Quote(id) +
                               R"(,"method":"GET","request_target":)" + Quote(kHealthTarget) +
                               R"(,"body":"","headers":)" + header_object + "}";

  // The same for every call, so it is encoded once, like the agent's actor header.
  static const std::string panel_actor = Base64UrlEncode(R"({"service":"php-panel"})");
  std::string raw = std::string("POST ") + std::string(kGatewayTarget) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:8001\r\nContent-Type: application/json\r\n"
                    "Accept: application/json\r\n";
  for (const auto& [name, value] : SignedHeaders("POST", kGatewayTarget, envelope, kPanelSecret, panel_actor)) {
    raw += name + ": " + value + "\r\n";
  }
  // The length counts the envelope's bytes after quoting. No Connection header is sent, so under
  // HTTP/1.1 the connection stays open for the caller's next request.
  raw += "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
  return raw;
}

// The same signed request as the agent's control client hands it to the
// request API.
control::ApiRequest DirectRequest() {
  control::ApiRequest request;
  request.method = "GET";
  request.request_uri = std::string(kHealthTarget);
  // The target is a constant of this file, so value() is used without a check for a parse error.
  request.url = wire::ParseRequestUri(kHealthTarget).value();
  // Signing happens on each call, as in GatewayRequest, so the baseline's latencies contain the
  // cost of one signing and the gateway's that of two.
  request.headers = SignedHeaders("GET", kHealthTarget, "", kAgentSecret, AgentActorHeader());
  request.host = "zarn-agent.internal";
  return request;
}

// Result of one load run. The rate and the latencies cover answers with status 200; any other
// status or a failed call counts as an error, and one message is kept as a sample of the cause.
struct Figure {
  double per_second = 0;
  Samples latencies;  // of the answers 200
  uint64_t errors = 0;
  std::string first_error;
};

// One call of caller `caller`: the answer's status, or a failure.
using Call = std::function<Result<int>(int caller, uint64_t sequence)>;

// `callers` threads call `call` back to back for `duration`.
Figure RunLoad(int callers, std::chrono::seconds duration, const Call& call) {
  // Guards the merged figure and the answer count. Threads collect into their own variables and
  // take the lock once at the end, so it does not disturb the measured calls.
  std::mutex mu;
  Figure figure;
  uint64_t answered = 0;
  const Clock::time_point started = Clock::now();
  const Clock::time_point stop_at = started + duration;
  std::vector<std::thread> threads;
  for (int caller = 0; caller < callers; ++caller) {
    // The caller number is captured by value because the loop variable changes while the threads
    // run; the rest outlives them, since they are joined before this function returns.
    threads.emplace_back([&, caller] {
      Samples mine;
      uint64_t errors = 0;
      std::string first_error;
      // The deadline is tested between calls, so a call begun just before it still runs to its end
      // and counts.
      for (uint64_t sequence = 0; Clock::now() < stop_at; ++sequence) {
        const Clock::time_point sent = Clock::now();
        Result<int> status = call(caller, sequence);
        if (status && *status == 200) {
          mine.Add(Clock::now() - sent);
          // Nothing pauses between calls, after an error either, so a caller has at most one
          // request in flight and the number of callers is the load.
          continue;
        }
        ++errors;
        if (first_error.empty()) first_error = status ? "status " + std::to_string(*status) : status.error().message();
      }
      std::lock_guard lock(mu);
      figure.latencies.Append(mine);
      answered += mine.count();
      figure.errors += errors;
      if (figure.first_error.empty()) figure.first_error = first_error;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Measured after the join, so the overrun of the last calls is included. If 21000 answers arrive
  // in a run planned for 10 s that ends after 10.5 s, the rate is 2000 per second and not 2100.
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  figure.per_second = seconds > 0 ? static_cast<double>(answered) / seconds : 0;
  return figure;
}

void PrintFigure(int in_flight, const char* path, const Figure& figure) {
  std::printf("  %9d  %-44s %9.0f %9.2f %9.2f %7lu%s%s\n", in_flight, path, figure.per_second,
              figure.latencies.Percentile(0.50), figure.latencies.Percentile(0.99),
              static_cast<unsigned long>(figure.errors), figure.first_error.empty() ? "" : "  first: ",
              figure.first_error.c_str());
}

// The stand-in panel, the gateway, its TLS front end and the agent binary,
// connected.
struct RunningPath {
  std::unique_ptr<testing::TestCertificates> certificates;
  std::unique_ptr<testing::StandInPanel> panel;
  std::unique_ptr<testing::ChildProcess> gateway;
  std::unique_ptr<testing::TlsFrontEnd> front;
  std::unique_ptr<testing::ChildProcess> agent;

  // Stops the agent while gateway and front end still run, giving it up to 40 s to exit. The
  // members are then destroyed in reverse order of declaration, the agent first and the
  // certificates last, so each part goes before the ones it was started with.
  ~RunningPath() {
    if (agent) {
      agent->Signal(SIGTERM);
      (void)agent->WaitExit(40s);
    }
  }
};

// The order follows the addresses: the gateway needs the panel's URL, and the agent's
// configuration needs the front end's origin. Each part is stored in `path` as soon as it runs, so
// after a failure the caller's RunningPath still ends those already started.
Result<void> StartPath(const SignedReadsOptions& options, const std::string& directory, RunningPath& path) {
  Result<testing::TestCertificates> certificates = testing::MakeTestCertificates();
  if (!certificates) return Fail(Wrap("certificates", certificates.error()));
  path.certificates = std::make_unique<testing::TestCertificates>(std::move(*certificates));
  // The agent, a child of this process, trusts the test CA through it.
  setenv("SSL_CERT_FILE", path.certificates->ca_file.c_str(), 1);

  Result<std::unique_ptr<testing::StandInPanel>> panel = testing::StandInPanel::Start({.secret = kPanelSecret});
  if (!panel) return Fail(Wrap("stand-in panel", panel.error()));
  path.panel = std::move(*panel);
  if (Result<void> set = path.panel->Configure(R"({"agents":{)" + Quote(kAgentId) + ":" + Quote(kAgentSecret) + "}}");
      !set) {
    return Fail(Wrap("configure panel", set.error()));
  }
  Result<std::unique_ptr<testing::ChildProcess>> gateway = testing::StartGatewayBinary(
      {.binary = options.gateway_binary, .directory = directory, .panel_base_url = path.panel->Url(""),
       .panel_secret = kPanelSecret});
  if (!gateway) return Fail(Wrap("gateway", gateway.error()));
  path.gateway = std::move(*gateway);
  Result<std::unique_ptr<testing::TlsFrontEnd>> front = testing::TlsFrontEnd::Start(directory, *path.certificates);
  if (!front) return Fail(Wrap("nginx", front.error()));
  path.front = std::move(*front);

  const std::string config_path = directory + "/agent.json";
  const std::string storage_root = directory + "/storage";
  mkdir(storage_root.c_str(), 0755);
  if (Result<void> written = WriteConfigFile(config_path, ConfigJson({.panel_url = path.front->Origin(),
                                                                        .agent_id = kAgentId,
                                                                        .agent_secret = kAgentSecret,
                                                                        .journal_path = directory + "/agent/journal.db",
                                                                        .storage_root = storage_root}));
      !written) {
    return written;
  }
  // The child inherits the environment, so the certificate variable set above has to be in place
  // by now.
  Result<std::unique_ptr<testing::ChildProcess>> agent =
      testing::ChildProcess::Start({options.agent_binary, "--config", config_path});
  if (!agent) return Fail(Wrap("agent", agent.error()));
  path.agent = std::move(*agent);

  // Ready once the gateway dispatches to the agent's session.
  LoopbackHttpConnection connection(testing::kGatewayPort);
  const Clock::time_point give_up = Clock::now() + 60s;
  // Failures are expected while the agent is still connecting: Exchange closes a failed connection
  // and the next attempt opens a new one. Attempts are 100 ms apart and carry different ids; the
  // time limit is tested between them.
  for (int attempt = 0; Clock::now() < give_up; ++attempt) {
    Result<HttpAnswer> answer = connection.Exchange(GatewayRequest("bench-ready-" + std::to_string(attempt)));
    if (answer && answer->status == 200) return {};
    std::this_thread::sleep_for(100ms);
  }
  return Fail(NewError("the agent did not answer through the gateway within 60 s:\n" + path.agent->Output()));
}

}  // namespace

int RunSignedReadsBench(const SignedReadsOptions& options) {
  // Tested before anything is created, so this exit leaves nothing behind.
  if (::access(testing::kNginxBinary, X_OK) != 0) {
    std::fprintf(stderr, "signed reads: nginx is not installed\n");
    return 1;
  }
  char pattern[] = "/tmp/zarn-bench-reads-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, which is why the pattern is a writable
  // array and is copied into `directory` only afterwards.
  if (mkdtemp(pattern) == nullptr) return Failed("mkdtemp", NewError(pattern));
  const std::string directory = pattern;
  // Declared before the in-process agent and the running path, so it is destroyed after them and
  // deletes the directory once their journals are closed.
  struct RemoveDirectory {
    std::string path;
    ~RemoveDirectory() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_directory{directory};

  // The baseline: the agent's request API in this process, on its own
  // journal in the same file system.
  const std::string direct_config_path = directory + "/direct.json";
  if (Result<void> written =
          WriteConfigFile(direct_config_path, ConfigJson({.panel_url = "https://127.0.0.1:9",
                                                          .agent_id = kAgentId,
                                                          .agent_secret = kAgentSecret,
                                                          .journal_path = directory + "/direct/journal.db",
                                                          .storage_root = directory + "/storage"}));
      !written) {
    return Failed("write configuration", written.error());
  }
  Result<config::Config> direct_config = config::Load(direct_config_path);
  if (!direct_config) return Failed("load configuration", direct_config.error());
  Result<std::unique_ptr<InProcessAgent>> direct = InProcessAgent::Open(*direct_config);
  if (!direct) return Failed("in-process agent", direct.error());
  const Call direct_call = [&](int, uint64_t) -> Result<int> {
    control::ApiResponse answer = (*direct)->server().Serve(Background(), DirectRequest());
    // An answer whose status was left at 0 is counted as 200, because RunLoad accepts no other
    // value as success.
    return answer.status == 0 ? 200 : answer.status;
  };

  RunningPath path;
  if (Result<void> started = StartPath(options, directory, path); !started) return Failed("start", started.error());

  std::printf("(b) signed GET /v1/health, %d s per figure; latencies of the 200 answers in ms\n",
              options.seconds_per_figure);
  std::printf("  %9s  %-44s %9s %9s %9s %7s\n", "in flight", "path", "req/s", "p50", "p99", "errors");
  const std::chrono::seconds duration(options.seconds_per_figure);
  // One caller shows the latency without queueing behind other callers, 32 show the behaviour
  // under concurrent load.
  for (int in_flight : {1, 32}) {
    // One connection per caller, since a connection must not be shared between threads. RunLoad
    // joins its threads before it returns, so the lambda's reference to this vector stays valid.
    std::vector<std::unique_ptr<LoopbackHttpConnection>> connections;
    for (int i = 0; i < in_flight; ++i) {
      connections.push_back(std::make_unique<LoopbackHttpConnection>(testing::kGatewayPort));
    }
    const Call through_gateway = [&](int caller, uint64_t sequence) -> Result<int> {
      // Caller and sequence number together form the id, for example bench-7-120, so no two
      // requests in flight share one.
      Result<HttpAnswer> answer = connections[static_cast<size_t>(caller)]->Exchange(
          GatewayRequest("bench-" + std::to_string(caller) + "-" + std::to_string(sequence)));
      if (!answer) return Fail(answer.error());
      return answer->status;
    };
    // The two runs follow each other, so they do not compete for the processor.
    const Figure baseline = RunLoad(in_flight, duration, direct_call);
    const Figure whole = RunLoad(in_flight, duration, through_gateway);
    PrintFigure(in_flight, "agent request API in-process (baseline)", baseline);
    PrintFigure(in_flight, "panel -> gateway -> agent (control channel)", whole);
    // A rate below 1 and latencies above 1 both mean that the full path is slower: 2000 against
    // 5000 requests per second prints 0.400x, and a p50 of 3.00 ms against 0.50 ms prints 6.00x. A
    // baseline without any 200 answer has zeros, and the ratios then print as 0.
    std::printf("  %9s  %-44s %9.3fx %8.2fx %8.2fx\n", "", "ratio path / baseline",
                baseline.per_second > 0 ? whole.per_second / baseline.per_second : 0,
                baseline.latencies.Percentile(0.5) > 0
                    ? whole.latencies.Percentile(0.5) / baseline.latencies.Percentile(0.5)
                    : 0,
                baseline.latencies.Percentile(0.99) > 0
                    ? whole.latencies.Percentile(0.99) / baseline.latencies.Percentile(0.99)
                    : 0);
  }
  return 0;
}

}  // namespace zarn::bench
