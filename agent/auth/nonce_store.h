// NonceStore: the durable memory of consumed request nonces. The
// authenticator consumes each request's nonce here as its last check, so a
// signed request is accepted at most once while its nonce is remembered.
//
// The operation journal is the production store. InMemoryNonceStore below is
// a process-local store for tests and tools; it forgets on restart.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time/expiring_keys.h"
#include "base/time/time.h"

namespace zarn::auth {

class NonceStore {
 public:
  virtual ~NonceStore() = default;

  // Records `nonce` as used until `expires_at`. Returns true ("fresh") when
  // the nonce was not recorded before, false when it was (a replay). An error
  // means the store could not answer; the nonce's state is then unknown.
  // Implementations serialise their updates: of two concurrent calls with
  // the same nonce, at most one returns true.
  virtual Result<bool> UseNonce(std::string_view nonce, Time now, Time expires_at) = 0;
};

// A NonceStore held in memory. Entries whose expiry is not after `now` are
// dropped as calls arrive, oldest first through an index by expiry. A
// failure can be injected for tests.
class InMemoryNonceStore : public NonceStore {
 public:
  Result<bool> UseNonce(std::string_view nonce, Time now, Time expires_at) override;

  // Every later UseNonce fails with `failure` (std::nullopt restores normal
  // behaviour).
  void SetFailure(std::optional<Error> failure);

  // Whether `nonce` is currently recorded.
  bool Contains(std::string_view nonce) const;

 private:
  mutable std::mutex mu_;
  ExpiringKeys nonces_;
  std::optional<Error> failure_;
};

}  // namespace zarn::auth
