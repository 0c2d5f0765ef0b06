// The recovery contract: for which actions the system itself (a
// system-recovery actor, user id 0) may resolve the effect fence of a
// failed operation, and with which verdicts ("applied", "not_applied").
//
// The agent carries the contract as JSON text (kEmbeddedRecoveryContract),
// parsed strictly once at start; a contract that does not parse stops the
// process. Administrators' resolutions do not consult it.
#pragma once

#include <re2/re2.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarn::operation {

class RecoveryContract {
 public:
  // A valid action listed with at least one verdict, or matching a pattern
  // with at least one.
  bool ActionAllowed(std::string_view action) const;
  // For a listed action, whether its verdicts hold `verdict`; otherwise the
  // first matching pattern decides; no match: false.
  bool ResolutionAllowed(std::string_view action, std::string_view verdict) const;

 private:
  friend Result<RecoveryContract> ParseRecoveryContract(std::string_view document);
  using ResolutionSet = std::set<std::string, std::less<>>;
  struct ActionPattern {
    std::string source;
    std::shared_ptr<const RE2> pattern;
    ResolutionSet resolutions;
  };

  std::map<std::string, ResolutionSet, std::less<>> actions_;
  std::vector<ActionPattern> patterns_;
};

// Parses and validates a contract document (strictly: undeclared members
// and trailing data are refused).
Result<RecoveryContract> ParseRecoveryContract(std::string_view document);

// Checks one entry of the document.
Result<void> ValidateRecoveryContractOperation(std::string_view kind, std::string_view recovery_mode,
                                               std::string_view identity_scope,
                                               const std::vector<std::string>* actions,
                                               const std::vector<std::string>* action_patterns,
                                               const std::vector<std::string>* system_resolutions);

// The contract the agent carries, as JSON text.
extern const std::string_view kEmbeddedRecoveryContract;

// Parses `document`; on failure logs "invalid embedded recovery contract:
// <cause>" and ends the process with status 2.
RecoveryContract MustParseRecoveryContract(std::string_view document);

// MustParseRecoveryContract of the carried contract, on first use. Call it
// first thing at start so that a bad contract stops the process before
// anything else runs.
const RecoveryContract& MustParseEmbeddedRecoveryContract();

bool SystemRecoveryActionAllowed(std::string_view action);
bool SystemRecoveryResolutionAllowed(std::string_view action, std::string_view verdict);

}  // namespace zarn::operation
