/*
 * Checks how errors are composed and then searched: the text each builder gives, which errors Is
 * recognises, and how typed lookups and answers travel down a chain. Two node types defined here
 * support the lookups, one that answers each optional question and one that is never placed in a
 * chain. The remaining tests cover shared nodes on copying and Result holding either a value or an
 * error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

// A typed node that answers every optional question.
class PublicFailure : public ErrorNode {
 public:
  // The base class is initialised before the members, so it copies `message` before
  // public_message_ moves from it. Turning the base argument into a move would leave the public
  // message without its text.
  PublicFailure(std::string code, std::string message, FailureSemantics semantics)
      : ErrorNode(message), code_(std::move(code)), public_message_(std::move(message)),
        semantics_(semantics) {}
  std::optional<std::string> PublicCode() const override { return code_; }
  std::optional<std::string> PublicMessage() const override { return public_message_; }
  std::optional<FailureSemantics> Semantics() const override { return semantics_; }
  std::optional<bool> RequiresExecutionFence() const override { return true; }

 private:
  std::string code_;
  std::string public_message_;
  FailureSemantics semantics_;
};

// Exists for the lookup that has to find nothing; it adds no behaviour of its own.
class OtherNode : public ErrorNode {
 public:
  using ErrorNode::ErrorNode;
};

TEST(ErrorTest, TextsOfWrapDetailAndJoin) {
  const Error fixed = NewError("operation not found");
  const Error cause = NewError("disk full");
  struct Case {
    const char* name;
    Error error;
    const char* text;
  } cases[] = {
      {"plain", fixed, "operation not found"},
      {"wrap", Wrap("open journal", cause), "open journal: disk full"},
      {"wrap twice", Wrap("start", Wrap("open journal", cause)), "start: open journal: disk full"},
      {"detail", WithDetail(fixed, cause), "operation not found: disk full"},
      {"detail text", WithDetail(fixed, "more"), "operation not found: more"},
      {"custom text", WrapWithText("abort storage stream (disk full)", cause),
       "abort storage stream (disk full)"},
      {"join", *Join({fixed, std::nullopt, cause}), "operation not found\ndisk full"},
  };
  // The join row also shows that an absent member leaves no blank line between the texts.
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text) << c.name;
}

TEST(ErrorTest, JoinOfNothingIsNoError) {
  EXPECT_FALSE(Join({}).has_value());
  // Absent members count as nothing, so a caller can join several optional results and get an
  // error only if one of them failed.
  EXPECT_FALSE(Join({std::nullopt, std::nullopt}).has_value());
}

TEST(ErrorTest, IdentityAlongTheWholeChain) {
  const Error fixed = NewError("operation not found");
  // Has the same text as `fixed` but its own node, to show that Is ignores text.
  const Error same_text = NewError("operation not found");
  const Error other = NewError("disk full");
  // Both members are wrapped, so a match has to go through the join and then one level further
  // down.
  const Error joined = *Join({Wrap("a", other), Wrap("b", fixed)});

  struct Case {
    const char* name;
    Error error;
    Error target;
    bool is;
  } cases[] = {
      {"itself", fixed, fixed, true},
      {"same text is another error", same_text, fixed, false},
      {"through wraps", Wrap("x", Wrap("y", fixed)), fixed, true},
      {"detail is its first", WithDetail(fixed, other), fixed, true},
      {"detail is not its detail", WithDetail(fixed, other), other, false},
      {"second member of a join", joined, fixed, true},
      {"first member of a join", joined, other, true},
      {"join inside a wrap", Wrap("outer", joined), fixed, true},
      {"unrelated", Wrap("x", other), fixed, false},
      {"context errors", Wrap("read", DeadlineExceeded()), DeadlineExceeded(), true},
      {"canceled is not deadline", Canceled(), DeadlineExceeded(), false},
  };
  // The two detail rows are the asymmetric case: WithDetail(fixed, other) is `fixed`, while
  // `other` has only lent its text.
  for (const Case& c : cases) EXPECT_EQ(Is(c.error, c.target), c.is) << c.name;
}

TEST(ErrorTest, TypedLookupFindsTheFirstNodeDepthFirst) {
  // The codes differ so that the test can tell which of the two nodes was found.
  const Error first = MakeError<PublicFailure>("first_code", "first", FailureSemantics{false, true});
  const Error second = MakeError<PublicFailure>("second_code", "second", FailureSemantics{true, false});
  // Depth first: the first member's whole chain comes before the second member.
  const Error chain = Wrap("top", *Join({Wrap("left", first), second}));

  const PublicFailure* found = FindNode<PublicFailure>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->PublicCode(), "first_code");
  EXPECT_EQ(FindNode<OtherNode>(chain), nullptr);
  // Each node is an ErrorNode, so this matches the outermost one at once.
  EXPECT_NE(FindNode<ErrorNode>(chain), nullptr);
}

TEST(ErrorTest, AnswersAreSearchedAlongTheChain) {
  const Error answering = MakeError<PublicFailure>("vm_busy", "VM is busy", FailureSemantics{false, true});
  // The two wraps are plain nodes that answer nothing, so the search has to pass through both to
  // reach the answer.
  const Error chain = Wrap("create vm", Wrap("define domain", answering));
  const Error silent = Wrap("create vm", NewError("boom"));

  // Each lambda asks one question of one node; a nullopt sends FindAnswer on to the next node.
  auto code = [](const ErrorNode& n) { return n.PublicCode(); };
  auto semantics = [](const ErrorNode& n) { return n.Semantics(); };
  auto fence = [](const ErrorNode& n) { return n.RequiresExecutionFence(); };

  EXPECT_EQ(FindAnswer(chain, code), "vm_busy");
  EXPECT_EQ(FindAnswer(chain, semantics), (FailureSemantics{false, true}));
  EXPECT_EQ(FindAnswer(chain, fence), true);
  EXPECT_EQ(FindAnswer(silent, code), std::nullopt);
  // No answer stays nullopt and does not turn into false, so callers can tell silence from a "no".
  EXPECT_EQ(FindAnswer(silent, fence), std::nullopt);
}

TEST(ErrorTest, CopiesShareTheNode) {
  const Error a = NewError("x");
  const Error b = a;
  // Copying an Error copies the pointer to its node, which is why identity survives the copy.
  EXPECT_TRUE(a.SameAs(b));
  EXPECT_TRUE(Is(b, a));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  // The return type has to be spelled out: the two returns have different types, an unexpected
  // error and an int, and both convert to Result<int>.
  auto parse = [](bool ok) -> Result<int> {
    if (!ok) return Fail(NewError("bad"));
    return 7;
  };
  EXPECT_EQ(parse(true).value(), 7);
  EXPECT_EQ(parse(false).error().message(), "bad");
}

}  // namespace
}  // namespace zarn
