/*
 * Checks and derives identifiers from request text, keeping no state apart from constant error
 * values. The fixed-alphabet checks share one bounded scan, while the UUID and snake-code checks
 * walk the text by position. An operation id is meant to be chosen and checked first; the UUID and
 * catalog id are then computed from its text alone, and neither derivation checks its argument.
 * Where several tests apply, the first to fail decides the error the caller gets.
 */
#include "agent/api/identifiers.h"

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <charconv>

#include "agent/hypervisor/checks/source_rules.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/text/ascii.h"

namespace zarn::api {
namespace {

// Both size limits are inclusive and count bytes. They are tested before the scan, so overlong
// text is refused without reading it. A min_size of 0 would accept empty text, because the loop
// would then have nothing to reject.
template <class Allowed>
bool AllOf(std::string_view text, size_t min_size, size_t max_size, Allowed allowed) {
  if (text.size() < min_size || text.size() > max_size) return false;
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

Error InvalidSourceURL(std::optional<Error> cause) {
  return hypervisor::NewError(hypervisor::ErrInvalidRequest(), "invalid_source_url",
                              "source_url must be an HTTPS URL without credentials or fragment", std::move(cause));
}

}  // namespace

bool ValidOperationIDText(std::string_view text) {
  return AllOf(text, 8, 80, [](char c) { return IsAsciiAlnum(c) || c == '_' || c == '-'; });
}

bool ValidPathIdentifier(std::string_view text) {
  return AllOf(text, 1, 128, [](char c) { return IsAsciiAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool ValidCatalogID(std::string_view text) { return AllOf(text, 32, 32, IsLowerHex); }

bool ValidSnapshotKey(std::string_view text) { return AllOf(text, 32, 32, IsLowerHex); }

bool ValidLowerSnakeCode(std::string_view text) {
  // Besides refusing bad ends, this guarantees that index 0 holds a letter, which the text[i - 1]
  // lookup below relies on.
  if (text.empty() || !IsAsciiLower(text.front()) || text.back() == '_') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool lower_alnum = IsAsciiLower(c) || IsAsciiDigit(c);
    if (c == '_') {
      // A doubled underscore is refused at its second one: "a__b" fails at i = 2.
      if (text[i - 1] == '_') return false;
    } else if (!lower_alnum) {
      return false;
    }
  }
  return true;
}

bool ValidVMUUID(std::string_view text) {
  // The fixed indexes below, up to 23, are in range only because of this test.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? text[i] != '-' : !IsAsciiHexDigit(text[i])) return false;
  }
  // Index 14 opens the third group and index 19 the fourth: in
  // "0f8fad5b-d9cb-469f-a165-70867728950e" they hold '4' and 'a'.
  const char version = text[14];
  const char variant = text[19];
  return version >= '1' && version <= '5' && std::string_view("89abAB").find(variant) != std::string_view::npos;
}

Result<std::string> ResolveOperationID(std::string_view actor_operation_id, std::string_view body_operation_id) {
  static const Error required = NewError("operation_id is required in X-Zarn-Actor or request body");
  static const Error differ = NewError("actor and body operation_id values differ");
  static const Error malformed = NewError("operation_id must contain 8-80 URL-safe characters");
  if (actor_operation_id.empty() && body_operation_id.empty()) return Fail(required);
  // Comparison comes before the character check, so two different malformed ids are reported as
  // differing.
  if (!actor_operation_id.empty() && !body_operation_id.empty() && actor_operation_id != body_operation_id) {
    return Fail(differ);
  }
  std::string_view chosen = actor_operation_id.empty() ? body_operation_id : actor_operation_id;
  if (!ValidOperationIDText(chosen)) return Fail(malformed);
  return std::string(chosen);
}

std::string OperationUUID(std::string_view operation_id) {
  Sha256Digest digest = Sha256(std::string("zarn-cloud-operation:").append(operation_id));
  std::string bytes(reinterpret_cast<const char*>(digest.data()), 16);
  // Keeps the low four bits and sets the version to 5: 0x3A becomes 0x5A. The next line keeps six
  // bits and sets the variant, so 0xFF becomes 0xBF.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x50);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  std::string hex = HexLower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// The prefix differs from the one in OperationUUID, so the two values for one operation id come
// from separate digests.
std::string OperationCatalogID(std::string_view operation_id) {
  return Sha256Hex(std::string("zarn-cloud-catalog:").append(operation_id)).substr(0, 32);
}

Result<void> ValidateImportSource(std::string_view source_url, std::string_view source_token, std::string_view sha256) {
  // The download's own URL rule, with the API's wording of the refusal.
  if (Result<boost::urls::url> url = hypervisor::ValidateRemoteSource(source_url); !url) {
    const hypervisor::HypervisorError* refusal = hypervisor::FindHypervisorError(url.error());
    // The refusal's own cause is carried along when there is one; the code and message stay the
    // same for each kind of bad URL.
    return Fail(InvalidSourceURL(refusal != nullptr ? refusal->cause() : std::nullopt));
  }
  // An empty digest means none was given and passes.
  if (!sha256.empty() && !AllOf(sha256, 64, 64, IsLowerHex)) {
    return Fail(hypervisor::NewError(hypervisor::ErrInvalidRequest(), "invalid_sha256",
                                     "sha256 must be 64 lowercase hexadecimal characters"));
  }
  if (!hypervisor::ValidSourceToken(source_token)) return Fail(hypervisor::InvalidSourceToken());
  return {};
}

std::optional<std::string> FirstQueryValue(const HttpRequest& request, std::string_view key) {
  // A query that does not parse gives the same answer as one without the key.
  if (auto params = boost::urls::parse_query(request.url.raw_query)) {
    for (auto param : *params) {
      if (param.key == key) return param.has_value ? std::string(param.value) : std::string();
    }
  }
  return std::nullopt;
}

Result<int64_t> OwnerFromRequest(const HttpRequest& request, const auth::Actor& actor) {
  static const Error invalid_owner = NewError("owner_id is invalid");
  static const Error other_owner = NewError("cannot access another owner's ISO");
  const std::string owner_text = FirstQueryValue(request, "owner_id").value_or("");
  if (owner_text.empty()) return actor.user_id;
  std::string_view digits = owner_text;
  // std::from_chars takes no leading plus, so "+5" is cut to "5". A lone "+" is kept and then
  // fails to parse.
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);  // a sign is allowed
  int64_t owner = 0;
  auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), owner);
  // The end test refuses trailing text such as "7x"; a number too large for int64_t fails through
  // status.
  if (status != std::errc() || end != digits.data() + digits.size() || owner <= 0) {
    return Fail(invalid_owner);
  }
  if (owner == actor.user_id || actor.is_admin || actor.is_super_admin) return owner;
  return Fail(other_owner);
}

}  // namespace zarn::api
