// OperationEvidence: what a look at the host says about a stored operation.
//
// A reconciler or inspector either concludes (the operation took effect or
// did not, with the result document or the failure's code and message), or
// does not conclude, or could not gather the evidence at all (`error`).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace zarn::hypervisor {

struct OperationEvidence {
  bool concluded = false;
  bool succeeded = false;
  std::string result;      // the result document (JSON) of a success
  std::string error_code;  // of a concluded failure
  std::string message;     // of a concluded failure
  std::optional<Error> error;

  // Concluded, failed, with `code` and `message`.
  static OperationEvidence Failed(std::string code, std::string message) {
    OperationEvidence evidence;
    evidence.concluded = true;
    evidence.error_code = std::move(code);
    evidence.message = std::move(message);
    return evidence;
  }

  // Concluded, succeeded, with the result document.
  static OperationEvidence Succeeded(std::string result) {
    OperationEvidence evidence;
    evidence.concluded = true;
    evidence.succeeded = true;
    evidence.result = std::move(result);
    return evidence;
  }
};

}  // namespace zarn::hypervisor
