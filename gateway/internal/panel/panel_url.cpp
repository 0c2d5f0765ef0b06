/*
 * Decides whether a configured panel URL is acceptable and splits it into the parts HttpClient
 * needs. Check holds the whole rule and reports the first fault it meets, so the order of its
 * steps decides which message a URL with several faults gets. CheckPanelUrl asks for the verdict
 * alone, while ParsePanelUrl also takes the parts. ClientErrorOf and ConfigMessageOf turn the same
 * fault into an error for callers or a text that names the setting.
 */
#include "gateway/internal/panel/panel_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text/ascii.h"

namespace zarn::gateway::panel {
namespace {

// Judges the literal address and resolves nothing, so "localhost" is refused although it usually
// means loopback.
bool IsLoopbackHost(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: {
      const boost::urls::ipv6_address address = url.host_ipv6_address();
      if (address.is_loopback()) return true;
      // ::ffff:127.x.y.z
      return address.is_v4_mapped() && address.to_bytes()[12] == 127;
    }
    default:
      return false;  // host names, IPvFuture, no host
  }
}

// The port number, or 0 when `text` is not a decimal 1..65535.
uint16_t ParsePort(std::string_view text) {
  // Five digits at most keep the sum at 99999 or below, far from overflow. "70000" is read in full
  // and then refused by the range, while "00080" gives 80.
  if (text.empty() || text.size() > 5) return 0;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return (port >= 1 && port <= 65535) ? static_cast<uint16_t>(port) : 0;
}

// The rule; fills `parsed` when it passes.
PanelUrlFault Check(std::string_view text, std::string_view fixed_path, PanelUrl* parsed) {
  // The explicit length 4 is needed because the set begins with a NUL, which would otherwise end
  // it at once.
  if (text.empty() || text.size() > kMaxPanelUrlBytes ||
      text.find_first_of(std::string_view("\0\r\n\\", 4)) != std::string_view::npos) {
    return PanelUrlFault::kInvalid;
  }
  // The view points into `text` and owns nothing, so the parts are copied into strings below.
  boost::system::result<boost::urls::url_view> url = boost::urls::parse_uri(text);
  if (!url) return PanelUrlFault::kNotFixedPath;
  const std::string scheme = AsciiLower(url->scheme());
  if ((scheme != "http" && scheme != "https") || url->has_userinfo() || url->has_query() ||
      url->has_fragment() || url->encoded_path() != fixed_path || (url->has_port() && url->port().empty())) {
    return PanelUrlFault::kNotFixedPath;
  }
  if (!IsLoopbackHost(*url)) return PanelUrlFault::kNotLoopback;
  uint16_t port = scheme == "https" ? 443 : 80;
  if (url->has_port()) {
    port = ParsePort(url->port());
    if (port == 0) return PanelUrlFault::kBadPort;
  }
  if (parsed != nullptr) {
    parsed->text = std::string(text);
    parsed->tls = scheme == "https";
    parsed->scheme = scheme;
    // For "[::1]:8080" the authority keeps brackets and port, as the Host header needs, while the
    // address is plain "::1", as make_address and the certificate check need.
    parsed->authority = std::string(url->encoded_host_and_port());
    parsed->address = std::string(url->encoded_host_address());
    parsed->port = port;
    parsed->path = std::string(fixed_path);
  }
  return PanelUrlFault::kNone;
}

}  // namespace

const Error& PanelUrlInvalid() {
  static const Error error = NewError("panel internal URL is invalid");
  return error;
}

const Error& PanelUrlNotFixedPath() {
  static const Error error = NewError("panel internal URL must use its fixed path");
  return error;
}

const Error& PanelUrlNotLoopback() {
  static const Error error = NewError("panel internal URL must use a literal loopback address");
  return error;
}

const Error& PanelUrlBadPort() {
  static const Error error = NewError("panel internal URL has an invalid port");
  return error;
}

PanelUrlFault CheckPanelUrl(std::string_view url, std::string_view fixed_path) {
  return Check(url, fixed_path, nullptr);
}

Result<PanelUrl> ParsePanelUrl(std::string_view url, std::string_view fixed_path) {
  PanelUrl parsed;
  const PanelUrlFault fault = Check(url, fixed_path, &parsed);
  if (fault != PanelUrlFault::kNone) return Fail(ClientErrorOf(fault));
  return parsed;
}

// kNone has no error of its own and would come out as PanelUrlBadPort(), so call this only with a
// real fault, as ParsePanelUrl does.
const Error& ClientErrorOf(PanelUrlFault fault) {
  switch (fault) {
    case PanelUrlFault::kInvalid:
      return PanelUrlInvalid();
    case PanelUrlFault::kNotFixedPath:
      return PanelUrlNotFixedPath();
    case PanelUrlFault::kNotLoopback:
      return PanelUrlNotLoopback();
    case PanelUrlFault::kBadPort:
    case PanelUrlFault::kNone:
      break;
  }
  return PanelUrlBadPort();
}

std::string ConfigMessageOf(PanelUrlFault fault, std::string_view key) {
  switch (fault) {
    case PanelUrlFault::kNone:
      return {};
    case PanelUrlFault::kInvalid:
      return std::string(key) + " is invalid";
    case PanelUrlFault::kNotFixedPath:
      return std::string(key) + " must be its fixed local endpoint";
    case PanelUrlFault::kNotLoopback:
      return std::string(key) + " must use a literal loopback address";
    case PanelUrlFault::kBadPort:
      return std::string(key) + " has an invalid port";
  }
  return {};
}

}  // namespace zarn::gateway::panel
