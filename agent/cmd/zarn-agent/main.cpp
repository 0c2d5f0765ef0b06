// zarn-agent: the host agent. One executable with two modes: the
// long-running agent (agent_mode.h), and the isolated mutation worker that
// the agent starts (with --operation-worker) for each mutation
// (worker_mode.h).
//
// Exit statuses: 0 after help, after a stop signal and a complete shutdown,
// and after a worker published its receipt; 2 for a malformed command line
// (the reason and the usage go to standard error); 1 after a failure,
// logged as one line.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cmd/zarn-agent/agent_mode.h"
#include "agent/cmd/zarn-agent/command_line.h"
#include "agent/cmd/zarn-agent/process_parts.h"
#include "agent/cmd/zarn-agent/worker_mode.h"
#include "base/log/log.h"

namespace zarn::agent {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void PrintToStderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

[[noreturn]] void Main(std::span<const std::string_view> args) {
  IgnoreBrokenPipes();
  Result<CommandLine> options = ParseCommandLine(args);
  if (!options) {
    if (Is(options.error(), HelpRequested())) {
      PrintToStderr(UsageText());
      ExitProcess(0);
    }
    PrintToStderr(options.error().message() + "\n" + UsageText());
    ExitProcess(kExitUsage);
  }
  // Lives until the process ends; see process_parts.h.
  ProcessParts parts;
  if (options->operation_worker) {
    Result<void> worked = RunOperationWorker(*options, parts);
    if (!worked) {
      Logf("isolated mutation worker failed: {}", worked.error().message());
      ExitProcess(kExitFailure);
    }
    ExitProcess(0);
  }
  ExitProcess(RunAgent(*options, parts));
}

}  // namespace
}  // namespace zarn::agent

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  zarn::agent::Main(args);
}
