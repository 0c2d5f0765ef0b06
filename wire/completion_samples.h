// Sample completion messages for tests: one that succeeded and the same
// operation failed with an uncertain effect. Every field is set and valid,
// so a test changes one field to see one rule.
#pragma once

#include <string>

#include "base/json/raw_value.h"
#include "wire/completion.h"

namespace zarn::wire {

inline Completion SampleSucceededCompletion() {
  return Completion{
      .type = "completion",
      .id = "evt_0123456789abcdefghijklmnopqrstuvwxyzABCDE",
      .operation_id = "op-create-0001",
      .action = "vm-create",
      .resource_id = "vm.42:a-b_c",
      .request_fingerprint = std::string(64, 'f'),
      .status = "succeeded",
      .effect_may_have_applied = false,
      .safe_to_resubmit = false,
      .error_code = "",
      .result = json::RawValue{R"({"vm_id":"42"})"},
  };
}

inline Completion SampleFailedCompletion() {
  Completion completion = SampleSucceededCompletion();
  completion.status = "failed";
  completion.error_code = "result_unconfirmed";
  completion.effect_may_have_applied = true;
  completion.result = json::RawValue{"null"};
  return completion;
}

}  // namespace zarn::wire
