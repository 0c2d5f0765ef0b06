// MemoryNonceStore: the gateway's store of verified request nonces. Nonces
// with their expiry under one lock, indexed by expiry as well, held in memory
// only: it starts empty at every start of the gateway and is never written
// to disk.
//
//   std::shared_ptr<MemoryNonceStore> store = NewMemoryNonceStore();
//   protocol::Authenticator authenticator = protocol::NewAuthenticator(secret, store);
//
// There is no capacity bound: an entry lives until the first call after its
// expiry, so the store holds the nonces verified within the last TTL. A call
// costs O(log n) plus the expired entries it removes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time/expiring_keys.h"
#include "base/time/time.h"
#include "gateway/internal/protocol/authenticator.h"

namespace zarn::gateway::agent {

class MemoryNonceStore : public protocol::NonceStore {
 public:
  // Under the lock, as one step: removes every entry whose expiry is not
  // after `now`; answers false when `nonce` is still present; otherwise
  // records it until `expires_at` and answers true. Never fails.
  Result<bool> UseNonce(std::string_view nonce, Time now, Time expires_at) override;

  // The number of entries held (for tests).
  size_t Size() const;

 private:
  mutable std::mutex mutex_;
  ExpiringKeys nonces_;
};

std::shared_ptr<MemoryNonceStore> NewMemoryNonceStore();

}  // namespace zarn::gateway::agent
