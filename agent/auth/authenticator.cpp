/*
 * Decides whether a signed request is genuine, current and new, and gives back the actor it names.
 * The headers are first gathered as views and checked for form, then compared with the clock, the
 * body and a signature recomputed from the shared secret. The nonce is spent last, as the one step
 * that changes state. Failures before that step share one error, while a used nonce and a failing
 * store each have their own.
 */
#include "agent/auth/authenticator.h"

#include <optional>

#include "base/crypto/constant_time.h"
#include "base/text/ascii.h"
#include "wire/signing.h"

namespace zarn::auth {
namespace {

// T - skew <= signing second <= T + skew, in exact arithmetic: a timestamp
// far outside the range of Time must not wrap around.
bool WithinSkew(int64_t signing_seconds, Time now, std::chrono::nanoseconds skew) {
  // The largest 64-bit second count times 10^9 is about 9.2 * 10^27, too large for 64 bits but
  // well within 128.
  constexpr __int128 kNanosPerSecond = 1'000'000'000;
  const __int128 signing = static_cast<__int128>(signing_seconds) * kNanosPerSecond;
  const __int128 now_nanos = now.time_since_epoch().count();
  const __int128 tolerance = skew.count();
  return signing >= now_nanos - tolerance && signing <= now_nanos + tolerance;
}

// The five signed headers, first value of each.
struct SignedHeaders {
  // These are views, so they must not outlive the request they were taken from.
  std::string_view timestamp;
  std::string_view nonce;
  std::string_view content_sha256;
  std::string_view actor;
  std::string_view signature;

  static std::optional<SignedHeaders> From(const wire::RequestHead& request) {
    SignedHeaders headers{request.Header(wire::kTimestampHeader), request.Header(wire::kNonceHeader),
                          request.Header(wire::kContentSha256Header), request.Header(wire::kActorHeader),
                          request.Header(wire::kSignatureHeader)};
    for (std::string_view value : {headers.timestamp, headers.nonce, headers.content_sha256, headers.actor,
                                   headers.signature}) {
      // An absent header and an empty one are handled alike. An empty first value is refused even
      // when a later header of the same name has a value.
      if (value.empty()) return std::nullopt;
    }
    return headers;
  }

  bool WellFormed() const {
    return wire::ValidNonce(nonce) && actor.size() <= wire::kMaxActorHeaderBytes &&
           wire::ValidHexDigest(content_sha256) && wire::ValidHexDigest(signature);
  }
};

}  // namespace

const Error& Unauthorized() {
  static const Error error = NewError("unauthorized");
  return error;
}

const Error& NonceAlreadyUsed() {
  static const Error error = NewError("request nonce has already been used");
  return error;
}

const Error& NonceStoreUnavailable() {
  static const Error error = NewError("nonce store unavailable");
  return error;
}

Result<std::unique_ptr<Authenticator>> Authenticator::NewWithNonceStore(std::string_view secret,
                                                                        std::chrono::nanoseconds skew,
                                                                        std::chrono::nanoseconds nonce_ttl,
                                                                        NonceStore& store, const Clock& clock) {
  if (secret.size() < wire::kMinSecretBytes) return Fail(NewError("HMAC secret must contain at least 32 bytes"));
  // A request signed at S passes the time check from S - skew to S + skew. With a skew of 300 s it
  // can be repeated up to 600 s after its first use, so a shorter TTL could let the nonce expire
  // while the signature still passes.
  if (skew <= std::chrono::nanoseconds::zero() || nonce_ttl < 2 * skew) {
    return Fail(NewError("nonce TTL must be at least twice the positive clock skew"));
  }
  // The constructor is private, which rules out std::make_unique and keeps this function's checks
  // in front of construction.
  return std::unique_ptr<Authenticator>(new Authenticator(std::string(secret), skew, nonce_ttl, store, clock));
}

Authenticator::Authenticator(std::string secret, std::chrono::nanoseconds skew, std::chrono::nanoseconds nonce_ttl,
                             NonceStore& store, const Clock& clock)
    : secret_(std::move(secret)), skew_(skew), nonce_ttl_(nonce_ttl), now_(clock), store_(store) {}

Time Authenticator::currentTime() const {
  std::lock_guard lock(mu_);
  return now_.Now();
}

Result<Actor> Authenticator::Authenticate(const wire::RequestHead& request, std::string_view body) const {
  const std::optional<SignedHeaders> headers = SignedHeaders::From(request);
  if (!headers || !headers->WellFormed()) return Fail(Unauthorized());

  const std::optional<int64_t> signing_seconds = wire::ParseTimestamp(headers->timestamp);
  if (!signing_seconds) return Fail(Unauthorized());
  // One reading serves both the time window and the nonce's expiry, so the two cannot disagree.
  const Time now = currentTime();
  if (!WithinSkew(*signing_seconds, now, skew_)) return Fail(Unauthorized());

  // The signature covers the digest header and not the body itself, so this comparison is what
  // ties the body to the signature.
  if (!ConstantTimeEqual(wire::BodyDigest(body), headers->content_sha256)) return Fail(Unauthorized());

  const std::string canonical = wire::Canonical(request.method, wire::RequestTarget(request),
                                                headers->content_sha256, headers->timestamp, headers->nonce,
                                                headers->actor);
  if (!ConstantTimeEqual(wire::Signature(secret_, canonical), headers->signature)) return Fail(Unauthorized());

  Result<Actor> actor = decodeActor(headers->actor);
  if (!actor) return Fail(Unauthorized());

  // No lock is held here, so the store itself must test and record the nonce as one step.
  // Otherwise two threads with the same request could both be told it is fresh.
  Result<bool> fresh = store_.UseNonce(headers->nonce, now, now + nonce_ttl_);
  if (!fresh) return Fail(WithDetail(NonceStoreUnavailable(), fresh.error()));
  if (!*fresh) return Fail(NonceAlreadyUsed());
  return actor;
}

}  // namespace zarn::auth
