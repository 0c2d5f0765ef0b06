// Lock keys: short texts naming the host resources an operation touches,
// such as "storage-config" or "domain:<uuid>".
//
// Grammar: 1 to 255 bytes, no NUL, no surrounding white space; either
// "storage-config" or "<prefix>:<rest>" where the prefix selects the rule
// for the rest:
//   domain            a canonical lower-case UUID
//   volume, catalog   "<kind>/<name>": kind ^[a-z][a-z0-9_-]{0,63}$,
//                     name ^[A-Za-z0-9_.:-]{1,192}$
//   nwfilter          ^[A-Za-z0-9_.:-]{1,192}$
//   operation         an operation id
//   resource-hash,
//   network-identity  64 lower-case hex digits
// Each failure is one of the fixed errors below.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarn::operation {

inline constexpr size_t kMaxLockKeys = 16;
inline constexpr size_t kMaxLockKeyBytes = 255;

// "invalid operation resource key"
const Error& InvalidResourceKey();
// "domain resource key must contain a canonical lowercase UUID"
const Error& InvalidDomainResourceKey();
// "invalid nwfilter resource key"
const Error& InvalidNwfilterResourceKey();
// "invalid hashed operation resource key"
const Error& InvalidHashedResourceKey();
// "unsupported operation resource key"
const Error& UnsupportedResourceKey();
// "operation has more than 16 resource keys"
const Error& TooManyResourceKeys();

Result<void> ValidateLockKey(std::string_view key);

// At most 16 keys (counted before duplicates are removed), each valid;
// returns them without duplicates in ascending byte order.
Result<std::vector<std::string>> NormalizeLockKeys(const std::vector<std::string>& keys);

// The normalised given keys when there are any (none when they do not
// normalise); otherwise the one default key.
std::vector<std::string> EffectiveLockKeys(std::string_view operation_id, std::string_view resource_id,
                                           std::string_view action, const std::vector<std::string>& given_keys);

// The key of an operation that names none, by the first rule that applies:
//   the resource id lower-cased is a canonical UUID  -> "domain:<uuid>"
//   the action is "configure-storage"                -> "storage-config"
//   "template:<id>" / "rescue-template:<id>"         -> "catalog:<kind>/<id>"
//   "user-iso:<id>"                                  -> "catalog:user-iso/<id>"
//   an empty resource id                             -> "operation:<operation id>"
//   otherwise  "resource-hash:" + hex SHA-256 of the resource id's bytes.
// The result is used as derived, not checked against the grammar.
std::string DefaultResourceLockKey(std::string_view operation_id, std::string_view resource_id,
                                   std::string_view action);

}  // namespace zarn::operation
