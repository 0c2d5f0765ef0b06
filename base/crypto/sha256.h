// SHA-256 over OpenSSL's libcrypto, one shot or streaming.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// OpenSSL's EVP_MD_CTX, declared here so users need not include OpenSSL.
struct evp_md_ctx_st;

namespace zarn {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);

// The digest as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// The digest as lower-case hex.
std::string DigestHex(const Sha256Digest& digest);

// Hashes data given in pieces:
//
//   Sha256Stream stream;
//   stream.Update(header);
//   stream.Update(body);
//   Sha256Digest digest = stream.Finish();
//
// Finish ends the stream; a later Update or Finish starts a new one.
// Movable, not copyable. Aborts the process if libcrypto fails (which only
// happens on memory exhaustion or a broken library).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();

  Sha256Stream(Sha256Stream&& other) noexcept;
  Sha256Stream& operator=(Sha256Stream&& other) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view data);
  Sha256Digest Finish();

 private:
  void Restart();

  ::evp_md_ctx_st* context_;  // EVP_MD_CTX; null after a move
};

}  // namespace zarn
