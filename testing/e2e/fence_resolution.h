// The body of POST /v1/operations/{id}/resolve-fence for end-to-end tests:
// a resolution that cites the inspection it rests on.
//
//   const json::Value inspection = ...;   // GET /v1/operations/{id}/inspect
//   ResolutionBody body = CitingInspection(inspection, "not_applied");
//   system.Send({.method = "POST", .target = ".../resolve-fence", .body = body.Encode(), .actor = ...});
//
// Each body gets a fresh resolution id; a test that wants a mismatch edits
// the members of a copy.
//
// The two steps of an administrator on that road, checked with gtest
// expectations (a test that needs other answers sends its own requests):
//
//   const json::Value inspection = InspectOperation(system, operation_id, admin_reading);
//   ResolveFenceCiting(system, operation_id, inspection, "not_applied", admin_acting_on(operation_id));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "agent/auth/actor.h"
#include "base/json/tree.h"
#include "testing/e2e/agent_system.h"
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

// GET /v1/operations/{operation_id}/inspect as `actor`: the inspection,
// which must be answered 200.
inline json::Value InspectOperation(const AgentSystem& system, const std::string& operation_id,
                                    const auth::Actor& actor) {
  Result<AgentAnswer> answer =
      system.Send({.method = "GET", .target = "/v1/operations/" + operation_id + "/inspect", .actor = actor});
  EXPECT_TRUE(answer.has_value()) << answer.error().message();
  if (!answer) return json::Value();
  EXPECT_EQ(answer->status, 200) << answer->body;
  return Parse(answer->body);
}

// Resolves the fence of `operation_id` as `resolution`, citing
// `inspection`, as `actor` (whose operation id is `operation_id`): answered
// 200 with that resolution, after which the inspection shows the fence
// resolved.
inline void ResolveFenceCiting(const AgentSystem& system, const std::string& operation_id,
                               const json::Value& inspection, const std::string& resolution,
                               const auth::Actor& actor) {
  Result<AgentAnswer> resolved = system.Send({.method = "POST",
                                              .target = "/v1/operations/" + operation_id + "/resolve-fence",
                                              .body = CitingInspection(inspection, resolution).Encode(),
                                              .actor = actor});
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  ASSERT_EQ(resolved->status, 200) << resolved->body;
  EXPECT_EQ(Text(Parse(resolved->body), "resolution"), resolution) << resolved->body;
  EXPECT_EQ(Text(InspectOperation(system, operation_id, actor), "fence_state"), "resolved");
}

}  // namespace zarn::testing
