/*
 * Pins the exact JSON, the error texts and the limits of the control channel's message codec and
 * of the checks run on decoded messages. The receipt and request tests start from a value that
 * passes and then change it one member at a time, so a failure points at a single rule. Decode
 * errors are matched against their sentinel with Is(), the other refusals by their text or a plain
 * false. The tests share no mutable state and can run in any order.
 */
#include "agent/control/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/control/request_checks.h"

namespace zarn::control {
namespace {

TEST(DecodeMessageTest, ReadsEveryMemberAndRefusesBadForms) {
  // The blanks before and after the object are part of the test: white space around it is
  // accepted, while the first two table rows below fail for what follows a complete object.
  Result<Message> message = DecodeMessage(
      R"( {"type":"request","id":"abcdefgh","method":"GET","request_target":"/v1/vms",)"
      R"("body":"","headers":{"Accept":"application/json"}} )");
  ASSERT_TRUE(message.has_value()) << message.error().message();
  EXPECT_EQ(message->type, "request");
  EXPECT_EQ(message->headers.at("Accept"), "application/json");

  // Member names match without regard to case, as the JSON reader does.
  ASSERT_TRUE(DecodeMessage(R"({"TYPE":"completion_ack","Id":"abcdefgh"})").has_value());

  struct Case {
    const char* text;
    const Error* error;
  };
  // The first two rows hold a complete object with more text after it; the others fail in the
  // object itself. An array is well-formed JSON yet not an object, the number inside `headers`
  // shows that the type check reaches map values, and empty text is a decode failure, not an empty
  // message.
  const Case cases[] = {
      {R"({}{})", &TrailingData()},
      {R"({"type":"x"} x)", &TrailingData()},
      {R"({"type":"x","extra":1})", &DecodeFailed()},
      {R"({"type":1})", &DecodeFailed()},
      {R"({"headers":{"A":1}})", &DecodeFailed()},
      {R"([])", &DecodeFailed()},
      {R"({"type":)", &DecodeFailed()},
      {"", &DecodeFailed()},
  };
  for (const Case& c : cases) {
    Result<Message> decoded = DecodeMessage(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_TRUE(Is(decoded.error(), *c.error)) << c.text << ": " << decoded.error().message();
  }
}

TEST(ResponseTest, ErrorDocumentsAreExact) {
  // The body is itself a JSON document carried as a string, so each quote in it appears escaped
  // inside the envelope.
  EXPECT_EQ(EncodeResponse(ErrorResponse("abcdefgh", 504, "agent_request_timeout")),
            R"({"type":"response","id":"abcdefgh","status":504,"body":"{\"error\":{\"code\":\"agent_request_timeout\",)"
            R"(\"message\":\"Agent control request failed\",\"retryable\":false}}"})");
  EXPECT_EQ(NotDispatchedErrorResponse("abcdefgh", 503, "agent_busy").body,
            R"({"error":{"code":"agent_busy","dispatch_state":"not_dispatched",)"
            R"("message":"Agent control request was not dispatched","retryable":false}})");
  EXPECT_EQ(EncodeResponse(Response{"abcdefgh", 200, "<a&b>\n"}),
            R"({"type":"response","id":"abcdefgh","status":200,"body":"\u003ca\u0026b\u003e\n"})");
}

// Error code, result and both flags stay at their defaults, which the first encoding below relies
// on. The event id's 43 characters lie within the 8 to 128 that ValidControlId takes.
operation::CompletionReceipt ValidReceipt() {
  operation::CompletionReceipt receipt;
  receipt.event_id = std::string(43, 'E');
  receipt.operation_id = "op-12345678";
  receipt.action = "start-vm";
  receipt.resource_id = "6f1c2f44-5d9c-4d3c-8c7a-1b2c3d4e5f60";
  receipt.request_fingerprint = std::string(64, 'a');
  receipt.status = "succeeded";
  return receipt;
}

TEST(CompletionMessageTest, CarriesTheReceiptInOrder) {
  operation::CompletionReceipt receipt = ValidReceipt();
  Result<std::string> message = CompletionMessageFromReceipt(receipt);
  ASSERT_TRUE(message.has_value()) << message.error().message();
  // Members keep a fixed order that is not alphabetical, unlike the error documents. An empty
  // `error_code` is left out altogether, whereas a missing result is still written, as null.
  EXPECT_EQ(*message, R"({"type":"completion","id":")" + receipt.event_id +
                          R"(","operation_id":"op-12345678","action":"start-vm",)"
                          R"("resource_id":"6f1c2f44-5d9c-4d3c-8c7a-1b2c3d4e5f60","request_fingerprint":")" +
                          receipt.request_fingerprint +
                          R"(","status":"succeeded","effect_may_have_applied":false,"safe_to_resubmit":false,)"
                          R"("result":null})");

  receipt.status = "failed";
  receipt.error_code = "libvirt_unavailable";
  receipt.safe_to_resubmit = true;
  receipt.result = json::RawValue{R"({"a": [1, 2]})"};
  message = CompletionMessageFromReceipt(receipt);
  ASSERT_TRUE(message.has_value());
  EXPECT_THAT(*message, ::testing::HasSubstr(R"("safe_to_resubmit":true,"error_code":"libvirt_unavailable",)"
                                             R"("result":{"a":[1,2]}})"));
}

