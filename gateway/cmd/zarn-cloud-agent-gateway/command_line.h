// The gateway's command line: one option, --config, whose value is the
// absolute path of the JSON configuration.
//
//   CommandLine line = ParseCommandLine({argv + 1, argv + argc});
//   if (line.outcome == CommandLine::kUsage) { fputs(UsageText().c_str(), stderr); return line.exit_status; }
//
// Rules: the option is written with one or two dashes ("-config",
// "--config"), its value as the next argument or after "="; it may be given
// again (the last one counts). Parsing stops at the first argument that is
// not an option, at "-" and after "--"; later arguments are ignored. "-h",
// "-help", "--h" and "--help" ask for the usage text (status 0); any other
// option, or --config without its value, is malformed (the usage text and
// status 2). Whether the path is absolute is checked by the caller.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zarn::gateway::cmd {

struct CommandLine {
  enum Outcome { kRun, kUsage };
  Outcome outcome = kRun;
  int exit_status = 0;     // for kUsage: 0 (help asked) or 2 (malformed)
  std::string problem;     // for a malformed line: what was wrong, one line
  std::string config_path; // for kRun; empty when --config was not given
};

CommandLine ParseCommandLine(std::span<const std::string_view> arguments);

// The usage text, ending with a line feed.
std::string UsageText();

}  // namespace zarn::gateway::cmd
