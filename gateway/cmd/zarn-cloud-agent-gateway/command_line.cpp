/*
 * Walks the arguments from left to right and returns at the first help request or malformed
 * option, so whatever follows is not looked at. Values gathered so far are dropped then, because
 * those returns build a fresh result.
 */
#include "gateway/cmd/zarn-cloud-agent-gateway/command_line.h"

namespace zarn::gateway::cmd {
namespace {

CommandLine Malformed(std::string problem) {
  CommandLine line;
  line.outcome = CommandLine::kUsage;
  line.exit_status = 2;
  line.problem = std::move(problem);
  return line;
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string_view> arguments) {
  CommandLine line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument.size() < 2 || argument.front() != '-') break;  // not an option; "-" included
    if (argument == "--") break;
    // One or two dashes are cut, so "---config" leaves "-config" and is refused below.
    std::string_view name = argument.substr(argument.starts_with("--") ? 2 : 1);
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return Malformed("bad option syntax: " + std::string(argument));
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first "=": "config=/a=b" gives the value "/a=b", and "config=" an empty value
    // that still counts as given.
    if (const size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      CommandLine help;
      help.outcome = CommandLine::kUsage;
      return help;
    }
    if (name != "config") return Malformed("option provided but not defined: -" + std::string(name));
    if (!has_value) {
      if (i + 1 >= arguments.size()) return Malformed("option needs an argument: -config");
      value = arguments[++i];
    }
    line.config_path = std::string(value);
  }
  return line;
}

std::string UsageText() {
  return "Usage of zarn-cloud-agent-gateway:\n"
         "  --config string\n"
         "        absolute path to the JSON configuration\n";
}

}  // namespace zarn::gateway::cmd
