/*
 * Checks the recovery contract from three sides: the process exit on a broken document, the
 * answers given by the carried contract, and the refusals of the parser. Small builders assemble
 * JSON documents from fragments, so a case can break one rule while the rest stays valid. Expected
 * messages are spelled out, which pins both the wording and the order in which the parser checks
 * things.
 */
#include "agent/operation/recovery_contract.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::operation {
namespace {

using ::testing::HasSubstr;

// Parentheses matter: they build 32 times 'a', while braces would make a string of two characters.
// The length fits the [a-f0-9]{32} part of the snapshot patterns.
const std::string kHex32(32, 'a');

// EXPECT_EXIT runs the call in a child process and matches its stderr, so the exit does not end
// the test run. GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST(MustParseRecoveryContractDeathTest, BrokenContractStopsTheProcessWithItsMessage) {
  // The empty operations list is a second error; the expected text shows that the version is
  // checked first. The final newline makes sure nothing follows the message on its line.
  EXPECT_EXIT(MustParseRecoveryContract(R"({"schema_version":2,"operations":[]})"), ::testing::ExitedWithCode(2),
              "invalid embedded recovery contract: unsupported recovery contract schema version 2\n");
  // "{}" has no version and would fail that check too, but the trailer is examined earlier.
  EXPECT_EXIT(MustParseRecoveryContract("{} {}"), ::testing::ExitedWithCode(2),
              "invalid embedded recovery contract: recovery contract contains a trailing JSON value");
}

// Ties the expected answers to the carried JSON, so a change to an action or verdict there may
// need a change here.
TEST(EmbeddedRecoveryContractTest, ActionsAndResolutions) {
  const RecoveryContract& contract = MustParseEmbeddedRecoveryContract();
  struct ActionCase {
    std::string action;
    bool allowed;
  };
  // The refusals fail for different reasons: "configure-storage" is listed without verdicts,
  // ":live" is neither of the two allowed endings, and the restore id has 31 digits instead of 32.
  // "Power-reboot" differs from the listed name in case, and the 129-character name is neither
  // listed nor matched.
  for (const ActionCase& c : std::vector<ActionCase>{
           {"power-reboot", true},
           {"exit-rescue:suspended", true},
           {"create-vm", true},
           {"import-user-iso", true},
           {"create-snapshot:" + kHex32 + ":crash", true},
           {"create-snapshot:" + kHex32 + ":filesystem", true},
           {"configure-storage", false},
           {"create-snapshot:" + kHex32 + ":live", false},
           {"restore-snapshot:" + std::string(31, 'a'), false},
           {"Power-reboot", false},
           {std::string(129, 'a'), false},
           {"unknown-action", false},
       }) {
    // Asks both the object and the free function, which must agree because they use the same
    // contract.
    EXPECT_EQ(contract.ActionAllowed(c.action), c.allowed) << c.action;
    EXPECT_EQ(SystemRecoveryActionAllowed(c.action), c.allowed) << c.action;
  }
  struct ResolutionCase {
    std::string action;
    std::string verdict;
    bool allowed;
  };
  // Covers a set with one verdict, a set with both, an empty set, a pattern match and an unknown
  // action. "maybe" shows that a matching pattern alone is not enough; the verdict must be in its
  // set.
  for (const ResolutionCase& c : std::vector<ResolutionCase>{
           {"create-vm", "not_applied", true},
           {"create-vm", "applied", false},
           {"delete-vm", "applied", true},
           {"delete-vm", "not_applied", true},
           {"configure-storage", "applied", false},
           {"configure-storage", "not_applied", false},
           {"delete-snapshot:" + kHex32, "applied", true},
           {"delete-snapshot:" + kHex32, "maybe", false},
           {"unknown-action", "applied", false},
       }) {
    EXPECT_EQ(SystemRecoveryResolutionAllowed(c.action, c.verdict), c.allowed) << c.action << " " << c.verdict;
  }
}

// Builds one operations entry. Kind, mode and scope are put in quotes, but the last three
// arguments are pasted as raw JSON, so callers write the brackets themselves. Nothing is escaped,
// so a quote or backslash in an argument must already be valid JSON.
std::string Entry(std::string kind, std::string mode, std::string scope, std::string actions, std::string patterns,
                  std::string resolutions) {
  return R"({"kind":")" + kind + R"(","recovery_mode":")" + mode + R"(","identity_scope":")" + scope +
         R"(","actions":)" + actions + R"(,"action_patterns":)" + patterns + R"(,"system_resolutions":)" +
         resolutions + "}";
}

// Joins the entries with commas, none before the first; an empty list gives "operations":[], which
// the parser refuses.
std::string Document(const std::vector<std::string>& entries, int version = 1) {
  std::string joined;
  for (const std::string& entry : entries) joined += (joined.empty() ? "" : ",") + entry;
  return R"({"schema_version":)" + std::to_string(version) + R"(,"operations":[)" + joined + "]}";
}

// In the order the "generic" rule demands; swapped, the entry would be refused.
const std::string kBoth = R"(["applied","not_applied"])";

