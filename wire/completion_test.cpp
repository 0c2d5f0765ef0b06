/*
 * Tests the completion rules and the JSON form of completions and their answers. The validation
 * table starts from the two valid samples and changes them row by row, so a refusal can be traced
 * to the change made in that row. The remaining tests pin the encoded text exactly where key
 * order, omitted members or preserved bytes matter. A change to the field tables or to the order
 * of checks in ValidateCompletion is likely to show up here.
 */
#include "wire/completion.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/binding.h"
#include "wire/completion_samples.h"

namespace zarn::wire {
namespace {

// These are pointers to the sample builders, so they can stand in the table as makers or be called
// to get a fresh record to change.
constexpr auto Succeeded = SampleSucceededCompletion;
constexpr auto Failed = SampleFailedCompletion;

TEST(ValidateCompletionTest, Table) {
  struct Case {
    std::string name;
    std::function<Completion()> make;
    // Names the expected error and not just a refusal, so a row also fails when the right input is
    // refused by the wrong group of rules.
    const Error* want;  // nullptr: valid
  };
  // Wraps a sample and a change into a maker that runs later. Both are captured by value because
  // the arguments are temporaries that are gone by the time the loop calls the maker; capturing by
  // reference would leave it dangling.
  auto with = [](Completion base, std::function<void(Completion&)> change) {
    return [base, change] {
      Completion completion = base;
      change(completion);
      return completion;
    };
  };
  // The failed sample has effect_may_have_applied set, so the "failed safe to resubmit" row must
  // clear it before setting the other flag, or the pair would be refused. The two rows with both
  // flags expect the event error even on success, because that check runs before the ones that
  // depend on the status. A row with one flag on success gets past it and reaches the success
  // error.
  const std::vector<Case> cases = {
      {"succeeded", Succeeded, nullptr},
      {"failed", Failed, nullptr},
      {"null result", with(Succeeded(), [](Completion& c) { c.result.text = "null"; }), nullptr},
      {"scalar result", with(Succeeded(), [](Completion& c) { c.result.text = " 7 "; }), nullptr},
      {"qualified action", with(Succeeded(), [](Completion& c) { c.action = "snapshot-create:root-disk:v2"; }),
       nullptr},
      {"failed safe to resubmit",
       with(Failed(), [](Completion& c) { c.effect_may_have_applied = false, c.safe_to_resubmit = true; }), nullptr},
      {"no result", with(Succeeded(), [](Completion& c) { c.result.text.clear(); }), &InvalidCompletionEvent()},
      {"broken result", with(Succeeded(), [](Completion& c) { c.result.text = "{"; }), &InvalidCompletionEvent()},
      {"two result values", with(Succeeded(), [](Completion& c) { c.result.text = "1 2"; }),
       &InvalidCompletionEvent()},
      {"wrong type", with(Succeeded(), [](Completion& c) { c.type = "response"; }), &InvalidCompletionEvent()},
      {"short id", with(Succeeded(), [](Completion& c) { c.id = "abc"; }), &InvalidCompletionEvent()},
      {"81-byte id", with(Succeeded(), [](Completion& c) { c.id = std::string(81, 'a'); }),
       &InvalidCompletionEvent()},
      {"operation id with dot", with(Succeeded(), [](Completion& c) { c.operation_id = "op.create.1"; }),
       &InvalidCompletionEvent()},
      {"action from digit", with(Succeeded(), [](Completion& c) { c.action = "1vm"; }), &InvalidCompletionEvent()},
      {"action with capital", with(Succeeded(), [](Completion& c) { c.action = "vm-Create"; }),
       &InvalidCompletionEvent()},
      {"action doubled separator", with(Succeeded(), [](Completion& c) { c.action = "vm--create"; }),
       &InvalidCompletionEvent()},
      {"action trailing separator", with(Succeeded(), [](Completion& c) { c.action = "vm:"; }),
       &InvalidCompletionEvent()},
      {"129-byte action", with(Succeeded(), [](Completion& c) { c.action = std::string(129, 'a'); }),
       &InvalidCompletionEvent()},
      {"resource from dash", with(Succeeded(), [](Completion& c) { c.resource_id = "-vm"; }),
       &InvalidCompletionEvent()},
      {"256-byte resource", with(Succeeded(), [](Completion& c) { c.resource_id = std::string(256, 'a'); }),
       &InvalidCompletionEvent()},
      {"upper-case fingerprint",
       with(Succeeded(), [](Completion& c) { c.request_fingerprint = std::string(64, 'F'); }),
       &InvalidCompletionEvent()},
      {"unknown status", with(Succeeded(), [](Completion& c) { c.status = "running"; }), &InvalidCompletionEvent()},
      {"both flags on success",
       with(Succeeded(), [](Completion& c) { c.effect_may_have_applied = c.safe_to_resubmit = true; }),
       &InvalidCompletionEvent()},
      {"both flags on failure",
       with(Failed(), [](Completion& c) { c.effect_may_have_applied = c.safe_to_resubmit = true; }),
       &InvalidCompletionEvent()},
      {"failed without code", with(Failed(), [](Completion& c) { c.error_code.clear(); }),
       &InvalidFailedCompletion()},
      {"failed code with capital", with(Failed(), [](Completion& c) { c.error_code = "Result_unconfirmed"; }),
       &InvalidFailedCompletion()},
      {"failed code with hyphen", with(Failed(), [](Completion& c) { c.error_code = "result-unconfirmed"; }),
       &InvalidFailedCompletion()},
      {"failed code of 65", with(Failed(), [](Completion& c) { c.error_code = std::string(65, 'a'); }),
       &InvalidFailedCompletion()},
      {"succeeded with code", with(Succeeded(), [](Completion& c) { c.error_code = "oops"; }),
       &InvalidSuccessfulCompletion()},
      {"succeeded effect may have applied",
       with(Succeeded(), [](Completion& c) { c.effect_may_have_applied = true; }), &InvalidSuccessfulCompletion()},
      {"succeeded safe to resubmit", with(Succeeded(), [](Completion& c) { c.safe_to_resubmit = true; }),
       &InvalidSuccessfulCompletion()},
  };
  for (const Case& c : cases) {
    Result<void> valid = ValidateCompletion(c.make());
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(valid.has_value()) << c.name << ": " << valid.error().message();
    } else {
      // ASSERT stops the test here, since the next line reads an error that exists only after a
      // refusal.
      ASSERT_FALSE(valid.has_value()) << c.name;
      EXPECT_TRUE(Is(valid.error(), *c.want)) << c.name << ": " << valid.error().message();
    }
  }
  // The longest accepted code, to pair with the refused 65-byte row in the table. It is one
  // unbroken word of letters, so only its length is being tested.
  std::string code64(64, 'a');
  Completion longest = Failed();
  longest.error_code = code64;
  EXPECT_TRUE(ValidateCompletion(longest).has_value());
}

TEST(CompletionTest, DecodesStrictlyKeepingResultBytes) {
  // The uneven spacing, the trailing zero in 2.50 and the angle brackets are there on purpose:
  // parsing and writing the result again could alter them, so they show that the bytes are kept as
  // received.
  const std::string message =
      R"({"type":"completion","id":"evt_0123456789","operation_id":"op-0000001","action":"vm-create",)"
      R"("resource_id":"vm1","request_fingerprint":")" + std::string(64, '0') +
      R"(","status":"succeeded","effect_may_have_applied":false,"safe_to_resubmit":false,)"
      R"("result":{ "b" : [1, 2.50] , "a":"<x>" }})";
  Completion completion;
  ASSERT_TRUE(json::DecodeStrict(message, completion).has_value());
  EXPECT_EQ(completion.result.text, R"({ "b" : [1, 2.50] , "a":"<x>" })");
  // The message has no error_code key; strict decoding accepts that and leaves the member empty.
  EXPECT_TRUE(completion.error_code.empty());
  EXPECT_TRUE(ValidateCompletion(completion).has_value());

  // Dropping the final "}" and adding one more member keeps the text valid JSON, so the refusal
  // comes from the unknown key and not from broken syntax.
  Completion with_extra;
  EXPECT_FALSE(json::DecodeStrict(message.substr(0, message.size() - 1) + R"(,"extra":1})", with_extra).has_value());
}

