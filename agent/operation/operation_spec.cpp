/*
 * Turns a request into a digest and decides whether a spec is fit for the journal. ValidateSpec
 * returns at the first failed check, so a spec with several faults reports only the earliest. The
 * predicates it calls can also be used alone and take their compiled patterns from Patterns().
 * Nothing here changes the spec, and the only state kept is the error objects, each built once on
 * first use.
 */
#include "agent/operation/operation_spec.h"

#include "agent/operation/lock_keys.h"
#include "agent/operation/patterns.h"
#include "base/crypto/sha256.h"
#include "base/text/ascii.h"

namespace zarn::operation {

const Error& InvalidOperationID() {
  static const Error error = NewError("operation_id must be 8-80 URL-safe characters");
  return error;
}

const Error& InvalidOperationIdentity() {
  static const Error error = NewError("operation action, resource_id, or request fingerprint is invalid");
  return error;
}

const Error& InvalidSupersession() {
  static const Error error = NewError("operation cannot supersede the requested predecessor");
  return error;
}

std::string Fingerprint(std::string_view method, std::string_view target, std::string_view body) {
  std::string canonical;
  // The two extra bytes are the newline separators.
  canonical.reserve(method.size() + target.size() + body.size() + 2);
  // Only the method is folded: "post" and "POST" give the same digest, while one changed byte in
  // the target or body changes it.
  for (char c : method) canonical.push_back(AsciiUpper(c));
  canonical.append("\n").append(target).append("\n").append(body);
  return Sha256Hex(canonical);
}

bool ValidAction(std::string_view action) {
  return action.size() <= kMaxActionBytes && RE2::FullMatch(action, Patterns().action);
}

bool ValidOperationIdentity(std::string_view action, std::string_view resource_id, std::string_view fingerprint) {
  const JournalPatterns& patterns = Patterns();
  return ValidAction(action) && resource_id.size() <= kMaxResourceIDBytes &&
         RE2::FullMatch(resource_id, patterns.resource_id) && RE2::FullMatch(fingerprint, patterns.sha256_hex);
}

Result<void> ValidateSpec(const Spec& spec, DefaultKeyCheck default_key) {
  if (!ValidOperationID(spec.operation_id)) return Fail(InvalidOperationID());
  if (!ValidOperationIdentity(spec.action, spec.resource_id, spec.fingerprint)) {
    return Fail(InvalidOperationIdentity());
  }
  // Only the error matters here. The normalized keys are dropped, so the spec keeps its keys
  // exactly as given.
  if (Result<std::vector<std::string>> keys = NormalizeLockKeys(spec.lock_keys); !keys) return Fail(keys.error());
  // A derived key outside the grammar (a resource id "template:" alone, say)
  // would be written into the blocker index by a fenced failure and then
  // refuse every later opening of the journal: refuse it here instead.
  if (spec.lock_keys.empty() && default_key == DefaultKeyCheck::kValidate) {
    const std::string derived = DefaultResourceLockKey(spec.operation_id, spec.resource_id, spec.action);
    if (Result<void> valid = ValidateLockKey(derived); !valid) return valid;
  }
  // The predecessor's id is checked for form and against the spec's own id; whether such an
  // operation exists is not looked up here.
  if (!spec.supersedes_operation_id.empty() &&
      (!ValidOperationID(spec.supersedes_operation_id) || spec.supersedes_operation_id == spec.operation_id ||
       spec.action != "force-delete-vm")) {
    return Fail(InvalidSupersession());
  }
  if (spec.expected_state) {
    return ValidateExpectedState(spec.action, spec.operation_id, *spec.expected_state);
  }
  return {};
}

}  // namespace zarn::operation
