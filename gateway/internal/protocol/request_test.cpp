/*
 * Pins the text that RequestTarget produces, both from hand-built URLs and after a round trip
 * through ParseRequestUrl, along with the targets that parsing refuses and the case-blind header
 * access.
 */
#include "gateway/internal/protocol/request.h"

#include <gtest/gtest.h>

namespace zarn::gateway::protocol {
namespace {

TEST(RequestTargetTest, FollowsTheSignedForm) {
  struct Case {
    RequestUrl url;
    std::string want;
  };
  const Case cases[] = {
      {{"/api/internal/cloud/agent-auth", "", ""}, "/api/internal/cloud/agent-auth"},
      {{"", "", ""}, "/"},
      {{"", "", "a=1"}, "/?a=1"},
      // The raw path survives when it encodes the decoded path.
      {{"/v1/vms/a/b", "/v1/vms/a%2Fb", "x=1&y=%41"}, "/v1/vms/a%2Fb?x=1&y=%41"},
      // A raw path that does not match the decoded one is replaced.
      {{"/v1/a b", "/v1/other", ""}, "/v1/a%20b"},
      {{"/v1/a b", "", ""}, "/v1/a%20b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestTarget(c.url), c.want) << c.want;
  }
}

TEST(ParseRequestUrlTest, KeepsRawPathAndQuery) {
  // "%31" encodes "1", but the query is never decoded, so it comes back as sent.
  Result<RequestUrl> url = ParseRequestUrl("/internal/agent/request?b=2&a=%31");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->path, "/internal/agent/request");
  EXPECT_EQ(url->raw_query, "b=2&a=%31");
  EXPECT_EQ(RequestTarget(*url), "/internal/agent/request?b=2&a=%31");

  // Escaping the decoded "/a/b" afresh could not restore the "%2f"; only the raw path holds it,
  // lower-case digit included.
  Result<RequestUrl> escaped = ParseRequestUrl("/a%2fb");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(escaped->path, "/a/b");
  EXPECT_EQ(RequestTarget(*escaped), "/a%2fb");

  // A lone "?" leaves an empty query, which the signed form leaves out.
  Result<RequestUrl> bare = ParseRequestUrl("/x?");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(RequestTarget(*bare), "/x");
}

TEST(ParseRequestUrlTest, RefusesMalformedTargets) {
  // In order: empty, no leading slash, absolute form, a control byte, an escape that is not hex,
  // and one cut short.
  for (std::string_view target : {"", "x/y", "http://h/x", "/a\nb", "/a%zz", "/a%2"}) {
    EXPECT_FALSE(ParseRequestUrl(target).has_value()) << target;
  }
}

TEST(RequestTest, HeadersIgnoreLetterCase) {
  // Two nonce lines differ only in letter case; SetHeader replaces both with one, which leaves two
  // lines with Accept.
  Request request{"POST", {}, {{"x-zarn-nonce", "a"}, {"Accept", "b"}, {"X-ZARN-NONCE", "c"}}};
  EXPECT_EQ(request.HeaderValues("X-Zarn-Nonce"), (std::vector<std::string_view>{"a", "c"}));
  request.SetHeader("X-Zarn-Nonce", "d");
  EXPECT_EQ(request.HeaderValues("x-zarn-nonce"), (std::vector<std::string_view>{"d"}));
  EXPECT_EQ(request.headers.size(), 2u);
}

}  // namespace
}  // namespace zarn::gateway::protocol
