/*
 * Keeps two buckets in step: one finds a nonce by its text, the other orders the same nonces by
 * expiry so that pruning can stop early. RecordNonce writes to both and PruneExpiredNonces deletes
 * from both. Either treats an expiry equal to now as still live.
 */
#include "agent/operation/nonces.h"

#include <string>
#include <vector>

#include "agent/operation/record.h"

namespace zarn::operation {

const Error& InvalidNonce() {
  static const Error error = NewError("invalid nonce");
  return error;
}

const Error& NonceExpiryNotInFuture() {
  static const Error error = NewError("nonce expiry must be in the future");
  return error;
}

const Error& NonceBucketsUnavailable() {
  static const Error error = NewError("nonce buckets are unavailable");
  return error;
}

void PruneExpiredNonces(store::Bucket& nonces, store::Bucket& nonce_expiry, Time now) {
  Result<store::Cursor*> cursor = nonce_expiry.OpenCursor();
  if (!cursor) return;
  // Deleted after the walk, so the cursor never moves over changed pages.
  std::vector<std::string> due;
  for (Result<std::optional<store::Entry>> entry = (*cursor)->First(); entry && *entry;
       entry = (*cursor)->Next()) {
    const std::string& key = (*entry)->key;
    if (key.size() <= 8) break;
    Result<Time> expiry = DecodeExpiry(std::string_view(key).substr(0, 8));
    // Big-endian bytes sort in time order, so once one entry is not due, the later ones are not
    // either.
    if (!expiry || *expiry >= now) break;
    due.push_back(key);
  }
  for (const std::string& key : due) {
    const std::string_view expiry_bytes = std::string_view(key).substr(0, 8);
    const std::string_view nonce = std::string_view(key).substr(8);
    Result<std::optional<std::string>> stored = nonces.Get(nonce);
    // If a nonce was renewed from 10:00 to 14:00, its 10:00 entry no longer matches the stored
    // bytes, and only that entry goes.
    if (stored && *stored && **stored == expiry_bytes) (void)nonces.Delete(nonce);
    (void)nonce_expiry.Delete(key);
  }
}

Result<bool> RecordNonce(store::Bucket& nonces, store::Bucket& nonce_expiry, std::string_view nonce, Time now,
                         Time expires_at) {
  Result<std::optional<std::string>> stored = nonces.Get(nonce);
  if (!stored) return Fail(stored.error());
  if (*stored) {
    Result<Time> expiry = DecodeExpiry(**stored);
    if (!expiry) return Fail(expiry.error());
    // Returns before any write, so a repeated use cannot extend the nonce's life.
    if (*expiry >= now) return false;
    // The expiry is part of this key, so the Put below would add a second entry instead of
    // replacing the old one.
    if (Result<void> gone = nonce_expiry.Delete(**stored + std::string(nonce)); !gone) return Fail(gone.error());
  }
  const std::string expiry_bytes = EncodeExpiry(expires_at);
  if (Result<void> put = nonces.Put(nonce, expiry_bytes); !put) return Fail(put.error());
  if (Result<void> put = nonce_expiry.Put(expiry_bytes + std::string(nonce), ""); !put) return Fail(put.error());
  return true;
}

}  // namespace zarn::operation
