#include "base/crypto/constant_time.h"

#include <openssl/crypto.h>

namespace zarn {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // CRYPTO_memcmp looks at every byte and accumulates differences without
  // branching on them.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zarn
