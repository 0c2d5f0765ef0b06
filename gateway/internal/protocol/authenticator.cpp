#include "gateway/internal/protocol/authenticator.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/crypto/constant_time.h"
#include "gateway/internal/protocol/hmac.h"

namespace zarn::gateway::protocol {
namespace {

bool IsLowerHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The value of the one line named `name`, or nullopt when the header is
// absent, repeated, or its value holds a comma (a folded list).
std::optional<std::string_view> SingleValue(const Request& request, std::string_view name) {
  std::vector<std::string_view> values = request.HeaderValues(name);
  if (values.size() != 1 || values[0].find(',') != std::string_view::npos) return std::nullopt;
  return values[0];
}

// The timestamp when `text` is a signed 64-bit decimal written canonically.
std::optional<int64_t> ParseCanonicalSeconds(std::string_view text) {
  int64_t seconds = 0;
  const char* end = text.data() + text.size();
  auto [stop, failure] = std::from_chars(text.data(), end, seconds);
  if (failure != std::errc() || stop != end) return std::nullopt;
  if (std::to_string(seconds) != text) return std::nullopt;
  return seconds;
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

Result<Actor> Authenticator::Authenticate(const Request& request, std::string_view body) const {
  const std::optional<std::string_view> timestamp = SingleValue(request, kTimestampHeader);
  const std::optional<std::string_view> nonce = SingleValue(request, kNonceHeader);
  const std::optional<std::string_view> digest = SingleValue(request, kContentDigestHeader);
  const std::optional<std::string_view> actor_header = SingleValue(request, kActorHeader);
  const std::optional<std::string_view> signature = SingleValue(request, kSignatureHeader);
  if (!timestamp || !nonce || !digest || !actor_header || !signature) return Fail(AuthenticationFailed());

  if (!ValidNonce(*nonce) || !IsLowerHex64(*digest) || !IsLowerHex64(*signature) || actor_header->empty() ||
      actor_header->size() > kMaxActorHeaderBytes) {
    return Fail(AuthenticationFailed());
  }

  const std::optional<int64_t> seconds = ParseCanonicalSeconds(*timestamp);
  if (!seconds) return Fail(AuthenticationFailed());

  const Time now = clock_->Now();
  const Time signed_at = FromUnixSeconds(*seconds);
  if (signed_at < now - skew_ || signed_at > now + skew_) return Fail(AuthenticationFailed());

  if (!ConstantTimeEqual(BodyDigest(body), *digest)) return Fail(AuthenticationFailed());

  const std::string canonical =
      Canonical(request.method, RequestTarget(request), *digest, *timestamp, *nonce, *actor_header);
  if (!ConstantTimeEqual(Signature(secret_, canonical), *signature)) return Fail(AuthenticationFailed());

  Result<Actor> actor = DecodeActor(*actor_header);
  if (!actor) return Fail(AuthenticationFailed());

  Result<bool> fresh = store_->UseNonce(*nonce, now, now + ttl_);
  if (!fresh) {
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
