/*
 * Times one storage configuration along two routes, in this process and in a worker process, and
 * splits the difference into parts. RunIsolationBench checks the host, prepares a temporary
 * workspace, runs both routes once as warm-up, then takes one sample of each measurement per
 * iteration and prints means and medians. The timing helpers prepare their input before starting
 * the clock and return a duration or an error; the first error ends the run before any figure is
 * printed. The workspace is declared before the agent and the executor, so its pools and files are
 * removed after both are gone.
 */
#include "bench/agent/isolation_bench.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "agent/api/http.h"
#include "agent/auth/actor.h"
#include "agent/config/config.h"
#include "agent/hypervisor/backend/open.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/operation/journal.h"
#include "agent/worker/executor.h"
#include "agent/worker/process_linux.h"
#include "agent/worker/protocol.h"
#include "bench/agent/bench_support.h"
#include "bench/agent/in_process_agent.h"

namespace zarn::bench {
namespace {

// Both routes use this one target and the same body, so the measured difference comes from where
// the mutation runs and not from what it does.
constexpr const char* kStorageTarget = "/v1/storage/configuration";

int Failed(const std::string& what, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.message().c_str());
  return 1;
}

// The operation id travels inside the actor; RunInProcess later looks up the journal record under
// the same id.
auth::Actor StorageActor(const std::string& operation_id) {
  return auth::Actor{.user_id = 1, .is_admin = true, .is_super_admin = true, .can_manage = true,
                     .operation_id = operation_id};
}

// One storage configuration through the request API of this process; the
// mutation runs while the request waits, as inside a worker.
Result<Clock::duration> RunInProcess(InProcessAgent& agent, const std::string& body, const std::string& operation_id) {
  // The URL, the body and the writer are prepared before the clock starts, so the sample covers
  // serving the request and reading its record.
  Result<wire::RequestUrl> url = wire::ParseRequestUri(kStorageTarget);
  if (!url) return Fail(url.error());
  api::HttpRequest request;
  request.method = "POST";
  request.url = *url;
  request.body = std::make_shared<api::StringBody>(body);
  api::CapturingResponseWriter writer;

  const Clock::time_point started = Clock::now();
  agent.server().ServeTrustedWorkerRequest(writer, request, body, StorageActor(operation_id));
  // The journal read lies inside the timed span, so its cost counts towards the baseline.
  Result<operation::Record> record = agent.journal().Get(operation_id);
  const Clock::duration took = Clock::now() - started;
  if (!record) return Fail(Wrap("read in-process record", record.error()));
  // The recorded state decides whether the run counts, not the HTTP status; the response body
  // serves to explain a failure.
  if (record->state != "succeeded") return Fail(NewError("in-process run ended " + record->state + ": " + writer.body()));
  return took;
}

// One storage configuration through the subprocess executor.
Result<Clock::duration> RunInWorker(worker::SubprocessExecutor& executor, const std::string& body,
                                    const std::string& operation_id) {
  worker::Request request;
  request.method = "POST";
  request.request_target = kStorageTarget;
  request.body = body;
  request.operation_id = operation_id;
  request.actor = StorageActor(operation_id);
  // The fingerprint is computed from method, target and body, so it has to follow their
  // assignment; changing one of them afterwards would leave it stale.
  request.fingerprint = worker::Fingerprint(request.method, request.request_target, request.body);

  const Clock::time_point started = Clock::now();
  worker::MutationOutcome outcome = executor.Execute(Background(), request);
  const Clock::duration took = Clock::now() - started;
  // A failed run returns here without reaching Cleanup. On success Cleanup comes after the clock
  // was read, so it is not part of the sample.
  if (outcome.failure) return Fail(Wrap("worker run", *outcome.failure));
  (void)executor.Cleanup(operation_id);
  return took;
}

// Starting the agent's executable until its exit, as the executor starts a
// worker (pipes, process group, parent-death signal), with "--help" so that
// it ends at once.
Result<Clock::duration> SpawnOnce(const std::string& agent_binary) {
  worker::ProcessOptions options;
  options.executable = agent_binary;
  options.arguments = {"--help"};
  options.standard_output = std::make_shared<worker::LimitedBuffer>(65536);
  options.standard_error = std::make_shared<worker::LimitedBuffer>(65536);
  const Clock::time_point started = Clock::now();
  Result<std::shared_ptr<worker::ChildProcess>> child = worker::ChildProcess::Start(options);
  if (!child) return Fail(child.error());
  // An empty status means that no exit was seen within 10 s. It is rejected together with a
  // non-zero exit, so a hanging or broken binary yields an error and not a long sample.
  std::optional<worker::ExitStatus> status = (*child)->WaitFor(std::chrono::seconds(10));
  const Clock::duration took = Clock::now() - started;
  if (!status || !status->Success()) return Fail(NewError("zarn-agent --help did not exit with status 0"));
  return took;
}

// Opening a new journal file, as each worker does.
Result<Clock::duration> OpenJournalOnce(const config::Config& config, const std::string& path) {
  const Clock::time_point started = Clock::now();
  Result<std::unique_ptr<operation::Journal>> journal =
      operation::Journal::OpenWithHeavyIOConcurrency(path, static_cast<int>(config.heavy_io_concurrency));
  // The clock is read before the result is checked and before Close, so the sample holds the
  // opening alone.
  const Clock::duration took = Clock::now() - started;
  if (!journal) return Fail(journal.error());
  (void)(*journal)->Close();
  return took;
}

// Opening the libvirt backend, as each worker does.
Result<Clock::duration> ConnectLibvirtOnce(const config::Config& config) {
  const Clock::time_point started = Clock::now();
  Result<std::unique_ptr<hypervisor::ManagedLibvirt>> backend =
      hypervisor::OpenLibvirt(config.libvirt_uri, LocalConfigFor(config));
  // As with the journal, closing the connection stays outside the sample. LocalConfigFor is
  // evaluated inside it, as an argument of the call.
  const Clock::duration took = Clock::now() - started;
  if (!backend) return Fail(backend.error());
  (void)(*backend)->Close();
  return took;
}

// The label is padded to 58 columns, the width the ratio and remainder lines use too, so that the
// numbers line up.
void PrintRow(const char* what, const Samples& samples) {
  std::printf("  %-58s %9.2f ms  (p50 %8.2f, n=%zu)\n", what, samples.Mean(), samples.Percentile(0.5),
              samples.count());
}

// Owns the temporary directory and what is derived from it. The destructor removes the pools while
// their directories still exist, then deletes the tree; errors of that deletion are ignored
// because a destructor has no way to return them.
struct Workspace {
  std::string root;
  std::string storage_body;
  std::string config_path;
  ~Workspace() {
    // An empty root means that no directory was created, so there is nothing to undo.
    if (root.empty()) return;
    RemoveFixedPools(root);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

Result<void> PrepareWorkspace(Workspace& space) {
  Result<std::string> root = hypervisor::testing::MakeReachableTempDir("zarn-bench-agent");
  if (!root) return Fail(root.error());
  // Stored before any further step, so that a failure below still leaves the destructor a root to
  // clean up.
  space.root = *root;
  space.storage_body = "{";
  // Each role becomes a directory and a JSON member. For "seed" under a root /tmp/x this creates
  // /tmp/x/seed and appends "seed_directory":"/tmp/x/seed".
  for (const char* role : {"managed", "template", "seed", "user_iso", "rescue"}) {
    const std::string path = space.root + "/" + role;
    if (mkdir(path.c_str(), 0755) != 0) return Fail(NewError("mkdir " + path));
    // A size above 1 means that a member already follows the opening brace, so a comma is due; the
    // first role finds size 1 and gets none.
    if (space.storage_body.size() > 1) space.storage_body += ",";
    space.storage_body += Quote(std::string(role) + "_directory") + ":" + Quote(path);
  }
  space.storage_body += "}";
  space.config_path = space.root + "/config.json";
  return WriteConfigFile(space.config_path, ConfigJson({.panel_url = "https://127.0.0.1:9",
                                                        .agent_id = "44",
                                                        .agent_secret = std::string(40, 'k'),
                                                        .journal_path = space.root + "/state/journal.db",
                                                        .storage_root = space.root}));
}

}  // namespace

int RunIsolationBench(const std::string& agent_binary, int iterations) {
  if (!hypervisor::testing::Virsh("version")) {
    std::fprintf(stderr, "isolation: the libvirt daemon is not reachable\n");
    return 1;
  }
  // This test has to precede the warm-up, which defines the pools itself; after that, pools of the
  // host and pools of the benchmark could not be told apart here.
  if (AnyFixedPoolDefined()) {
    std::fprintf(stderr, "isolation: the host already has fixed storage pools; not touching them\n");
    return 1;
  }
  // Declared ahead of the agent and the executor because locals are destroyed in reverse order:
  // both let go of the pools and journals before the directory disappears.
  Workspace space;
  if (Result<void> prepared = PrepareWorkspace(space); !prepared) return Failed("prepare", prepared.error());
  Result<config::Config> config = config::Load(space.config_path);
  if (!config) return Failed("load configuration", config.error());

  // The first libvirt connection of a process, timed on its own: every
  // worker pays it (library load and event loop included).
  Result<Clock::duration> first_connect = ConnectLibvirtOnce(*config);
  // This sample has to be taken before InProcessAgent::Open, which also calls OpenLibvirt and
  // would leave the process warm.
  if (!first_connect) return Failed("first libvirt connect", first_connect.error());

  // The in-process side: its own journal beside the agent's.
  config::Config in_process_config = *config;
  // Only the journal path differs from the configuration the workers load, so storage root and
  // limits are equal on both sides.
  in_process_config.journal_path = space.root + "/in-process/journal.db";
  Result<std::unique_ptr<InProcessAgent>> agent = InProcessAgent::Open(in_process_config);
  if (!agent) return Failed("in-process agent", agent.error());

  Result<std::unique_ptr<worker::SubprocessExecutor>> executor =
      worker::SubprocessExecutor::New(agent_binary, space.config_path, config->journal_path + ".workers");
  if (!executor) return Failed("executor", executor.error());

  // Warm-up: the first run defines and starts the pools; later runs find
  // them as configured.
  if (Result<Clock::duration> run = RunInProcess(**agent, space.storage_body, "bench-warm-in-process"); !run) {
    return Failed("warm-up in-process", run.error());
  }
  if (Result<Clock::duration> run = RunInWorker(**executor, space.storage_body, "bench-warm-worker"); !run) {
    return Failed("warm-up worker", run.error());
  }

  Samples in_process, in_worker, spawn, journal_open, libvirt_connect;
  // Taking one sample of each kind per round spreads a slow phase of the host over all rows, where
  // separate loops would charge it to one of them. The suffix gives each run its own operation id,
  // such as bench-worker-3.
  for (int i = 0; i < iterations; ++i) {
    const std::string suffix = std::to_string(i);
    Result<Clock::duration> local = RunInProcess(**agent, space.storage_body, "bench-in-process-" + suffix);
    if (!local) return Failed("in-process run", local.error());
    in_process.Add(*local);
    Result<Clock::duration> isolated = RunInWorker(**executor, space.storage_body, "bench-worker-" + suffix);
    if (!isolated) return Failed("worker run", isolated.error());
    in_worker.Add(*isolated);
    Result<Clock::duration> started = SpawnOnce(agent_binary);
    if (!started) return Failed("spawn", started.error());
    spawn.Add(*started);
    // The round number is part of the path, so each round opens a file that no earlier round has
    // created.
    Result<Clock::duration> opened = OpenJournalOnce(*config, space.root + "/journals/" + suffix + "/journal.db");
    if (!opened) return Failed("journal open", opened.error());
    journal_open.Add(*opened);
    Result<Clock::duration> connected = ConnectLibvirtOnce(*config);
    if (!connected) return Failed("libvirt connect", connected.error());
    libvirt_connect.Add(*connected);
  }

  std::printf("(a) isolation overhead: one storage configuration (5 directory pools, already as requested),\n"
              "    %d runs each, interleaved, after one warm-up run of each\n", iterations);
  PrintRow("in-process: request API + journal, no executor (baseline)", in_process);
  PrintRow("worker process: SubprocessExecutor::Execute", in_worker);
  // A mean of 0 gives the ratio 0 in place of a division by zero.
  const double ratio = in_process.Mean() > 0 ? in_worker.Mean() / in_process.Mean() : 0;
  std::printf("  %-58s %9.2fx\n", "ratio worker / in-process (means)", ratio);
  std::printf("  parts of the worker's extra cost of %.2f ms:\n", in_worker.Mean() - in_process.Mean());
  PrintRow("  spawn: start zarn-agent --help until its exit", spawn);
  PrintRow("  journal open: a new journal file", journal_open);
  PrintRow("  libvirt connect: OpenLibvirt, in a warm process", libvirt_connect);
  std::printf("  %-58s %9.2f ms  (one sample)\n", "  first backend set-up of a process (load, loop, connect)",
              Milliseconds(*first_connect));
  // Subtracts the first connect and not the warm mean, because a worker is a fresh process and
  // pays the full set-up. With means of 120 ms for the worker, 20 for in-process, 10 for spawn and
  // 5 for the journal, and a first connect of 40, the rest is 45 ms. The parts are measured
  // separately, so a small or negative rest is possible.
  const double remainder = in_worker.Mean() - in_process.Mean() - spawn.Mean() - journal_open.Mean() -
                           Milliseconds(*first_connect);
  std::printf("  %-58s %9.2f ms\n", "  rest: files, config, identity, receipt, polling", remainder);
  return 0;
}

}  // namespace zarn::bench
