/*
 * Converts actors to and from their header text, with one field table serving both directions.
 * Encoding goes from record to JSON to base64url. Decoding reverses that and then checks what the
 * JSON types cannot express: nothing after the object, no negative user and a known service.
 */
#include "gateway/internal/protocol/actor.h"

#include "base/encoding/base64url.h"
#include "base/json/binding.h"

namespace zarn::gateway::protocol {

const json::Table<Actor>& Actor::JsonTable() {
  // The order here is the order of keys in the encoded text, which the signature covers.
  static const json::Table<Actor> table{
      json::Field("user_id", &Actor::user_id, json::kOmitEmpty),
      json::Field("is_admin", &Actor::is_admin, json::kOmitEmpty),
      json::Field("is_super_admin", &Actor::is_super_admin, json::kOmitEmpty),
      json::Field("can_manage", &Actor::can_manage, json::kOmitEmpty),
      json::Field("service", &Actor::service, json::kOmitEmpty),
  };
  return table;
}

const Error& ActorTrailingData() {
  static const Error error = NewError("actor contains trailing data");
  return error;
}

const Error& InvalidActor() {
  static const Error error = NewError("invalid actor");
  return error;
}

Actor GatewayActor() { return Actor{.service = std::string(kGatewayService)}; }

Result<std::string> EncodeActorHeader(const Actor& actor) {
  Result<std::string> encoded = json::Encode(actor);
  if (!encoded) return Fail(encoded.error());
  return Base64UrlEncode(*encoded);
}

Result<Actor> DecodeActor(std::string_view header) {
  Result<std::string> text = Base64UrlDecode(header);
  if (!text) return Fail(text.error());
  Actor actor;
  Result<size_t> end = json::DecodeFirstValue(*text, actor);
  if (!end) return Fail(end.error());
  // Scanning starts just past the first value. For {"service":"php-panel"}{} that is index 23, the
  // second "{", which is refused.
  for (size_t i = *end; i < text->size(); ++i) {
    if (!json::IsSpace((*text)[i])) return Fail(ActorTrailingData());
  }
  // An empty service is accepted, so {} decodes to an actor with user 0 and no rights.
  const bool known_service =
      actor.service.empty() || actor.service == kGatewayService || actor.service == kPanelService;
  if (actor.user_id < 0 || !known_service) return Fail(InvalidActor());
  return actor;
}

}  // namespace zarn::gateway::protocol
