// HMAC-SHA-256 (RFC 2104) over OpenSSL's libcrypto.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/sha256.h"

namespace zarn {

Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// The MAC as 64 lower-case hex digits.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

}  // namespace zarn
