/*
 * Feeds request bodies from memory and collects answers there. StringBody hands out its text in
 * pieces behind an advancing offset. The capturing writer settles a status before it stores body
 * bytes, up to its limit.
 */
#include "agent/api/http.h"

#include <algorithm>
#include <cstring>

#include "base/text/ascii.h"

namespace zarn::api {
namespace {

const Error& CapturedBodyFull() {
  static const Error error = NewError("response body exceeds the capture limit");
  return error;
}

}  // namespace

Result<size_t> StringBody::Read(char* buffer, size_t capacity) {
  // At the end of the text this gives 0, the end-of-body signal.
  size_t count = std::min(capacity, text_.size() - offset_);
  if (count > 0) std::memcpy(buffer, text_.data() + offset_, count);
  offset_ += count;
  return count;
}

wire::RequestHead HttpRequest::Head() const { return wire::RequestHead{method, url, headers}; }

void ResponseHeaders::Set(std::string_view name, std::string_view value) {
  for (auto& [existing_name, existing_value] : list_) {
    if (EqualsAsciiIgnoreCase(existing_name, name)) {
      // The name keeps the spelling it was first set with.
      existing_value = std::string(value);
      return;
    }
  }
  list_.emplace_back(std::string(name), std::string(value));
}

// The view points into the list, so a later Set can invalidate it.
std::string_view ResponseHeaders::Get(std::string_view name) const {
  for (const auto& [existing_name, existing_value] : list_) {
    if (EqualsAsciiIgnoreCase(existing_name, name)) return existing_value;
  }
  return {};
}

bool ResponseHeaders::Has(std::string_view name) const {
  return std::any_of(list_.begin(), list_.end(), [&](const auto& entry) { return EqualsAsciiIgnoreCase(entry.first, name); });
}

void CapturingResponseWriter::WriteHeader(int status) {
  // 0 means unset, so Write's implicit 200 never replaces an earlier nonzero status.
  if (status_ == 0) status_ = status;
}

Result<void> CapturingResponseWriter::Write(std::string_view bytes) {
  WriteHeader(200);
  // With a limit of 10 and 8 bytes held, a 5-byte write stores 2, then fails.
  size_t room = max_body_bytes_ - std::min(max_body_bytes_, body_.size());
  body_.append(bytes.substr(0, room));
  if (bytes.size() > room) return Fail(CapturedBodyFull());
  return {};
}

}  // namespace zarn::api
