/*
 * Builds the pieces of a signed request and checks their textual form. RequestTarget and
 * BodyDigest supply two of the fields that Canonical joins, and Signature then keys a hash over
 * the joined text. Canonical does not validate what it is given, so ValidNonce, ValidHexDigest and
 * ParseTimestamp are separate calls. No state is kept between calls.
 */
#include "wire/signing.h"

#include <charconv>

#include "base/crypto/hmac.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/encoding/url_path.h"
#include "base/text/ascii.h"

namespace zarn::wire {
namespace {

// Written as hex this gives 32 characters, within the 16 to 128 that ValidNonce accepts.
constexpr size_t kNonceRandomBytes = 16;
constexpr size_t kHexDigestLength = 64;

bool IsNonceCharacter(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '-';
}

}  // namespace

std::string RequestTarget(const RequestUrl& url) {
  std::string target = EscapedPath(url.path, url.raw_path);
  if (target.empty()) target.push_back('/');
  if (!url.raw_query.empty()) {
    target.push_back('?');
    target.append(url.raw_query);
  }
  return target;
}

std::string RequestTarget(const RequestHead& request) { return RequestTarget(request.url); }

std::string BodyDigest(std::string_view body) { return Sha256Hex(body); }

std::string Signature(std::string_view secret, std::string_view canonical) {
  return HmacSha256Hex(secret, canonical);
}

std::string Canonical(std::string_view method, std::string_view target, std::string_view content_sha256,
                      std::string_view timestamp, std::string_view nonce, std::string_view actor_header) {
  std::string canonical;
  // The 5 counts the line feeds between six fields. ASCII case changes keep the length, so the
  // reserved size is exact.
  canonical.reserve(method.size() + target.size() + content_sha256.size() + timestamp.size() + nonce.size() +
                    actor_header.size() + 5);
  for (char c : method) canonical.push_back(AsciiUpper(c));
  canonical.push_back('\n');
  canonical.append(target);
  canonical.push_back('\n');
  for (char c : content_sha256) canonical.push_back(AsciiLower(c));
  // Putting the line feed before each field leaves none at the end, and an empty field still keeps
  // its place.
  for (std::string_view field : {timestamp, nonce, actor_header}) {
    canonical.push_back('\n');
    canonical.append(field);
  }
  return canonical;
}

bool ValidNonce(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 128) return false;
  for (char c : nonce) {
    if (!IsNonceCharacter(c)) return false;
  }
  return true;
}

bool ValidHexDigest(std::string_view text) {
  if (text.size() != kHexDigestLength) return false;
  for (char c : text) {
    if (!(IsAsciiDigit(c) || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<int64_t> ParseTimestamp(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Parsing stops at the first non-digit, so "5.0" yields 5 with text left over and is rejected
  // here, as are empty and out-of-range texts.
  if (error != std::errc() || stop != end) return std::nullopt;
  // The longest value, -9223372036854775808, takes 20 characters, and to_chars adds no terminator.
  char canonical[24];
  const auto [canonical_end, format_error] = std::to_chars(canonical, canonical + sizeof canonical, value);
  if (format_error != std::errc()) return std::nullopt;
  // The parser reads "05" as 5 and "-0" as 0; formatting the value again exposes both, so each
  // second has one accepted spelling.
  if (std::string_view(canonical, static_cast<size_t>(canonical_end - canonical)) != text) return std::nullopt;
  return value;
}

Result<std::string> RandomNonce() {
  Result<std::string> bytes = RandomBytes(kNonceRandomBytes);
  if (!bytes) return Fail(Wrap("generate nonce", bytes.error()));
  return HexLower(*bytes);
}

}  // namespace zarn::wire
