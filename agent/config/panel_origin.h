// The check of the configured panel address. The agent dials its control
// channel to this address and nothing else, so it must be a bare HTTPS
// origin: "https://host" or "https://host:port", with an optional "/".
//
// validatePanelOrigin reads the text the way Go's net/url.Parse does (scheme
// letters lowered, "[...]" IPv6 literals, percent escapes in the host only for
// non-ASCII bytes, the port after the last ":") and then applies the origin
// checks. It fails with exactly one of three texts:
//
//   "panel_url must be an HTTPS origin"
//       empty, longer than 2048 bytes, white space at either end, or a NUL,
//       carriage return, line feed or backslash anywhere;
//   "panel_url must be an HTTPS origin without credentials, path, query, or fragment"
//       does not parse, scheme other than https, no host name, user
//       information, an opaque part, a query (even a bare "?"), a fragment
//       (even a bare "#"), a path other than "" or "/", or a host ending in ":";
//   "panel_url contains an invalid port"
//       a port that is not a decimal number from 1 to 65535 ("0080" is 80).
//
// The texts never quote the configured value.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zarn::config {

Result<void> validatePanelOrigin(std::string_view text);

}  // namespace zarn::config
