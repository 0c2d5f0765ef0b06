/*
 * Builds the failed and the unreadable answers: only an unavailable hypervisor passes through as
 * an error, and other read failures become evidence that concludes nothing.
 */
#include "agent/hypervisor/inspection/expected_evidence.h"

#include "agent/hypervisor/hypervisor_error.h"

namespace zarn::hypervisor {

OperationEvidence ResolvedExpectedFailure(std::string code, std::string message) {
  return OperationEvidence::Failed(std::move(code), std::move(message));
}

Result<OperationEvidence> ExpectedEvidenceError(const Error& error) {
  if (Is(error, ErrUnavailable())) return Fail(error);
  return OperationEvidence{};
}

}  // namespace zarn::hypervisor
