/*
 * Encodes the actor, hashes the body and signs a canonical text of both with method, target,
 * timestamp and nonce, then puts each of these parts but method and target in a header beside the
 * signature. Every check that can fail, the actor encoding included, precedes the first SetHeader,
 * so a failed Sign leaves the request unchanged.
 */
#include "gateway/internal/protocol/hmac.h"

#include "wire/signing.h"

namespace zarn::gateway::protocol {

const Error& InvalidSigningParameters() {
  static const Error error = NewError("invalid signing parameters");
  return error;
}

Result<void> Sign(wire::RequestHead& request, std::string_view body, std::string_view secret,
                  std::string_view nonce, const Actor& actor, Time at) {
  if (secret.size() < wire::kMinSecretBytes || !wire::ValidNonce(nonce)) return Fail(InvalidSigningParameters());
  Result<std::string> actor_header = EncodeActorHeader(actor);
  if (!actor_header) return Fail(actor_header.error());

  const std::string digest = wire::BodyDigest(body);
  const std::string timestamp = std::to_string(UnixSeconds(at));
  request.SetHeader(wire::kTimestampHeader, timestamp);
  request.SetHeader(wire::kNonceHeader, nonce);
  request.SetHeader(wire::kContentSha256Header, digest);
  request.SetHeader(wire::kActorHeader, *actor_header);

  // Built from the very strings set as headers, since any difference between the two would break
  // verification.
  const std::string canonical =
      wire::Canonical(request.method, wire::RequestTarget(request), digest, timestamp, nonce, *actor_header);
  request.SetHeader(wire::kSignatureHeader, wire::Signature(secret, canonical));
  return {};
}

}  // namespace zarn::gateway::protocol
