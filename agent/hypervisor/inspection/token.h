// The small shared pieces of the operation inspection: the record of a
// remaining cleanup, the inspection token that binds a cleanup plan or an
// abortable job to one stored operation and to the exact host evidence it
// was computed from, and the guarded decoding of a stored result document.
//
//   CleanupInspection plan = NewOperationCleanupInspection(steps, evidence);
//   std::string plan_id = OperationInspectionToken(kInspectionKindCleanup, TokenEvidence(plan), record);
//
// Contract:
//   - Pure: nothing here reads the host or the clock.
//   - The token is the lower-case hexadecimal SHA-256 of seven byte strings,
//     each followed by one zero byte: "zarn-cloud-operation-inspection-v1",
//     the record's operation id, resource id, action and fingerprint, the
//     kind ("cleanup" or "backup") and the kind's evidence text. Panels and
//     tests recompute it: its form never changes.
//   - A cleanup plan's evidence text is TokenEvidence: {"steps":[...],
//     "evidence":[...]} in the agent's compact JSON, steps in plan order,
//     evidence sorted by bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/operation/record.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {

inline constexpr std::string_view kInspectionTokenDomain = "zarn-cloud-operation-inspection-v1";
inline constexpr std::string_view kInspectionKindCleanup = "cleanup";
inline constexpr std::string_view kInspectionKindBackup = "backup";

// Largest result document the inspection decodes or projects.
inline constexpr size_t kEffectResultMaxBytes = 65536;

// The remaining cleanup of an interrupted operation: step names in the order
// they would run, and the evidence strings pinning down every host object
// they would touch (sorted by bytes, duplicates kept). Empty when nothing
// remains or the evidence cannot pin the plan down.
struct CleanupInspection {
  std::vector<std::string> steps;
  std::vector<std::string> evidence;

  bool empty() const { return steps.empty() && evidence.empty(); }
  friend bool operator==(const CleanupInspection&, const CleanupInspection&) = default;
};

// Empty when `evidence` is empty, whatever the steps; otherwise the steps as
// given and the evidence sorted ascending by bytes.
CleanupInspection NewOperationCleanupInspection(std::vector<std::string> steps, std::vector<std::string> evidence);

// The text hashed into a plan id: {"steps":[...],"evidence":[...]}.
std::string TokenEvidence(const CleanupInspection& cleanup);

// The 64 lower-case hexadecimal characters binding `kind` and its evidence
// text to the record's identity.
std::string OperationInspectionToken(std::string_view kind, std::string_view evidence_text,
                                     const operation::Record& record);

// Whether `result` looks like one JSON object small enough to decode: not
// empty, at most kEffectResultMaxBytes, and beginning with "{" and ending
// with "}" once surrounding white space is removed (at least 2 bytes).
bool EffectResultShapeAccepted(std::string_view result);

// Decodes `result` into `target` (members it does not declare are ignored)
// when EffectResultShapeAccepted holds; true when decoding succeeded.
template <class T>
bool DecodeOperationEffectResult(std::string_view result, T& target) {
  if (!EffectResultShapeAccepted(result)) return false;
  return json::DecodeLenient(result, target).has_value();
}

}  // namespace zarn::hypervisor
