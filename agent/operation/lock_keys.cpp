/*
 * Checks, normalises and derives the lock keys of an operation. EffectiveLockKeys joins the parts:
 * given keys go through NormalizeLockKeys, which runs ValidateLockKey on each before sorting,
 * while an empty list leads to DefaultResourceLockKey. Each error is one static object returned by
 * reference, so callers can tell which rule failed by identity instead of by text.
 */
#include "agent/operation/lock_keys.h"

#include <algorithm>

#include "agent/operation/patterns.h"
#include "base/text/ascii.h"
#include "base/text/space.h"
#include "base/crypto/sha256.h"

namespace zarn::operation {

const Error& InvalidResourceKey() {
  static const Error error = NewError("invalid operation resource key");
  return error;
}

const Error& InvalidDomainResourceKey() {
  static const Error error = NewError("domain resource key must contain a canonical lowercase UUID");
  return error;
}

const Error& InvalidNwfilterResourceKey() {
  static const Error error = NewError("invalid nwfilter resource key");
  return error;
}

const Error& InvalidHashedResourceKey() {
  static const Error error = NewError("invalid hashed operation resource key");
  return error;
}

const Error& UnsupportedResourceKey() {
  static const Error error = NewError("unsupported operation resource key");
  return error;
}

const Error& TooManyResourceKeys() {
  static const Error error = NewError("operation has more than 16 resource keys");
  return error;
}

namespace {

constexpr std::string_view kStorageConfigKey = "storage-config";

// "<kind>/<name>" with exactly one "/".
bool ValidKindAndName(std::string_view rest) {
  const size_t slash = rest.find('/');
  // The second search may start at the very end: "template/" has no further slash and passes here,
  // then fails below because a name needs at least one character.
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) return false;
  return RE2::FullMatch(rest.substr(0, slash), Patterns().lock_kind_name) &&
         RE2::FullMatch(rest.substr(slash + 1), Patterns().lock_object_name);
}

}  // namespace

Result<void> ValidateLockKey(std::string_view key) {
  // These checks come before the prefix rules, so a domain key with a trailing newline gets the
  // general error, not the domain one.
  if (key.empty() || key.size() > kMaxLockKeyBytes || key.find('\0') != std::string_view::npos ||
      TrimSpace(key) != key) {
    return Fail(InvalidResourceKey());
  }
  // Must precede the colon search, as this key has no colon. "storage-config:x" does not match
  // here and ends as unsupported.
  if (key == kStorageConfigKey) return {};
  const size_t colon = key.find(':');
  // Only the first colon splits, so "catalog:user-iso/abc:1" keeps "user-iso/abc:1" as its rest. A
  // leading colon gives an empty prefix, which no rule below takes.
  if (colon == std::string_view::npos || colon + 1 == key.size()) return Fail(InvalidResourceKey());
  const std::string_view prefix = key.substr(0, colon);
  const std::string_view rest = key.substr(colon + 1);
  const JournalPatterns& patterns = Patterns();

  if (prefix == "domain") {
    if (!RE2::FullMatch(rest, patterns.lowercase_uuid)) return Fail(InvalidDomainResourceKey());
    return {};
  }
  if (prefix == "volume" || prefix == "catalog") {
    if (!ValidKindAndName(rest)) return Fail(InvalidResourceKey());
    return {};
  }
  if (prefix == "nwfilter") {
    if (!RE2::FullMatch(rest, patterns.lock_object_name)) return Fail(InvalidNwfilterResourceKey());
    return {};
  }
  if (prefix == "operation") {
    if (!ValidOperationID(rest)) return Fail(InvalidResourceKey());
    return {};
  }
  if (prefix == "resource-hash" || prefix == "network-identity") {
    if (!RE2::FullMatch(rest, patterns.sha256_hex)) return Fail(InvalidHashedResourceKey());
    return {};
  }
  return Fail(UnsupportedResourceKey());
}

Result<std::vector<std::string>> NormalizeLockKeys(const std::vector<std::string>& keys) {
  if (keys.size() > kMaxLockKeys) return Fail(TooManyResourceKeys());
  for (const std::string& key : keys) {
    if (Result<void> valid = ValidateLockKey(key); !valid) return Fail(valid.error());
  }
  std::vector<std::string> normalized = keys;
  // std::unique drops only neighbouring equals, so the sort has to come first.
  std::sort(normalized.begin(), normalized.end());
  normalized.erase(std::unique(normalized.begin(), normalized.end()), normalized.end());
  return normalized;
}

std::vector<std::string> EffectiveLockKeys(std::string_view operation_id, std::string_view resource_id,
                                           std::string_view action, const std::vector<std::string>& given_keys) {
  if (!given_keys.empty()) {
    Result<std::vector<std::string>> normalized = NormalizeLockKeys(given_keys);
    // An empty result means the given keys were refused: valid ones leave at least one key, and
    // the default path returns exactly one.
    if (!normalized) return {};
    return std::move(*normalized);
  }
  return {DefaultResourceLockKey(operation_id, resource_id, action)};
}

std::string DefaultResourceLockKey(std::string_view operation_id, std::string_view resource_id,
                                   std::string_view action) {
  // Only ASCII letters can lower-case into a UUID's hex digits.
  const std::string lower = AsciiLower(resource_id);
  // Tested before the action, so a UUID keeps its domain key even under "configure-storage".
  // Returning the lowered text gives all spellings of a UUID one key.
  if (RE2::FullMatch(lower, Patterns().lowercase_uuid)) return "domain:" + lower;
  if (action == "configure-storage") return std::string(kStorageConfigKey);
  for (std::string_view kind : {"template", "rescue-template", "user-iso"}) {
    const std::string prefix = std::string(kind) + ":";
    // Matched against the id as given, so "Template:x" is not a catalog key and falls through to
    // the hash.
    if (resource_id.starts_with(prefix)) {
      return "catalog:" + std::string(kind) + "/" + std::string(resource_id.substr(prefix.size()));
    }
  }
  if (resource_id.empty()) return "operation:" + std::string(operation_id);
  // The digest gives a 78-byte key however long the id is. Case is kept, so ids differing only in
  // case get different keys.
  return "resource-hash:" + Sha256Hex(resource_id);
}

}  // namespace zarn::operation
