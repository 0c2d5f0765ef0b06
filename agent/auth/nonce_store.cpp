/*
 * Keeps used nonces in memory under one mutex, which makes checking and recording a nonce a single
 * step.
 */
#include "agent/auth/nonce_store.h"

namespace zarn::auth {

Result<bool> InMemoryNonceStore::UseNonce(std::string_view nonce, Time now, Time expires_at) {
  std::lock_guard lock(mu_);
  if (failure_) return Fail(*failure_);
  // Purging first lets a nonce whose expiry has passed count as fresh again.
  nonces_.RemoveExpired(now);
  return nonces_.Insert(nonce, expires_at);
}

void InMemoryNonceStore::SetFailure(std::optional<Error> failure) {
  std::lock_guard lock(mu_);
  failure_ = std::move(failure);
}

bool InMemoryNonceStore::Contains(std::string_view nonce) const {
  std::lock_guard lock(mu_);
  return nonces_.Contains(nonce);
}

}  // namespace zarn::auth
