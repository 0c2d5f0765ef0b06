// zarn-agent: the host agent. One executable with two modes: the
// long-running agent, and the isolated mutation worker that the agent starts
// (with --operation-worker) for each mutation.
//
// Exit statuses: 0 after help; 2 for a malformed command line (the reason
// and the usage go to standard error); 1 after a failure, logged as one line.
//
// This build holds the start-up frame only: the command line, the rule that
// the worker paths belong to worker mode, and loading the configuration. The
// worker mode and the agent runtime are not part of it yet, and say so.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cmd/zarn-agent/command_line.h"
#include "agent/config/config.h"
#include "base/log/log.h"

namespace zarn::agent {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void PrintToStderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

int RunOperationWorker(const CommandLine& /*options*/) {
  LogLine("isolated mutation worker failed: isolated mutation worker is not available in this build");
  return kExitFailure;
}

int RunAgent(const CommandLine& options) {
  if (!options.worker_journal.empty() || !options.worker_receipt.empty()) {
    LogLine("worker paths require --operation-worker");
    return kExitFailure;
  }
  Result<config::Config> loaded = config::Load(options.config_path);
  if (!loaded) {
    Logf("load configuration: {}", loaded.error().message());
    return kExitFailure;
  }
  LogLine("zarn host agent runtime is not available in this build");
  return kExitFailure;
}

int Main(std::span<const std::string_view> args) {
  Result<CommandLine> options = ParseCommandLine(args);
  if (!options) {
    if (Is(options.error(), HelpRequested())) {
      PrintToStderr(UsageText());
      return 0;
    }
    PrintToStderr(options.error().message() + "\n" + UsageText());
    return kExitUsage;
  }
  if (options->operation_worker) return RunOperationWorker(*options);
  return RunAgent(*options);
}

}  // namespace
}  // namespace zarn::agent

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return zarn::agent::Main(args);
}
