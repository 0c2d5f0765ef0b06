#include "agent/config/panel_origin.h"

#include <string>

#include <gtest/gtest.h>

namespace zarn::config {
namespace {

constexpr std::string_view kOk = "";
constexpr std::string_view kShort = "panel_url must be an HTTPS origin";
constexpr std::string_view kLong = "panel_url must be an HTTPS origin without credentials, path, query, or fragment";
constexpr std::string_view kPort = "panel_url contains an invalid port";

struct OriginCase {
  std::string text;
  std::string_view want;  // kOk or the failure text
};

TEST(ValidatePanelOriginTest, Table) {
  const OriginCase cases[] = {
      // Accepted origins.
      {"https://panel.example.com", kOk},
      {"https://panel.example.com/", kOk},
      {"HTTPS://panel.example.com:8443", kOk},
      {"hTTpS://panel.example.com", kOk},
      {"https://h:0080", kOk},
      {"https://h:1", kOk},
      {"https://h:65535", kOk},
      {"https://[::1]:8443", kOk},
      {"https://[::1]", kOk},
      {"https://[fe80::1%25eth0]:443", kOk},
      {"https://10.0.0.1:443", kOk},
      {"https://h%C3%A9.example", kOk},  // non-ASCII bytes may be escaped in a host

      // Invalid ports.
      {"https://panel.example.com:0", kPort},
      {"https://panel.example.com:65536", kPort},
      {"https://h:000", kPort},
      {"https://h:99999999999999999999999", kPort},
      {"https://[::1]:0", kPort},

      // Not a bare HTTPS origin.
      {"https://h:abc", kLong},  // does not parse
      {"https://h:", kLong},     // host ends with ":"
      {"https://h:443:", kLong},
      {"https://u:p@h", kLong},
      {"https://u@h", kLong},
      {"https://@h", kLong},
      {"https://h/x", kLong},
      {"https://h//", kLong},
      {"https://h/%2F", kLong},  // escaped path form
      {"https://h?", kLong},
      {"https://h?a=b", kLong},
      {"https://h/?", kLong},
      {"https://h#f", kLong},
      {"https://h#", kLong},
      {"https://h/#", kLong},
      {"https:h", kLong},  // opaque
      {"https:", kLong},
      {"https://", kLong},
      {"https:///", kLong},
      {"https://:443", kLong},  // empty host name
      {"https://[]", kLong},
      {"https://[::1", kLong},
      {"https://[::1]x", kLong},
      {"https://[panel.example.com]", kLong},  // brackets hold only IPv6
      {"https://[127.0.0.1]", kLong},
      {"https://%41", kLong},  // ASCII may not be escaped in a host
      {"https://h%zz", kLong},
      {"https://h p", kLong},
      {"https://h{x}", kLong},
      {"https://h\tx", kLong},  // a control byte inside
      {"https://h\x7f", kLong},
      {"http://h", kLong},
      {"ftp://h", kLong},
      {"//h", kLong},
      {"h", kLong},
      {":h", kLong},
      {"*", kLong},
      {"1https://h", kLong},
      {"https//h", kLong},

      // Not even text a URL could be.
      {"", kShort},
      {" https://h", kShort},
      {"https://h ", kShort},
      {"\thttps://h", kShort},
      {"https://h\n", kShort},
      {"https://h\r", kShort},
      {"https://h\\x", kShort},
      {std::string("https://h\0x", 11), kShort},
      {"https://h\xC2\xA0", kShort},      // NO-BREAK SPACE at the end
      {"\xE3\x80\x80https://h", kShort},  // IDEOGRAPHIC SPACE at the start
      {"https://h\xE2\x80\xA8", kShort},  // LINE SEPARATOR at the end
      {"https://" + std::string(2049 - 8, 'a'), kShort},
      {"https://" + std::string(2048 - 8, 'a'), kOk},
  };
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "panel_url=" << c.text);
    Result<void> result = validatePanelOrigin(c.text);
    if (c.want == kOk) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace zarn::config
