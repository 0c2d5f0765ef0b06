// Identifiers the request API derives or checks: the operation id of a
// mutation, the UUID and catalog id derived from an operation id, the
// source of a catalog import and the owner a user-ISO request concerns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/api/http.h"
#include "agent/auth/actor.h"
#include "base/error.h"

namespace zarn::api {

// The operation id from the actor's and the body's operation_id. Errors:
// "operation_id is required in X-Zarn-Actor or request body" (both empty),
// "actor and body operation_id values differ" (both set, different),
// "operation_id must contain 8-80 URL-safe characters" (the chosen id, the
// actor's when set, fails ^[A-Za-z0-9_-]{8,80}$).
Result<std::string> ResolveOperationID(std::string_view actor_operation_id, std::string_view body_operation_id);

// A version-5-shaped UUID (lower-case, 8-4-4-4-12) from the SHA-256 of
// "zarn-cloud-operation:" + operation id. The same id gives the same UUID.
std::string OperationUUID(std::string_view operation_id);

// The first 16 bytes of the SHA-256 of "zarn-cloud-catalog:" + operation id
// as 32 lower-case hex digits.
std::string OperationCatalogID(std::string_view operation_id);

// Hypervisor invalid-request errors, in order: "invalid_source_url" (not an
// https URL with a host, or with user information or a fragment),
// "invalid_sha256" (a non-empty digest that is not 64 lower-case hex),
// "invalid_source_token" (a non-empty token outside [A-Za-z0-9._~-]{32,512}).
Result<void> ValidateImportSource(std::string_view source_url, std::string_view source_token, std::string_view sha256);

// The owner id named by the first "owner_id" query value, or the actor's
// user id when there is none. Errors: "owner_id is invalid" (not a decimal
// above 0), "cannot access another owner's ISO" (another owner, and the
// actor is no administrator).
Result<int64_t> OwnerFromRequest(const HttpRequest& request, const auth::Actor& actor);

// The first value of the query parameter `key` as it stands in the query
// (not percent-decoded; "" for a key without "="), or std::nullopt when the
// query has no such parameter.
std::optional<std::string> FirstQueryValue(const HttpRequest& request, std::string_view key);

// Character-class checks used by the routes.
bool ValidOperationIDText(std::string_view text);  // ^[A-Za-z0-9_-]{8,80}$
bool ValidPathIdentifier(std::string_view text);   // ^[A-Za-z0-9_.-]{1,128}$
bool ValidCatalogID(std::string_view text);        // ^[0-9a-f]{32}$ (rescue templates, user ISOs)
bool ValidSnapshotKey(std::string_view text);      // ^[0-9a-f]{32}$ (a snapshot's volume key)
bool ValidLowerSnakeCode(std::string_view text);   // ^[a-z][a-z0-9]*(_[a-z0-9]+)*$
// A canonical VM UUID, versions 1 to 5, either letter case:
// ^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$
bool ValidVMUUID(std::string_view text);

}  // namespace zarn::api
