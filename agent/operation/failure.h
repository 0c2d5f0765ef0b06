// Failure semantics: how a failed mutation tells the journal what the panel
// sees and whether its effect may have applied.
//
// Errors answer up to four questions (base/error.h): PublicCode,
// PublicMessage, Semantics (effect may have applied, safe to resubmit) and
// RequiresExecutionFence. Each is answered by the first node of the chain
// that offers it. Two markers add answers to a chain:
//
//   MarkUncertain(err)   the result cannot be told; the operation is recorded
//                        as "result_unconfirmed" whatever else the chain says
//   MarkNotApplied(err)  nothing changed; answers (false, true) unless the
//                        chain is uncertain already
//
// A cancelled or timed-out call (Canceled(), DeadlineExceeded() anywhere in
// the chain) counts as uncertain too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/binding.h"

namespace zarn::operation {

// The failure as the panel sees it.
struct PublicError {
  std::string code;
  std::string message;

  static const json::Table<PublicError>& JsonTable();
  friend bool operator==(const PublicError&, const PublicError&) = default;
};

// "operation result is unconfirmed[: <cause>]". Answers no question.
class UncertainError : public ErrorNode {
 public:
  explicit UncertainError(std::optional<Error> cause);
};

// The cause's own text, or "operation was not applied". Answers
// Semantics() with (false, true) and nothing else, so public code and
// message come from its cause.
class NotAppliedError : public ErrorNode {
 public:
  explicit NotAppliedError(std::optional<Error> cause);
  std::optional<FailureSemantics> Semantics() const override;
};

bool IsUncertain(const std::optional<Error>& error);

// Always a new UncertainError around `error`, also when `error` is absent or
// already uncertain (callers that must not wrap twice test IsUncertain).
Error MarkUncertain(const std::optional<Error>& error);

// Absent stays absent, an uncertain error is returned unchanged, any other
// error comes back inside a new NotAppliedError.
std::optional<Error> MarkNotApplied(const std::optional<Error>& error);

// The first PublicCode answer of the chain when it is a valid cause code,
// else "".
std::string PublicCodeFromError(const std::optional<Error>& error);
// The first PublicMessage answer of the chain, unchanged, else "".
std::string PublicMessageFromError(const std::optional<Error>& error);

// How a failed run is recorded.
struct FailureOutcome {
  PublicError error;
  // Empty for uncertain outcomes without a valid public code in the chain;
  // store it with PreserveCauseCode, which keeps one the record has already.
  std::string cause_code;
  bool effect_may_have_applied = true;
  bool safe_to_resubmit = false;
  bool execution_fenced = false;
  bool discard_result = false;  // uncertain outcomes keep no result

  friend bool operator==(const FailureOutcome&, const FailureOutcome&) = default;
};

// The message of an uncertain outcome whose chain holds a passed deadline
// (DeadlineExceeded()), and of every other uncertain outcome.
inline constexpr std::string_view kUnconfirmedMessage =
    "operation result could not be confirmed before the execution deadline";
inline constexpr std::string_view kUnconfirmedWithoutDeadlineMessage = "operation result could not be confirmed";

// Uncertain: "result_unconfirmed", the unconfirmed message that fits the
// chain (with ": " and the chain's public message when there is one, else
// ": operation was cancelled" for a cancelled call), effect possibly applied, not
// safe to resubmit, no fence, the chain's public code as cause code.
// Otherwise: code "backend_error" and the error's text unless the first node
// answering both PublicCode and PublicMessage gives a valid cause code
// (lower snake case, at most 64 bytes) or a non-empty message; the flags
// from the first Semantics answer (default true, false); the fence from the
// first RequiresExecutionFence answer; the public code also as cause code.
// A code that is no valid cause code is replaced by "backend_error", since
// its completion could never pass the delivery checks.
FailureOutcome ClassifyFailure(const Error& error);

}  // namespace zarn::operation
