// Authenticator: the agent's verifier of signed requests (format in
// wire/signing.h). It checks the five headers, the signing time, the body
// digest and the signature, decodes the actor, and finally consumes the
// request's nonce in a NonceStore, so no signed request is accepted twice.
//
//   Result<std::unique_ptr<auth::Authenticator>> authenticator =
//       auth::Authenticator::NewWithNonceStore(secret, std::chrono::seconds(300),
//                                              std::chrono::seconds(600), journal);
//   Result<auth::Actor> actor = (*authenticator)->Authenticate(request, body);
//   if (!actor && Is(actor.error(), auth::NonceStoreUnavailable())) ...  // 503
//   if (!actor && Is(actor.error(), auth::NonceAlreadyUsed())) ...       // 401 replay
//   if (!actor) ...                                                      // 401
//
// Authenticate is safe to call from many threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/auth/actor.h"
#include "agent/auth/nonce_store.h"
#include "base/error.h"
#include "base/time/time.h"
#include "wire/request.h"

namespace zarn::auth {

// "unauthorized": some check of the request failed. Deliberately no detail.
const Error& Unauthorized();
// "request nonce has already been used": every check passed but the nonce
// had been consumed before.
const Error& NonceAlreadyUsed();
// "nonce store unavailable": the store failed to answer. Returned as
// "nonce store unavailable: <store message>", which still Is this error.
const Error& NonceStoreUnavailable();

class Authenticator {
 public:
  // Fails with "HMAC secret must contain at least 32 bytes" for a shorter
  // secret, and with "nonce TTL must be at least twice the positive clock
  // skew" when `skew` is not positive or `nonce_ttl` < 2 * `skew`. The
  // secret is copied. `store` and `clock` must outlive the authenticator;
  // tests pass a FakeClock.
  static Result<std::unique_ptr<Authenticator>> NewWithNonceStore(std::string_view secret,
                                                                  std::chrono::nanoseconds skew,
                                                                  std::chrono::nanoseconds nonce_ttl,
                                                                  NonceStore& store,
                                                                  const Clock& clock = SystemClock());

  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Verifies `request` with its already read `body` and returns the actor.
  // In order, each failure being Unauthorized():
  //   1. the first value of each of the five headers, none absent or empty;
  //   2. wire::ValidNonce, the actor header at most wire::kMaxActorHeaderBytes,
  //      digest and signature wire::ValidHexDigest;
  //   3. the timestamp read by wire::ParseTimestamp ("+5", "05", "5.0", "-0"
  //      fail);
  //   4. with T one reading of the clock, T - skew <= timestamp <= T + skew;
  //   5. BodyDigest(body) equals the digest header (constant time);
  //   6. the signature over the canonical string equals the signature
  //      header (constant time);
  //   7. decodeActor of the actor header succeeds.
  // Only then is the nonce consumed with UseNonce(nonce, T, T + nonce_ttl):
  // a store error gives NonceStoreUnavailable() with the store's message, a
  // used nonce NonceAlreadyUsed(). A request failing steps 1-7 leaves its
  // nonce unused.
  Result<Actor> Authenticate(const wire::RequestHead& request, std::string_view body) const;

 private:
  Authenticator(std::string secret, std::chrono::nanoseconds skew, std::chrono::nanoseconds nonce_ttl,
                NonceStore& store, const Clock& clock);

  // Reads the clock while holding mu_.
  Time currentTime() const;

  const std::string secret_;
  const std::chrono::nanoseconds skew_;
  const std::chrono::nanoseconds nonce_ttl_;
  const Clock& now_;
  mutable std::mutex mu_;  // guards every call of now_
  NonceStore& store_;
};

}  // namespace zarn::auth
