// Test support (tests only): the verdict of the expected-state reconcilers
// on the domain with a given UUID, as one comparable line.
//
//   EXPECT_EQ(ExpectedStateVerdict(api, conn, uuid, record), "failed network_state_not_applied");
#pragma once

#include <optional>
#include <string>

#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/inspection/reconcile.h"
#include "agent/hypervisor/libvirt/handles.h"

namespace zarn::hypervisor::testing {

// "succeeded <result document>", "failed <code>", "inconclusive", "not
// handled", or "error <code>" (the code of the hypervisor error, or
// "lookup" when the domain cannot be looked up).
inline std::string ExpectedStateVerdict(const LibvirtApi& api, virConnectPtr conn, const std::string& uuid,
                                        const operation::Record& record) {
  Domain domain = OwnDomain(api, api.virDomainLookupByUUIDString(conn, uuid.c_str()));
  if (!domain) return "error lookup";
  Result<std::optional<OperationEvidence>> evidence =
      InspectExpectedStateOperation(Background(), api, conn, domain.get(), record);
  if (!evidence) return "error " + CodeOf(evidence.error());
  if (!*evidence) return "not handled";
  const OperationEvidence& found = **evidence;
  if (!found.concluded) return "inconclusive";
  return found.succeeded ? "succeeded " + found.result : "failed " + found.error_code;
}

}  // namespace zarn::hypervisor::testing
