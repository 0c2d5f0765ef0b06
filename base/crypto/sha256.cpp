/*
 * Computes SHA-256 through libcrypto's EVP interface, in one call with Sha256 or piece by piece
 * with Sha256Stream. The stream owns an EVP_MD_CTX that is ready for input once constructed;
 * Update feeds it, and Finish returns the digest and restarts it for the next message. A libcrypto
 * failure aborts the process.
 */
#include "base/crypto/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace zarn {
namespace {

// libcrypto only fails here on memory exhaustion or a broken installation;
// a wrong digest would be worse than stopping.
[[noreturn]] void DieOnLibcryptoFailure(const char* call) {
  std::fprintf(stderr, "fatal: %s failed\n", call);
  std::abort();
}

void Check(int ok, const char* call) {
  if (ok != 1) DieOnLibcryptoFailure(call);
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest digest;
  unsigned int size = 0;
  Check(EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr), "EVP_Digest");
  return digest;
}

std::string DigestHex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    // High nibble first: 0xAF gives 'a', then 'f'.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

std::string Sha256Hex(std::string_view data) { return DigestHex(Sha256(data)); }

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) DieOnLibcryptoFailure("EVP_MD_CTX_new");
  Restart();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(context_); }

// The source keeps a null context, which its destructor can pass to EVP_MD_CTX_free and which
// Update or Finish replaces.
Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  // Without this test a self-move would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

void Sha256Stream::Restart() { Check(EVP_DigestInit_ex(context_, EVP_sha256(), nullptr), "EVP_DigestInit_ex"); }

void Sha256Stream::Update(std::string_view data) {
  if (context_ == nullptr) *this = Sha256Stream();  // used again after a move
  Check(EVP_DigestUpdate(context_, data.data(), data.size()), "EVP_DigestUpdate");
}

Sha256Digest Sha256Stream::Finish() {
  // After a move this gives the digest of empty input.
  if (context_ == nullptr) *this = Sha256Stream();
  Sha256Digest digest;
  unsigned int size = 0;
  Check(EVP_DigestFinal_ex(context_, digest.data(), &size), "EVP_DigestFinal_ex");
  Restart();
  return digest;
}

}  // namespace zarn
