/*
 * Checks SHA-256 hashing both in one call and through a stream, holding the two to the same
 * expected digests. The streaming tests cut a message at different points, reuse a stream after
 * Finish and move one halfway through a message. Results are compared as lower-case hex, so
 * DigestHex is exercised along the way.
 */
#include "base/crypto/sha256.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace zarn {
namespace {

constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// FIPS 180-2, appendix B.2.
constexpr char kTwoBlockMessage[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr char kTwoBlockDigest[] = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";

TEST(Sha256Test, KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), kEmptyDigest);
  EXPECT_EQ(Sha256Hex("abc"), kAbcDigest);
  EXPECT_EQ(Sha256Hex(kTwoBlockMessage), kTwoBlockDigest);
  // 1,000,000 bytes is exactly 15,625 blocks of 64, so the padding falls in a block of its own.
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  const Sha256Digest digest = Sha256("abc");
  // Pins the byte order: the first hex pair "ba" is byte 0 and the last, "ad", is byte 31.
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
  EXPECT_EQ(DigestHex(digest), kAbcDigest);
}

TEST(Sha256StreamTest, PiecesGiveTheOneShotDigest) {
  const std::string message = kTwoBlockMessage;
  // The bound is inclusive, so the first and last rounds hash one empty piece and one whole
  // message.
  for (size_t split = 0; split <= message.size(); ++split) {
    Sha256Stream stream;
    stream.Update(message.substr(0, split));
    stream.Update("");
    stream.Update(message.substr(split));
    EXPECT_EQ(DigestHex(stream.Finish()), kTwoBlockDigest) << split;
  }
}

TEST(Sha256StreamTest, FinishStartsOver) {
  Sha256Stream stream;
  EXPECT_EQ(DigestHex(stream.Finish()), kEmptyDigest);
  stream.Update("abc");
  EXPECT_EQ(DigestHex(stream.Finish()), kAbcDigest);
  stream.Update("abc");
  EXPECT_EQ(DigestHex(stream.Finish()), kAbcDigest);
}

TEST(Sha256StreamTest, MovesKeepTheState) {
  Sha256Stream first;
  first.Update("a");
  Sha256Stream second(std::move(first));
  second.Update("b");
  Sha256Stream third;
  // The target already holds input; move assignment has to drop it, or the digest would not be
  // that of "abc".
  third.Update("ignored");
  third = std::move(second);
  third.Update("c");
  EXPECT_EQ(DigestHex(third.Finish()), kAbcDigest);

  // A moved-from stream is usable again and starts empty.
  first.Update("abc");
  EXPECT_EQ(DigestHex(first.Finish()), kAbcDigest);
  EXPECT_EQ(DigestHex(second.Finish()), kEmptyDigest);
}

}  // namespace
}  // namespace zarn
