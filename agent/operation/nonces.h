// Request nonces in the journal: "nonces" maps a nonce to its expiry (8
// bytes, big-endian Unix nanoseconds), "nonce_expiry" holds the expiry bytes
// followed by the nonce, so a walk meets the oldest first.
//
// The journal's UseNonce (journal.h) records nonces; this file holds the
// steps it runs inside its write transaction.
#pragma once

#include <string_view>

#include "agent/operation/store.h"
#include "base/error.h"
#include "base/time/time.h"

namespace zarn::operation {

// "invalid nonce"
const Error& InvalidNonce();
// "nonce expiry must be in the future"
const Error& NonceExpiryNotInFuture();
// "nonce buckets are unavailable"
const Error& NonceBucketsUnavailable();

// Removes the nonces whose expiry is before `now`. A nonce recorded again
// with a newer expiry is kept although its older expiry entry goes. Stops
// at the first entry that is not due or whose key is too short to hold an
// expiry; failures of single deletions are ignored.
void PruneExpiredNonces(store::Bucket& nonces, store::Bucket& nonce_expiry, Time now);

// Records `nonce` until `expires_at` unless it is live (its stored expiry is
// not before `now`). Returns whether it was fresh. Runs after pruning, in
// the caller's write transaction.
Result<bool> RecordNonce(store::Bucket& nonces, store::Bucket& nonce_expiry, std::string_view nonce, Time now,
                         Time expires_at);

}  // namespace zarn::operation
