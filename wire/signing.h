// The signed-request format shared by every sender and receiver: the agent,
// the gateway and the panel. A signed request carries five headers that bind
// method, target, body, time, a single-use nonce and an actor to an
// HMAC-SHA256 under a shared secret:
//
//   X-Zarn-Timestamp       signing time, whole Unix seconds, canonical decimal
//   X-Zarn-Nonce           16-128 characters of A-Z a-z 0-9 _ -, used once
//   X-Zarn-Content-SHA256  BodyDigest(body): 64 lowercase hex characters
//   X-Zarn-Actor           the actor's JSON in base64url without padding
//   X-Zarn-Signature       Signature(secret, Canonical(...))
//
// Header names are compared without regard to letter case. To sign a
// request: encode the actor (each hop has its own actor record), take the
// current Unix second and a fresh nonce (RandomNonce), compute the body
// digest, build the canonical string from these and the request's method
// and target, and set the five headers. What a verifier accepts beyond the
// forms below (repeated headers, clock skew, nonce lifetime) is its own
// policy. Everything here is stateless and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/request.h"

namespace zarn::wire {

inline constexpr std::string_view kTimestampHeader = "X-Zarn-Timestamp";
inline constexpr std::string_view kNonceHeader = "X-Zarn-Nonce";
inline constexpr std::string_view kContentSha256Header = "X-Zarn-Content-SHA256";
inline constexpr std::string_view kActorHeader = "X-Zarn-Actor";
inline constexpr std::string_view kSignatureHeader = "X-Zarn-Signature";

// The shortest shared secret accepted for signing or verifying.
inline constexpr size_t kMinSecretBytes = 32;
// The longest X-Zarn-Actor header examined.
inline constexpr size_t kMaxActorHeaderBytes = 4096;

// The request target that is signed. Every party must produce the same text
// for the same request, so the rule lives here and only here:
//
//   1. The path in escaped form: the path text as received (`raw_path`) when
//      it is non-empty, uses only bytes that path escaping leaves alone (plus
//      "%" escapes), and unescapes to exactly the decoded `path`; otherwise
//      `path` escaped by the standard path rules (every byte other than
//      A-Z a-z 0-9 - _ . ~ $ & + , / : ; = @ as %XX in upper-case hex; the
//      path "*" stays "*"). This is Go's URL.EscapedPath.
//   2. "/" when that escaped path is empty.
//   3. Then, only when the raw query is non-empty, "?" and the raw query
//      exactly as received. An empty query, even after a bare "?", adds
//      nothing.
std::string RequestTarget(const RequestUrl& url);
std::string RequestTarget(const RequestHead& request);

// The SHA-256 of the exact body bytes as 64 lowercase hex characters. An
// empty body has the digest of zero bytes.
std::string BodyDigest(std::string_view body);

// HMAC-SHA256 of `canonical` keyed with the bytes of `secret`, as 64
// lowercase hex characters.
std::string Signature(std::string_view secret, std::string_view canonical);

// The canonical string: the six fields joined by single line feeds, with no
// line feed at the end. The method is upper-cased and the digest lower-cased
// (ASCII); every other field is used exactly as given (the timestamp and
// actor texts as sent).
std::string Canonical(std::string_view method, std::string_view target, std::string_view content_sha256,
                      std::string_view timestamp, std::string_view nonce, std::string_view actor_header);

// True when `nonce` matches ^[A-Za-z0-9_-]{16,128}$.
bool ValidNonce(std::string_view nonce);

// True when `text` is a digest or signature as sent: ^[0-9a-f]{64}$.
bool ValidHexDigest(std::string_view text);

// The signing second of an X-Zarn-Timestamp value: a signed 64-bit decimal
// whose canonical text is exactly `text` (an optional "-", no "+", no
// leading zero, no "-0"); std::nullopt otherwise.
std::optional<int64_t> ParseTimestamp(std::string_view text);

// 16 bytes from the secure random source as 32 lowercase hex digits;
// "generate nonce: <cause>" when the source fails.
Result<std::string> RandomNonce();

}  // namespace zarn::wire
