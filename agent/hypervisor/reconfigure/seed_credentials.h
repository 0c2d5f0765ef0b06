// The root account's credentials as a settings change writes them into the
// seed: the password policy, the SHA-512 crypt hash and the SSH key check.
//
//   if (Result<void> ok = ValidatePasswordValue(password); !ok) return Fail(ok.error());
//   Result<std::string> hash = HashRootPassword(password);  // "$6$rounds=100000$<salt>$<hash>"
//
// Contract:
//   - Refusals are ErrInvalidRequest hypervisor errors: "invalid_root_password"
//     (three messages, checked in the order length, characters, classes) and
//     "invalid_ssh_public_key".
//   - HashRootPassword uses libxcrypt at 100,000 explicit rounds with a fresh
//     16-hex-digit salt from the secure random source; its failures are plain.
//   - No state; safe to call concurrently.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::hypervisor {

// 12 to 128 bytes of printable ASCII without spaces, with an upper-case
// letter, a lower-case letter, a digit and a symbol.
Result<void> ValidatePasswordValue(std::string_view password);

// The crypt text of `password`, as the seed builder writes it.
Result<std::string> HashRootPassword(std::string_view password);

// Empty passes (it removes the keys); otherwise at most 16,384 bytes, no
// CR, LF or NUL, beginning with "ssh-".
Result<void> ValidateOptionalSSHKey(std::string_view key);

}  // namespace zarn::hypervisor
