// The operation routes under /v1/operations/{id}: the stored journal record,
// a read-only inspection of the operation against the host, the stored
// resolution of its effect fence, and the resolution itself.
//
// A failed operation whose effect may have applied fences its resources
// until somebody resolves the fence; these routes are the only way to do
// that. A super-administrator who can manage inspects any operation and
// resolves the one its actor names; the panel, as the system-recovery actor
// of exactly one operation, does so only for actions the recovery contract
// lets the system resolve, and for a failed creation only once a fresh
// inspection proves that nothing of the VM exists
// (SystemCreateAbsenceConfirmed). Nothing is written except by the
// journal's ResolveResourceFence, so every refusal leaves the journal as it
// was.
//
// The routes themselves are Server methods (operation_routes.cpp); this
// header holds the pieces that stand on their own.
#pragma once

#include <string>

#include "agent/hypervisor/records.h"
#include "agent/operation/fences.h"
#include "agent/operation/record.h"

namespace zarn::api {

// The longest effect projection a creation's absence proof accepts, in bytes.
inline constexpr size_t kMaxAbsenceProjectionBytes = 1024;

// Whether `inspection` proves that the failed create-vm of `record` left
// nothing behind, for the resolution `request` that cites it: the record is
// a failed "create-vm"; the inspection names the record's operation,
// action, resource, fingerprint and status; it was made no earlier than the
// request's inspection_checked_at; it concluded "failed" /
// "operation_failed" / "creation_absent" / "not_applied" with no
// completion delivery state or code, no abort job and no cleanup plan; and
// its effect projection is 1 to 1024 bytes holding exactly the object
// {"creation_absent":true,"managed_artifacts_absent":true} (members in any
// order, each the literal true, each once, names without escapes).
bool SystemCreateAbsenceConfirmed(const operation::Record& record, const operation::FenceResolutionRequest& request,
                                  const hypervisor::OperationInspection& inspection);

// The answer about a resolution: the seven members of the stored
// resolution in their order, then "replayed".
std::string EncodeFenceResolutionResponse(const operation::FenceResolution& resolution, bool replayed);

}  // namespace zarn::api