TEST(CompletionMessageTest, RefusesInvalidIdentity) {
  // Each copy has one bad identifier: an event id of 7 characters, one below the minimum; a
  // fingerprint in upper-case hex; an operation id with blanks. They share one error text, so a
  // caller cannot tell from it which identifier was refused.
  operation::CompletionReceipt short_event = ValidReceipt();
  short_event.event_id = "1234567";
  operation::CompletionReceipt bad_fingerprint = ValidReceipt();
  bad_fingerprint.request_fingerprint = std::string(64, 'A');
  operation::CompletionReceipt bad_operation = ValidReceipt();
  bad_operation.operation_id = "op id with spaces";
  for (const auto& receipt : {short_event, bad_fingerprint, bad_operation}) {
    Result<std::string> message = CompletionMessageFromReceipt(receipt);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().message(), "completion receipt identity is invalid");
  }
}

TEST(CanonicalHeaderKeyTest, FollowsMimeRules) {
  EXPECT_EQ(CanonicalHeaderKey("x-zarn-nonce"), "X-Zarn-Nonce");
  EXPECT_EQ(CanonicalHeaderKey("X-ZARN-CONTENT-SHA256"), "X-Zarn-Content-Sha256");
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

// ---- request checks ----

Message ValidRequest() {
  Message message;
  message.type = "request";
  message.id = "req-00000001";
  message.method = "POST";
  message.request_target = "/v1/vms/abc/start";
  message.body = "{}";
  // The content hash key is not in canonical form, which would end in Sha256, yet the request
  // passes: a sender need not use the spelling that CanonicalHeaderKey gives.
  message.headers = {{"X-Zarn-Timestamp", "1700000000"},
                     {"X-Zarn-Nonce", "nonce-nonce-nonce-1"},
                     {"X-Zarn-Content-SHA256", std::string(64, 'a')},
                     {"X-Zarn-Actor", "e30"},
                     {"X-Zarn-Signature", std::string(64, 'b')}};
  return message;
}

TEST(ValidateRequestTest, AcceptsAValidRequest) {
  EXPECT_TRUE(ValidateRequest(ValidRequest(), 1024).has_value());
  Message root = ValidRequest();
  // `/v1` alone passes, while `/v1vms` is refused in the table below, so matching the first three
  // characters is not enough.
  root.request_target = "/v1";
  EXPECT_TRUE(ValidateRequest(root, 1024).has_value());
  Message with_query = ValidRequest();
  with_query.request_target = "/v1/vms?state=running";
  with_query.headers["Accept"] = "application/json";
  with_query.headers["content-type"] = "application/json";
  EXPECT_TRUE(ValidateRequest(with_query, 1024).has_value());
  // The limit is inclusive: 1024 bytes pass at 1024, and the next test refuses 1025.
  Message full_body = ValidRequest();
  full_body.body = std::string(1024, 'x');
  EXPECT_TRUE(ValidateRequest(full_body, 1024).has_value());
}

TEST(ValidateRequestTest, RefusesEachFaultWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(Message&)> change;
    const char* error;
  };
  // The texts tell similar cases apart: an empty security value is "invalid" but an absent one
  // "missing". The second nonce key differs in case, so the map holds both entries, and they clash
  // once names are compared without case. The long target has 4 + 2045 = 2049 bytes.
  const std::vector<Case> cases = {
      {"short id", [](Message& m) { m.id = "1234567"; }, "invalid request envelope"},
      {"ticket member", [](Message& m) { m.ticket = "t"; }, "invalid request envelope"},
      {"session member", [](Message& m) { m.session_token = "t"; }, "invalid request envelope"},
      {"lower-case method", [](Message& m) { m.method = "get"; }, "unsupported request method"},
      {"HEAD", [](Message& m) { m.method = "HEAD"; }, "unsupported request method"},
      {"OPTIONS", [](Message& m) { m.method = "OPTIONS"; }, "unsupported request method"},
      {"bare question mark", [](Message& m) { m.request_target = "/v1/vms?"; }, "request target is not canonical"},
      {"number sign", [](Message& m) { m.request_target = "/v1/vms#x"; }, "invalid request target"},
      {"space", [](Message& m) { m.request_target = "/v1/vms x"; }, "invalid request target"},
      {"backslash", [](Message& m) { m.request_target = "/v1/vms\\x"; }, "invalid request target"},
      {"other version", [](Message& m) { m.request_target = "/v2/vms"; }, "invalid request target"},
      {"prefix only", [](Message& m) { m.request_target = "/v1vms"; }, "invalid request target"},
      {"empty target", [](Message& m) { m.request_target = ""; }, "invalid request target"},
      {"too long", [](Message& m) { m.request_target = "/v1/" + std::string(2045, 'a'); }, "invalid request target"},
      {"bad escape", [](Message& m) { m.request_target = "/v1/%zz"; }, "invalid request target"},
      {"body too large", [](Message& m) { m.body = std::string(1025, 'x'); }, "request body exceeds configured limit"},
      {"charset", [](Message& m) { m.headers["Content-Type"] = "application/json; charset=utf-8"; },
       "unsupported request header"},
      {"other header", [](Message& m) { m.headers["X-Other"] = "1"; }, "unsupported request header"},
      {"same header twice", [](Message& m) { m.headers["x-zarn-nonce"] = "nonce-nonce-nonce-2"; },
       "invalid security header"},
      {"empty security value", [](Message& m) { m.headers["X-Zarn-Nonce"] = ""; }, "invalid security header"},
      {"line feed in value", [](Message& m) { m.headers["X-Zarn-Nonce"] = "a\nb"; }, "invalid security header"},
      {"missing actor", [](Message& m) { m.headers.erase("X-Zarn-Actor"); }, "missing security header"},
  };
  for (const Case& c : cases) {
    Message message = ValidRequest();
    c.change(message);
    Result<void> result = ValidateRequest(message, 1024);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
  }
}

