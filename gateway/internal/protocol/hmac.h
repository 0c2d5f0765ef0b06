// Signed requests between the gateway and the panel. The caller adds five
// headers that bind method, target, body, time, a single-use nonce and an
// actor to an HMAC-SHA256 under the shared secret:
//
//   X-Zarn-Timestamp       Unix seconds, canonical decimal ("1700000000")
//   X-Zarn-Nonce           ^[A-Za-z0-9_-]{16,128}$ (ours: 32 lowercase hex)
//   X-Zarn-Content-SHA256  lowercase hex SHA-256 of the exact body bytes
//   X-Zarn-Actor           unpadded base64url of the actor's JSON (actor.h)
//   X-Zarn-Signature       lowercase hex HMAC-SHA256 of the canonical string
//
// The canonical string is six fields joined by "\n" (none at the end):
// upper-cased method, RequestTarget, digest, timestamp, nonce and actor
// header text, each exactly as sent.
//
//   Result<std::string> nonce = RandomNonce();
//   Result<void> signed_ok = Sign(request, body, secret, *nonce, GatewayActor(), clock.Now());
//
// Verification is in authenticator.h. Everything here is stateless and safe
// to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time/time.h"
#include "gateway/internal/protocol/actor.h"
#include "gateway/internal/protocol/request.h"

namespace zarn::gateway::protocol {

inline constexpr std::string_view kTimestampHeader = "X-Zarn-Timestamp";
inline constexpr std::string_view kNonceHeader = "X-Zarn-Nonce";
inline constexpr std::string_view kContentDigestHeader = "X-Zarn-Content-SHA256";
inline constexpr std::string_view kActorHeader = "X-Zarn-Actor";
inline constexpr std::string_view kSignatureHeader = "X-Zarn-Signature";

// The shortest shared secret accepted for signing or verifying.
inline constexpr size_t kMinSecretBytes = 32;

// 64 lowercase hex digits of the SHA-256 of `body`.
std::string BodyDigest(std::string_view body);

// The canonical string; upper-cases `method` and lower-cases `digest`.
std::string Canonical(std::string_view method, std::string_view target, std::string_view digest,
                      std::string_view timestamp, std::string_view nonce, std::string_view actor_header);

// 64 lowercase hex digits of HMAC-SHA256(secret, canonical).
std::string Signature(std::string_view secret, std::string_view canonical);

// True when `nonce` matches ^[A-Za-z0-9_-]{16,128}$.
bool ValidNonce(std::string_view nonce);

// 16 bytes from the secure random source as 32 lowercase hex digits;
// "generate nonce: <cause>" when the source fails.
Result<std::string> RandomNonce();

// Adds the five headers to `request`, each replacing earlier lines of the
// same name, signing `body` (the exact bytes that will be sent) at `at`
// (whole Unix seconds). Fails with InvalidSigningParameters(), touching no
// header, for a secret under 32 bytes or a nonce of the wrong form.
Result<void> Sign(Request& request, std::string_view body, std::string_view secret, std::string_view nonce,
                  const Actor& actor, Time at);

const Error& InvalidSigningParameters();  // "invalid signing parameters"

}  // namespace zarn::gateway::protocol
