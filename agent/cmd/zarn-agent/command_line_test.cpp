/*
 * Checks the command line parser and the usage text against the flag rules the agent depends on,
 * with no process started. A table feeds argument lists to ParseCommandLine and compares either
 * the four parsed fields or the exact error message. A second test covers the help spellings,
 * which come back as an error of their own kind so that the entry point can exit with 0 instead of
 * 2. The last test looks for each option and its help text in UsageText.
 */
#include "agent/cmd/zarn-agent/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn::agent {
namespace {

// One row of the table. A non-empty error makes the row a failure case, and want is then not
// looked at, which is why those rows leave it as {}.
struct ParseCase {
  std::vector<std::string_view> args;
  std::string_view error;  // "" when parsing succeeds
  CommandLine want;
};

CommandLine Options(std::string config, bool worker, std::string journal, std::string receipt) {
  return CommandLine{std::move(config), worker, std::move(journal), std::move(receipt)};
}

TEST(ParseCommandLineTest, Table) {
  // Rows that never reach a --config expect this path, while {"--config="} expects an empty one:
  // an explicit empty value replaces the default.
  const std::string kDefault(kDefaultConfigPath);
  const ParseCase cases[] = {
      {{}, "", Options(kDefault, false, "", "")},
      {{"--config", "/etc/a.json"}, "", Options("/etc/a.json", false, "", "")},
      {{"-config", "/etc/a.json"}, "", Options("/etc/a.json", false, "", "")},
      {{"--config=/etc/a.json"}, "", Options("/etc/a.json", false, "", "")},
      {{"-config=/etc/a=b.json"}, "", Options("/etc/a=b.json", false, "", "")},
      {{"--config="}, "", Options("", false, "", "")},
      {{"--config", "-x"}, "", Options("-x", false, "", "")},  // a value may start with a dash
      {{"--config", "/a", "--config", "/b"}, "", Options("/b", false, "", "")},
      {{"--operation-worker"}, "", Options(kDefault, true, "", "")},
      {{"-operation-worker=true"}, "", Options(kDefault, true, "", "")},
      {{"--operation-worker=false"}, "", Options(kDefault, false, "", "")},
      {{"--operation-worker", "false"}, "", Options(kDefault, true, "", "")},  // "false" ends the options
      {{"--operation-worker=1", "--worker-journal", "/w/journal.db", "--worker-receipt=/w/completion.json"},
       "",
       Options(kDefault, true, "/w/journal.db", "/w/completion.json")},
      {{"--config", "/a", "--", "--config", "/b"}, "", Options("/a", false, "", "")},
      {{"run", "--config", "/b"}, "", Options(kDefault, false, "", "")},
      {{"-", "--config", "/b"}, "", Options(kDefault, false, "", "")},
      {{"--config", "/a", "extra", "--undefined"}, "", Options("/a", false, "", "")},
      // Malformed command lines.
      {{"--verbose"}, "flag provided but not defined: -verbose", {}},
      {{"-config-file=x"}, "flag provided but not defined: -config-file", {}},
      {{"--config"}, "flag needs an argument: -config", {}},
      {{"--worker-receipt"}, "flag needs an argument: -worker-receipt", {}},
      {{"---config=x"}, "bad flag syntax: ---config=x", {}},
      {{"-=x"}, "bad flag syntax: -=x", {}},
      {{"--operation-worker=yes"}, "invalid boolean value \"yes\" for -operation-worker: parse error", {}},
      {{"--operation-worker="}, "invalid boolean value \"\" for -operation-worker: parse error", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "args=" << testing::PrintToString(c.args));
    Result<CommandLine> parsed = ParseCommandLine(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), c.error);
      // A malformed line must not pass for a help request, or main would print only the usage and
      // exit with 0.
      EXPECT_FALSE(Is(parsed.error(), HelpRequested()));
      continue;
    }
    // ASSERT, because the lines below dereference the result; a failure here also ends the test,
    // so later rows do not run.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->config_path, c.want.config_path);
    EXPECT_EQ(parsed->operation_worker, c.want.operation_worker);
    EXPECT_EQ(parsed->worker_journal, c.want.worker_journal);
    EXPECT_EQ(parsed->worker_receipt, c.want.worker_receipt);
  }
}

TEST(ParseCommandLineTest, HelpRequests) {
  for (std::string_view help : {"-h", "--h", "-help", "--help", "--help=1"}) {
    SCOPED_TRACE(help);
    // The undefined flag after the help flag proves that parsing stops at help: reading on would
    // give "flag provided but not defined: -undefined" instead. The valid --config before it shows
    // that earlier options do not hide the request.
    const std::vector<std::string_view> args = {"--config", "/a", help, "--undefined"};
    Result<CommandLine> parsed = ParseCommandLine(args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(Is(parsed.error(), HelpRequested()));
  }
}

TEST(UsageTextTest, ListsEveryOptionWithItsHelpText) {
  const std::string usage = UsageText();
  // The default path is spelled out here instead of taken from kDefaultConfigPath, so a change of
  // the constant has to be repeated in this list.
  for (std::string_view expected : {
           "-config string", "path to agent JSON configuration (default \"/etc/zarn-agent/config.json\")",
           "-operation-worker", "run one internal isolated mutation worker", "-worker-journal string",
           "internal isolated worker journal", "-worker-receipt string", "internal isolated worker receipt"}) {
    EXPECT_NE(usage.find(expected), std::string::npos) << expected;
  }
  EXPECT_TRUE(usage.ends_with("\n"));
}

}  // namespace
}  // namespace zarn::agent
