// Actor: who a signed request is made by or for. Travels in the
// X-Zarn-Actor header as unpadded base64url of its compact JSON, written in
// field order with every empty field left out:
//
//   Actor{.service = "agent-gateway"}  ->  {"service":"agent-gateway"}
//                                      ->  eyJzZXJ2aWNlIjoiYWdlbnQtZ2F0ZXdheSJ9
//
// The gateway signs its own calls as kGatewayService; the panel's calls to
// the gateway carry kPanelService.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::json {
template <class Record>
class Table;
}  // namespace zarn::json

namespace zarn::gateway::protocol {

inline constexpr std::string_view kGatewayService = "agent-gateway";
inline constexpr std::string_view kPanelService = "php-panel";

struct Actor {
  int64_t user_id = 0;          // the panel user; 0 for a service, never negative
  bool is_admin = false;
  bool is_super_admin = false;
  bool can_manage = false;
  std::string service;          // "", kGatewayService or kPanelService

  static const json::Table<Actor>& JsonTable();

  friend bool operator==(const Actor&, const Actor&) = default;
};

// The actor of every call the gateway makes: only `service` "agent-gateway".
Actor GatewayActor();

// The X-Zarn-Actor text of `actor`; fails only when JSON encoding fails.
Result<std::string> EncodeActorHeader(const Actor& actor);

// Reads an X-Zarn-Actor text:
//   1. unpadded base64url ("=" refused): the decoder's error;
//   2. one JSON object, undeclared keys refused: the JSON decoder's error;
//   3. only white space after it, else ActorTrailingData();
//   4. user_id not negative and service "", "agent-gateway" or "php-panel",
//      else InvalidActor().
Result<Actor> DecodeActor(std::string_view header);

const Error& ActorTrailingData();  // "actor contains trailing data"
const Error& InvalidActor();       // "invalid actor"

}  // namespace zarn::gateway::protocol
