/*
 * Splits a request target into decoded path, raw path and raw query, and joins them again into the
 * text to be signed. Keeping the raw path lets the round trip preserve what decoding loses:
 * "/a%2fb" decodes to "/a/b" but is given back as "/a%2fb". Header names are matched by folding
 * ASCII letters only, independent of the locale.
 */
#include "gateway/internal/protocol/request.h"

#include <algorithm>

#include "base/encoding/url_path.h"

namespace zarn::gateway::protocol {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast and pass for
    // control bytes.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
  // The views point into `headers` and hold only until that list changes.
  std::vector<std::string_view> values;
  for (const auto& [line_name, value] : headers) {
    if (EqualFoldAscii(line_name, name)) values.push_back(value);
  }
  return values;
}

void Request::SetHeader(std::string_view name, std::string_view value) {
  // Runs before the new line is copied, so `name` and `value` must not be views into `headers`.
  std::erase_if(headers, [name](const auto& line) { return EqualFoldAscii(line.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

Result<RequestUrl> ParseRequestUrl(std::string_view target) {
  if (target.empty()) return Fail(NewError("parse request target: empty target"));
  if (HasControlByte(target)) return Fail(NewError("parse request target: control character in target"));
  std::string_view path = target;
  std::string_view query;
  if (const size_t question = target.find('?'); question != std::string_view::npos) {
    path = target.substr(0, question);
    query = target.substr(question + 1);
  }
  if (!path.starts_with('/')) return Fail(NewError("parse request target: target is not in origin form"));
  // Decoding follows the split, so "%3F" in the path becomes a "?" there and starts no query.
  Result<std::string> decoded = UnescapePath(path);
  if (!decoded) return Fail(Wrap("parse request target", decoded.error()));
  return RequestUrl{.path = std::move(*decoded), .raw_path = std::string(path), .raw_query = std::string(query)};
}

std::string RequestTarget(const RequestUrl& url) {
  std::string target = EscapedPath(url.path, url.raw_path);
  if (target.empty()) target.push_back('/');
  if (!url.raw_query.empty()) {
    target += '?';
    target += url.raw_query;
  }
  return target;
}

std::string RequestTarget(const Request& request) { return RequestTarget(request.url); }

}  // namespace zarn::gateway::protocol
