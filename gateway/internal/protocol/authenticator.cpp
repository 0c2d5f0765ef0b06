/*
 * Verifies a signed request and claims its nonce. Cheap format checks come first, then the clock
 * window, the body digest, the signature and the actor, and the nonce store comes last. All
 * failures before the store give one and the same error, so the caller cannot tell which check
 * refused. The store is the only state an authentication changes.
 */
#include "gateway/internal/protocol/authenticator.h"

#include <optional>

#include "base/crypto/constant_time.h"
#include "wire/signing.h"

namespace zarn::gateway::protocol {
namespace {

// The value of the one line named `name`, or nullopt when the header is
// absent, repeated, or its value holds a comma (a folded list).
std::optional<std::string_view> SingleValue(const wire::RequestHead& request, std::string_view name) {
  // The result views the request's own header text, so the request must outlive it.
  std::vector<std::string_view> values = request.HeaderValues(name);
  if (values.size() != 1 || values[0].find(',') != std::string_view::npos) return std::nullopt;
  return values[0];
}

}  // namespace

NonceStore::~NonceStore() = default;

const Error& AuthenticationFailed() {
  static const Error error = NewError("request authentication failed");
  return error;
}

const Error& NonceAlreadyUsed() {
  static const Error error = NewError("request nonce was already used");
  return error;
}

const Error& NonceStoreUnavailable() {
  static const Error error = NewError("request nonce store unavailable");
  return error;
}

Authenticator::Authenticator(std::string_view secret, std::chrono::nanoseconds skew, std::chrono::nanoseconds ttl,
                             const Clock& clock, std::shared_ptr<NonceStore> store)
    : secret_(secret), skew_(skew), ttl_(ttl), clock_(&clock), store_(std::move(store)) {}

Result<Actor> Authenticator::Authenticate(const wire::RequestHead& request, std::string_view body) const {
  const std::optional<std::string_view> timestamp = SingleValue(request, wire::kTimestampHeader);
  const std::optional<std::string_view> nonce = SingleValue(request, wire::kNonceHeader);
  const std::optional<std::string_view> digest = SingleValue(request, wire::kContentSha256Header);
  const std::optional<std::string_view> actor_header = SingleValue(request, wire::kActorHeader);
  const std::optional<std::string_view> signature = SingleValue(request, wire::kSignatureHeader);
  if (!timestamp || !nonce || !digest || !actor_header || !signature) return Fail(AuthenticationFailed());

  // The actor header's length is bounded here, before it is copied into the canonical string and
  // hashed.
  if (!wire::ValidNonce(*nonce) || !wire::ValidHexDigest(*digest) || !wire::ValidHexDigest(*signature) ||
      actor_header->empty() || actor_header->size() > wire::kMaxActorHeaderBytes) {
    return Fail(AuthenticationFailed());
  }

  const std::optional<int64_t> seconds = wire::ParseTimestamp(*timestamp);
  if (!seconds) return Fail(AuthenticationFailed());

  // One reading serves both the window and the nonce expiry. With a skew of 60 s and a clock at
  // 1700000000.4, a timestamp of 1699999940 is 0.4 s too old, while 1700000060 is still accepted.
  const Time now = clock_->Now();
  const Time signed_at = FromUnixSeconds(*seconds);
  if (signed_at < now - skew_ || signed_at > now + skew_) return Fail(AuthenticationFailed());

  // The signature covers the digest header and not the body itself, so this comparison is what
  // ties the body to the signature.
  if (!ConstantTimeEqual(wire::BodyDigest(body), *digest)) return Fail(AuthenticationFailed());

  // Uses the header texts exactly as received, since re-rendering a value could change the signed
  // bytes.
  const std::string canonical =
      wire::Canonical(request.method, wire::RequestTarget(request), *digest, *timestamp, *nonce, *actor_header);
  if (!ConstantTimeEqual(wire::Signature(secret_, canonical), *signature)) return Fail(AuthenticationFailed());

  // The actor's JSON is parsed only once the signature has matched.
  Result<Actor> actor = DecodeActor(*actor_header);
  if (!actor) return Fail(AuthenticationFailed());

  // Must stay last: a forged or damaged request would otherwise use up the nonce of a genuine one.
  Result<bool> fresh = store_->UseNonce(*nonce, now, now + ttl_);
  if (!fresh) {
    // Joins both errors in one node, so Is matches either of them.
    return Fail(MakeError<ErrorNode>(NonceStoreUnavailable().message() + ": " + fresh.error().message(),
                                     std::vector<Error>{NonceStoreUnavailable(), fresh.error()}));
  }
  if (!*fresh) return Fail(NonceAlreadyUsed());
  return actor;
}

Authenticator NewAuthenticator(std::string_view secret, std::shared_ptr<NonceStore> store, const Clock& clock) {
  return Authenticator(secret, kClockSkew, kNonceTtl, clock, std::move(store));
}

}  // namespace zarn::gateway::protocol
