/*
 * Turns the error chain of a failed run into the outcome recorded for it. The markers wrap an
 * error in a node that changes what the chain answers, and ClassifyFailure reads the chain
 * afterwards. It settles uncertainty first and returns at once. For other failures it searches for
 * the public answer, the semantics and the fence separately, so these may come from different
 * nodes, while code and message come from one node that has both.
 */
#include "agent/operation/failure.h"

#include <vector>

#include "agent/operation/patterns.h"

namespace zarn::operation {
namespace {

std::vector<Error> CauseList(const std::optional<Error>& cause) {
  if (!cause) return {};
  return {*cause};
}

std::string UncertainText(const std::optional<Error>& cause) {
  if (!cause) return "operation result is unconfirmed";
  return "operation result is unconfirmed: " + cause->message();
}

// The first node of the chain that answers both PublicCode and
// PublicMessage.
const ErrorNode* FirstPublicAnswer(const Error& error) {
  // The node itself is asked before its causes, and each cause is searched to its end before the
  // next. A node with just one of the two answers is passed over. The returned pointer is good
  // only while `error` keeps the chain alive.
  const ErrorNode& node = error.node();
  if (node.PublicCode() && node.PublicMessage()) return &node;
  for (const Error& cause : node.causes()) {
    if (const ErrorNode* found = FirstPublicAnswer(cause)) return found;
  }
  return nullptr;
}

// The deadline wording only when a deadline passed: any other uncertain
// failure (a lost connection, an absence that could not be proven) is named
// by the public message that follows.
std::string UnconfirmedMessage(const Error& error) {
  std::string message(Is(error, DeadlineExceeded()) ? kUnconfirmedMessage : kUnconfirmedWithoutDeadlineMessage);
  if (std::string detail = PublicMessageFromError(error); !detail.empty()) return message + ": " + detail;
  // A deadline takes precedence over a cancellation when the chain holds both, and a public
  // message takes precedence over either note.
  if (!Is(error, DeadlineExceeded()) && Is(error, Canceled())) return message + ": operation was cancelled";
  return message;
}

}  // namespace

const json::Table<PublicError>& PublicError::JsonTable() {
  static const json::Table<PublicError> table{
      json::Field("code", &PublicError::code),
      json::Field("message", &PublicError::message),
  };
  return table;
}

UncertainError::UncertainError(std::optional<Error> cause) : ErrorNode(UncertainText(cause), CauseList(cause)) {}

NotAppliedError::NotAppliedError(std::optional<Error> cause)
    : ErrorNode(cause ? cause->message() : "operation was not applied", CauseList(cause)) {}

std::optional<FailureSemantics> NotAppliedError::Semantics() const {
  return FailureSemantics{.effect_may_have_applied = false, .safe_to_resubmit = true};
}

bool IsUncertain(const std::optional<Error>& error) {
  if (!error) return false;
  return FindNode<UncertainError>(*error) != nullptr || Is(*error, Canceled()) || Is(*error, DeadlineExceeded());
}

Error MarkUncertain(const std::optional<Error>& error) { return MakeError<UncertainError>(error); }

std::optional<Error> MarkNotApplied(const std::optional<Error>& error) {
  // A wrapper around a timed-out call would answer that it is safe to resubmit, although the call
  // may have taken effect.
  if (!error || IsUncertain(error)) return error;
  return MakeError<NotAppliedError>(error);
}

std::string PublicCodeFromError(const std::optional<Error>& error) {
  if (!error) return "";
  std::optional<std::string> code = FindAnswer(*error, [](const ErrorNode& node) { return node.PublicCode(); });
  // Only the first code is considered: when it is not valid, a valid one deeper in the chain is
  // not used instead.
  if (!code || !ValidCauseCode(*code)) return "";
  return *code;
}

std::string PublicMessageFromError(const std::optional<Error>& error) {
  if (!error) return "";
  return FindAnswer(*error, [](const ErrorNode& node) { return node.PublicMessage(); }).value_or("");
}

FailureOutcome ClassifyFailure(const Error& error) {
  FailureOutcome outcome;
  // Tested first because the chain may also hold semantics or a fence, which must not reach an
  // uncertain outcome. The flags not set here keep their defaults.
  if (IsUncertain(error)) {
    outcome.error.code = "result_unconfirmed";
    outcome.error.message = UnconfirmedMessage(error);
    outcome.cause_code = PublicCodeFromError(error);
    outcome.discard_result = true;
    return outcome;
  }

  outcome.error = PublicError{"backend_error", error.message()};
  // Code and message are judged separately: an empty code with the message "readable" is recorded
  // as "backend_error" and "readable".
  if (const ErrorNode* answer = FirstPublicAnswer(error)) {
    // A code the panel could not take as a cause code would make the
    // completion fail its delivery checks for ever: keep the default then.
    if (std::string code = *answer->PublicCode(); ValidCauseCode(code)) outcome.error.code = code;
    if (std::string message = *answer->PublicMessage(); !message.empty()) outcome.error.message = message;
  }
  if (std::optional<FailureSemantics> semantics =
          FindAnswer(error, [](const ErrorNode& node) { return node.Semantics(); })) {
    outcome.effect_may_have_applied = semantics->effect_may_have_applied;
    outcome.safe_to_resubmit = semantics->safe_to_resubmit;
  }
  outcome.execution_fenced =
      FindAnswer(error, [](const ErrorNode& node) { return node.RequiresExecutionFence(); }).value_or(false);
  // Copied after the code was settled, so the cause code can be "backend_error" too but never a
  // refused code.
  outcome.cause_code = outcome.error.code;
  return outcome;
}

}  // namespace zarn::operation
