// Spec: a mutation as it reaches the journal, and its checks.
//
// The request API builds one per mutation; the journal validates it before
// binding its operation id and runs the same checks on every record it
// stores (record.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/operation/expected_state.h"
#include "base/error.h"

namespace zarn::operation {

struct Spec {
  std::string operation_id;  // the panel's id: ^[A-Za-z0-9_-]{8,80}$
  std::string resource_id;
  std::string action;        // e.g. "create-vm", "force-delete-vm"
  std::string fingerprint;   // Fingerprint() of the request
  bool destructive = false;  // stored, not validated
  std::optional<ExpectedState> expected_state;
  // The resource lock keys (lock_keys.h); none makes the journal derive one.
  std::vector<std::string> lock_keys;
  bool heavy_io = false;
  // The operation a force deletion supersedes, or empty.
  std::string supersedes_operation_id;
};

// "operation_id must be 8-80 URL-safe characters"
const Error& InvalidOperationID();
// "operation action, resource_id, or request fingerprint is invalid"
const Error& InvalidOperationIdentity();
// "operation cannot supersede the requested predecessor"
const Error& InvalidSupersession();

// The request fingerprint: lower-case hex SHA-256 of the upper-cased method,
// "\n", the request target, "\n" and the body bytes as they came.
std::string Fingerprint(std::string_view method, std::string_view target, std::string_view body);

// True when the action is at most 128 bytes and fits the action grammar
// ^[a-z][a-z0-9]*(?:[-:][a-z0-9]+)*$.
bool ValidAction(std::string_view action);

// True when the action (ValidAction), the resource id (at most 255 bytes)
// and the fingerprint (64 lower-case hex digits) match their patterns.
bool ValidOperationIdentity(std::string_view action, std::string_view resource_id, std::string_view fingerprint);

// Whether ValidateSpec checks the key derived for a spec without lock keys.
// Only tombstones skip it: they keep no lock keys and block nothing.
enum class DefaultKeyCheck { kValidate, kSkip };

// The checks, in order: operation id, identity, lock keys (their error
// unchanged; without given keys, the derived default key must pass the
// grammar too, so every effective key is valid before anything is stored),
// supersession (only a "force-delete-vm" may supersede another, valid
// operation id), expected state.
Result<void> ValidateSpec(const Spec& spec, DefaultKeyCheck default_key = DefaultKeyCheck::kValidate);

}  // namespace zarn::operation
