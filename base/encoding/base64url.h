// Base64 with the URL-safe alphabet of RFC 4648 section 5, without padding.
//
// Decoding is strict, so every byte string has exactly one accepted text:
// "=", line breaks, blanks and any character outside A-Z a-z 0-9 - _ are
// refused, as are a length of 1 mod 4 and set bits in the unused low bits of
// the last character.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn {

std::string Base64UrlEncode(std::string_view bytes);

// Fails with InvalidBase64Url() (the message never quotes the input).
Result<std::string> Base64UrlDecode(std::string_view text);

// The fixed error of Base64UrlDecode: "invalid base64url encoding".
const Error& InvalidBase64Url();

}  // namespace zarn
