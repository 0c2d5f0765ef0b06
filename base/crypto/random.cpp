/*
 * Fills a string from RAND_bytes and turns a generator failure into an Error with OpenSSL's
 * reason.
 */
#include "base/crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace zarn {

Result<std::string> RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  size_t filled = 0;
  while (filled < count) {
    // RAND_bytes takes an int, so a count above INT_MAX needs several calls; a count of 0 makes
    // none.
    const size_t chunk = std::min<size_t>(count - filled, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data() + filled), static_cast<int>(chunk)) != 1) {
      const unsigned long code = ERR_get_error();
      char reason[256] = "unknown error";
      if (code != 0) ERR_error_string_n(code, reason, sizeof(reason));
      ERR_clear_error();
      return Fail(NewError(std::string("random bytes: ") + reason));
    }
    filled += chunk;
  }
  return bytes;
}

}  // namespace zarn