TEST(CompletionTest, EncodesWithoutAnEmptyErrorCode) {
  Result<std::string> success = json::Encode(Succeeded());
  ASSERT_TRUE(success.has_value());
  // Comparing the whole text pins the key order and shows that result follows safe_to_resubmit
  // directly when there is no error code.
  EXPECT_EQ(*success,
            R"({"type":"completion","id":"evt_0123456789abcdefghijklmnopqrstuvwxyzABCDE",)"
            R"("operation_id":"op-create-0001","action":"vm-create","resource_id":"vm.42:a-b_c",)"
            R"("request_fingerprint":")" + std::string(64, 'f') +
                R"(","status":"succeeded","effect_may_have_applied":false,"safe_to_resubmit":false,)"
                R"("result":{"vm_id":"42"}})");

  // An empty result is still written, as null, unlike an empty error_code. Encoding does not
  // validate: ValidateCompletion would refuse this same record.
  Completion no_result = Failed();
  no_result.result.text.clear();
  Result<std::string> failure = json::Encode(no_result);
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->ends_with(R"("error_code":"result_unconfirmed","result":null})")) << *failure;
}

TEST(CompletionAnswerTest, TypeAndId) {
  // The braces fill type and then id by position, so swapping the members of CompletionAnswer
  // would break these texts.
  EXPECT_EQ(json::Encode(CompletionAnswer{std::string(kCompletionAckType), "evt_00000001"}).value(),
            R"({"type":"completion_ack","id":"evt_00000001"})");
  EXPECT_EQ(json::Encode(CompletionAnswer{std::string(kCompletionRetryType), "evt_00000001"}).value(),
            R"({"type":"completion_retry","id":"evt_00000001"})");
}

}  // namespace
}  // namespace zarn::wire
