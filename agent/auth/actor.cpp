/*
 * Turns an Actor into header text and back, with one field table driving the JSON in both
 * directions. Encoding goes from struct to JSON to base64url and does not call Validate, so an
 * actor that breaks the rules can still be encoded. Decoding reverses those steps and runs
 * Validate last, so a caller receives either an actor that passed every check or an error.
 */
#include "agent/auth/actor.h"

#include "base/encoding/base64url.h"
#include "base/json/binding.h"
#include "base/text/ascii.h"

namespace zarn::auth {
namespace {

// ^[A-Za-z0-9_-]{8,80}$
bool ValidOperationId(std::string_view id) {
  if (id.size() < 8 || id.size() > 80) return false;
  for (char c : id) {
    const bool url_safe =
        IsAsciiAlnum(c) || c == '_' || c == '-';
    if (!url_safe) return false;
  }
  return true;
}

}  // namespace

const json::Table<Actor>& Actor::JsonTable() {
  // Built on the first call and shared afterwards; the language makes this initialization
  // thread-safe, and the returned reference stays valid between calls.
  static const json::Table<Actor> table{
      json::Field("user_id", &Actor::user_id),
      json::Field("is_admin", &Actor::is_admin),
      json::Field("is_super_admin", &Actor::is_super_admin),
      json::Field("can_manage", &Actor::can_manage),
      json::Field("system_recovery", &Actor::system_recovery, json::kOmitEmpty),
      json::Field("operation_id", &Actor::operation_id, json::kOmitEmpty),
  };
  return table;
}

Result<void> Actor::Validate() const {
  if (user_id < 0) return Fail(NewError("user_id cannot be negative"));
  if (!operation_id.empty() && !ValidOperationId(operation_id)) {
    return Fail(NewError("operation_id must be 8-80 URL-safe characters"));
  }
  if (system_recovery) {
    if (user_id != 0 || is_admin || is_super_admin || can_manage) {
      return Fail(NewError("system_recovery actor must be unprivileged with user_id 0"));
    }
    // A non-empty id has already passed the format check above, so only absence is left to test.
    if (operation_id.empty()) return Fail(NewError("system_recovery actor must name one operation_id"));
  }
  return {};
}

std::string EncodeActorJson(const Actor& actor) {
  // An Actor holds only strings, integers and booleans, which always encode.
  Result<std::string> text = json::Encode(actor);
  return text ? std::move(*text) : std::string();
}

std::string EncodeActorHeader(const Actor& actor) { return Base64UrlEncode(EncodeActorJson(actor)); }

Result<Actor> decodeActor(std::string_view header_text) {
  Result<std::string> decoded = Base64UrlDecode(header_text);
  if (!decoded) return Fail(Wrap("decode actor", decoded.error()));

  Actor actor;
  // Decoding stops after the first value and yields the offset where it ended. Without the trailer
  // check that follows, a second object after the first would go unnoticed.
  Result<size_t> end = json::DecodeFirstValue(*decoded, actor, json::DecodeOptions{.mode = json::Mode::kStrict});
  if (!end) return Fail(end.error());
  if (!json::CheckTrailer(*decoded, *end)) return Fail(NewError("actor must contain exactly one JSON object"));
  // Well-typed JSON can still break the rules between fields: system_recovery true with user_id 5
  // decodes, then fails here.
  if (Result<void> valid = actor.Validate(); !valid) return Fail(valid.error());
  return actor;
}

}  // namespace zarn::auth
