/*
 * Splits a request target into path and query and looks up or replaces header lines. Lookups scan
 * the list in order, ignoring ASCII case, and return views into the stored strings, so a result
 * must not be used after its header line is changed or removed.
 */
#include "wire/request.h"

#include "base/encoding/url_path.h"
#include "base/text/ascii.h"

namespace zarn::wire {
namespace {

bool ContainsControlByte(std::string_view text) {
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xE2 would be negative without the cast and be
    // taken for a control byte.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> RequestHead::FirstHeader(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (EqualsAsciiIgnoreCase(header_name, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view RequestHead::Header(std::string_view name) const {
  // An absent header and an empty one look the same here; FirstHeader tells them apart.
  return FirstHeader(name).value_or(std::string_view());
}

std::vector<std::string_view> RequestHead::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [header_name, value] : headers) {
    if (EqualsAsciiIgnoreCase(header_name, name)) values.push_back(value);
  }
  return values;
}

void RequestHead::SetHeader(std::string_view name, std::string_view value) {
  // The old lines go before the new one is copied, so name and value must not be views into this
  // list.
  std::erase_if(headers, [name](const auto& line) { return EqualsAsciiIgnoreCase(line.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

Result<RequestUrl> ParseRequestUri(std::string_view target) {
  // Checked before the split, so the query is covered too.
  if (ContainsControlByte(target)) {
    return Fail(NewError("parse request target: invalid control character in URL"));
  }
  if (target.empty()) return Fail(NewError("parse request target: empty url"));

  std::string_view path_text = target;
  std::string_view query_text;
  if (const size_t question = target.find('?'); question != std::string_view::npos) {
    path_text = target.substr(0, question);
    query_text = target.substr(question + 1);
  }
  // This also refuses "?a=b", whose path part is empty.
  if (!path_text.starts_with('/')) {
    return Fail(NewError("parse request target: invalid URI for request"));
  }

  Result<std::string> decoded = UnescapePath(path_text);
  if (!decoded) return Fail(Wrap("parse request target", decoded.error()));

  RequestUrl url;
  url.path = std::move(*decoded);
  url.raw_path = std::string(path_text);
  url.raw_query = std::string(query_text);
  return url;
}

}  // namespace zarn::wire
