#include "agent/auth/nonce_store.h"

#include <iterator>

namespace zarn::auth {

Result<bool> InMemoryNonceStore::UseNonce(std::string_view nonce, Time now, Time expires_at) {
  std::lock_guard lock(mu_);
  if (failure_) return Fail(*failure_);
  for (auto it = expiry_by_nonce_.begin(); it != expiry_by_nonce_.end();) {
    it = (it->second <= now) ? expiry_by_nonce_.erase(it) : std::next(it);
  }
  const bool fresh = expiry_by_nonce_.try_emplace(std::string(nonce), expires_at).second;
  return fresh;
}

void InMemoryNonceStore::SetFailure(std::optional<Error> failure) {
  std::lock_guard lock(mu_);
  failure_ = std::move(failure);
}

bool InMemoryNonceStore::Contains(std::string_view nonce) const {
  std::lock_guard lock(mu_);
  return expiry_by_nonce_.contains(nonce);
}

}  // namespace zarn::auth
