/*
 * Table-driven checks of which source URLs, tokens and sizes are accepted, and of the exact public
 * code and text of each refusal. An accepted row is compared with the value the function returns.
 * A refused row goes through Refusal, which also checks the error's kind, so kind, code and
 * message are tested together. Sizes use one shared limit, and rows sit on both sides of each
 * bound.
 */
#include "agent/hypervisor/checks/source_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/hypervisor/hypervisor_error.h"

namespace zarn::hypervisor {
namespace {

constexpr int64_t kMiB = 1'048'576;
// 4 GiB, or 4,294,967,296 bytes: one more than a 32-bit unsigned integer can hold, so rows at the
// limit also need real 64-bit arithmetic.
constexpr int64_t kLimit = 4 * 1024 * kMiB;

// The public code and message of a refusal, checked to be an invalid request.
std::pair<std::string, std::string> Refusal(const Error& error) {
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this helper has one
  // to return.
  EXPECT_TRUE(Is(error, ErrInvalidRequest())) << error.message();
  const HypervisorError* failure = FindHypervisorError(error);
  // An empty code matches no expected pair, so the caller's comparison fails and prints the
  // message instead of reading through a null pointer.
  if (failure == nullptr) return {"", error.message()};
  return {failure->code(), failure->public_message()};
}

TEST(ValidateRemoteSourceTest, HttpsWithHostOnly) {
  const std::vector<std::string> accepted = {
      "https://images.example/a.qcow2",
      "HTTPS://images.example/a.qcow2",
      "https://images.example:8443/a?x=1&y=2",
      "https://192.0.2.10/a",
      "https://[2001:db8::1]:443/a",
  };
  for (const std::string& text : accepted) {
    Result<boost::urls::url> url = ValidateRemoteSource(text);
    // ASSERT leaves the test here on a refusal; the next line would otherwise read a value that is
    // not there.
    ASSERT_TRUE(url) << text << ": " << url.error().message();
    // The text must come back byte for byte: the upper-case scheme of the second row stays
    // upper-case and an explicit port 443 is kept.
    EXPECT_EQ(url->buffer(), text);
  }

  struct Refused {
    std::string url;
    bool parse_cause;  // a parse failure travels as the cause
  };
  // Only the last three rows fail to parse as an absolute URL. The others parse and then break a
  // rule, so their refusal has no cause to carry.
  const std::vector<Refused> refused = {
      {"http://images.example/a", false},
      {"ftp://images.example/a", false},
      {"https://user:pw@images.example/a", false},
      {"https://user@images.example/a", false},
      {"https://@images.example/a", false},  // empty user information
      {"https://images.example/a#part", false},
      {"https://images.example/a#", false},  // empty fragment
      {"https:///a", false},
      {"https://:443/a", false},  // a port alone
      {"https:images.example/a", false},
      {"//images.example/a", true},  // no scheme
      {"not a url", true},
      {"", true},
  };
  for (const Refused& c : refused) {
    Result<boost::urls::url> url = ValidateRemoteSource(c.url);
    ASSERT_FALSE(url) << c.url;
    EXPECT_EQ(Refusal(url.error()),
              std::make_pair(std::string("invalid_source_url"),
                             std::string("source_url must be an HTTPS URL without credentials or fragments")))
        << c.url;
    EXPECT_EQ(FindHypervisorError(url.error())->cause().has_value(), c.parse_cause) << c.url;
  }
}

TEST(ValidSourceTokenTest, EmptyOr32To512UrlSafeCharacters) {
  struct Case {
    std::string token;
    bool valid;
  };
  // All 66 allowed characters once; the length lies within 32 to 512, so the row can only fail on
  // a character.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~-";
  // The rows of 31 letters plus a suffix reach at least 32 bytes (33 with the two-byte UTF-8
  // letter), so the suffix is what refuses them, not the length.
  for (const Case& c : std::vector<Case>{
           {"", true},
           {std::string(31, 'a'), false},
           {std::string(32, 'a'), true},
           {alphabet, true},
           {std::string(512, '~'), true},
           {std::string(513, '~'), false},
           {std::string(31, 'a') + "/", false},
           {std::string(31, 'a') + "+", false},
           {std::string(31, 'a') + " ", false},
           {std::string(31, 'a') + "=", false},
           {std::string(31, 'a') + "\xc3\xa9", false},
       }) {
    EXPECT_EQ(ValidSourceToken(c.token), c.valid) << c.token.size() << " " << c.token;
  }
  EXPECT_EQ(Refusal(InvalidSourceToken()),
            std::make_pair(std::string("invalid_source_token"),
                           std::string("source_token must contain 32-512 URL-safe characters")));
}

TEST(ResolveImportSourceSizeTest, ContentLengthAndDeclaredSize) {
  const std::string out_of_range = "source image size is invalid or exceeds its limit";
  const std::string missing = "source image size is missing or exceeds its limit";
  const std::string mismatch = "source image size is invalid or does not match the expected size";
  struct Case {
    int64_t content_length;
    int64_t declared;
    int64_t want;         // the size, when `message` is empty
    std::string message;  // the refusal
  };
  // A Content-Length of 0 is a real answer and is refused as too small; only -1 falls back to the
  // declared size. An answer out of range gets the mismatch text even when nothing was declared.
  for (const Case& c : std::vector<Case>{
           // Content-Length alone: 1 MiB to the limit.
           {kMiB - 1, 0, 0, mismatch},
           {kMiB, 0, kMiB, ""},
           {kLimit, 0, kLimit, ""},
           {kLimit + 1, 0, 0, mismatch},
           {0, 0, 0, mismatch},
           // No Content-Length: the declared size, if any.
           {-1, 5 * kMiB, 5 * kMiB, ""},
           {-1, 0, 0, missing},
           // Both: they must agree.
           {5 * kMiB, 5 * kMiB, 5 * kMiB, ""},
           {5 * kMiB + 1, 5 * kMiB, 0, mismatch},
           {kLimit, kLimit, kLimit, ""},
           // A declared size out of range fails first, whatever the answer says.
           {5 * kMiB, kMiB - 1, 0, out_of_range},
           {-1, kLimit + 1, 0, out_of_range},
           {-1, -5, 0, out_of_range},
       }) {
    Result<int64_t> size = ResolveImportSourceSize(c.content_length, c.declared, kLimit);
    const std::string label = std::to_string(c.content_length) + " / " + std::to_string(c.declared);
    // An empty message marks a row that must succeed; continue then skips the refusal checks,
    // which would read an error that does not exist.
    if (c.message.empty()) {
      ASSERT_TRUE(size) << label << ": " << size.error().message();
      EXPECT_EQ(*size, c.want) << label;
      continue;
    }
    ASSERT_FALSE(size) << label;
    EXPECT_EQ(Refusal(size.error()), std::make_pair(std::string("invalid_source_size"), c.message)) << label;
  }
}

TEST(ValidateExpectedImportSourceSizeTest, AbsentOrWithinRange) {
  for (int64_t declared : {int64_t{0}, kMiB, kLimit}) {
    EXPECT_TRUE(ValidateExpectedImportSourceSize(declared, kLimit)) << declared;
  }
  // Here -1 is refused: it stands for "absent" only as a Content-Length, while an absent declared
  // size is 0.
  for (int64_t declared : {int64_t{-1}, int64_t{1}, kMiB - 1, kLimit + 1}) {
    Result<void> valid = ValidateExpectedImportSourceSize(declared, kLimit);
    ASSERT_FALSE(valid) << declared;
    EXPECT_EQ(Refusal(valid.error()),
              std::make_pair(std::string("invalid_source_size"),
                             std::string("source image size is invalid or exceeds its limit")));
  }
}

}  // namespace
}  // namespace zarn::hypervisor
