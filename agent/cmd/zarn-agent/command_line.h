// The command line of zarn-agent, read in the style of Go's flag package:
//
//   zarn-agent [--config path] [--operation-worker]
//              [--worker-journal path] [--worker-receipt path] [args...]
//
// An option starts with one or two dashes ("-config" and "--config" are the
// same); a value follows as the next argument or after "=" ("--config=x").
// The flag --operation-worker takes no separate value but accepts "=true",
// "=false" (and Go's other boolean spellings: 1, 0, t, f, T, F, TRUE, FALSE,
// True, False). "--" ends the options; so does the first argument that is not
// an option ("-" alone counts as one), and everything after it is ignored.
// An option given twice keeps its last value.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::agent {

inline constexpr std::string_view kDefaultConfigPath = "/etc/zarn-agent/config.json";

struct CommandLine {
  std::string config_path{kDefaultConfigPath};  // --config
  bool operation_worker = false;                // --operation-worker
  std::string worker_journal;                   // --worker-journal
  std::string worker_receipt;                   // --worker-receipt
};

// The fixed error for -h, -help, --h or --help: print the usage, exit 0.
const Error& HelpRequested();

// Parses the arguments after the program name. Fails with HelpRequested() or
// with a one-line reason for a malformed command line, e.g.
// "flag provided but not defined: -x" or "flag needs an argument: -config".
Result<CommandLine> ParseCommandLine(std::span<const std::string_view> args);

// The usage text: a heading and, per option, its name, kind, help text and
// default. Ends with a line feed.
std::string UsageText();

}  // namespace zarn::agent
