/*
 * Pins down the exact text of an encoded completion delivery, the inputs the encoder refuses, and
 * which Content-Type header lines count as JSON. The encoder cases start from sample completions,
 * some with one field changed, and compare the document or the kind of error returned. The content
 * type cases run from one table, so a new rule needs only a new row.
 */
#include "gateway/agent/completion_sink.h"

#include <gtest/gtest.h>

#include "base/json/binding.h"
#include "wire/completion_samples.h"

namespace zarn::gateway::agent {
namespace {

constexpr auto Succeeded = wire::SampleSucceededCompletion;
constexpr auto Failed = wire::SampleFailedCompletion;

TEST(EncodeCompletionDeliveryTest, ExactDocument) {
  Result<std::string> success = EncodeCompletionDelivery("7", Succeeded());
  ASSERT_TRUE(success.has_value());
  EXPECT_EQ(*success,
            R"({"type":"completion","id":"evt_0123456789abcdefghijklmnopqrstuvwxyzABCDE","agent_id":"7",)"
            R"("operation_id":"op-create-0001","action":"vm-create","resource_id":"vm.42:a-b_c",)"
            R"("request_fingerprint":")" + std::string(64, 'f') +
                R"(","status":"succeeded","effect_may_have_applied":false,"safe_to_resubmit":false,)"
                R"("error_code":"","result":{"vm_id":"42"}})");

  wire::Completion spaced = Failed();
  spaced.result.text = "{ \"a\" : \"<&>\" }";
  Result<std::string> failure = EncodeCompletionDelivery("1234567890123456789", spaced);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find(R"("error_code":"result_unconfirmed","result":{"a":"\u003c\u0026\u003e"}})"),
            std::string::npos)
      << *failure;
}

TEST(EncodeCompletionDeliveryTest, RefusesBadInput) {
  // The ids fail in different ways: empty, zero, a leading zero, 20 digits, a letter, a sign. The
  // 19-digit id in the test above is accepted.
  for (std::string agent_id : {"", "0", "07", "12345678901234567890", "7a", "-7"}) {
    Result<std::string> encoded = EncodeCompletionDelivery(agent_id, Succeeded());
    ASSERT_FALSE(encoded.has_value()) << agent_id;
    EXPECT_TRUE(Is(encoded.error(), InvalidCompletionDelivery()));
  }
  wire::Completion invalid = Succeeded();
  // A succeeded completion with an error code contradicts itself, so it is refused as invalid
  // input.
  invalid.error_code = "x";
  EXPECT_TRUE(Is(EncodeCompletionDelivery("7", invalid).error(), InvalidCompletionDelivery()));

  wire::Completion huge = Succeeded();
  // The text is a valid JSON string, but its two quotes already put it two bytes over the limit,
  // so the error is the encoding failure and not the invalid input one.
  huge.result.text = "\"" + std::string(kMaxCompletionDeliveryBytes, 'a') + "\"";
  EXPECT_TRUE(Is(EncodeCompletionDelivery("7", huge).error(), EncodeCompletionDeliveryFailed()));
}

TEST(IsJsonContentTypeTest, Table) {
  struct Case {
    // One entry per header line, so a repeated line and no line at all are cases of their own.
    std::vector<std::string_view> lines;
    bool want;
  };
  const Case cases[] = {
      {{"application/json"}, true},
      {{"application/json; charset=UTF-8"}, true},
      {{"application/json; charset=utf-8"}, true},
      {{"Application/JSON;Charset=\"utf-8\""}, true},
      {{"application/json;"}, true},
      {{"text/json"}, false},
      {{"application/problem+json"}, false},
      {{"application/json; charset=latin1"}, false},
      {{"application/json; version=1"}, false},
      {{"application/json; charset=utf-8; charset=utf-8"}, false},
      {{"application/json; charset=utf-8; q=1"}, false},
      {{"application/json; charset"}, false},
      {{"application/json", "application/json"}, false},
      {{}, false},
      {{""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsJsonContentType(c.lines), c.want) << (c.lines.empty() ? "(none)" : c.lines[0]);
  }
}

}  // namespace
}  // namespace zarn::gateway::agent
