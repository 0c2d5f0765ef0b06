#include "agent/config/panel_origin.h"

#include <arpa/inet.h>

#include <array>
#include <optional>
#include <string>

#include "base/encoding/url_path.h"
#include "base/text/ascii.h"
#include "base/text/space.h"

namespace zarn::config {
namespace {

constexpr std::string_view kNotAnOrigin = "panel_url must be an HTTPS origin";
constexpr std::string_view kNotABareOrigin =
    "panel_url must be an HTTPS origin without credentials, path, query, or fragment";
constexpr std::string_view kInvalidPort = "panel_url contains an invalid port";

constexpr size_t kMaxPanelUrlBytes = 2048;

// ---- step 1: the raw text ----

bool PlausibleText(std::string_view text) {
  if (text.empty() || text.size() > kMaxPanelUrlBytes) return false;
  if (TrimSpace(text) != text) return false;  // leading or trailing white space
  return text.find_first_of(std::string_view("\0\r\n\\", 4)) == std::string_view::npos;
}

// ---- step 2: parsing as Go's net/url.Parse does ----

// What the origin checks need of a parsed URL.
struct ParsedUrl {
  std::string scheme;  // lower case
  bool has_user = false;
  std::string host;  // "name[:port]" with escapes resolved
  std::string opaque;
  std::string path;  // decoded
  bool has_raw_path = false;  // the path was written in a non-default escaped form
  std::string raw_query;
  bool force_query = false;  // a bare "?" ended the text
  bool has_fragment = false;  // a "#" appeared, even with nothing after it
};

int HexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool ContainsControlByte(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// ":" followed by decimal digits only, or nothing at all.
bool ValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

// Whether an ASCII byte must be percent-encoded inside a host.
bool HostNeedsEscape(unsigned char c) {
  if (IsAsciiAlpha(static_cast<char>(c)) || IsAsciiDigit(static_cast<char>(c))) return false;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
    case '-': case '_': case '.': case '~':
      return false;
    default:
      return true;
  }
}

enum class HostPart { kHost, kZone };

// Resolves percent escapes in a host (or an IPv6 zone). In a host an escape
// may only stand for a byte of 0x80 or above, or be "%25"; in a zone it may
// stand for any byte allowed in a host, or a blank. Plain ASCII bytes must be
// ones a host allows.
std::optional<std::string> UnescapeHost(std::string_view text, HostPart part) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !IsAsciiHexDigit(text[i + 1]) || !IsAsciiHexDigit(text[i + 2])) return std::nullopt;
      const auto value = static_cast<unsigned char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]));
      const bool percent = text.substr(i, 3) == "%25";
      if (part == HostPart::kHost && HexValue(text[i + 1]) < 8 && !percent) return std::nullopt;
      if (part == HostPart::kZone && !percent && value != ' ' && (value >= 0x80 || HostNeedsEscape(value))) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(value));
      i += 3;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && HostNeedsEscape(byte)) return std::nullopt;
    out.push_back(c);
    ++i;
  }
  return out;
}

bool ValidIpv6(const std::string& text) {
  in6_addr address;
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// The host of an authority: "[ipv6]" or "[ipv6%25zone]" with an optional
// port, or a name with an optional port after its last ":".
std::optional<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    const size_t zone = host.substr(0, close).find("%25");
    const std::string_view address = host.substr(1, (zone == std::string_view::npos ? close : zone) - 1);
    if (!ValidIpv6(std::string(address))) return std::nullopt;
    if (zone != std::string_view::npos) {
      std::optional<std::string> before = UnescapeHost(host.substr(0, zone), HostPart::kHost);
      std::optional<std::string> zone_text = UnescapeHost(host.substr(zone, close - zone), HostPart::kZone);
      std::optional<std::string> after = UnescapeHost(host.substr(close), HostPart::kHost);
      if (!before || !zone_text || !after) return std::nullopt;
      return *before + *zone_text + *after;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return UnescapeHost(host, HostPart::kHost);
}

// Splits a leading "scheme:" off. Returns false for a text that starts with
// ":". A text without a valid scheme keeps everything in `rest`.
bool SplitScheme(std::string_view text, std::string& scheme, std::string_view& rest) {
  rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsAsciiAlpha(c)) continue;
    if (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme.clear();
      scheme = AsciiLower(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    return true;
  }
  return true;
}

std::optional<ParsedUrl> ParseUrl(std::string_view text) {
  ParsedUrl url;
  if (const size_t hash = text.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    text = text.substr(0, hash);
  }
  if (ContainsControlByte(text)) return std::nullopt;
  if (text == "*") {
    url.path = "*";
    return url;
  }

  std::string_view rest;
  if (!SplitScheme(text, url.scheme, rest)) return std::nullopt;

  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    if (question == rest.size() - 1) {
      url.force_query = true;
    } else {
      url.raw_query = std::string(rest.substr(question + 1));
    }
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // A relative reference may not have a ":" in its first segment.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    const size_t at = authority.rfind('@');
    url.has_user = at != std::string_view::npos;
    std::optional<std::string> host = ParseHost(url.has_user ? authority.substr(at + 1) : authority);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
  }

  Result<std::string> path = UnescapePath(rest);
  if (!path) return std::nullopt;
  url.path = std::move(*path);
  url.has_raw_path = EscapePath(url.path) != rest;
  return url;
}

// ---- step 2 and 3: the origin checks ----

// Go's URL.Hostname and URL.Port: the port after the last ":" when only
// digits follow it, and the name without IPv6 brackets.
void SplitHostPort(std::string_view host, std::string_view& name, std::string_view& port) {
  name = host;
  port = {};
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (name.size() >= 2 && name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
}

bool IsBareHttpsOrigin(const ParsedUrl& url) {
  std::string_view name;
  std::string_view port;
  SplitHostPort(url.host, name, port);
  return url.scheme == "https" && !name.empty() && !url.has_user && url.opaque.empty() &&
         url.raw_query.empty() && !url.force_query && !url.has_fragment && !url.has_raw_path &&
         (url.path.empty() || url.path == "/") && !url.host.ends_with(':');
}

// A decimal port from 1 to 65535; leading zeros are allowed.
bool ValidPortNumber(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

}  // namespace

Result<void> validatePanelOrigin(std::string_view text) {
  if (!PlausibleText(text)) return Fail(NewError(std::string(kNotAnOrigin)));
  std::optional<ParsedUrl> url = ParseUrl(text);
  if (!url || !IsBareHttpsOrigin(*url)) return Fail(NewError(std::string(kNotABareOrigin)));

  std::string_view name;
  std::string_view port;
  SplitHostPort(url->host, name, port);
  if (!port.empty() && !ValidPortNumber(port)) return Fail(NewError(std::string(kInvalidPort)));
  return {};
}

}  // namespace zarn::config
