/*
 * Turns a root password into a salted SHA-512 crypt hash. HashPassword draws the salt, builds the
 * setting text around it and lets CryptSha512 do the hashing, then accepts the answer only if it
 * has the expected shape. Calls share just the constant errors and the compiled pattern, which are
 * built on first use.
 */
#include "agent/cloudinit/password_hash.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include <re2/re2.h>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"

namespace zarn::cloudinit {
namespace {

const Error& CryptFailed() {
  static const Error error = NewError("crypt failed");
  return error;
}

const Error& GeneratedHashInvalid() {
  static const Error error = NewError("generated root password hash is invalid");
  return error;
}

const RE2& CryptShape() {
  // The rounds count is spelled out here, so it must change together with kPasswordHashRounds or
  // HashPassword would refuse its own results. A 64-byte digest at six bits per character takes 86
  // characters.
  static const RE2 pattern(R"(^\$6\$rounds=100000\$[./0-9A-Za-z]{16}\$[./0-9A-Za-z]{86}$)");
  return pattern;
}

// Overwrites a buffer that held a password or its hash state.
void Scrub(void* data, size_t size) {
  // Writes through a volatile pointer may not be optimised away, even when the buffer is freed
  // right afterwards.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

}  // namespace

Result<std::string> CryptSha512(std::string_view password, std::string_view setting) {
  // crypt_rn takes NUL-terminated texts; an embedded NUL would silently cut
  // the password short, so refuse it.
  if (password.find('\0') != std::string_view::npos || setting.find('\0') != std::string_view::npos) {
    return Fail(CryptFailed());
  }
  std::string password_text(password);
  std::string setting_text(setting);
  auto state = std::make_unique<crypt_data>();
  std::memset(state.get(), 0, sizeof(crypt_data));
  const char* hashed = crypt_rn(password_text.c_str(), setting_text.c_str(), state.get(), sizeof(crypt_data));
  // The returned text can lie inside the state block, so it is copied before that block is wiped.
  std::string answer = hashed == nullptr ? std::string() : std::string(hashed);
  Scrub(state.get(), sizeof(crypt_data));
  Scrub(password_text.data(), password_text.size());
  if (answer.empty() || answer[0] == '*') return Fail(CryptFailed());
  return answer;
}

Result<std::string> HashPassword(std::string_view password) {
  Result<std::string> salt_bytes = RandomBytes(8);
  if (!salt_bytes) return Fail(Wrap("generate password salt", salt_bytes.error()));
  // Eight bytes become 16 hex digits, the longest salt that SHA-512 crypt uses.
  std::string setting = "$6$rounds=" + std::to_string(kPasswordHashRounds) + "$" + HexLower(*salt_bytes) + "$";
  Result<std::string> hashed = CryptSha512(password, setting);
  if (!hashed) return Fail(Wrap("hash root password", hashed.error()));
  if (!RE2::FullMatch(*hashed, CryptShape())) return Fail(GeneratedHashInvalid());
  return hashed;
}

}  // namespace zarn::cloudinit
