// Cryptographically secure random bytes from OpenSSL's RAND_bytes.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace zarn {

// `count` random bytes; fails when the generator cannot deliver them.
Result<std::string> RandomBytes(size_t count);

}  // namespace zarn
