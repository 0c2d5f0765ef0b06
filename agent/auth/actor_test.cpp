/*
 * Pins down how an actor is written, checked and read back. Encoding is compared with exact JSON
 * text, validation with the exact message of the first rule broken, and decoding with whether it
 * succeeds and how its error message begins. Validation and decoding run through tables, whose
 * loops name the current row with SCOPED_TRACE. The last test joins both directions and compares
 * whole actors.
 */
#include "agent/auth/actor.h"

#include <gtest/gtest.h>

#include "base/encoding/base64url.h"

namespace zarn::auth {
namespace {

TEST(ActorTest, EncodesMembersInOrderAndOmitsEmptyOptionalOnes) {
  EXPECT_EQ(EncodeActorJson(Actor{}),
            R"({"user_id":0,"is_admin":false,"is_super_admin":false,"can_manage":false})");
  // This operation id would fail Validate, so the case also shows that encoding does not validate.
  // The angle brackets and the ampersand must come out as Unicode escapes.
  Actor full{.user_id = -7,
             .is_admin = true,
             .is_super_admin = true,
             .can_manage = true,
             .system_recovery = true,
             .operation_id = "op-<&>-12"};
  EXPECT_EQ(EncodeActorJson(full),
            R"({"user_id":-7,"is_admin":true,"is_super_admin":true,"can_manage":true,)"
            R"("system_recovery":true,"operation_id":"op-\u003c\u0026\u003e-12"})");
  EXPECT_EQ(EncodeActorHeader(Actor{}), Base64UrlEncode(EncodeActorJson(Actor{})));
}

struct ValidateCase {
  const char* name;
  Actor actor;
  std::string_view want;  // "" when valid
};

TEST(ActorTest, Validate) {
  constexpr std::string_view kBadOperation = "operation_id must be 8-80 URL-safe characters";
  constexpr std::string_view kPrivileged = "system_recovery actor must be unprivileged with user_id 0";
  // The rows also fix the order of the checks. An admin recovery actor without an operation id
  // reports the privilege message, so that rule comes before the missing id. A user_id of -1
  // likewise wins over the bad id "x".
  const ValidateCase cases[] = {
      {"empty actor", Actor{}, ""},
      {"ordinary user", Actor{.user_id = 12, .can_manage = true, .operation_id = "op_12345"}, ""},
      {"negative user", Actor{.user_id = -1}, "user_id cannot be negative"},
      {"negative user before a bad operation id", Actor{.user_id = -1, .operation_id = "x"},
       "user_id cannot be negative"},
      {"operation id of 7", Actor{.operation_id = "abcdefg"}, kBadOperation},
      {"operation id of 8", Actor{.operation_id = "abcdefgh"}, ""},
      {"operation id of 80", Actor{.operation_id = std::string(80, 'a')}, ""},
      {"operation id of 81", Actor{.operation_id = std::string(81, 'a')}, kBadOperation},
      {"operation id with a dot", Actor{.operation_id = "abcd.efgh"}, kBadOperation},
      {"system recovery", Actor{.system_recovery = true, .operation_id = "op-0001-abc"}, ""},
      {"system recovery without operation", Actor{.system_recovery = true},
       "system_recovery actor must name one operation_id"},
      {"system recovery with can_manage", Actor{.can_manage = true, .system_recovery = true, .operation_id = "op-00001"},
       kPrivileged},
      {"system recovery as admin", Actor{.is_admin = true, .system_recovery = true}, kPrivileged},
      {"system recovery as super admin", Actor{.is_super_admin = true, .system_recovery = true}, kPrivileged},
      {"system recovery as a user", Actor{.user_id = 3, .system_recovery = true, .operation_id = "op-0001-abc"},
       kPrivileged},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> result = c.actor.Validate();
    // Success is mapped to an empty string, so one comparison covers valid and invalid rows alike.
    EXPECT_EQ(result ? std::string() : result.error().message(), c.want);
  }
}

struct DecodeCase {
  const char* name;
  std::string header;
  bool ok;
  std::string_view error_prefix;  // when !ok
};

std::string Header(std::string_view json) { return Base64UrlEncode(json); }

TEST(ActorTest, DecodeActor) {
  // Two bytes of JSON encode to three characters, so the added "=" is the padding that ordinary
  // base64 would use, and it is still refused. The prefixes tell the stages apart: "decode actor:
  // " for the base64 text, "json: " for the object and its members, and the bare Validate message
  // for a well-formed but invalid actor.
  const DecodeCase cases[] = {
      {"empty object", Header("{}"), true, ""},
      {"white space around", Header(" {\"user_id\":5}\n "), true, ""},
      {"member names without regard to case", Header(R"({"USER_ID":5,"Can_Manage":true})"), true, ""},
      {"padding", Header("{}") + "=", false, "decode actor: "},
      {"standard alphabet", "eyJ1c2VyX2lkIjo1fQ+/", false, "decode actor: "},
      {"not base64", "!!!!", false, "decode actor: "},
      {"extra member", Header(R"({"user_id":1,"service":"gateway"})"), false, "json: "},
      {"wrong type", Header(R"({"user_id":"1"})"), false, "json: "},
      {"fractional user", Header(R"({"user_id":1.5})"), false, "json: "},
      {"array", Header("[]"), false, "json: "},
      {"not JSON", Header("hello"), false, "json: "},
      {"two objects", Header("{}{}"), false, "actor must contain exactly one JSON object"},
      {"trailing garbage", Header("{} x"), false, "actor must contain exactly one JSON object"},
      {"invalid actor", Header(R"({"user_id":-1})"), false, "user_id cannot be negative"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Actor> actor = decodeActor(c.header);
    // ASSERT ends the test on a mismatch, so the error is read below only when there is one.
    ASSERT_EQ(actor.has_value(), c.ok) << (actor ? "" : actor.error().message());
    if (!c.ok) {
      EXPECT_TRUE(actor.error().message().starts_with(c.error_prefix)) << actor.error().message();
    }
  }
}

TEST(ActorTest, DecodeRoundTripsEncode) {
  // This user_id is 2^53 + 1, which a double cannot hold. A decoder that read numbers through a
  // double would give 9007199254740992 and fail the comparison.
  const Actor actor{.user_id = 9007199254740993, .is_admin = true, .operation_id = "op-round-trip"};
  Result<Actor> decoded = decodeActor(EncodeActorHeader(actor));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, actor);
}

}  // namespace
}  // namespace zarn::auth
