/*
 * Checks what a caller states about a remote image before and while it is fetched: the address, an
 * optional token and the size. The functions are independent of each other, except that resolving
 * the size first applies the check of the declared size. Refusals are invalid request errors with
 * one code for each of the three subjects.
 */
#include "agent/hypervisor/checks/source_rules.h"

#include <boost/url/parse.hpp>

#include "agent/hypervisor/hypervisor_error.h"
#include "base/text/ascii.h"

namespace zarn::hypervisor {
namespace {

Error InvalidSourceUrl(std::optional<Error> cause) {
  return NewError(ErrInvalidRequest(), "invalid_source_url",
                  "source_url must be an HTTPS URL without credentials or fragments", std::move(cause));
}

Error InvalidSourceSize(std::string message) {
  return NewError(ErrInvalidRequest(), "invalid_source_size", std::move(message));
}

bool IsTokenCharacter(char c) { return IsAsciiAlnum(c) || c == '.' || c == '_' || c == '~' || c == '-'; }

}  // namespace

Result<boost::urls::url> ValidateRemoteSource(std::string_view source_url) {
  // parse_uri demands a scheme, so a relative reference fails here, and the parser's message is
  // kept as the cause.
  auto parsed = boost::urls::parse_uri(source_url);
  if (!parsed) return Fail(InvalidSourceUrl(zarn::NewError(parsed.error().message())));
  const boost::urls::url_view& url = *parsed;
  if (AsciiLower(url.scheme()) != "https" || url.encoded_host().empty() || url.has_userinfo() ||
      url.has_fragment()) {
    return Fail(InvalidSourceUrl(std::nullopt));
  }
  // The parsed view only points into source_url; the returned url owns a copy and may outlive it.
  return boost::urls::url(url);
}

bool ValidSourceToken(std::string_view token) {
  // An empty token means that none was given, which is allowed.
  if (token.empty()) return true;
  if (token.size() < 32 || token.size() > 512) return false;
  for (char c : token) {
    if (!IsTokenCharacter(c)) return false;
  }
  return true;
}

Error InvalidSourceToken() {
  return NewError(ErrInvalidRequest(), "invalid_source_token", "source_token must contain 32-512 URL-safe characters");
}

Result<void> ValidateExpectedImportSourceSize(int64_t declared, int64_t limit) {
  // A declared size of 0 means not declared and passes whatever the limit is.
  if (declared != 0 && (declared < kMinimumImportSourceSize || declared > limit)) {
    return Fail(InvalidSourceSize("source image size is invalid or exceeds its limit"));
  }
  return {};
}

Result<int64_t> ResolveImportSourceSize(int64_t content_length, int64_t declared, int64_t limit) {
  if (Result<void> valid = ValidateExpectedImportSourceSize(declared, limit); !valid) return Fail(valid.error());
  // A negative content length means the server gave none; the declared size, already checked
  // above, then stands in for it.
  if (content_length < 0) {
    if (declared > 0) return declared;
    return Fail(InvalidSourceSize("source image size is missing or exceeds its limit"));
  }
  // A reported length must satisfy the range by itself and equal the declared size if there is
  // one.
  if (content_length < kMinimumImportSourceSize || content_length > limit ||
      (declared > 0 && content_length != declared)) {
    return Fail(InvalidSourceSize("source image size is invalid or does not match the expected size"));
  }
  return content_length;
}

}  // namespace zarn::hypervisor
