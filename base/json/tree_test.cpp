/*
 * Checks the generic JSON tree by parsing text, inspecting or rewriting it, and comparing the
 * outcome with exact values. The cases cover number formatting, member order and repeated names,
 * access by kind, building by hand, the errors for bad input and the depth limit. ASSERT checks
 * come before a result is dereferenced, so a failed parse ends the test instead of reading a
 * missing value.
 */
#include "base/json/tree.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json/errors.h"

namespace zarn::json {
namespace {

// Turns errors into text too, so a row that fails to parse or write shows up as a readable
// mismatch.
std::string Rewrite(std::string_view text) {
  Result<Value> value = ParseValue(text);
  if (!value) return "error: " + value.error().message();
  Result<std::string> written = ToJson(*value);
  if (!written) return "error: " + written.error().message();
  return *written;
}

TEST(TreeTest, RewritesLikeAGenericGoValue) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  // The number rows mark where the format changes: 0.000001 stays plain but 1e-7 takes an
  // exponent, and 1e21 gets one with a plus sign. The 21-digit integer loses its last digits
  // because a double cannot hold them, and zeros fill their places.
  const Case cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"1.0", "1"},
      {"1e3", "1000"},
      {"-0", "-0"},
      {"0.000001", "0.000001"},
      {"1E-7", "1e-7"},
      {"123456789012345678901", "123456789012345680000"},
      {"1e21", "1e+21"},
      {"1e-400", "0"},
      {R"("a\u003c\u2028")", R"("a\u003c\u2028")"},
      {"[1, [2, []], {}]", "[1,[2,[]],{}]"},
      {R"({"b": 1, "a": {"z": 2, "y": 3}, "B": 4, "é": 5, "ab": 6})",
       R"({"B":4,"a":{"y":3,"z":2},"ab":6,"b":1,"é":5})"},  // names sorted by bytes
  };
  for (const Case& c : cases) EXPECT_EQ(Rewrite(c.text), c.written) << c.text;
}

TEST(TreeTest, KeepsInputOrderAndLastDuplicateWinsInFirstPosition) {
  Result<Value> value = ParseValue(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(value.has_value());
  const Value::Object* members = value->AsObject();
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].name, "b");
  EXPECT_EQ((*members)[0].value.AsNumber(), 3.0);
  EXPECT_EQ((*members)[1].name, "a");
}

TEST(TreeTest, DuplicatesInLargeObjects) {
  // Past the size where the reader switches from a linear search to an index.
  std::string text = "{";
  // Adds k0 to k39. The reader builds its index when it meets k17, so k3 enters it during the
  // build and k39 is added to it one at a time.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Two names repeat and k40 is new, which makes 41 members rather than 43.
  text += R"("k3": "again", "k39": "last", "k40": 40})";
  Result<Value> value = ParseValue(text);
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->AsObject()->size(), 41u);
  EXPECT_EQ(*value->Find("k3")->AsString(), "again");
  EXPECT_EQ(*value->Find("k39")->AsString(), "last");
  // The replaced member keeps its original position, 3.
  EXPECT_EQ((*value->AsObject())[3].name, "k3");
  EXPECT_EQ(value->Find("k40")->AsNumber(), 40.0);
}

TEST(TreeTest, AccessorsAnswerOnlyForTheirKind) {
  Result<Value> value = ParseValue(R"({"s": "x", "n": 2, "t": true, "a": [null]})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->kind(), Value::Kind::kObject);
  EXPECT_EQ(*value->Find("s")->AsString(), "x");
  EXPECT_EQ(value->Find("s")->AsNumber(), std::nullopt);
  EXPECT_EQ(value->Find("n")->AsNumber(), 2.0);
  EXPECT_EQ(value->Find("t")->AsBool(), true);
  EXPECT_TRUE((*value->Find("a")->AsArray())[0].is_null());
  EXPECT_EQ(value->Find("missing"), nullptr);
  // Find() on a string answers nullptr, just as for a missing name.
  EXPECT_EQ(value->Find("s")->Find("s"), nullptr);
  EXPECT_EQ(value->Find("n")->AsObject(), nullptr);
}

TEST(TreeTest, BuildAndSet) {
  Value doc = Value::FromObject({});
  doc.Set("z", Value::FromNumber(1));
  doc.Set("a", Value::FromArray({Value::FromString("<"), Value::Null(), Value::FromBool(false)}));
  // Replaces z in place: it stays first in the object, although the written text puts a before it.
  doc.Set("z", Value::FromNumber(2.5));
  Result<std::string> text = ToJson(doc);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"a":["\u003c",null,false],"z":2.5})");
  EXPECT_EQ((*doc.AsObject())[0].name, "z");

  Value not_object = Value::FromNumber(1);
  not_object.Set("a", Value());
  EXPECT_EQ(not_object, Value::FromNumber(1));
}

TEST(TreeTest, RefusesWhatItCannotHold) {
  // The NaN sits inside an array so that the error has to come out of the container loop in
  // WriteValue().
  Result<std::string> nan = ToJson(Value::FromArray({Value::FromNumber(std::nan(""))}));
  ASSERT_FALSE(nan.has_value());
  EXPECT_TRUE(Is(nan.error(), UnsupportedNumber()));

  Result<Value> huge = ParseValue("[1e400]");
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(Is(huge.error(), BadNumber()));
  // The offset counts from 0 and points at the number, after the opening bracket.
  EXPECT_EQ(huge.error().message(), "json: number out of range at offset 1");
}

TEST(TreeTest, WholeTextMustBeOneValue) {
  EXPECT_TRUE(Is(ParseValue("1 2").error(), MultipleValues()));
  EXPECT_TRUE(Is(ParseValue("{} {}").error(), MultipleValues()));
  // A stray closing bracket does not start a second value, so the error differs from the two cases
  // above.
  EXPECT_TRUE(Is(ParseValue("[] ]").error(), InvalidCharacter()));
  // The byte 0xFF cannot occur in valid UTF-8.
  EXPECT_TRUE(Is(ParseValue("\"\xff\"").error(), InvalidUtf8()));
  EXPECT_TRUE(Is(ParseValue("").error(), UnexpectedEnd()));
}

TEST(TreeTest, DepthBound) {
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Exactly the limit must pass and one level more must fail. The deepest document is also written
  // and destroyed here, so those loops are exercised at full depth.
  Result<Value> deepest = ParseValue(nested(kDefaultMaxDepth));
  ASSERT_TRUE(deepest.has_value());
  Result<std::string> written = ToJson(*deepest);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, nested(kDefaultMaxDepth));
  EXPECT_TRUE(Is(ParseValue(nested(kDefaultMaxDepth + 1)).error(), TooDeep()));
  EXPECT_TRUE(Is(ParseValue("[[[]]]", ReaderOptions{.max_depth = 2}).error(), TooDeep()));
}

}  // namespace
}  // namespace zarn::json
