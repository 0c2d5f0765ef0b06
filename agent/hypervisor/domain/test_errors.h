// Test support (tests only): what a test compares of a failed call.
//
//   EXPECT_EQ(testing::CodeOf(result.error()), "vm_not_found");
//
// CodeOf and MessageOf answer "" when no hypervisor error is in the chain
// of `error`.
#pragma once

#include <optional>
#include <string>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/operation/failure.h"
#include "base/error.h"

namespace zarn::hypervisor::testing {

// The code of the hypervisor error in `error`.
inline std::string CodeOf(const Error& error) {
  const HypervisorError* found = FindHypervisorError(error);
  return found == nullptr ? "" : found->code();
}

// The public message of the hypervisor error in `error`.
inline std::string MessageOf(const Error& error) {
  const HypervisorError* found = FindHypervisorError(error);
  return found == nullptr ? "" : found->public_message();
}

// True when the failure is marked not applied: nothing changed and the
// request may be sent again.
inline bool NotApplied(const Error& error) {
  std::optional<FailureSemantics> semantics = FindAnswer(error, [](const ErrorNode& node) { return node.Semantics(); });
  return semantics.has_value() && !semantics->effect_may_have_applied && semantics->safe_to_resubmit &&
         !operation::IsUncertain(error);
}

}  // namespace zarn::hypervisor::testing
