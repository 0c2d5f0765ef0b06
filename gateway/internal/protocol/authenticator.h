// Authenticator: verifies the signed requests the panel makes to the gateway
// (header format in wire/signing.h) and makes each verified nonce single-use
// through a NonceStore.
//
//   protocol::Authenticator authenticator = protocol::NewAuthenticator(secret, store);
//   Result<protocol::Actor> actor = authenticator.Authenticate(request, body);
//   if (!actor && Is(actor.error(), protocol::NonceStoreUnavailable())) ...
//   if (!actor && Is(actor.error(), protocol::NonceAlreadyUsed())) ...
//   if (!actor) ...  // AuthenticationFailed(): which check failed is not said
//
// An Authenticator does not change after construction; Authenticate is safe
// to call from many threads at once (the store serialises itself).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time/time.h"
#include "gateway/internal/protocol/actor.h"
#include "wire/request.h"

namespace zarn::gateway::protocol {

// Where verified nonces are remembered until they expire.
class NonceStore {
 public:
  virtual ~NonceStore();

  // True (fresh) when `nonce` was not in use and is now recorded until
  // `expires_at`; false when it is in use; an error when the store cannot
  // tell.
  virtual Result<bool> UseNonce(std::string_view nonce, Time now, Time expires_at) = 0;
};

// The accepted difference between the signing time and the gateway's clock.
inline constexpr std::chrono::seconds kClockSkew{60};
// How long a verified nonce stays used: twice the skew.
inline constexpr std::chrono::seconds kNonceTtl{120};

const Error& AuthenticationFailed();   // "request authentication failed"
const Error& NonceAlreadyUsed();       // "request nonce was already used"
const Error& NonceStoreUnavailable();  // "request nonce store unavailable"

class Authenticator {
 public:
  // Copies `secret`. `clock` must outlive the authenticator.
  Authenticator(std::string_view secret, std::chrono::nanoseconds skew, std::chrono::nanoseconds ttl,
                const Clock& clock, std::shared_ptr<NonceStore> store);

  // Verifies `request` whose body the caller has read (`body`, the exact
  // bytes received) and gives the decoded actor. Every failure of steps 1-7
  // is AuthenticationFailed():
  //   1. each of the five headers on exactly one line, its value without ",";
  //   2. wire::ValidNonce, digest and signature wire::ValidHexDigest, actor
  //      header 1..wire::kMaxActorHeaderBytes bytes;
  //   3. the timestamp read by wire::ParseTimestamp;
  //   4. now - skew <= timestamp <= now + skew (one reading of the clock);
  //   5. BodyDigest(body) equals the digest header (constant time);
  //   6. the signature of the canonical string equals the signature header
  //      (constant time);
  //   7. DecodeActor succeeds.
  // 8. UseNonce(nonce, now, now + ttl): not fresh gives NonceAlreadyUsed();
  //    a store error gives "request nonce store unavailable: <store error>",
  //    which Is both NonceStoreUnavailable() and the store's error.
  // A request failing steps 1-7 leaves its nonce unused.
  Result<Actor> Authenticate(const wire::RequestHead& request, std::string_view body) const;

 private:
  std::string secret_;
  std::chrono::nanoseconds skew_;
  std::chrono::nanoseconds ttl_;
  const Clock* clock_;
  std::shared_ptr<NonceStore> store_;
};

// The gateway's authenticator: a copy of `secret`, skew 60 s, nonce TTL
// 120 s, over `store`. Callers refuse a secret under 32 bytes beforehand.
Authenticator NewAuthenticator(std::string_view secret, std::shared_ptr<NonceStore> store,
                               const Clock& clock = SystemClock());

}  // namespace zarn::gateway::protocol
