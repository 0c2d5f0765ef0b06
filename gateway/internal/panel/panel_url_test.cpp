/*
 * Runs tables of URLs through the fault check and the parser, then pins the error each fault turns
 * into. The check is compared with the exact fault, so the tables also fix which rule wins when a
 * URL breaks several. The parser is tested on accepted URLs for its parts and on refused ones for
 * its errors.
 */
#include "gateway/internal/panel/panel_url.h"

#include <gtest/gtest.h>

namespace zarn::gateway::panel {
namespace {

TEST(PanelUrlTest, Faults) {
  using enum PanelUrlFault;
  // Held as a std::string so that a literal plus the path builds a string.
  const std::string path(kAgentAuthPath);
  struct Case {
    std::string url;
    PanelUrlFault want;
  };
  // The NUL case passes length 17, the 16 characters of the address part plus the NUL, because a
  // plain literal would stop at the NUL. The 2048 extra letters also spoil the path, yet kInvalid
  // wins since it is tested first. A port of letters counts as kNotFixedPath, while the digits 0,
  // 65536 and 000080 give kBadPort.
  const Case cases[] = {
      {"http://127.0.0.1" + path, kNone},
      {"https://[::1]:8443" + path, kNone},
      {"HTTP://127.0.0.5" + path, kNone},
      {"http://[::ffff:127.0.0.1]:80" + path, kNone},
      {"http://127.255.255.254:65535" + path, kNone},
      {"", kInvalid},
      {"http://127.0.0.1" + path + std::string(2048, 'a'), kInvalid},
      {"http://127.0.0.1\\" + path, kInvalid},
      {"http://127.0.0.1" + path + "\n", kInvalid},
      {std::string("http://127.0.0.1\0", 17) + path, kInvalid},
      {"http://127.0.0.1" + path + "/", kNotFixedPath},
      {"http://127.0.0.1" + path + "?", kNotFixedPath},
      {"http://127.0.0.1" + path + "?a=1", kNotFixedPath},
      {"http://127.0.0.1" + path + "#", kNotFixedPath},
      {"http://user@127.0.0.1" + path, kNotFixedPath},
      {"http://@127.0.0.1" + path, kNotFixedPath},
      {"ftp://127.0.0.1" + path, kNotFixedPath},
      {"http://127.0.0.1:" + path, kNotFixedPath},
      {"http://127.0.0.1/api/internal/cloud/agent%2Dauth", kNotFixedPath},
      {"http://127.0.0.1/api/internal/cloud/session-introspection", kNotFixedPath},
      {"127.0.0.1" + path, kNotFixedPath},
      {"http://127.0.0.1:abc" + path, kNotFixedPath},
      {"http://localhost" + path, kNotLoopback},
      {"http://10.0.0.1" + path, kNotLoopback},
      {"http://[::2]" + path, kNotLoopback},
      {"http://[::ffff:10.0.0.1]" + path, kNotLoopback},
      {"http://127.1" + path, kNotLoopback},
      {"http:" + path, kNotLoopback},
      {"http://127.0.0.1:0" + path, kBadPort},
      {"http://127.0.0.1:65536" + path, kBadPort},
      {"http://127.0.0.1:000080" + path, kBadPort},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckPanelUrl(c.url, kAgentAuthPath), c.want) << c.url;
  }
}

TEST(PanelUrlTest, ParsedParts) {
  struct Case {
    std::string url;
    bool tls;
    std::string authority;
    std::string address;
    uint16_t port;
  };
  const std::string path(kIntrospectionPath);
  // Without a written port the scheme decides, 80 or 443, and the authority stays free of it.
  // Brackets stay in the authority but not in the address.
  const Case cases[] = {
      {"http://127.0.0.1" + path, false, "127.0.0.1", "127.0.0.1", 80},
      {"HTTPS://127.0.0.1" + path, true, "127.0.0.1", "127.0.0.1", 443},
      {"https://[::1]:8443" + path, true, "[::1]:8443", "::1", 8443},
  };
  for (const Case& c : cases) {
    Result<PanelUrl> url = ParsePanelUrl(c.url, kIntrospectionPath);
    // Stops here on a refusal, since the checks below dereference the result.
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->scheme, c.tls ? "https" : "http");
    EXPECT_EQ(url->authority, c.authority);
    EXPECT_EQ(url->address, c.address);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, path);
  }
}

TEST(PanelUrlTest, ClientErrorsAreFixed) {
  EXPECT_TRUE(Is(ParsePanelUrl("", kAgentAuthPath).error(), PanelUrlInvalid()));
  EXPECT_TRUE(Is(ParsePanelUrl("http://127.0.0.1/x", kAgentAuthPath).error(), PanelUrlNotFixedPath()));
  // The path must be the fixed one here, or kNotFixedPath would be reported before the host is
  // judged.
  EXPECT_TRUE(Is(ParsePanelUrl("http://localhost/api/internal/cloud/agent-auth", kAgentAuthPath).error(),
                 PanelUrlNotLoopback()));
  EXPECT_TRUE(Is(ParsePanelUrl("http://127.0.0.1:0/api/internal/cloud/agent-auth", kAgentAuthPath).error(),
                 PanelUrlBadPort()));
  EXPECT_EQ(ConfigMessageOf(PanelUrlFault::kNotLoopback, "panel_agent_auth_url"),
            "panel_agent_auth_url must use a literal loopback address");
}

}  // namespace
}  // namespace zarn::gateway::panel
