// The panel URL rule: every URL the gateway calls the panel at is a fixed
// path on a literal loopback address, over http or https. The configuration
// and the panel clients apply the same rule; they word its failures
// differently, so the check answers with a PanelUrlFault.
//
//   Result<PanelUrl> url = ParsePanelUrl(text, kAgentAuthPath);
//   if (!url) return Fail(url.error());   // one of the four client errors
//   url->address, url->port               // where to connect
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::gateway::panel {

inline constexpr std::string_view kAgentAuthPath = "/api/internal/cloud/agent-auth";
inline constexpr std::string_view kIntrospectionPath = "/api/internal/cloud/session-introspection";
inline constexpr std::string_view kCompletionPath = "/api/internal/cloud/operation-completion";

inline constexpr size_t kMaxPanelUrlBytes = 2048;

// The first rule a URL breaks, in the order they are tested.
enum class PanelUrlFault {
  kNone,
  kInvalid,       // empty, over 2048 bytes, or holding NUL, CR, LF or "\"
  kNotFixedPath,  // not absolute http(s), user info, query, fragment, other
                  // path (as written), or a ":" with no port after it
  kNotLoopback,   // host is not a literal 127.0.0.0/8, its IPv4-mapped form or ::1
  kBadPort,       // port not a decimal 1..65535
};

PanelUrlFault CheckPanelUrl(std::string_view url, std::string_view fixed_path);

// A URL that passed the rule, taken apart for connecting.
struct PanelUrl {
  std::string text;       // the URL as given
  bool tls = false;       // https
  std::string scheme;     // "http" or "https" (lower case)
  std::string authority;  // host and port as written: "127.0.0.1:8443", "[::1]"; the Host header
  std::string address;    // the literal address without brackets: "::1"
  uint16_t port = 0;      // the given port, else 80 or 443
  std::string path;       // the fixed path
};

// CheckPanelUrl, then the parts. Fails with the client error of the fault.
Result<PanelUrl> ParsePanelUrl(std::string_view url, std::string_view fixed_path);

// The panel clients' errors for the four faults.
const Error& PanelUrlInvalid();       // "panel internal URL is invalid"
const Error& PanelUrlNotFixedPath();  // "panel internal URL must use its fixed path"
const Error& PanelUrlNotLoopback();   // "panel internal URL must use a literal loopback address"
const Error& PanelUrlBadPort();       // "panel internal URL has an invalid port"

// The client error of `fault` (kNone has none: do not ask).
const Error& ClientErrorOf(PanelUrlFault fault);

// The configuration's wording of `fault` for the key `key`:
// "<key> is invalid", "<key> must be its fixed local endpoint",
// "<key> must use a literal loopback address", "<key> has an invalid port";
// empty for kNone.
std::string ConfigMessageOf(PanelUrlFault fault, std::string_view key);

}  // namespace zarn::gateway::panel
