/*
 * Reads a request body up to a byte limit and supplies the untyped half of strict JSON decoding.
 * The decoder templates in the header call the helpers here in turn: the UTF-8 check, the wrapping
 * of a reader error, then the check of what follows the first value.
 */
#include "agent/api/body.h"

#include <algorithm>

#include "base/json/reader.h"
#include "base/text/utf8.h"

namespace zarn::api {

const Error& RequestBodyTooLarge() {
  static const Error error = NewError("request body too large");
  return error;
}

Result<std::string> ReadBoundedBody(HttpRequest& request, int64_t limit) {
  if (!request.body) return std::string();
  // The stream is released on every way out.
  std::shared_ptr<BodyReader> stream = std::move(request.body);
  // A negative limit becomes 0 before the cast, which would turn -5 into a huge size. With 0, an
  // empty body still passes and a single byte fails.
  const size_t allowed = static_cast<size_t>(std::max<int64_t>(limit, 0));
  std::string body;
  char buffer[16384];
  while (true) {
    // Never ask for more than one byte past the limit.
    size_t want = std::min(sizeof buffer, allowed + 1 - body.size());
    Result<size_t> count = stream->Read(buffer, want);
    if (!count) return Fail(count.error());
    // A count of 0 is the end of the stream.
    if (*count == 0) return body;
    body.append(buffer, *count);
    if (body.size() > allowed) return Fail(RequestBodyTooLarge());
  }
}

namespace body_internal {

Result<void> CheckUtf8(std::string_view body) {
  static const Error invalid_utf8 = NewError("invalid JSON: body must be valid UTF-8");
  if (!ValidUtf8(body)) return Fail(invalid_utf8);
  return {};
}

Error DecodeFailure(const Error& reader_error) { return Wrap("invalid JSON", reader_error); }

Result<void> CheckOneValue(std::string_view body, size_t end) {
  static const Error not_one_object = NewError("invalid JSON: exactly one object is required");
  if (!json::CheckTrailer(body, end)) return Fail(not_one_object);
  return {};
}

void WriteInvalidJson(ResponseWriter& writer, std::string_view message) {
  WritePreDispatchError(writer, 400, "invalid_json", message);
}

}  // namespace body_internal
}  // namespace zarn::api
