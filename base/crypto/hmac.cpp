/*
 * Computes HMAC-SHA-256 with one call to OpenSSL's HMAC() and passes the digest to DigestHex for
 * the text form. A failure ends the process, so callers get no error to handle.
 */
#include "base/crypto/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace zarn {

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest mac;
  unsigned int size = 0;
  // HMAC() wants a non-null key pointer even for an empty key.
  static constexpr unsigned char kNoKey = 0;
  const void* key_bytes = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  const unsigned char* result =
      HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac.data(), &size);
  // A length other than the digest's full size would mean `mac` is not completely filled.
  if (result == nullptr || size != mac.size()) {
    std::fprintf(stderr, "fatal: HMAC failed\n");
    std::abort();
  }
  return mac;
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) { return DigestHex(HmacSha256(key, data)); }

}  // namespace zarn
