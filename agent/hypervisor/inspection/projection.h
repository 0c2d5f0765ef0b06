// The effect projection: the result document of an operation that took
// effect, reduced to the fields that describe that effect, after checking
// that the document belongs to the operation. It becomes the inspection's
// `effect_projection`.
//
//   std::string projection = OperationEffectProjection(evidence.result, record);
//   if (projection.empty()) ...   // no projection: never an error
//
// Contract:
//   - Pure and never failing: a result that is empty, larger than
//     kEffectResultMaxBytes, not one JSON object, not the record the action
//     returns, or not this operation's (another UUID, another template)
//     gives an empty projection.
//   - The projection is compact JSON in the agent's encoding, keys in a fixed
//     order per action family; optional keys are left out when empty.
#pragma once

#include <string>
#include <string_view>

#include "agent/operation/record.h"

namespace zarn::hypervisor {

// The projection of a successful result `result` of `record`, or "".
std::string OperationEffectProjection(std::string_view result, const operation::Record& record);

// The projection of a failed creation proven absent:
// {"creation_absent":true,"managed_artifacts_absent":true} when `result`
// decodes into an object holding both flags true; "" otherwise.
std::string CreationAbsentProjection(std::string_view result);

}  // namespace zarn::hypervisor
