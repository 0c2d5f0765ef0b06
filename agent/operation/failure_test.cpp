/*
 * Checks the texts and wrapping rules of the two failure markers and the outcome ClassifyFailure
 * gives for a range of error chains. AnsweringError stands in for errors of other parts: a test
 * picks which questions it answers and nests it under markers, Wrap or Join to build a chain. The
 * classification test is one table of chains and complete outcomes. The last test covers the
 * lookups of public code and message and how a record keeps its cause code.
 */
#include "agent/operation/failure.h"

#include <string>
#include <vector>

#include "agent/operation/record.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::operation {
namespace {

// An error answering whichever questions it is given.
class AnsweringError : public ErrorNode {
 public:
  // An absent member means the question is not answered, so the search goes on to the causes. An
  // empty string is an answer. Designated initializers must name the members in this order.
  struct Answers {
    std::optional<std::string> code = std::nullopt;
    std::optional<std::string> message = std::nullopt;
    std::optional<FailureSemantics> semantics = std::nullopt;
    std::optional<bool> fence = std::nullopt;
  };
  AnsweringError(std::string text, Answers answers, std::vector<Error> causes = {})
      : ErrorNode(std::move(text), std::move(causes)), answers_(std::move(answers)) {}

  std::optional<std::string> PublicCode() const override { return answers_.code; }
  std::optional<std::string> PublicMessage() const override { return answers_.message; }
  std::optional<FailureSemantics> Semantics() const override { return answers_.semantics; }
  std::optional<bool> RequiresExecutionFence() const override { return answers_.fence; }

