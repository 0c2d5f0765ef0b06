/*
 * Builds the text that a request signature covers and computes the signature: the target and the
 * body digest go into Canonical, and its result goes to Signature.
 */
#include "agent/auth/signing.h"

#include "base/crypto/hmac.h"
#include "base/crypto/sha256.h"
#include "base/encoding/url_path.h"

namespace zarn::auth {

std::string RequestTarget(const RequestUrl& url) {
  std::string target = EscapedPath(url.path, url.raw_path);
  // An empty path becomes "/", so with the query "a=1" the target is "/?a=1".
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
  // The 5 is for the newlines between the six fields.
  canonical.reserve(method.size() + target.size() + content_sha256.size() + timestamp.size() + nonce.size() +
                    actor_header.size() + 5);
  // Only ASCII letters change, whatever the locale: "patch" becomes "PATCH".
  for (char c : method) canonical.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
  for (std::string_view field : {target, content_sha256, timestamp, nonce, actor_header}) {
    canonical.push_back('\n');
    canonical.append(field);
  }
  return canonical;
}

}  // namespace zarn::auth
