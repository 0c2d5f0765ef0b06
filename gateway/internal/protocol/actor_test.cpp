/*
 * Checks the actor header in both directions. Encoding is compared as exact JSON text, so key
 * order and omitted fields are fixed. Decoding is fed hand-written JSON instead of the encoder's
 * output, which lets it cover spacing and malformed input the encoder would not produce.
 */
#include "gateway/internal/protocol/actor.h"

#include <gtest/gtest.h>

#include "base/encoding/base64url.h"
#include "base/json/errors.h"

namespace zarn::gateway::protocol {
namespace {

TEST(ActorTest, EncodesOnlyPresentFieldsInOrder) {
  Result<std::string> gateway = EncodeActorHeader(GatewayActor());
  ASSERT_TRUE(gateway.has_value());
  EXPECT_EQ(*gateway, Base64UrlEncode(R"({"service":"agent-gateway"})"));

  Result<std::string> full = EncodeActorHeader(
      Actor{.user_id = 7, .is_admin = true, .is_super_admin = true, .can_manage = true, .service = "php-panel"});
  ASSERT_TRUE(full.has_value());
  // Decoded back to JSON so that a mismatch is readable and the order of all five keys is visible.
  EXPECT_EQ(*Base64UrlDecode(*full),
            R"({"user_id":7,"is_admin":true,"is_super_admin":true,"can_manage":true,"service":"php-panel"})");

  Result<std::string> empty = EncodeActorHeader(Actor{});
  ASSERT_TRUE(empty.has_value());
  // With every field at its default, the object remains but holds no keys.
  EXPECT_EQ(*Base64UrlDecode(*empty), "{}");
}

TEST(ActorTest, DecodesAcceptedActors) {
  struct Case {
    std::string json;
    Actor want;
  };
  // The last case has white space on both sides of the object, which the decoder must skip.
  const Case cases[] = {
      {R"({"service":"agent-gateway"})", Actor{.service = "agent-gateway"}},
      {R"({"service":"php-panel"})", Actor{.service = "php-panel"}},
      {"{}", Actor{}},
      {" {\"user_id\":3,\"can_manage\":true} \n", Actor{.user_id = 3, .can_manage = true, .service = ""}},
  };
  for (const Case& c : cases) {
    Result<Actor> actor = DecodeActor(Base64UrlEncode(c.json));
    ASSERT_TRUE(actor.has_value()) << c.json << ": " << actor.error().message();
    EXPECT_EQ(*actor, c.want) << c.json;
  }
}

TEST(ActorTest, RefusesBadActors) {
  struct Case {
    std::string header;
    const Error* want;  // nullptr: some decoder error
  };
  // The cases follow the decoder's stages: base64url, JSON, trailing data, then values.
  // {"user_id":-1} is well-formed JSON and fails only at the value check, whereas 1.5 already
  // fails as a number for an integer field. An empty header decodes to empty text, which holds no
  // JSON value.
  const Case cases[] = {
      {Base64UrlEncode(R"({"service":"billing"})"), &InvalidActor()},
      {Base64UrlEncode(R"({"user_id":-1})"), &InvalidActor()},
      {Base64UrlEncode(R"({"service":"php-panel"}{})"), &ActorTrailingData()},
      {Base64UrlEncode(R"({"service":"php-panel"} x)"), &ActorTrailingData()},
      {Base64UrlEncode(R"({"service":"php-panel","operation_id":"x"})"), &json::UnknownField()},
      {Base64UrlEncode(R"({"user_id":1.5})"), &json::BadNumber()},
      {Base64UrlEncode(R"(["php-panel"])"), nullptr},
      {Base64UrlEncode("{}") + "=", &InvalidBase64Url()},
      {"e30=", &InvalidBase64Url()},  // "{}" with padding
      {"", nullptr},
  };
  for (const Case& c : cases) {
    Result<Actor> actor = DecodeActor(c.header);
    ASSERT_FALSE(actor.has_value()) << c.header;
    // Without a named error, being refused is all that the case demands.
    if (c.want != nullptr) {
      EXPECT_TRUE(Is(actor.error(), *c.want)) << c.header << ": " << actor.error().message();
    }
  }
}

}  // namespace
}  // namespace zarn::gateway::protocol
