// The reconfiguration routes of an existing VM: the pieces that stand on
// their own beside the Server methods (reconfigure_routes.cpp).
//
//   std::optional<int> days = TrafficDays(request);   // ?days=N
//   if (!days) ... // 422 "invalid_days" "days must be between 1 and 30"
#pragma once

#include <optional>

#include "agent/api/http.h"
#include "base/json/binding.h"

namespace zarn::api {

inline constexpr int kMinTrafficDays = 1;
inline constexpr int kMaxTrafficDays = 30;

// The first "days" query value as a decimal integer (an optional sign, then
// digits) within kMinTrafficDays..kMaxTrafficDays; std::nullopt when it is
// missing, malformed or out of range.
std::optional<int> TrafficDays(const HttpRequest& request);

// The result of a network suspension or resumption: {"network_enabled":flag}.
struct NetworkStateResult {
  bool network_enabled = false;

  static const json::Table<NetworkStateResult>& JsonTable();
};

}  // namespace zarn::api
