/*
 * Escapes and unescapes URL paths byte by byte, and chooses which form of a path to send.
 * EscapedPath ties the rest together: it checks the raw form with ValidEncodedPath, decodes it
 * with UnescapePath to compare meanings, and falls back to EscapePath.
 */
#include "base/encoding/url_path.h"

#include "base/encoding/hex.h"
#include "base/text/ascii.h"

namespace zarn {
namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";

bool IsUnreserved(char c) {
  return IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Whether EscapePath keeps `c` as it is.
bool KeptInPath(char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}


}  // namespace

const Error& InvalidUrlEscape() {
  static const Error error = NewError("invalid URL escape");
  return error;
}

std::string EscapePath(std::string_view path) {
  std::string escaped;
  escaped.reserve(path.size());
  for (char c : path) {
    if (KeptInPath(c)) {
      escaped.push_back(c);
      continue;
    }
    // Unsigned, so that bytes from 0x80 up give valid table indexes: 0xC3 becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    escaped.push_back('%');
    escaped.push_back(kUpperDigits[byte >> 4]);
    escaped.push_back(kUpperDigits[byte & 0xF]);
  }
  return escaped;
}

// Accepts whatever EscapePath can produce, because "%" and the kept bytes all pass.
bool ValidEncodedPath(std::string_view raw) {
  for (char c : raw) {
    switch (c) {
      case '!': case '\'': case '(': case ')': case '*':  // sub-delims EscapePath would escape
      case '[': case ']':                                   // left alone by browsers
      case '%':                                             // an escape; decoded later
        continue;
      default:
        if (!KeptInPath(c)) return false;
    }
  }
  return true;
}

Result<std::string> UnescapePath(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      decoded.push_back(raw[i]);
      continue;
    }
    // An escape takes three bytes counting the "%". In "/a%2" the "%" is at index 2 of 4, which
    // leaves two, so it fails before reading past the end.
    if (raw.size() - i < 3) return Fail(InvalidUrlEscape());
    const int high = HexDigitValue(raw[i + 1]);
    const int low = HexDigitValue(raw[i + 2]);
    if (high < 0 || low < 0) return Fail(InvalidUrlEscape());
    decoded.push_back(static_cast<char>(high << 4 | low));
    // Skips both digits; the loop adds the third step. Decoded bytes are not scanned again, so
    // "%2541" gives "%41" and not "A".
    i += 2;
  }
  return decoded;
}

std::string EscapedPath(std::string_view decoded_path, std::string_view raw_path) {
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    Result<std::string> unescaped = UnescapePath(raw_path);
    // Raw "/a%2Fb" is kept for the decoded path "/a/b", but for "/a/c" it means something else and
    // is dropped. A failed decode also falls through to escaping.
    if (unescaped && *unescaped == decoded_path) return std::string(raw_path);
  }
  // EscapePath would turn this into "%2A".
  if (decoded_path == "*") return "*";
  return EscapePath(decoded_path);
}

}  // namespace zarn
