#include "gateway/agent/nonce.h"

namespace zarn::gateway::agent {

Result<bool> MemoryNonceStore::UseNonce(std::string_view nonce, Time now, Time expires_at) {
  std::lock_guard lock(mutex_);
  std::erase_if(expiry_by_nonce_, [now](const auto& entry) { return entry.second <= now; });
  if (expiry_by_nonce_.contains(nonce)) return false;
  expiry_by_nonce_.emplace(std::string(nonce), expires_at);
  return true;
}

size_t MemoryNonceStore::Size() const {
  std::lock_guard lock(mutex_);
  return expiry_by_nonce_.size();
}

std::shared_ptr<MemoryNonceStore> NewMemoryNonceStore() { return std::make_shared<MemoryNonceStore>(); }

}  // namespace zarn::gateway::agent
