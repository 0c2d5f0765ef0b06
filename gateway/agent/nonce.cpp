/*
 * Records nonces under a mutex, sweeping expired ones in the same step, so concurrent callers with
 * one nonce cannot both find it new.
 */
#include "gateway/agent/nonce.h"

namespace zarn::gateway::agent {

Result<bool> MemoryNonceStore::UseNonce(std::string_view nonce, Time now, Time expires_at) {
  std::lock_guard lock(mutex_);
  // Swept before the insert, or an expired entry would still count as used.
  nonces_.RemoveExpired(now);
  return nonces_.Insert(nonce, expires_at);
}

size_t MemoryNonceStore::Size() const {
  std::lock_guard lock(mutex_);
  return nonces_.Size();
}

std::shared_ptr<MemoryNonceStore> NewMemoryNonceStore() { return std::make_shared<MemoryNonceStore>(); }

}  // namespace zarn::gateway::agent
