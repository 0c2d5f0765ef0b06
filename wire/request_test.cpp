/*
 * Tests target parsing with a table of accepted and refused inputs, and header access with names
 * repeated in different letter case. The parsing rows check the decoded path against the raw one,
 * since only the decoded form may differ from what was received.
 */
#include "wire/request.h"

#include <gtest/gtest.h>

namespace zarn::wire {
namespace {

// The last three members are compared only when ok is true, so refused rows leave them empty.
struct ParseCase {
  std::string_view target;
  bool ok;
  std::string_view path;
  std::string_view raw_path;
  std::string_view raw_query;
};

TEST(ParseRequestUriTest, Table) {
  // "%2F" and "%2f" both decode to "/", yet raw_path keeps the letter case received. A "+" stays a
  // plus sign, and "%zz" is refused in the path but passes in the query.
  const ParseCase cases[] = {
      {"/", true, "/", "/", ""},
      {"/v1/vms", true, "/v1/vms", "/v1/vms", ""},
      {"/v1/vms?limit=5&x=%20", true, "/v1/vms", "/v1/vms", "limit=5&x=%20"},
      {"/v1/a%2Fb", true, "/v1/a/b", "/v1/a%2Fb", ""},
      {"/v1/a%2fb", true, "/v1/a/b", "/v1/a%2fb", ""},
      {"/v1/a+b", true, "/v1/a+b", "/v1/a+b", ""},
      {"/v1/%E2%9C%93", true, "/v1/\xE2\x9C\x93", "/v1/%E2%9C%93", ""},
      {"/v1/vms?", true, "/v1/vms", "/v1/vms", ""},
      {"/internal/agent/request?b=2&a=%31", true, "/internal/agent/request", "/internal/agent/request", "b=2&a=%31"},
      {"/v1/vms?a?b", true, "/v1/vms", "/v1/vms", "a?b"},
      {"/v1/vms??", true, "/v1/vms", "/v1/vms", "?"},
      {"/v1/x#frag", true, "/v1/x#frag", "/v1/x#frag", ""},  // a request target has no fragment
      {"//v1/vms", true, "//v1/vms", "//v1/vms", ""},         // never an authority
      {"/v1/%zz", false, "", "", ""},
      {"/v1/%2", false, "", "", ""},
      {"/v1/%", false, "", "", ""},
      {"/v1/vms?q=%zz", true, "/v1/vms", "/v1/vms", "q=%zz"},  // the query is not decoded
      {"", false, "", "", ""},
      {"v1/vms", false, "", "", ""},
      {"?a=b", false, "", "", ""},
      {"*", false, "", "", ""},
      {"http://host/v1/vms", false, "", "", ""},
      {"/v1/a\nb", false, "", "", ""},
      {"/v1/a\x7f", false, "", "", ""},
      {"/v1/vms?a=\tb", false, "", "", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "target=" << c.target);
    Result<RequestUrl> url = ParseRequestUri(c.target);
    // Stops at a mismatch, because the lines below read either the error or the URL according to
    // c.ok.
    ASSERT_EQ(url.has_value(), c.ok) << (url ? "" : url.error().message());
    if (!c.ok) {
      // Only the common prefix is pinned; the rest of the text may differ by cause.
      EXPECT_TRUE(url.error().message().starts_with("parse request target: ")) << url.error().message();
      continue;
    }
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->raw_path, c.raw_path);
    EXPECT_EQ(url->raw_query, c.raw_query);
  }
}

TEST(RequestHeadTest, HeaderLookupIgnoresCaseAndTakesTheFirstValue) {
  RequestHead head;
  head.headers = {{"Content-Type", "application/json"},
                  {"x-zarn-nonce", "first"},
                  {"X-ZARN-NONCE", "second"},
                  {"X-Empty", ""}};
  EXPECT_EQ(head.Header("X-Zarn-Nonce"), "first");
  EXPECT_EQ(head.Header("content-type"), "application/json");
  EXPECT_EQ(head.Header("X-Missing"), "");
  EXPECT_EQ(head.FirstHeader("X-Missing"), std::nullopt);
  // A header present with an empty value gives an engaged optional, unlike X-Missing above.
  ASSERT_TRUE(head.FirstHeader("x-empty").has_value());
  EXPECT_EQ(*head.FirstHeader("x-empty"), "");
  // One letter short of a stored name: a prefix must not match.
  EXPECT_EQ(head.FirstHeader("X-Zarn-Nonc"), std::nullopt);
  EXPECT_EQ(head.HeaderValues("X-Zarn-Nonce"), (std::vector<std::string_view>{"first", "second"}));
}

TEST(RequestHeadTest, SetHeaderReplacesEveryLineOfTheName) {
  RequestHead head{"POST", {}, {{"x-zarn-nonce", "a"}, {"Accept", "b"}, {"X-ZARN-NONCE", "c"}}};
  EXPECT_EQ(head.HeaderValues("X-Zarn-Nonce"), (std::vector<std::string_view>{"a", "c"}));
  head.SetHeader("X-Zarn-Nonce", "d");
  EXPECT_EQ(head.HeaderValues("x-zarn-nonce"), (std::vector<std::string_view>{"d"}));
  // Three lines, less the two that matched, plus the new one: Accept must have survived.
  EXPECT_EQ(head.headers.size(), 2u);
}

}  // namespace
}  // namespace zarn::wire
