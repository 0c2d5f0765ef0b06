// Effect fences and their resolution.
//
// A failed operation whose effect may have applied holds an effect fence
// on its lock keys (blockers.h). An administrator, or the system through a
// system-recovery actor (resolver 0, limited by the recovery contract),
// lifts it after a read-only inspection by recording a verdict: the journal
// stores a FenceResolution in "fence_resolutions" under the operation id,
// binds the resolution id to the operation in "fence_resolution_ids", and
// deletes the operation's blocker entries. The record itself never changes.
// The Journal operations are GetFenceResolution, FenceState and
// ResolveResourceFence (journal.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/binding.h"

namespace zarn::operation {

struct FenceResolution {
  std::string operation_id;
  std::string resolution_id;          // 32 lower-case hex digits
  std::string resolution;             // "applied" or "not_applied"
  int64_t inspection_checked_at = 0;  // Unix seconds
  std::string reason_sha256;          // digest of the caller's reason
  int64_t resolved_at = 0;            // Unix seconds, the journal's clock
  int64_t resolved_by = 0;            // the resolver's user id; 0 = system

  static const json::Table<FenceResolution>& JsonTable();
  friend bool operator==(const FenceResolution&, const FenceResolution&) = default;
};

// The request body of a resolution, decoded by the request API.
struct FenceResolutionRequest {
  std::string resolution_id;
  std::string resolution;
  int64_t inspection_checked_at = 0;
  std::string reason_sha256;
  std::string action;
  std::string resource_id;
  std::string request_fingerprint;

  static const json::Table<FenceResolutionRequest>& JsonTable();
};

// The three fence states.
inline constexpr std::string_view kFenceNotRequired = "not_required";
inline constexpr std::string_view kFenceActive = "active";
inline constexpr std::string_view kFenceResolved = "resolved";

// How far the inspection may lie before and after the journal's time.
inline constexpr std::chrono::seconds kInspectionMaxAge{120};
inline constexpr std::chrono::seconds kInspectionMaxLead{5};

// "fence resolution identity does not match operation"
const Error& FenceResolutionIdentityMismatch();
// "operation does not hold an effect fence"
const Error& NoEffectFence();
// "operation effect fence already has a different resolution"
const Error& DifferentFenceResolution();
// "operation effect fence resolution requires a fresh inspection"
const Error& StaleFenceInspection();

// The request's own checks, in order (resolution id, verdict, inspection
// time, reason digest, identity); the freshness window is not one of them.
Result<void> ValidateFenceResolutionRequest(const FenceResolutionRequest& request);

}  // namespace zarn::operation
