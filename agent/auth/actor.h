// Actor: the identity of the user on whose behalf a signed request is made,
// carried in the X-Zarn-Actor header as its JSON object in base64url without
// padding. Members, written in this order:
//
//   user_id          64-bit signed integer  always
//   is_admin         boolean                always
//   is_super_admin   boolean                always
//   can_manage       boolean                always
//   system_recovery  boolean                only when true
//   operation_id     text                   only when not empty
//
// A system-recovery actor is the panel acting as the system on one fenced
// operation: user 0, no privileges, and exactly the one operation it names.
// What it may do is decided by the request API and the recovery contract.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::json {
template <class Record>
class Table;
}  // namespace zarn::json

namespace zarn::auth {

struct Actor {
  int64_t user_id = 0;
  bool is_admin = false;
  bool is_super_admin = false;
  bool can_manage = false;
  bool system_recovery = false;
  std::string operation_id{};  // empty when the request names no operation

  // Checks, in order, stopping at the first failure:
  //   user_id < 0:                     "user_id cannot be negative"
  //   operation_id set but not 8-80 of A-Z a-z 0-9 _ -:
  //                                    "operation_id must be 8-80 URL-safe characters"
  //   system_recovery with a user_id other than 0 or any privilege:
  //                                    "system_recovery actor must be unprivileged with user_id 0"
  //   system_recovery without operation_id:
  //                                    "system_recovery actor must name one operation_id"
  Result<void> Validate() const;

  static const json::Table<Actor>& JsonTable();

  friend bool operator==(const Actor&, const Actor&) = default;
};

// The actor's compact JSON text (members as in the table above).
std::string EncodeActorJson(const Actor& actor);

// The X-Zarn-Actor header value: EncodeActorJson in base64url, no padding.
std::string EncodeActorHeader(const Actor& actor);

// Reads an X-Zarn-Actor header value:
//   1. base64url without padding; failure: "decode actor: <cause>";
//   2. one JSON object decoded strictly (an unknown member, such as the
//      gateway's "service", or a wrong JSON type fails with the reader's
//      error);
//   3. nothing but white space after it, else
//      "actor must contain exactly one JSON object";
//   4. Validate.
Result<Actor> decodeActor(std::string_view header_text);

}  // namespace zarn::auth
