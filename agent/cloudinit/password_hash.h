// Root password hashes for the seed: SHA-512 crypt ("$6$") with an explicit
// rounds count, through libxcrypt.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::cloudinit {

// Rounds written into every seed password hash.
inline constexpr int kPasswordHashRounds = 100000;

// Hashes `password` with the crypt `setting` (such as
// "$6$rounds=10000$saltstring$"). Fails with "crypt failed" when libxcrypt
// refuses the setting (its answer starts with "*") or cannot run.
Result<std::string> CryptSha512(std::string_view password, std::string_view setting);

// A fresh hash "$6$rounds=100000$<16 hex salt>$<86 characters>": eight new
// random bytes per call give the salt, so two calls never share a hash.
// Errors: "generate password salt: ...", "hash root password: ...",
// "generated root password hash is invalid".
Result<std::string> HashPassword(std::string_view password);

}  // namespace zarn::cloudinit
