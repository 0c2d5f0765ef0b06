// The three answers with which the reconcilers of operations with an
// expected state report what the host shows: the operation took effect
// (with the result document its mutation returns on success), it did not
// (with a code and a message), or the evidence could not be read.
//
//   return ResolvedExpectedSuccess(result);                // any record json::Encode writes
//   return ResolvedExpectedFailure("resources_partially_resized", "...");
//   if (!managed) return ExpectedEvidenceError(managed.error());
//
// Contract:
//   - ResolvedExpectedSuccess: concluded and succeeded, the value written by
//     the system's JSON writer as the result document; the writer's error
//     when it cannot be written.
//   - ResolvedExpectedFailure: concluded and failed, no result document.
//   - ExpectedEvidenceError: for a failed read of the managed definition
//     (or the seed). An unavailable hypervisor (ErrUnavailable anywhere in
//     the chain, as the kind of a hypervisor error or the kind itself) is
//     returned as the error; any other failure is dropped and the evidence
//     is inconclusive.
#pragma once

#include <string>
#include <utility>

#include "agent/hypervisor/operation_evidence.h"
#include "base/error.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {

template <class T>
Result<OperationEvidence> ResolvedExpectedSuccess(const T& value) {
  Result<std::string> document = json::Encode(value);
  if (!document) return Fail(document.error());
  return OperationEvidence::Succeeded(std::move(*document));
}

OperationEvidence ResolvedExpectedFailure(std::string code, std::string message);

Result<OperationEvidence> ExpectedEvidenceError(const Error& error);

}  // namespace zarn::hypervisor
