/*
 * Turns the JSON recovery contract into two lookup structures, a map of exact action names and a
 * list of regular expressions, and answers questions about them. Parsing decodes the text into
 * plain structs, has each entry validated alone, then merges the entries while refusing verdict
 * sets that disagree. Queries try the exact name first and the patterns afterwards. The
 * SystemRecovery functions ask one process-wide contract, built from the carried text on first use
 * and kept until exit.
 */
#include "agent/operation/recovery_contract.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "agent/operation/operation_spec.h"
#include "agent/operation/patterns.h"
#include "base/json/binding.h"
#include "base/log/log.h"
#include "base/text/quote.h"

namespace zarn::operation {
namespace {

// One entry as decoded, before any rule is applied. The three strings start out empty, and an
// empty recovery_mode matches no rule, so validation refuses it.
struct ContractOperation {
  std::string kind;
  std::string recovery_mode;
  std::string identity_scope;
  // Absent (missing or null) is not the same as empty here.
  std::optional<std::vector<std::string>> actions;
  std::optional<std::vector<std::string>> action_patterns;
  std::optional<std::vector<std::string>> system_resolutions;

  // Binds JSON member names to struct members. Decoding is strict, so a new member in the document
  // needs a Field here first, or the whole contract is refused.
  static const json::Table<ContractOperation>& JsonTable() {
    using O = ContractOperation;
    static const json::Table<O> table{
        json::Field("kind", &O::kind),
        json::Field("recovery_mode", &O::recovery_mode),
        json::Field("identity_scope", &O::identity_scope),
        json::Field("actions", &O::actions),
        json::Field("action_patterns", &O::action_patterns),
        json::Field("system_resolutions", &O::system_resolutions),
    };
    return table;
  }
};

struct ContractDocument {
  // Zero is no supported version, so a document that omits the member fails the version check in
  // ParseRecoveryContract.
  int64_t schema_version = 0;
  std::vector<ContractOperation> operations;

  static const json::Table<ContractDocument>& JsonTable() {
    static const json::Table<ContractDocument> table{
        json::Field("schema_version", &ContractDocument::schema_version),
        json::Field("operations", &ContractDocument::operations),
    };
    return table;
  }
};

// What a recovery mode allows.
struct ModeRule {
  // The views in a rule refer to string literals, which live as long as the program.
  std::string_view mode;
  std::vector<std::string_view> scopes;
  bool needs_actions;  // otherwise it must have none
  // Order counts here: an entry's system_resolutions are compared with this list position by
  // position.
  std::vector<std::string_view> resolutions;
};

// The table that ties a mode to its scopes and verdicts. "storage" needs actions but has no
// verdicts, so its actions are known to the contract yet refused to the system. "payment" and
// "aggregate" allow neither actions nor verdicts. A new mode needs a row here before a document
// may use it.
const std::vector<ModeRule>& ModeRules() {
  static const std::vector<ModeRule> rules = {
      {"generic", {"instance", "catalog"}, true, {"applied", "not_applied"}},
      {"create", {"create"}, true, {"not_applied"}},
      {"storage", {"storage"}, true, {}},
      {"payment", {"none"}, false, {}},
      {"aggregate", {"none"}, false, {}},
  };
  return rules;
}

}  // namespace

// Judges one entry by itself and returns the first failure, so the order of checks decides which
// message appears. A null pointer means the list was absent, while an empty list is a legal value.
// Agreement between entries is left to ParseRecoveryContract.
Result<void> ValidateRecoveryContractOperation(std::string_view kind, std::string_view recovery_mode,
                                               std::string_view identity_scope,
                                               const std::vector<std::string>* actions,
                                               const std::vector<std::string>* action_patterns,
                                               const std::vector<std::string>* system_resolutions) {
  if (!RE2::FullMatch(kind, Patterns().recovery_contract_kind)) return Fail(NewError("invalid kind " + Quote(kind)));
  // Must come before the lists are dereferenced below.
  if (actions == nullptr || action_patterns == nullptr || system_resolutions == nullptr) {
    return Fail(NewError("actions, action_patterns, and system_resolutions must all be present"));
  }
  const ModeRule* rule = nullptr;
  for (const ModeRule& candidate : ModeRules()) {
    // The loop runs on after a hit, which is harmless because the mode names in the table are
    // distinct. The pointer stays valid since the table is static.
    if (candidate.mode == recovery_mode) rule = &candidate;
  }
  if (rule == nullptr) return Fail(NewError("unsupported recovery_mode " + Quote(recovery_mode)));
  // For example, "generic" takes "instance" or "catalog", so "generic" with scope "create" fails
  // here.
  if (std::find(rule->scopes.begin(), rule->scopes.end(), identity_scope) == rule->scopes.end()) {
    return Fail(NewError("identity_scope " + Quote(identity_scope) + " is invalid for recovery_mode " +
                         Quote(recovery_mode)));
  }
  // Either list is enough: the snapshot kinds have only patterns, the power actions only names.
  const bool has_actions = !actions->empty() || !action_patterns->empty();
  if (rule->needs_actions && !has_actions) {
    return Fail(NewError("recovery_mode " + Quote(recovery_mode) + " requires an action or action pattern"));
  }
  if (!rule->needs_actions && has_actions) {
    return Fail(NewError("recovery_mode " + Quote(recovery_mode) + " must not define actions or action patterns"));
  }
  // Length and order must both match. For "generic", ["applied","not_applied"] passes, while
  // ["not_applied","applied"] or a single verdict fails. The form with two end iterators makes
  // differing lengths compare unequal instead of reading past the shorter list.
  if (!std::equal(system_resolutions->begin(), system_resolutions->end(), rule->resolutions.begin(),
                  rule->resolutions.end())) {
    return Fail(NewError("system_resolutions do not match recovery_mode " + Quote(recovery_mode)));
  }
  // Holds views into the caller's strings, which outlive this local set.
  std::set<std::string_view> seen_actions;
  for (const std::string& action : *actions) {
    if (!ValidAction(action)) return Fail(NewError("invalid action " + Quote(action)));
    // A repeat is refused only within one entry. Two entries may name the same action if their
    // verdicts agree.
    if (!seen_actions.insert(action).second) return Fail(NewError("action " + Quote(action) + " is duplicated"));
  }
  std::set<std::string_view> seen_patterns;
  for (const std::string& pattern : *action_patterns) {
    // The size test comes first because front() and back() need a non-empty string; it also
    // refuses a lone "^" or "$". Lookups use PartialMatch, which adds no anchors of its own, so
    // they have to be in the pattern text.
    if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') {
      return Fail(NewError("action pattern " + Quote(pattern) + " must be anchored"));
    }
    // A trial compile whose result is dropped on return; ParseRecoveryContract compiles again for
    // the copy it keeps. Quiet stops RE2 from logging the error, which is returned in the message
    // instead.
    RE2 compiled(pattern, RE2::Quiet);
    if (!compiled.ok()) return Fail(NewError("invalid action pattern " + Quote(pattern) + ": " + compiled.error()));
    if (!seen_patterns.insert(pattern).second) {
      return Fail(NewError("action pattern " + Quote(pattern) + " is duplicated"));
    }
  }
  return {};
}

