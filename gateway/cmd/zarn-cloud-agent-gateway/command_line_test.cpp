/*
 * Runs ParseCommandLine over a table of argument lists and compares outcome, exit status and path
 * with the expected ones, then looks for one phrase in the usage text.
 */
#include "gateway/cmd/zarn-cloud-agent-gateway/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarn::gateway::cmd {
namespace {

TEST(CommandLineTest, Table) {
  struct Case {
    std::vector<std::string_view> arguments;
    CommandLine::Outcome outcome;
    int status;
    std::string config_path;
  };
  // The rows cover both dash forms, both ways of giving a value, repetition, the stops at "extra"
  // and "--", and the refusals. {"--config", "/a", "extra", "--unknown"} stays a run because
  // parsing ends at "extra".
  const Case cases[] = {
      {{"--config", "/etc/g.json"}, CommandLine::kRun, 0, "/etc/g.json"},
      {{"-config", "/etc/g.json"}, CommandLine::kRun, 0, "/etc/g.json"},
      {{"--config=/etc/g.json"}, CommandLine::kRun, 0, "/etc/g.json"},
      {{"-config=relative.json"}, CommandLine::kRun, 0, "relative.json"},
      {{"--config", "/a", "--config", "/b"}, CommandLine::kRun, 0, "/b"},
      {{"--config", "/a", "extra", "--unknown"}, CommandLine::kRun, 0, "/a"},
      {{"--", "--config", "/a"}, CommandLine::kRun, 0, ""},
      {{}, CommandLine::kRun, 0, ""},
      {{"--config"}, CommandLine::kUsage, 2, ""},
      {{"--verbose"}, CommandLine::kUsage, 2, ""},
      {{"---config", "/a"}, CommandLine::kUsage, 2, ""},
      {{"-h"}, CommandLine::kUsage, 0, ""},
      {{"--help"}, CommandLine::kUsage, 0, ""},
      {{"-help"}, CommandLine::kUsage, 0, ""},
      {{"--h"}, CommandLine::kUsage, 0, ""},
  };
  for (const Case& c : cases) {
    CommandLine line = ParseCommandLine(c.arguments);
    // The first argument names the failing row; the empty row needs its own branch, having no
    // element 0.
    EXPECT_EQ(line.outcome, c.outcome) << (c.arguments.empty() ? "" : c.arguments[0]);
    EXPECT_EQ(line.exit_status, c.status);
    EXPECT_EQ(line.config_path, c.config_path);
  }
  EXPECT_NE(UsageText().find("absolute path to the JSON configuration"), std::string::npos);
}

}  // namespace
}  // namespace zarn::gateway::cmd
