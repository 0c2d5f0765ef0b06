/*
 * Checks a seed request for a virtual machine field by field and derives a host name from a
 * machine name. ValidateSeedRequest drives the work: it runs the helpers in a fixed order and
 * returns the first failure, so the order decides which error a caller sees when several fields
 * are bad. The helpers keep no state between calls apart from the compiled patterns. Network
 * checks come last and build on each other, since the gateway is judged against the prefix parsed
 * just before it. DefaultHostname stands apart and reports no errors.
 */
#include "agent/cloudinit/seed_validation.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include "agent/cloudinit/net_address.h"
#include "agent/cloudinit/root_password.h"
#include "base/encoding/hex.h"
#include "base/text/ascii.h"
#include "base/text/space.h"
#include "base/text/utf8.h"

namespace zarn::cloudinit {
namespace {

constexpr size_t kMaxSSHKeyLineBytes = 16384;
// Bounds both the decoded payload and the length prefix inside it. A payload of 8192 bytes takes
// 10924 base64 characters, so it still fits within the line limit above.
constexpr size_t kMaxSSHKeyPayloadBytes = 8192;
constexpr size_t kMinSSHKeyPayloadBytes = 8;
constexpr size_t kMaxStartupScriptBytes = 32768;
constexpr size_t kMaxHostnameBytes = 253;

// The function-local static compiles the pattern once, on first use, and C++ makes that
// initialisation thread-safe. One leading alphanumeric plus up to 62 more characters gives a limit
// of 63.
const RE2& VMNamePattern() {
  static const RE2 pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$");
  return pattern;
}

// A label is 1 to 63 characters and can't begin or end with a hyphen. The optional group lets a
// single character such as "a" pass; with it, the maximum is 1 + 61 + 1.
const RE2& HostnameLabelPattern() {
  static const RE2 pattern("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$");
  return pattern;
}

const RE2& InterfaceKeyPattern() {
  static const RE2 pattern("^[a-z][a-z0-9_-]{0,31}$");
  return pattern;
}

// ---- UUID ----

bool ValidUUID(std::string_view text) {
  if (text.size() != 36) return false;
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both ways: a dash in the wrong place, or another character where a dash belongs. The
    // 32 characters left over must then decode to 16 bytes.
    if (dash_position != (text[i] == '-')) return false;
    if (!dash_position) digits.push_back(text[i]);
  }
  Result<std::string> bytes = HexDecode(digits);
  if (!bytes || bytes->size() != 16) return false;
  // The version is the high nibble of byte 6 and the variant is the top two bits of byte 8, which
  // must be binary 10. In text, the third group starts with 1 to 5 and the fourth with 8, 9, a or
  // b.
  uint8_t version = static_cast<uint8_t>((*bytes)[6]) >> 4;
  uint8_t variant = static_cast<uint8_t>((*bytes)[8]);
  return version >= 1 && version <= 5 && (variant & 0xC0) == 0x80;
}

// ---- hostname ----

bool IsLowerCase(std::string_view text) {
  for (char c : text) {
    if (IsAsciiUpper(c)) return false;
  }
  return true;
}

// Consumes one label per pass. For "db.example" it matches "db", drops "db." and then matches
// "example", where no dot is found and the loop ends. An empty label, as in "a..b", fails the
// pattern.
bool ValidHostname(std::string_view hostname) {
  if (!IsLowerCase(hostname) || hostname.empty() || hostname.size() > kMaxHostnameBytes) return false;
  if (hostname.back() == '.') return false;
  while (true) {
    size_t dot = hostname.find('.');
    // When no dot is left, dot is npos and substr yields the whole remainder, so the last label is
    // checked before the return below.
    if (!RE2::FullMatch(hostname.substr(0, dot), HostnameLabelPattern())) return false;
    if (dot == std::string_view::npos) return true;
    hostname.remove_prefix(dot + 1);
  }
}

// ---- SSH key ----

// Splits on runs of Unicode white space, as strings.Fields does.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  size_t field_start = std::string_view::npos;
  while (pos < text.size()) {
    DecodedRune decoded = DecodeRune(text, pos);
    // A replacement rune counts as part of a field, so undecodable bytes never split one.
    bool space = decoded.rune != kReplacementRune && IsSpaceRune(decoded.rune);
    if (space && field_start != std::string_view::npos) {
      fields.push_back(text.substr(field_start, pos - field_start));
      field_start = std::string_view::npos;
    } else if (!space && field_start == std::string_view::npos) {
      field_start = pos;
    }
    pos += decoded.size;
  }
  if (field_start != std::string_view::npos) fields.push_back(text.substr(field_start));
  return fields;
}