// Works in stages: decode, trailer, version, each entry, then names against patterns. A failure at
// any stage returns only the error, and the partly filled contract is discarded.
Result<RecoveryContract> ParseRecoveryContract(std::string_view document) {
  ContractDocument parsed;
  // On success this is the offset just past the first JSON value, from which the trailer check
  // goes on.
  Result<size_t> end = json::DecodeFirstValue(document, parsed);
  if (!end) return Fail(Wrap("decode recovery contract", end.error()));
  if (Result<void> rest = json::CheckTrailer(document, *end); !rest) {
    // Tells a second JSON value, as in "{} {}", from trailing text that is no JSON, as in "{} x";
    // the two get different messages.
    if (Is(rest.error(), json::MultipleValues())) {
      return Fail(NewError("recovery contract contains a trailing JSON value"));
    }
    return Fail(Wrap("decode recovery contract trailer", rest.error()));
  }
  // Checked before the operations, so a version 2 document with an empty list is reported for its
  // version.
  if (parsed.schema_version != 1) {
    return Fail(NewError("unsupported recovery contract schema version " + std::to_string(parsed.schema_version)));
  }
  if (parsed.operations.empty()) return Fail(NewError("recovery contract operations must not be empty"));

  RecoveryContract contract;
  std::set<std::string, std::less<>> kinds;
  for (size_t index = 0; index < parsed.operations.size(); ++index) {
    const ContractOperation& entry = parsed.operations[index];
    // Turns an absent list into the null pointer the validator expects. The address points into
    // `parsed`, which lives until this function returns.
    auto pointer = [](const std::optional<std::vector<std::string>>& list) { return list ? &*list : nullptr; };
    if (Result<void> valid = ValidateRecoveryContractOperation(
            entry.kind, entry.recovery_mode, entry.identity_scope, pointer(entry.actions),
            pointer(entry.action_patterns), pointer(entry.system_resolutions));
        !valid) {
      // The index in the message counts from 0.
      return Fail(Wrap("recovery contract operation " + std::to_string(index), valid.error()));
    }
    // Kinds must be unique even when the two entries are otherwise identical.
    if (!kinds.insert(entry.kind).second) {
      return Fail(NewError("recovery contract kind " + Quote(entry.kind) + " is duplicated"));
    }
    // The optionals hold values at this point, because the validator has refused an entry that
    // lacks one of them.
    const RecoveryContract::ResolutionSet resolutions(entry.system_resolutions->begin(),
                                                      entry.system_resolutions->end());
    for (const std::string& action : *entry.actions) {
      // emplace leaves an existing element alone, so `added` is false when an earlier entry listed
      // the action. "delete-vm" from two "generic" entries stays one element; a "create" entry
      // naming it as well would bring {not_applied} against {applied, not_applied} and fail.
      auto [it, added] = contract.actions_.emplace(action, resolutions);
      if (!added && it->second != resolutions) {
        return Fail(NewError("action " + Quote(action) + " has conflicting system resolutions"));
      }
    }
    for (const std::string& source : *entry.action_patterns) {
      // Patterns count as the same only when their source text is identical.
      auto known = std::find_if(contract.patterns_.begin(), contract.patterns_.end(),
                                [&](const RecoveryContract::ActionPattern& p) { return p.source == source; });
      if (known != contract.patterns_.end()) {
        if (known->resolutions != resolutions) {
          return Fail(NewError("action pattern " + Quote(source) + " has conflicting system resolutions"));
        }
        continue;
      }
      // Comparing with the last pattern is enough: each one was held to its predecessor, so all
      // stored patterns share one set. The first match in ResolutionAllowed therefore gives the
      // same verdicts as any later match would. It also means a "create" pattern and a "generic"
      // pattern cannot stand in one contract.
      if (!contract.patterns_.empty() && contract.patterns_.back().resolutions != resolutions) {
        return Fail(NewError("action patterns have conflicting system resolutions"));
      }
      // RE2 objects cannot be copied; the shared pointer lets copies of the contract use one
      // compiled expression.
      auto compiled = std::make_shared<const RE2>(source, RE2::Quiet);
      if (!compiled->ok()) {
        return Fail(NewError("compile action pattern " + Quote(source) + ": " + compiled->error()));
      }
      contract.patterns_.push_back({source, std::move(compiled), resolutions});
    }
  }
  // Runs after all entries are merged, since a pattern may come from a later entry than the name
  // it matches. With "snap-one" listed as {not_applied} and "^snap-[a-z]+$" giving both verdicts,
  // the answer would depend on which was consulted, so the contract is refused.
  for (const auto& [action, resolutions] : contract.actions_) {
    for (const RecoveryContract::ActionPattern& pattern : contract.patterns_) {
      if (RE2::PartialMatch(action, *pattern.pattern) && pattern.resolutions != resolutions) {
        return Fail(NewError("action " + Quote(action) + " matches pattern " + Quote(pattern.source) +
                             " with conflicting system resolutions"));
      }
    }
  }
  return contract;
}