// Each document has to pass all checks before the one it aims at, since the parser reports only
// the first failure.
TEST(ParseRecoveryContractTest, Refusals) {
  const std::string generic = Entry("delete", "generic", "instance", R"(["delete-vm"])", "[]", kBoth);
  struct Case {
    std::string document;
    std::string error;
  };
  // Some rows depend on check order: the one with null action_patterns also has verdicts wrong for
  // "generic", but absence is tested first. The last three rows hold entries that are valid alone
  // and clash only when merged: name with name, pattern with pattern, and a name with a pattern
  // from a later entry.
  const std::vector<Case> cases = {
      {Document({R"({"kind":"a","extra":1})"}), "decode recovery contract: "},
      {Document({generic}) + " {}", "recovery contract contains a trailing JSON value"},
      {Document({generic}) + " x", "decode recovery contract trailer: "},
      {Document({generic}, 2), "unsupported recovery contract schema version 2"},
      {Document({}), "recovery contract operations must not be empty"},
      {Document({generic, generic}), "recovery contract kind \"delete\" is duplicated"},
      {Document({Entry("delete", "generic", "instance", R"(["delete-vm"])", "[]", R"(["not_applied","applied"])")}),
       "recovery contract operation 0: system_resolutions do not match recovery_mode \"generic\""},
      {Document({Entry("pay", "payment", "none", R"(["pay-it"])", "[]", "[]")}),
       "recovery contract operation 0: recovery_mode \"payment\" must not define actions or action patterns"},
      {Document({Entry("snap", "generic", "instance", "[]", R"(["delete-snapshot:x$"])", kBoth)}),
       "recovery contract operation 0: action pattern \"delete-snapshot:x$\" must be anchored"},
      {Document({R"({"kind":"a","recovery_mode":"generic","identity_scope":"instance","actions":["x"],)"
                 R"("action_patterns":null,"system_resolutions":[]})"}),
       "recovery contract operation 0: actions, action_patterns, and system_resolutions must all be present"},
      {Document({Entry("Bad", "generic", "instance", R"(["x"])", "[]", kBoth)}),
       "recovery contract operation 0: invalid kind \"Bad\""},
      {Document({Entry("a", "generic", "create", R"(["x"])", "[]", kBoth)}),
       "recovery contract operation 0: identity_scope \"create\" is invalid for recovery_mode \"generic\""},
      {Document({Entry("a", "generic", "instance", "[]", "[]", kBoth)}),
       "recovery contract operation 0: recovery_mode \"generic\" requires an action or action pattern"},
      {Document({Entry("a", "odd", "none", "[]", "[]", "[]")}), "recovery contract operation 0: unsupported recovery_mode \"odd\""},
      {Document({Entry("a", "generic", "instance", R"(["x","x"])", "[]", kBoth)}),
       "recovery contract operation 0: action \"x\" is duplicated"},
      {Document({Entry("a", "generic", "instance", R"(["Bad"])", "[]", kBoth)}),
       "recovery contract operation 0: invalid action \"Bad\""},
      {Document({generic, Entry("c", "create", "create", R"(["delete-vm"])", "[]", R"(["not_applied"])")}),
       "action \"delete-vm\" has conflicting system resolutions"},
      {Document({Entry("s", "generic", "instance", "[]", R"(["^snap-[a-z]+$"])", kBoth),
                 Entry("c", "create", "create", "[]", R"(["^make-[a-z]+$"])", R"(["not_applied"])")}),
       "action patterns have conflicting system resolutions"},
      {Document({Entry("c", "create", "create", R"(["snap-one"])", "[]", R"(["not_applied"])"),
                 Entry("s", "generic", "instance", "[]", R"(["^snap-[a-z]+$"])", kBoth)}),
       "action \"snap-one\" matches pattern \"^snap-[a-z]+$\" with conflicting system resolutions"},
  };
  for (const Case& c : cases) {
    Result<RecoveryContract> parsed = ParseRecoveryContract(c.document);
    // ASSERT rather than EXPECT, because a document that parsed has no error for the next line to
    // read.
    ASSERT_FALSE(parsed.has_value()) << c.document;
    // Only the start is compared, since the decode and trailer rows leave out the cause that
    // follows the prefix.
    EXPECT_THAT(parsed.error().message(), ::testing::StartsWith(c.error)) << c.document;
  }
}

// The counterpart to the conflict rows above: two kinds may share an action when their verdict
// sets are equal, which the carried contract relies on for "delete-vm".
TEST(ParseRecoveryContractTest, RepeatedActionsWithEqualSets) {
  Result<RecoveryContract> parsed =
      ParseRecoveryContract(Document({Entry("delete", "generic", "instance", R"(["delete-vm"])", "[]", kBoth),
                                      Entry("expiry", "generic", "instance", R"(["delete-vm"])", "[]", kBoth)}));
  // Ends the test on failure, before the result is dereferenced below.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_TRUE(parsed->ResolutionAllowed("delete-vm", "applied"));
}

}  // namespace
}  // namespace zarn::operation
