#include "gateway/internal/protocol/hmac.h"

#include <algorithm>

#include "base/crypto/hmac.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/text/ascii.h"

namespace zarn::gateway::protocol {
namespace {

constexpr size_t kNonceRandomBytes = 16;

bool IsNonceChar(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '-';
}

}  // namespace

const Error& InvalidSigningParameters() {
  static const Error error = NewError("invalid signing parameters");
  return error;
}

std::string BodyDigest(std::string_view body) { return Sha256Hex(body); }

std::string Canonical(std::string_view method, std::string_view target, std::string_view digest,
                      std::string_view timestamp, std::string_view nonce, std::string_view actor_header) {
  std::string canonical;
  canonical.reserve(method.size() + target.size() + digest.size() + timestamp.size() + nonce.size() +
                    actor_header.size() + 5);
  for (char c : method) canonical += AsciiUpper(c);
  canonical += '\n';
  canonical += target;
  canonical += '\n';
  for (char c : digest) canonical += AsciiLower(c);
  for (std::string_view field : {timestamp, nonce, actor_header}) {
    canonical += '\n';
    canonical += field;
  }
  return canonical;
}

std::string Signature(std::string_view secret, std::string_view canonical) {
  return HmacSha256Hex(secret, canonical);
}

bool ValidNonce(std::string_view nonce) {
  return nonce.size() >= 16 && nonce.size() <= 128 && std::all_of(nonce.begin(), nonce.end(), IsNonceChar);
}

Result<std::string> RandomNonce() {
  Result<std::string> bytes = RandomBytes(kNonceRandomBytes);
  if (!bytes) return Fail(Wrap("generate nonce", bytes.error()));
  return HexLower(*bytes);
}

Result<void> Sign(Request& request, std::string_view body, std::string_view secret, std::string_view nonce,
                  const Actor& actor, Time at) {
  if (secret.size() < kMinSecretBytes || !ValidNonce(nonce)) return Fail(InvalidSigningParameters());
  Result<std::string> actor_header = EncodeActorHeader(actor);
  if (!actor_header) return Fail(actor_header.error());

  const std::string digest = BodyDigest(body);
  const std::string timestamp = std::to_string(UnixSeconds(at));
  request.SetHeader(kTimestampHeader, timestamp);
  request.SetHeader(kNonceHeader, nonce);
  request.SetHeader(kContentDigestHeader, digest);
  request.SetHeader(kActorHeader, *actor_header);

  const std::string canonical =
      Canonical(request.method, RequestTarget(request), digest, timestamp, nonce, *actor_header);
  request.SetHeader(kSignatureHeader, Signature(secret, canonical));
  return {};
}

}  // namespace zarn::gateway::protocol
