// Hexadecimal encoding of bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn {

// Two lower-case hex digits per byte.
std::string HexLower(std::string_view bytes);

// Decodes pairs of hex digits (either case). An odd length or any other
// character fails with InvalidHex(); the message never quotes the input.
Result<std::string> HexDecode(std::string_view text);

// The fixed error of HexDecode: "invalid hex encoding".
const Error& InvalidHex();

}  // namespace zarn