// An action listed with an empty set does not end the search here; it falls through to the
// patterns. In a parsed contract a matching pattern has the same empty set, so "configure-storage"
// ends as false.
bool RecoveryContract::ActionAllowed(std::string_view action) const {
  if (!ValidAction(action)) return false;
  if (auto it = actions_.find(action); it != actions_.end() && !it->second.empty()) return true;
  for (const ActionPattern& pattern : patterns_) {
    if (!pattern.resolutions.empty() && RE2::PartialMatch(action, *pattern.pattern)) return true;
  }
  return false;
}

// A listed action is decided by its own set alone, without a look at the patterns. An unknown
// verdict such as "maybe" is in no set and gives false, as does an action that is neither listed
// nor matched.
bool RecoveryContract::ResolutionAllowed(std::string_view action, std::string_view verdict) const {
  if (!ValidAction(action)) return false;
  if (auto it = actions_.find(action); it != actions_.end()) return it->second.contains(verdict);
  for (const ActionPattern& pattern : patterns_) {
    if (RE2::PartialMatch(action, *pattern.pattern)) return pattern.resolutions.contains(verdict);
  }
  return false;
}

// Returns only on success. std::exit runs static destructors and exit handlers, but does not
// unwind the callers' local objects.
RecoveryContract MustParseRecoveryContract(std::string_view document) {
  Result<RecoveryContract> parsed = ParseRecoveryContract(document);
  if (!parsed) {
    LogLine("invalid embedded recovery contract: " + parsed.error().message());
    std::exit(2);
  }
  return std::move(*parsed);
}

// The static pointer is initialised once, even with concurrent first callers. The object is
// deliberately never deleted, so the reference stays usable while other statics are destroyed at
// exit.
const RecoveryContract& MustParseEmbeddedRecoveryContract() {
  static const RecoveryContract* const contract =
      new RecoveryContract(MustParseRecoveryContract(kEmbeddedRecoveryContract));
  return *contract;
}

// If nothing has loaded the contract yet, this call parses it and can end the process; the same
// holds for the function below.
bool SystemRecoveryActionAllowed(std::string_view action) {
  return MustParseEmbeddedRecoveryContract().ActionAllowed(action);
}

bool SystemRecoveryResolutionAllowed(std::string_view action, std::string_view verdict) {
  return MustParseEmbeddedRecoveryContract().ResolutionAllowed(action, verdict);
}

}  // namespace zarn::operation
