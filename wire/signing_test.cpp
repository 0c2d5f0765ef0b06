/*
 * Pins the exact text of each signing step, since a single changed byte gives a different
 * signature. Targets are checked twice, first from hand-built URL parts and then by parsing a
 * request URI and rebuilding it. The digest, canonical and signature tests compare against fixed
 * literals rather than values computed by the same code. The last two tests tie RandomNonce to
 * ValidNonce and run one table of texts through all three format checks.
 */
#include "wire/signing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>

namespace zarn::wire {
namespace {

// One row of the target table: the decoded path, the path and query as received, and the expected
// target. An empty raw_path means that no received spelling is given, so the result must come from
// path alone.
struct TargetCase {
  std::string_view path;
  std::string_view raw_path;
  std::string_view raw_query;
  std::string_view want;
};

TEST(RequestTargetTest, Table) {
  const TargetCase cases[] = {
      // The path as received is kept when it validly encodes the path.
      {"/v1/vms", "/v1/vms", "", "/v1/vms"},
      {"/v1/a/b", "/v1/a%2Fb", "", "/v1/a%2Fb"},
      {"/v1/a/b", "/v1/a%2fb", "", "/v1/a%2fb"},
      {"/v1/a b", "/v1/a%20b", "", "/v1/a%20b"},
      {"/v1/a'b", "/v1/a'b", "", "/v1/a'b"},       // ' is valid in an encoded path
      {"/v1/a!b", "/v1/a%21b", "", "/v1/a%21b"},   // a needless escape is kept
      // Otherwise the decoded path is escaped by the standard rules.
      {"/v1/a b", "", "", "/v1/a%20b"},
      {"/v1/a b", "/v1/a b", "", "/v1/a%20b"},     // raw text not a valid encoding
      {"/v1/a/b", "/v1/a%2Fc", "", "/v1/a/b"},     // raw text names another path
      {"/v1/a b", "/v1/other", "", "/v1/a%20b"},
      {"/v1/a?b", "", "", "/v1/a%3Fb"},
      {"/v1/\xE2\x9C\x93", "", "", "/v1/%E2%9C%93"},
      {"/v1/$&+,:;=@~", "", "", "/v1/$&+,:;=@~"},
      {"/v1/a%b", "", "", "/v1/a%25b"},
      {"*", "", "", "*"},
      // "/" for an empty path.
      {"", "", "", "/"},
      {"", "", "a=1", "/?a=1"},
      // The raw query only when it is not empty, exactly as received.
      {"/v1/vms", "", "", "/v1/vms"},
      {"/v1/vms", "", "b=2&a=%20+x", "/v1/vms?b=2&a=%20+x"},
      {"/v1/vms", "", "?", "/v1/vms??"},
      {"/v1/vms/a/b", "/v1/vms/a%2Fb", "x=1&y=%41", "/v1/vms/a%2Fb?x=1&y=%41"},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "path=" << c.path << " raw_path=" << c.raw_path << " query=" << c.raw_query);
    RequestUrl url{std::string(c.path), std::string(c.raw_path), std::string(c.raw_query)};
    EXPECT_EQ(RequestTarget(url), c.want);
    // The RequestHead overload must agree with the URL one, so each row runs through both.
    EXPECT_EQ(RequestTarget(RequestHead{"GET", url, {}}), c.want);
  }
}

TEST(RequestTargetTest, RoundTripsParsedTargets) {
  // These targets survive only if parsing keeps the received spelling. For "/v1/%7Euser" the
  // decoded path is "/v1/~user", and escaping that again would leave "~" bare, giving a different
  // target from the one sent.
  for (std::string_view target : {"/v1/vms", "/v1/a%2Fb?x=1", "/v1/%7Euser", "/v1/a%2fb", "/v1/vms?a?b",
                                  "/internal/agent/request?b=2&a=%31", "/a%2fb"}) {
    Result<RequestUrl> url = ParseRequestUri(target);
    // Stops the test on a parse failure, because the next line dereferences the result.
    ASSERT_TRUE(url.has_value()) << target;
    EXPECT_EQ(RequestTarget(*url), target);
  }
  // A bare "?" disappears.
  Result<RequestUrl> url = ParseRequestUri("/v1/vms?");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(RequestTarget(*url), "/v1/vms");
}

TEST(SigningTest, BodyDigest) {
  EXPECT_EQ(BodyDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(BodyDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SigningTest, CanonicalJoinsSixFieldsWithLineFeeds) {
  // Canonical does not check the form of its fields, so short texts such as "d1" are enough to
  // show order and separators.
  EXPECT_EQ(Canonical("post", "/v1/vms?x=1", "d1", "1700000000", "nonce", "YWN0b3I"),
            "POST\n/v1/vms?x=1\nd1\n1700000000\nnonce\nYWN0b3I");
  // Six empty fields still produce all five separators; dropping empty ones would let different
  // field sets share one canonical string.
  EXPECT_EQ(Canonical("", "", "", "", "", ""), "\n\n\n\n\n");
  // Only the method and the digest have their letter case normalised.
  EXPECT_EQ(Canonical("post", "/x?a=B", "ABCDEF", "12", "nonce", "e30"), "POST\n/x?a=B\nabcdef\n12\nnonce\ne30");
}

TEST(SigningTest, SignatureIsLowercaseHmacSha256) {
  // RFC 4231 test case 2.
  EXPECT_EQ(Signature("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SigningTest, RandomNonceIsThirtyTwoLowercaseHexDigits) {
  // Duplicates collapse in the set, so a final size of 64 proves that all draws differed. With 128
  // random bits per nonce, a chance repeat is negligible.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<std::string> nonce = RandomNonce();
    ASSERT_TRUE(nonce.has_value());
    EXPECT_EQ(nonce->size(), 32u);
    EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos) << *nonce;
    // Generator and validator must agree, or a sender's own nonces would be refused.
    EXPECT_TRUE(ValidNonce(*nonce));
    seen.insert(*nonce);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SigningTest, HeaderValueForms) {
  // Every text goes through all three checks, so a row also fixes what the other two make of it.
  // Sixty-four "f" characters, for example, are both a valid nonce and a valid digest.
  struct Case {
    // Owns its text, since the repeated-character rows are temporaries that a view would outlive.
    std::string text;
    bool nonce;
    bool digest;
    // Being optional keeps a rejected text apart from "0", which is a valid timestamp with value
    // 0.
    std::optional<int64_t> timestamp;
  };
  // Rows sit on both sides of each limit: 15 and 16, then 128 and 129 characters for a nonce, and
  // 63, 64 and 65 for a digest. The 19-digit INT64_MAX is also long enough to be a nonce, while
  // the 10-digit "1700000000" is not. Adding one to INT64_MAX overflows and must give nullopt, not
  // a wrapped or clamped value.
  const Case cases[] = {
      {std::string(16, 'a'), true, false, std::nullopt},
      {std::string(128, 'Z'), true, false, std::nullopt},
      {std::string(15, 'a'), false, false, std::nullopt},
      {std::string(129, 'a'), false, false, std::nullopt},
      {"0123456789abcdef-_ABC", true, false, std::nullopt},
      {"0123456789abcdef.", false, false, std::nullopt},
      {std::string(64, 'f'), true, true, std::nullopt},
      {std::string(64, 'F'), true, false, std::nullopt},
      {std::string(63, 'f'), true, false, std::nullopt},
      {std::string(65, '0'), true, false, std::nullopt},
      {"1700000000", false, false, 1700000000},
      {"0", false, false, 0},
      {"-5", false, false, -5},
      {"9223372036854775807", true, false, INT64_MAX},
      {"-9223372036854775808", true, false, INT64_MIN},
      {"9223372036854775808", true, false, std::nullopt},
      {"+5", false, false, std::nullopt},
      {"05", false, false, std::nullopt},
      {"-0", false, false, std::nullopt},
      {"5.0", false, false, std::nullopt},
      {" 5", false, false, std::nullopt},
      {"", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValidNonce(c.text), c.nonce);
    EXPECT_EQ(ValidHexDigest(c.text), c.digest);
    EXPECT_EQ(ParseTimestamp(c.text), c.timestamp);
  }
}

}  // namespace
}  // namespace zarn::wire
