/*
 * Judges the shape of control messages and changes nothing. ValidateRequest runs its checks from
 * cheap to detailed and stops at the first failure, handing the target and the headers to two
 * helpers, while the two bool checks only say yes or no. A message has to leave empty the members
 * that belong to other message kinds, so one message cannot pass as two kinds. Each error is a
 * function-local static, built on first use and shared by later calls.
 */
#include "agent/control/request_checks.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "base/encoding/base64url.h"
#include "base/text/ascii.h"
#include "wire/request.h"
#include "wire/signing.h"

namespace zarn::control {
namespace {

constexpr size_t kMaxTargetBytes = 2048;
constexpr std::string_view kJsonMediaType = "application/json";

const Error& InvalidEnvelope() {
  static const Error error = NewError("invalid request envelope");
  return error;
}
const Error& UnsupportedMethod() {
  static const Error error = NewError("unsupported request method");
  return error;
}
const Error& InvalidTarget() {
  static const Error error = NewError("invalid request target");
  return error;
}
const Error& NonCanonicalTarget() {
  static const Error error = NewError("request target is not canonical");
  return error;
}
const Error& BodyTooLarge() {
  static const Error error = NewError("request body exceeds configured limit");
  return error;
}
const Error& UnsupportedHeader() {
  static const Error error = NewError("unsupported request header");
  return error;
}
const Error& InvalidSecurityHeader() {
  static const Error error = NewError("invalid security header");
  return error;
}
const Error& MissingSecurityHeader() {
  static const Error error = NewError("missing security header");
  return error;
}

bool ValidSessionText(std::string_view text) {
  if (text.size() < 16 || text.size() > 512) return false;
  for (char c : text) {
    bool allowed = IsAsciiAlnum(c) || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

Result<void> CheckTarget(std::string_view target) {
  if (target.empty() || target.size() > kMaxTargetBytes) return Fail(InvalidTarget());
  // The explicit length 6 is needed because the set begins with NUL: a view built from the bare
  // literal would stop there, be empty and match nothing.
  if (target.find_first_of(std::string_view("\0\r\n\\# ", 6)) != std::string_view::npos) {
    return Fail(InvalidTarget());
  }
  // The slash in the prefix matters: "/v1/a" passes, while "/v10/a" and "/v1?x=1" are refused.
  if (target != "/v1" && !target.starts_with("/v1/")) return Fail(InvalidTarget());
  Result<wire::RequestUrl> url = wire::ParseRequestUri(target);
  if (!url) return Fail(InvalidTarget());
  // Writing the parsed URL out again and comparing refuses a target that parses but is spelled
  // differently from what wire::RequestTarget produces.
  if (wire::RequestTarget(*url) != target) return Fail(NonCanonicalTarget());
  return {};
}

Result<void> CheckHeaders(const std::map<std::string, std::string>& headers) {
  const std::array<std::string, 5> security_set = {
      CanonicalHeaderKey(wire::kTimestampHeader), CanonicalHeaderKey(wire::kNonceHeader),
      CanonicalHeaderKey(wire::kContentSha256Header), CanonicalHeaderKey(wire::kActorHeader),
      CanonicalHeaderKey(wire::kSignatureHeader)};
  std::set<std::string> seen;
  for (const auto& [name, value] : headers) {
    std::string key = CanonicalHeaderKey(name);
    bool is_security = std::find(security_set.begin(), security_set.end(), key) != security_set.end();
    if (!is_security) {
      // The value must match exactly, so "application/json; charset=utf-8" is refused as an
      // unsupported header.
      if ((key == "Accept" || key == "Content-Type") && value == kJsonMediaType) continue;
      return Fail(UnsupportedHeader());
    }
    // The map can hold two spellings of one name as separate entries; both give the same canonical
    // key, and the second insert fails. The insert comes last, so only a usable value is counted.
    if (value.empty() || value.find_first_of("\r\n") != std::string::npos || !seen.insert(key).second) {
      return Fail(InvalidSecurityHeader());
    }
  }
  // Only members of security_set get into `seen`, so equal sizes mean that none is absent.
  if (seen.size() != security_set.size()) return Fail(MissingSecurityHeader());
  return {};
}

}  // namespace

Result<void> ValidateRequest(const Message& message, int64_t max_body_bytes) {
  if (!ValidControlId(message.id) || !message.ticket.empty() || !message.session_id.empty() ||
      !message.session_token.empty()) {
    return Fail(InvalidEnvelope());
  }
  static constexpr std::array<std::string_view, 5> kMethods = {"GET", "PUT", "POST", "PATCH", "DELETE"};
  if (std::find(kMethods.begin(), kMethods.end(), message.method) == kMethods.end()) {
    return Fail(UnsupportedMethod());
  }
  if (Result<void> target = CheckTarget(message.request_target); !target) return target;
  // The comparison is signed, so a negative limit refuses even an empty body instead of turning
  // into a huge unsigned number. A body of exactly the limit passes.
  if (static_cast<int64_t>(message.body.size()) > max_body_bytes) return Fail(BodyTooLarge());
  return CheckHeaders(message.headers);
}

bool ValidTicket(std::string_view ticket) {
  // The size is tested on the decoded bytes; 32 bytes correspond to 43 characters of text.
  Result<std::string> raw = Base64UrlDecode(ticket);
  return raw.has_value() && raw->size() == 32;
}

bool ValidConsoleOpen(const Message& message) {
  return ValidControlId(message.id) && message.method.empty() && message.request_target.empty() &&
         message.body.empty() && message.headers.empty() && ValidTicket(message.ticket) &&
         ValidSessionText(message.session_id) && ValidSessionText(message.session_token);
}

bool ValidCompletionDisposition(const Message& message) {
  return ValidControlId(message.id) && message.method.empty() && message.request_target.empty() &&
         message.body.empty() && message.headers.empty() && message.ticket.empty() &&
         message.session_id.empty() && message.session_token.empty();
}

}  // namespace zarn::control
