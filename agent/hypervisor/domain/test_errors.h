// Test support (tests only): what a test compares of a failed call.
//
//   EXPECT_EQ(testing::CodeOf(result.error()), "vm_not_found");
//
// Both answer "" when no hypervisor error is in the chain of `error`.
#pragma once

#include <string>

#include "agent/hypervisor/hypervisor_error.h"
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

}  // namespace zarn::hypervisor::testing