TEST(ConsoleOpenChecksTest, TicketAndSessionForms) {
  Message message;
  message.type = "console_open";
  message.id = "console-01";
  // Six bits per character make 43 * 6 = 258 bits, enough for 32 bytes; 42 characters give 252
  // bits, which hold 31 whole bytes. Taking one character away is therefore enough for a refusal.
  message.ticket = std::string(42, 'A') + "A";  // 43 characters, 32 bytes
  // Both values sit on the edge of what is accepted: 16 passes for the session id and 15 does not,
  // 512 passes for the token and 513 does not.
  message.session_id = std::string(16, 's');
  message.session_token = std::string(512, 't');
  EXPECT_TRUE(ValidConsoleOpen(message));

  Message short_ticket = message;
  short_ticket.ticket = std::string(42, 'A');  // 31 bytes
  Message short_session = message;
  short_session.session_id = std::string(15, 's');
  Message long_token = message;
  long_token.session_token = std::string(513, 't');
  Message with_method = message;
  with_method.method = "GET";
  for (const Message& bad : {short_ticket, short_session, long_token, with_method}) EXPECT_FALSE(ValidConsoleOpen(bad));
}

TEST(CompletionDispositionTest, OnlyTypeAndId) {
  Message ack;
  ack.type = "completion_ack";
  ack.id = "abcdefgh";
  EXPECT_TRUE(ValidCompletionDisposition(ack));
  ack.id = "abcdefg";
  EXPECT_FALSE(ValidCompletionDisposition(ack));
  // The id is made valid again first, so the refusal that follows comes from `method` alone.
  ack.id = "abcdefgh";
  ack.method = "GET";
  EXPECT_FALSE(ValidCompletionDisposition(ack));
}

}  // namespace
}  // namespace zarn::control