int StandardBase64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with "=" padding: a multiple of four characters, padding
// only at the end.
std::optional<std::string> DecodeStandardBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t at = 0; at < text.size(); at += 4) {
    bool last_quad = at + 4 == text.size();
    int padding = 0;
    uint32_t group = 0;
    for (size_t i = 0; i < 4; ++i) {
      char c = text[at + i];
      if (c == '=' && last_quad && i >= 2) {
        ++padding;
        group <<= 6;
        continue;
      }
      int value = StandardBase64Value(c);
      // Once padding has begun, only more padding may follow, so "QQ=Q" is rejected here.
      if (value < 0 || padding > 0) return std::nullopt;
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

bool SupportedKeyType(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256",
                                                "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};
  for (std::string_view known : kTypes) {
    if (type == known) return true;
  }
  return false;
}

// The payload starts with its own type name as an SSH string (32-bit
// big-endian length, then the bytes), followed by key material.
bool PayloadNamesType(std::string_view payload, std::string_view type) {
  if (payload.size() < 4) return false;
  // The bytes go through uint8_t first so that values above 0x7F aren't sign-extended. The 64-bit
  // width keeps length + 4 from wrapping.
  uint64_t length = (static_cast<uint64_t>(static_cast<uint8_t>(payload[0])) << 24) |
                    (static_cast<uint64_t>(static_cast<uint8_t>(payload[1])) << 16) |
                    (static_cast<uint64_t>(static_cast<uint8_t>(payload[2])) << 8) |
                    static_cast<uint64_t>(static_cast<uint8_t>(payload[3]));
  if (length == 0 || length > kMaxSSHKeyPayloadBytes || length + 4 > payload.size()) return false;
  if (payload.substr(4, length) != type) return false;
  return payload.size() > length + 4;
}

Result<void> ValidateSSHKey(std::string_view key) {
  // The explicit length of 3 is needed because a view built from the bare literal would stop at
  // the NUL and leave it out of the search set.
  if (TrimSpace(key) != key || key.size() > kMaxSSHKeyLineBytes ||
      key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Fail(ErrSSHKeyNotOneLine());
  }
  std::vector<std::string_view> fields = SplitFields(key);
  // Type and payload are required and a third field is optional. A trailing comment containing a
  // space makes four fields and is refused.
  if (fields.size() < 2 || fields.size() > 3) return Fail(ErrSSHKeyInvalid());
  if (!SupportedKeyType(fields[0])) return Fail(ErrSSHKeyTypeUnsupported());
  std::optional<std::string> payload = DecodeStandardBase64(fields[1]);
  if (!payload || payload->size() < kMinSSHKeyPayloadBytes || payload->size() > kMaxSSHKeyPayloadBytes) {
    return Fail(ErrSSHKeyPayloadInvalid());
  }
  // Compares the type written in the line with the one embedded in the payload, so a key
  // relabelled with another supported type fails.
  if (!PayloadNamesType(*payload, fields[0])) return Fail(ErrSSHKeyTypeMismatch());
  return {};
}

// ---- password and script ----

Result<void> ValidatePassword(std::string_view password) {
  const std::optional<RootPasswordProblem> problem = FindRootPasswordProblem(password);
  if (!problem) return {};
  // Only a missing character class has its own error; every other problem is reported as a
  // character error.
  if (*problem == RootPasswordProblem::kMissingClass) return Fail(ErrPasswordClasses());
  return Fail(ErrPasswordCharacters());
}

// The limit counts bytes, not characters. NUL is valid UTF-8, so it needs its own search.
Result<void> ValidateStartupScript(std::string_view script) {
  if (script.size() > kMaxStartupScriptBytes || !ValidUtf8(script) ||
      script.find('\0') != std::string_view::npos) {
    return Fail(ErrStartupScriptInvalid());
  }
  return {};
}

// ---- network ----

Result<void> ValidateNetwork(const SeedRequest& request) {
  std::optional<std::array<uint8_t, 6>> mac = ParseMAC(request.MACAddress);
  // The lowest bit of the first byte marks a multicast address, which can't identify a single
  // interface; the all-zero address is refused too.
  if (!mac || ((*mac)[0] & 0x01) != 0 || *mac == std::array<uint8_t, 6>{}) return Fail(ErrMACInvalid());

  std::optional<IPv4Prefix> prefix = ParseIPv4Prefix(request.PublicIPCIDR);
  if (!prefix || prefix->length < 1 || prefix->length > 30) return Fail(ErrPublicIPCIDRInvalid());
  if (!IsPublicIPv4(prefix->address)) return Fail(ErrPublicIPNotPublic());
  IPv4 network = NetworkAddress(*prefix);
  IPv4 broadcast = LastAddress(*prefix);
  if (prefix->address == network || prefix->address == broadcast) return Fail(ErrPublicIPNetworkOrBroadcast());

  std::optional<IPv4> gateway = ParseIPv4(request.Gateway);
  if (!gateway || !PrefixContains(*prefix, *gateway) || *gateway == prefix->address || *gateway == network ||
      *gateway == broadcast) {
    return Fail(ErrGatewayInvalid());
  }

  if (request.DNSServers.empty() || request.DNSServers.size() > 4) return Fail(ErrDNSServerCount());
  // Duplicates are found by comparing parsed addresses rather than text. The list holds at most
  // four entries, so a linear scan is enough.
  std::vector<IPv4> seen;
  for (const std::string& server_text : request.DNSServers) {
    std::optional<IPv4> server = ParseIPv4(server_text);
    if (!server || !IsPublicIPv4(*server)) return Fail(ErrDNSServerNotPublic());
    for (IPv4 earlier : seen) {
      if (earlier == *server) return Fail(ErrDNSServerRepeated());
    }
    seen.push_back(*server);
  }

  if (!request.InterfaceKey.empty() && !RE2::FullMatch(request.InterfaceKey, InterfaceKeyPattern())) {
    return Fail(ErrInterfaceKeyInvalid());
  }
  return {};
}

}  // namespace

// Hostname, SSH key, root password and interface key may be empty, but the key and password can't
// both be. When both are given, both must pass.
Result<void> ValidateSeedRequest(const SeedRequest& request) {
  if (!ValidUUID(request.UUID)) return Fail(ErrUUIDInvalid());
  if (!RE2::FullMatch(request.Name, VMNamePattern())) return Fail(ErrNameInvalid());
  if (!request.Hostname.empty() && !ValidHostname(request.Hostname)) return Fail(ErrHostnameInvalid());
  if (!request.SSHPublicKey.empty()) {
    if (Result<void> key = ValidateSSHKey(request.SSHPublicKey); !key) return key;
  }
  if (request.RootPassword.empty() && request.SSHPublicKey.empty()) return Fail(ErrCredentialRequired());
  if (!request.RootPassword.empty()) {
    if (Result<void> password = ValidatePassword(request.RootPassword); !password) return password;
  }
  if (Result<void> script = ValidateStartupScript(request.StartupScript); !script) return script;
  return ValidateNetwork(request);
}

// Works byte by byte, so "Web_01.prod" becomes "web-01-prod" and a multi-byte character turns into
// several hyphens. A name without ASCII letters or digits gives an empty string, which callers
// must handle.
std::string DefaultHostname(std::string_view name) {
  std::string mapped;
  mapped.reserve(name.size());
  for (char c : name) {
    if (IsAsciiAlnum(c) || c == '-') {
      mapped.push_back(AsciiLower(c));
    } else {
      mapped.push_back('-');
    }
  }
  size_t first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return "";
  size_t last = mapped.find_last_not_of('-');
  std::string trimmed = mapped.substr(first, last - first + 1);
  // The mapping never lengthens a name, so this cut doesn't affect names that pass VMNamePattern,
  // which are at most 63 bytes.
  if (trimmed.size() > 63) trimmed.resize(63);
  return trimmed;
}

}  // namespace zarn::cloudinit
