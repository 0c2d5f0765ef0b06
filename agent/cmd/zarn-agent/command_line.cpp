/*
 * Walks the argument list once, left to right, matching each option against a constant table and
 * storing its value in a CommandLine that starts out with the defaults. The first malformed or
 * unknown option ends the walk with an error, and the partly filled result is dropped. The usage
 * text is built from the same table, so a new row is parsed and listed together.
 */
#include "agent/cmd/zarn-agent/command_line.h"

#include <array>
#include <optional>

namespace zarn::agent {
namespace {

enum class OptionKind { kText, kFlag };

// A text row must name its field, because the parser dereferences text_field without a null check;
// flag rows leave it null.
struct OptionSpec {
  std::string_view name;
  OptionKind kind;
  std::string_view help;
  std::string CommandLine::*text_field;  // kText only
};

// Sorted by name, as the usage lists them.
constexpr std::array<OptionSpec, 4> kOptions = {{
    {"config", OptionKind::kText, "path to agent JSON configuration", &CommandLine::config_path},
    {"operation-worker", OptionKind::kFlag, "run one internal isolated mutation worker", nullptr},
    {"worker-journal", OptionKind::kText, "internal isolated worker journal", &CommandLine::worker_journal},
    {"worker-receipt", OptionKind::kText, "internal isolated worker receipt", &CommandLine::worker_receipt},
}};

const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Go's strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

Error UsageError(std::string reason) { return NewError(std::move(reason)); }

}  // namespace

const Error& HelpRequested() {
  static const Error error = NewError("flag: help requested");
  return error;
}

Result<CommandLine> ParseCommandLine(std::span<const std::string_view> args) {
  CommandLine parsed;
  size_t next = 0;
  while (next < args.size()) {
    const std::string_view argument = args[next];
    // The size test comes first so that front() is not called on an empty argument.
    if (argument.size() < 2 || argument.front() != '-') break;  // first non-option
    const size_t dashes = argument[1] == '-' ? 2 : 1;
    if (dashes == 2 && argument.size() == 2) break;  // "--" ends the options
    ++next;

    std::string_view name = argument.substr(dashes);
    // Catches forms such as "---config" and "-=x".
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return Fail(UsageError("bad flag syntax: " + std::string(argument)));
    }
    std::optional<std::string_view> inline_value;
    // Splits at the first "=", so "--config=a=b" yields "a=b", and "--config=" yields an empty
    // value, which still counts as given.
    if (const size_t equals = name.find('='); equals != std::string_view::npos) {
      inline_value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const OptionSpec* option = FindOption(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") return Fail(HelpRequested());
      return Fail(UsageError("flag provided but not defined: -" + std::string(name)));
    }

    if (option->kind == OptionKind::kFlag) {
      // A flag never consumes the next argument: "--operation-worker false" sets it to true, and
      // "false" then ends the options.
      std::optional<bool> value = inline_value ? ParseBool(*inline_value) : std::optional<bool>(true);
      if (!value) {
        return Fail(UsageError("invalid boolean value \"" + std::string(*inline_value) + "\" for -" +
                               std::string(name) + ": parse error"));
      }
      // Every flag row lands here, so a second flag would need its own target field.
      parsed.operation_worker = *value;
      continue;
    }

    if (!inline_value) {
      // The next argument is taken even if it starts with a dash: "--config --operation-worker"
      // sets the path to "--operation-worker" and leaves the flag unset.
      if (next == args.size()) return Fail(UsageError("flag needs an argument: -" + std::string(name)));
      inline_value = args[next++];
    }
    parsed.*(option->text_field) = std::string(*inline_value);
  }
  return parsed;
}

std::string UsageText() {
  std::string usage = "Usage of zarn-agent:\n";
  for (const OptionSpec& option : kOptions) {
    usage.append("  -").append(option.name);
    if (option.kind == OptionKind::kText) usage.append(" string");
    usage.append("\n    \t").append(option.help);
    if (option.name == "config") usage.append(" (default \"").append(kDefaultConfigPath).append("\")");
    usage.push_back('\n');
  }
  return usage;
}

}  // namespace zarn::agent