 private:
  Answers answers_;
};

Error Answering(std::string text, AnsweringError::Answers answers, std::vector<Error> causes = {}) {
  return MakeError<AnsweringError>(std::move(text), std::move(answers), std::move(causes));
}

Error Hypervisor(std::string code, std::string message) {
  // The raw text gets a "libvirt: " prefix that the public message lacks, so an outcome shows
  // which of the two was used.
  return Answering("libvirt: " + message, {.code = code, .message = message});
}

TEST(MarkersTest, Texts) {
  EXPECT_EQ(MarkUncertain(std::nullopt).message(), "operation result is unconfirmed");
  EXPECT_TRUE(IsUncertain(MarkUncertain(std::nullopt)));
  const Error inner = MarkUncertain(NewError("socket closed"));
  const Error outer = MarkUncertain(inner);
  // SameAs tells the two errors apart as objects: marking an uncertain error again makes a new
  // one, and the text is prefixed a second time.
  EXPECT_FALSE(outer.SameAs(inner));
  EXPECT_EQ(outer.message(), "operation result is unconfirmed: operation result is unconfirmed: socket closed");

  EXPECT_FALSE(MarkNotApplied(std::nullopt).has_value());
  EXPECT_EQ(MarkNotApplied(NewError("bad disk"))->message(), "bad disk");
  // Built directly because MarkNotApplied returns nothing for an absent error, so this default
  // text cannot come from it.
  EXPECT_EQ(Error(std::make_shared<NotAppliedError>(std::nullopt)).message(), "operation was not applied");

  // Uncertainty wins over "not applied".
  const Error timed_out = Wrap("define domain", DeadlineExceeded());
  // The deadline sits below a Wrap, so this also shows that the whole chain is searched and not
  // just its top.
  std::optional<Error> marked = MarkNotApplied(timed_out);
  ASSERT_TRUE(marked.has_value());
  EXPECT_TRUE(marked->SameAs(timed_out));
  EXPECT_FALSE(IsUncertain(std::nullopt));
  EXPECT_FALSE(IsUncertain(NewError("plain")));
}

TEST(ClassifyFailureTest, Outcomes) {
  const std::string unconfirmed(kUnconfirmedWithoutDeadlineMessage);
  const std::string past_deadline(kUnconfirmedMessage);
  struct Case {
    std::string name;
    Error error;
    // The values below follow the field order of FailureOutcome: code and message, cause code,
    // effect may have applied, safe to resubmit, execution fenced, discard result.
    FailureOutcome outcome;
  };
  // In "first answer of each question" the outer node answers just the semantics, so its false and
  // false win over the inner true and false, while code, message and fence come from the inner
  // node. In "a code alone is not asked" the node has no message, so it is passed over and the raw
  // text stays. The case "cancelled under a not-applied marker" builds the marker by hand, because
  // MarkNotApplied would return the cancelled error unwrapped. Join and MarkNotApplied return
  // optionals, hence the dereferences.
  const std::vector<Case> cases = {
      {"no answers", NewError("disk full"), {{"backend_error", "disk full"}, "backend_error", true, false, false, false}},
      {"hypervisor error", Wrap("resize", Hypervisor("not_found", "domain not found")),
       {{"not_found", "domain not found"}, "not_found", true, false, false, false}},
      {"not applied around a hypervisor error", *MarkNotApplied(Hypervisor("conflict", "busy")),
       {{"conflict", "busy"}, "conflict", false, true, false, false}},
      {"empty code, a message", Answering("x", {.code = "", .message = "readable"}),
       {{"backend_error", "readable"}, "backend_error", true, false, false, false}},
      {"a code alone is not asked", Answering("raw text", {.code = "lonely_code"}),
       {{"backend_error", "raw text"}, "backend_error", true, false, false, false}},
      // A code that is no valid cause code is never recorded: its receipt
      // would be quarantined for ever. The message is still taken.
      {"code of 65 bytes", Hypervisor(std::string(65, 'a'), "m"),
       {{"backend_error", "m"}, "backend_error", true, false, false, false}},
      {"code of 64 bytes", Hypervisor(std::string(64, 'a'), "m"),
       {{std::string(64, 'a'), "m"}, std::string(64, 'a'), true, false, false, false}},
      {"code with a hyphen", Hypervisor("bad-code", "m"),
       {{"backend_error", "m"}, "backend_error", true, false, false, false}},
      {"code with a capital", Hypervisor("Bad_code", "m"),
       {{"backend_error", "m"}, "backend_error", true, false, false, false}},
      {"worker answers all four",
       Answering("worker failed", {.code = "disk_error",
                                   .message = "disk failed",
                                   .semantics = FailureSemantics{true, false},
                                   .fence = true}),
       {{"disk_error", "disk failed"}, "disk_error", true, false, true, false}},
      {"first answer of each question",
       Answering("outer", {.semantics = FailureSemantics{false, false}},
                 {Answering("inner", {.code = "inner_code", .message = "inner", .semantics = FailureSemantics{true, false},
                                      .fence = true})}),
       {{"inner_code", "inner"}, "inner_code", false, false, true, false}},
      {"uncertain", MarkUncertain(NewError("lost")), {{"result_unconfirmed", unconfirmed}, "", true, false, false, true}},
      {"uncertain with a public answer", MarkUncertain(Hypervisor("libvirt_unavailable", "connection lost")),
       {{"result_unconfirmed", unconfirmed + ": connection lost"}, "libvirt_unavailable", true, false, false, true}},
      {"uncertainty ignores deeper fences and semantics",
       MarkUncertain(Answering("w", {.semantics = FailureSemantics{false, true}, .fence = true})),
       {{"result_unconfirmed", unconfirmed}, "", true, false, false, true}},
      {"cancelled under a not-applied marker",
       Error(std::make_shared<NotAppliedError>(Wrap("wait", Wrap("call", Canceled())))),
       {{"result_unconfirmed", unconfirmed + ": operation was cancelled"}, "", true, false, false, true}},
      {"deadline in a join", *Join({NewError("a"), Wrap("b", DeadlineExceeded())}),
       {{"result_unconfirmed", past_deadline}, "", true, false, false, true}},
      // Only a passed deadline is named as one; any other cause speaks for
      // itself through its public message.
      {"absence unproven within no deadline",
       MarkUncertain(Hypervisor("storage_pool_unavailable", "configured storage pool was not found")),
       {{"result_unconfirmed", unconfirmed + ": configured storage pool was not found"}, "storage_pool_unavailable",
        true, false, false, true}},
      {"deadline with a public answer",
       MarkUncertain(*Join({Hypervisor("libvirt_unavailable", "connection lost"), DeadlineExceeded()})),
       {{"result_unconfirmed", past_deadline + ": connection lost"}, "libvirt_unavailable", true, false, false, true}},
      {"cancelled with a public answer", *Join({Hypervisor("libvirt_unavailable", "connection lost"), Canceled()}),
       {{"result_unconfirmed", unconfirmed + ": connection lost"}, "libvirt_unavailable", true, false, false, true}},
  };
  for (const Case& c : cases) {
    // The complete outcome is compared, so a flag that changes unexpectedly fails its case too,
    // and the name tells which case it was.
    EXPECT_EQ(ClassifyFailure(c.error), c.outcome) << c.name;
  }
}

TEST(PublicAnswersTest, CodeAndMessageFromTheChain) {
  EXPECT_EQ(PublicCodeFromError(std::nullopt), "");
  // A code without a message is enough here, unlike in ClassifyFailure, which takes a code for a
  // certain failure only from a node that answers both.
  EXPECT_EQ(PublicCodeFromError(Wrap("x", Answering("y", {.code = "only_code"}))), "only_code");
  EXPECT_EQ(PublicCodeFromError(Answering("y", {.code = "Not-Valid"})), "");
  // The spaces at both ends must survive, since the message is handed on without trimming.
  EXPECT_EQ(PublicMessageFromError(Answering("y", {.message = " kept as is "})), " kept as is ");
  EXPECT_EQ(PublicMessageFromError(NewError("plain")), "");

  Record record;
  // An invalid code is not stored and does not take the place: the record stays empty, so
  // "first_code" can still be set. After that "second_code" changes nothing, which keeps the
  // earliest valid cause.
  PreserveCauseCode(record, "Not-Valid");
  EXPECT_EQ(record.cause_code, "");
  PreserveCauseCode(record, "first_code");
  PreserveCauseCode(record, "second_code");
  EXPECT_EQ(record.cause_code, "first_code");
}

}  // namespace
}  // namespace zarn::operation
