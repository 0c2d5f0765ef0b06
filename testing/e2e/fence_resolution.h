// The body of POST /v1/operations/{id}/resolve-fence for end-to-end tests:
// a resolution that cites the inspection it rests on.
//
//   const json::Value inspection = ...;   // GET /v1/operations/{id}/inspect
//   ResolutionBody body = CitingInspection(inspection, "not_applied");
//   system.Send({.method = "POST", .target = ".../resolve-fence", .body = body.Encode(), .actor = ...});
//
// Each body gets a fresh resolution id; a test that wants a mismatch edits
// the members of a copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/tree.h"
#include "testing/e2e/answers.h"

namespace zarn::testing {

struct ResolutionBody {
  std::string resolution_id = HexLower(RandomBytes(16).value());
  std::string resolution = "not_applied";
  int64_t inspection_checked_at = 0;
  std::string reason_sha256 = Sha256Hex("checked the host after the agent was killed");
  std::string action;
  std::string resource_id;
  std::string request_fingerprint;

  std::string Encode() const {
    return R"({"resolution_id":)" + Quote(resolution_id) + R"(,"resolution":)" + Quote(resolution) +
           R"(,"inspection_checked_at":)" + std::to_string(inspection_checked_at) + R"(,"reason_sha256":)" +
           Quote(reason_sha256) + R"(,"action":)" + Quote(action) + R"(,"resource_id":)" + Quote(resource_id) +
           R"(,"request_fingerprint":)" + Quote(request_fingerprint) + "}";
  }
};

// The resolution that `inspection` supports: its identity and time.
inline ResolutionBody CitingInspection(const json::Value& inspection, std::string resolution) {
  return {.resolution = std::move(resolution),
          .inspection_checked_at = Integer(inspection, "checked_at"),
          .action = Text(inspection, "action"),
          .resource_id = Text(inspection, "resource_id"),
          .request_fingerprint = Text(inspection, "request_fingerprint")};
}

}  // namespace zarn::testing
