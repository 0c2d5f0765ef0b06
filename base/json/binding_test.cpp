/*
 * Exercises the typed binding in both directions: JSON text is decoded into records and checked
 * field by field or by error, and records are encoded and compared with the exact output text.
 * Most cases go through the Sample and Part records, while small local records with their own
 * JsonTable() cover name matching, null elements and omission. Decoding cases pin down error
 * kinds, messages and byte offsets, so adding even one space to an input can change an expected
 * number. Since a failed decode may leave a record half filled, loops over bad inputs build a
 * fresh record on every pass.
 */
#include "base/json/binding.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/errors.h"
#include "base/json/test_records.h"

namespace zarn::json {
namespace {

using test_records::Part;
using test_records::Sample;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- reading ----

TEST(DecodeTest, ReadsEveryMemberType) {
  const std::string text = R"({
    "text": "caf\u00e9 <x>", "flag": true, "small": -2147483648, "big": -9223372036854775808,
    "unsigned_big": 18446744073709551615, "real": 2.5e-3,
    "part": {"name": "p", "count": 3},
    "parts": [{"name": "a"}, {"name": "b", "count": 2}],
    "numbers": [1, -2, 3],
    "maybe": 0,
    "maybe_part": {"name": "m"},
    "labels": ["x", "y"],
    "weights": {"w1": 1, "w2": 2},
    "parts_by_name": {"q": {"name": "q"}},
    "raw": { "keep" : [1.50, "\u0041"] },
    "any": {"n": 1, "l": [true, null]}
  })";
  Sample sample;
  Result<void> decoded = DecodeStrict(text, sample);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(sample.text, "café <x>");
  EXPECT_TRUE(sample.flag);
  EXPECT_EQ(sample.small, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(sample.big, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(sample.unsigned_big, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(sample.real, 2.5e-3);
  EXPECT_EQ(sample.part, (Part{"p", 3}));
  // The first element names no count and still gets 0: DecodeList builds every element from a
  // fresh T{}, so nothing carries over from one element to the next.
  EXPECT_EQ(sample.parts, (std::vector<Part>{{"a", 0}, {"b", 2}}));
  EXPECT_EQ(sample.numbers, (std::vector<int64_t>{1, -2, 3}));
  // Comparing an optional with 0 is true only if it holds a value, so this also proves that a zero
  // in the input makes the field present.
  EXPECT_EQ(sample.maybe, 0);
  EXPECT_EQ(sample.maybe_part, (Part{"m", 0}));
  EXPECT_EQ(sample.labels, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(sample.weights, (std::map<std::string, int64_t>{{"w1", 1}, {"w2", 2}}));
  EXPECT_EQ(sample.parts_by_name.at("q").name, "q");
  EXPECT_EQ(sample.raw.text, R"({ "keep" : [1.50, "\u0041"] })");  // exact bytes
  EXPECT_EQ(sample.any.Find("n")->AsNumber(), 1.0);
}

TEST(DecodeTest, StrictRefusesUnknownMembersLenientSkipsThem) {
  const std::string text = R"({"text": "a", "extra": {"deep": [1, {"x": null}]}, "small": 7})";
  Sample strict;
  Result<void> refused = DecodeStrict(text, strict);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), UnknownField()));
  // Offset 14 is the opening quote of the unknown name, not its value: {"text": "a", takes bytes 0
  // to 12 and a space byte 13. At the top level no field is being decoded, so the message has no
  // path.
  EXPECT_EQ(refused.error().message(), "json: unknown field at offset 14");

  Sample lenient;
  Result<void> accepted = DecodeLenient(text, lenient);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(lenient.text, "a");
  // Reading small correctly depends on the skip consuming the whole nested value of "extra".
  // Stopping at an inner brace would leave the reader in the middle of that value.
  EXPECT_EQ(lenient.small, 7);

  // Nested records follow the same mode, and the message names where.
  Sample nested;
  Result<void> nested_refused = DecodeStrict(R"({"part": {"name": "p", "colour": 1}})", nested);
  ASSERT_FALSE(nested_refused.has_value());
  // The path holds the enclosing declared key, "part", and the offset locates the offending name,
  // whose own text is withheld.
  EXPECT_EQ(nested_refused.error().message(), "json: unknown field in \"part\" at offset 23");
  EXPECT_TRUE(DecodeLenient(R"({"part": {"name": "p", "colour": 1}})", nested).has_value());
}

TEST(DecodeTest, BothModesRefuseWrongTypes) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Offsets point at the first byte of the refused value. In {"numbers": [1, "2"]} the list opens
  // at 12 and the string "2" starts at 16. The path stays "numbers" with no index, and a map entry
  // likewise shows only the map's key, while the description comes from the element's codec. For
  // "maybe" the optional hands the token on to its inner codec, so the message speaks of a 64-bit
  // integer field.
  const Case cases[] = {
      {R"({"text": 1})", R"(json: cannot decode a number into a string field "text" at offset 9)"},
      {R"({"flag": "true"})", R"(json: cannot decode a string into a boolean field "flag" at offset 9)"},
      {R"({"big": "1"})", R"(json: cannot decode a string into a 64-bit integer field "big" at offset 8)"},
      {R"({"small": true})", R"(json: cannot decode a boolean into a 32-bit integer field "small" at offset 10)"},
      {R"({"real": [1]})", R"(json: cannot decode an array into a floating-point field "real" at offset 9)"},
      {R"({"part": []})", R"(json: cannot decode an array into an object field "part" at offset 9)"},
      {R"({"part": {"count": "x"}})",
       R"(json: cannot decode a string into a 32-bit integer field "part.count" at offset 19)"},
      {R"({"parts": {}})", R"(json: cannot decode an object into a list field "parts" at offset 10)"},
      {R"({"numbers": [1, "2"]})",
       R"(json: cannot decode a string into a 64-bit integer field "numbers" at offset 16)"},
      {R"({"labels": "x"})", R"(json: cannot decode a string into a list field "labels" at offset 11)"},
      {R"({"weights": [1]})", R"(json: cannot decode an array into a map field "weights" at offset 12)"},
      {R"({"weights": {"a": "1"}})",
       R"(json: cannot decode a string into a 64-bit integer field "weights" at offset 18)"},
      {R"({"maybe": "1"})", R"(json: cannot decode a string into a 64-bit integer field "maybe" at offset 10)"},
  };
  for (const Case& c : cases) {
    // Lenient mode relaxes only the treatment of unknown names, so both modes must give the same
    // error kind and the same text.
    for (Mode mode : {Mode::kStrict, Mode::kLenient}) {
      Sample sample;
      Result<void> decoded = Decode(c.text, sample, DecodeOptions{.mode = mode});
      ASSERT_FALSE(decoded.has_value()) << c.text;
      EXPECT_TRUE(Is(decoded.error(), WrongType())) << c.text;
      EXPECT_EQ(decoded.error().message(), c.message);
    }
  }
}

TEST(DecodeTest, TopLevelMustBeAnObject) {
  // null is in the list because the top level differs from a nested record: a record field accepts
  // null and keeps its value, but a whole document of null is refused.
  for (std::string_view text : {"[]", "null", "1", "\"x\"", "true"}) {
    Sample sample;
    Result<void> decoded = DecodeStrict(text, sample);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_TRUE(Is(decoded.error(), WrongType())) << text;
    EXPECT_THAT(decoded.error().message(), HasSubstr("into a record at offset 0"));
  }
}

TEST(DecodeTest, TrailingDataAndSecondValuesAreToldApart) {
  Sample sample;
  Result<void> second = DecodeStrict(R"({"text": "a"} {"text": "b"})", sample);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), MultipleValues()));
  // Wrap puts the context in front of the message, and the error beneath carries neither an offset
  // nor a "json:" prefix, so the combined text reads as one sentence.
  EXPECT_EQ(Wrap("decode agent config", second.error()).message(),
            "decode agent config: multiple JSON values are not allowed");

  Result<void> junk = DecodeStrict(R"({"text": "a"} x)", sample);
  ASSERT_FALSE(junk.has_value());
  // An x cannot begin a JSON value, so this counts as a syntax error at its own offset, 14, and
  // not as a second value.
  EXPECT_FALSE(Is(junk.error(), MultipleValues()));
  EXPECT_TRUE(Is(junk.error(), InvalidCharacter()));
  EXPECT_EQ(junk.error().message(), "json: invalid character at offset 14");

  EXPECT_TRUE(DecodeStrict("{}  \n", sample).has_value());

  // The lower-level pair lets a caller word each case.
  const std::string text = R"( {"small": 1}  [2, )";
  // Only the first object is read here, so the call succeeds although the text after it is cut
  // short.
  Result<size_t> end = DecodeFirstValue(text, sample);
  ASSERT_TRUE(end.has_value());
  // The leading space is byte 0, the object covers bytes 1 to 12, and the result is the offset
  // just past its closing brace. CheckTrailer takes over from that position.
  EXPECT_EQ(*end, 13u);
  EXPECT_EQ(sample.small, 1);
  Result<void> trailer = CheckTrailer(text, *end);
  ASSERT_FALSE(trailer.has_value());
  // The trailing [2, starts a value but never finishes it, so the result is UnexpectedEnd and not
  // MultipleValues.
  EXPECT_TRUE(Is(trailer.error(), UnexpectedEnd()));
}

TEST(DecodeTest, MemberNamesMatchExactlyThenByCaseFolding) {
  // "name" is declared before "NAME" on purpose: a lookup that took the first folded match without
  // trying for an exact one first would send "NAME" to the wrong field.
  struct Keys {
    std::string agent_id;
    std::string k;
    std::string name;
    std::string name_upper;

    static const Table<Keys>& JsonTable() {
      // A local class cannot have a static data member, so the table lives as a static inside the
      // function. It is built on the first call and shared by later ones.
      static const Table<Keys> table{
          Field("agent_id", &Keys::agent_id),
          Field("k", &Keys::k),
          Field("name", &Keys::name),
          Field("NAME", &Keys::name_upper),
      };
      return table;
    }
  };
  struct Case {
    std::string_view text;
    std::string Keys::*member;  // the field the member should land in
  };
  const Case cases[] = {
      {R"({"agent_id": "v"})", &Keys::agent_id},
      {R"({"AGENT_ID": "v"})", &Keys::agent_id},
      {R"({"Agent_Id": "v"})", &Keys::agent_id},
      {"{\"\xe2\x84\xaa\": \"v\"}", &Keys::k},  // KELVIN SIGN folds to k
      {R"({"K": "v"})", &Keys::k},
      {R"({"\u212a": "v"})", &Keys::k},          // the same, escaped
      {R"({"NAME": "v"})", &Keys::name_upper},   // exact beats an earlier folded match
      {R"({"name": "v"})", &Keys::name},
      {R"({"Name": "v"})", &Keys::name},         // folded: the first declared
  };
  for (const Case& c : cases) {
    // A new Keys for each case means that a "v" found in the expected member can only come from
    // this decode.
    Keys keys;
    Result<void> decoded = DecodeStrict(c.text, keys);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().message();
    EXPECT_EQ(keys.*(c.member), "v") << c.text;
  }
  Keys keys;
  // Folding changes letter case and nothing else: a missing underscore or an extra trailing space
  // makes a different name, which strict mode refuses.
  EXPECT_TRUE(Is(DecodeStrict(R"({"agentid": "v"})", keys).error(), UnknownField()));
  EXPECT_TRUE(Is(DecodeStrict(R"({"agent_id ": "v"})", keys).error(), UnknownField()));
}

TEST(DecodeTest, DuplicateMembersLastWins) {
  Sample sample;
  // "TEXT" folds to the same field as "text", so the three members are successive writes to one
  // string, in input order: a, b, then c.
  ASSERT_TRUE(DecodeStrict(R"({"text": "a", "TEXT": "b", "text": "c", "numbers": [1, 2], "numbers": [3]})", sample)
                  .has_value());
  EXPECT_EQ(sample.text, "c");
  EXPECT_EQ(sample.numbers, (std::vector<int64_t>{3}));  // a list is replaced

  // A record or a map repeated is decoded into the value already there.
  ASSERT_TRUE(DecodeStrict(R"({"part": {"name": "x"}, "part": {"count": 2},)"
                           R"( "weights": {"a": 1}, "weights": {"b": 2, "a": 3}})",
                           sample)
                  .has_value());
  // The second "part" has no name, so the "x" decoded from the first one stays and only count
  // changes.
  EXPECT_EQ(sample.part, (Part{"x", 2}));
  // DecodeMap does not clear the map and stores with insert_or_assign: "a" goes from 1 to 3 and
  // "b" is added beside it.
  EXPECT_EQ(sample.weights, (std::map<std::string, int64_t>{{"a", 3}, {"b", 2}}));
}

TEST(DecodeTest, AbsentMembersKeepTheirValues) {
  Sample sample;
  sample.text = "default";
  sample.small = 5;
  sample.weights = {{"kept", 1}};
  ASSERT_TRUE(DecodeStrict(R"({"big": 1, "weights": {"new": 2}})", sample).has_value());
  EXPECT_EQ(sample.text, "default");
  EXPECT_EQ(sample.small, 5);
  // The entry set before decoding survives because a map present in the input is added to. A list
  // in the same position would lose its old elements.
  EXPECT_EQ(sample.weights, (std::map<std::string, int64_t>{{"kept", 1}, {"new", 2}}));
}

TEST(DecodeTest, NullHandling) {
  // Every field named in the input starts with a non-default value, so that a field left alone and
  // a field reset give different results.
  Sample sample;
  sample.text = "t";
  sample.flag = true;
  sample.small = 1;
  sample.big = 2;
  sample.unsigned_big = 3;
  sample.real = 4;
  sample.part = {"p", 1};
  sample.numbers = {1};
  sample.maybe = 5;
  sample.maybe_part = Part{"m", 0};
  sample.labels = std::vector<std::string>{"x"};
  sample.weights = {{"w", 1}};
  sample.raw.text = "[1]";
  sample.any = Value::FromNumber(1);
  const std::string text = R"({"text": null, "flag": null, "small": null, "big": null, "unsigned_big": null,
    "real": null, "part": null, "numbers": null, "maybe": null, "maybe_part": null, "labels": null,
    "weights": null, "raw": null, "any": null})";
  ASSERT_TRUE(DecodeStrict(text, sample).has_value());
  // Scalars and records unchanged.
  EXPECT_EQ(sample.text, "t");
  EXPECT_TRUE(sample.flag);
  EXPECT_EQ(sample.small, 1);
  EXPECT_EQ(sample.big, 2);
  EXPECT_EQ(sample.unsigned_big, 3u);
  EXPECT_EQ(sample.real, 4);
  EXPECT_EQ(sample.part, (Part{"p", 1}));
  // Optionals absent, lists and maps empty.
  EXPECT_EQ(sample.maybe, std::nullopt);
  EXPECT_EQ(sample.maybe_part, std::nullopt);
  EXPECT_EQ(sample.labels, std::nullopt);
  EXPECT_TRUE(sample.numbers.empty());
  EXPECT_TRUE(sample.weights.empty());
  // A raw value keeps the text "null"; a tree becomes null.
  EXPECT_EQ(sample.raw.text, "null");
  EXPECT_TRUE(sample.any.is_null());

  // Null elements: a zero element in a list, an absent one in a list of optionals.
  struct Lists {
    std::vector<int64_t> plain;
    std::vector<std::optional<int64_t>> optional;
    std::map<std::string, std::string> map;
    static const Table<Lists>& JsonTable() {
      static const Table<Lists> table{Field("plain", &Lists::plain), Field("optional", &Lists::optional),
                                      Field("map", &Lists::map)};
      return table;
    }
  };
  Lists lists;
  ASSERT_TRUE(DecodeStrict(R"({"plain": [1, null], "optional": [null, 2], "map": {"a": null}})", lists)
                  .has_value());
  // The null element starts as T{}, which is 0, and the integer codec's rule for null leaves it
  // so. It is still appended, so the list keeps its length of two.
  EXPECT_EQ(lists.plain, (std::vector<int64_t>{1, 0}));
  // For an optional element DecodeValue applies the reset rule, so null gives an absent entry
  // rather than a present zero.
  EXPECT_EQ(lists.optional, (std::vector<std::optional<int64_t>>{std::nullopt, 2}));
  // The key is stored even though its value was null, paired with the empty string the element
  // started from.
  EXPECT_EQ(lists.map, (std::map<std::string, std::string>{{"a", ""}}));
}

TEST(DecodeTest, IntegerFieldsTakeOnlyIntegersInRange) {
  struct Case {
    std::string_view field;
    std::string_view number;
    bool accepted;
  };
  // Limits come in pairs, the last accepted value and the next one beyond it. The spelling decides
  // as well as the value: 1.0 and 1E0 are whole numbers but not integer literals, so both are
  // refused, whereas -0 is accepted. For doubles the two extremes differ: 1e-400 is too small to
  // represent and is accepted, 1e400 is too large and is refused.
  const Case cases[] = {
      {"small", "2147483647", true},     {"small", "-2147483648", true},   {"small", "2147483648", false},
      {"small", "-2147483649", false},   {"small", "1.0", false},          {"small", "-0", true},
      {"big", "9223372036854775807", true}, {"big", "9223372036854775808", false},
      {"big", "-9223372036854775808", true}, {"big", "1e3", false},      {"big", "-0.5", false},
      {"big", "1E0", false},             {"unsigned_big", "18446744073709551615", true},
      {"unsigned_big", "18446744073709551616", false}, {"unsigned_big", "-1", false},
      {"unsigned_big", "0", true},       {"real", "1e308", true},          {"real", "-0.5", true},
      {"real", "1e-400", true},          {"real", "1e400", false},
  };
  for (const Case& c : cases) {
    std::string text = "{\"" + std::string(c.field) + "\": " + std::string(c.number) + "}";
    Sample sample;
    Result<void> decoded = DecodeStrict(text, sample);
    EXPECT_EQ(decoded.has_value(), c.accepted) << text;
    if (!decoded) {
      EXPECT_TRUE(Is(decoded.error(), BadNumber())) << text;
      // The declared key must appear in quotes in the message, so a reader can tell which field
      // refused the number.
      EXPECT_THAT(decoded.error().message(), HasSubstr("\"" + std::string(c.field) + "\"")) << text;
    }
  }
  Sample sample;
  // Both failures are BadNumber(), but the wording separates a number that is not an integer from
  // one that does not fit. 4294967296 is 2^32, whose low 32 bits are all zero, so a narrowing
  // conversion without a range check would quietly store 0.
  EXPECT_EQ(DecodeStrict(R"({"big": 1.5})", sample).error().message(),
            R"(json: cannot decode a non-integral number into a 64-bit integer field "big" at offset 8)");
  EXPECT_EQ(DecodeStrict(R"({"small": 4294967296})", sample).error().message(),
            R"(json: number out of range for a 32-bit integer field "small" at offset 10)");
}

TEST(DecodeTest, LimitsApply) {
  Sample sample;
  // The outer object counts as one level. With three nested arrays the depth is 4, over the limit
  // of 3; the next case has two arrays, reaches exactly 3 and passes, so the limit is inclusive.
  EXPECT_TRUE(Is(Decode(R"({"any": [[[]]]})", sample, DecodeOptions{.limits = {.max_depth = 3}}).error(),
                 TooDeep()));
  EXPECT_TRUE(Decode(R"({"any": [[]]})", sample, DecodeOptions{.limits = {.max_depth = 3}}).has_value());
  // The document is 15 bytes long, over the limit of 10, although the string in it has only three
  // characters.
  EXPECT_TRUE(Is(Decode(R"({"text": "abc"})", sample, DecodeOptions{.limits = {.max_size = 10}}).error(),
                 TooLarge()));
  // The byte 0xff cannot occur anywhere in UTF-8. Reading refuses it, while writing a string that
  // contains it substitutes U+FFFD.
  EXPECT_TRUE(Is(DecodeStrict("{\"text\": \"\xff\"}", sample).error(), InvalidUtf8()));
}

TEST(DecodeTest, ErrorsNeverQuoteTheInput) {
  const std::string secret = "hunter2-SECRET";
  // The marker text is placed where a message might be tempted to echo it: in a member name, in a
  // value of the wrong type, next to a syntax error, after the document and inside a nested
  // record.
  const std::string documents[] = {
      R"({")" + secret + R"(": 1})",                       // unknown member name
      R"({"text": ")" + secret + R"(", "big": ")" + secret + R"("})",  // wrong type
      R"({"big": 12345678901234567890123})",               // a number out of range
      R"({"real": 1)" + secret + "}",                      // syntax error after a number
      R"({"text": ")" + secret + "\x01\"}",               // control character in a string
      R"({"text": ")" + secret + "\xff\"}",               // invalid UTF-8
      R"({"text": ")" + secret + R"("} )" + secret,        // trailing junk
      R"({"text": ")" + secret + R"("} {"text": ")" + secret + R"("})",  // second value
      R"({"part": {")" + secret + R"(": {"text": ")" + secret + R"("}}})",
  };
  for (const std::string& document : documents) {
    Sample sample;
    Result<void> decoded = DecodeStrict(document, sample);
    ASSERT_FALSE(decoded.has_value()) << document;
    // The two halves of the marker are looked for separately, so a message that quoted only a
    // shortened piece of the input would also be caught.
    EXPECT_THAT(decoded.error().message(), Not(HasSubstr("hunter2"))) << document;
    EXPECT_THAT(decoded.error().message(), Not(HasSubstr("SECRET"))) << document;
    // Covers the out-of-range number, which does not contain the marker; its first ten digits must
    // not show up either.
    EXPECT_THAT(decoded.error().message(), Not(HasSubstr("1234567890"))) << document;
  }
}

// ---- writing ----

TEST(EncodeTest, MembersInTableOrderWithEmptyValues) {
  Sample sample;
  Result<std::string> text = Encode(sample);
  ASSERT_TRUE(text.has_value());
  // maybe_part, parts_by_name, any and the count inside part are missing from the output because
  // they are empty and their tables omit them when so. The other members appear with their empty
  // forms, such as [] for a list and null for an absent optional or an empty raw value.
  EXPECT_EQ(*text,
            R"({"text":"","flag":false,"small":0,"big":0,"unsigned_big":0,"real":0,"part":{"name":""},)"
            R"("parts":[],"numbers":[],"maybe":null,"labels":null,"weights":{},"raw":null})");
}

TEST(EncodeTest, AbsentListIsNullEmptyListIsBrackets) {
  Sample sample;
  // A present but empty list must stay distinct from an absent one. Reading keeps the same
  // distinction, since null resets the optional and [] fills it with an empty list, so either
  // state survives a round trip.
  sample.labels = std::vector<std::string>{};
  Result<std::string> text = Encode(sample);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr(R"("labels":[])"));
  sample.labels.reset();
  EXPECT_THAT(*Encode(sample), HasSubstr(R"("labels":null)"));
}

TEST(EncodeTest, OmitEmpty) {
  // All fields use kOmitEmpty, so whatever appears in the output was judged non-empty by its
  // codec's is_empty.
  struct Omitting {
    std::string text;
    bool flag = false;
    int32_t small = 0;
    int64_t big = 0;
    uint64_t unsigned_big = 0;
    double real = 0;
    std::vector<int64_t> list;
    std::optional<int64_t> maybe;
    std::optional<std::vector<int64_t>> maybe_list;
    std::map<std::string, int64_t> map;
    RawValue raw;
    Value any;
    Part part;

    static const Table<Omitting>& JsonTable() {
      static const Table<Omitting> table{
          Field("text", &Omitting::text, kOmitEmpty),
          Field("flag", &Omitting::flag, kOmitEmpty),
          Field("small", &Omitting::small, kOmitEmpty),
          Field("big", &Omitting::big, kOmitEmpty),
          Field("unsigned_big", &Omitting::unsigned_big, kOmitEmpty),
          Field("real", &Omitting::real, kOmitEmpty),
          Field("list", &Omitting::list, kOmitEmpty),
          Field("maybe", &Omitting::maybe, kOmitEmpty),
          Field("maybe_list", &Omitting::maybe_list, kOmitEmpty),
          Field("map", &Omitting::map, kOmitEmpty),
          Field("raw", &Omitting::raw, kOmitEmpty),
          Field("any", &Omitting::any, kOmitEmpty),
          Field("part", &Omitting::part, kOmitEmpty),  // a record is never empty
      };
      return table;
    }
  };
  Omitting empty;
  // Negative zero compares equal to 0, so it counts as empty despite its sign bit.
  empty.real = -0.0;
  empty.maybe_list = std::vector<int64_t>{};  // present but empty: still empty
  // Only part remains, because RecordIsEmpty returns false whatever the record holds.
  EXPECT_EQ(*Encode(empty), R"({"part":{"name":""}})");

  Omitting full;
  full.text = "t";
  full.flag = true;
  full.small = -1;
  full.big = 1;
  full.unsigned_big = 1;
  full.real = 0.5;
  // Emptiness of a list depends on its size and not on its elements, so a single zero is enough to
  // have it written. The same goes for maybe_list and map below.
  full.list = {0};
  full.maybe = 0;  // present: written even though zero
  full.maybe_list = std::vector<int64_t>{0};
  full.map = {{"k", 0}};
  // The emptiness test for a raw value looks at its text: four bytes spelling null are content and
  // are written, unlike an empty string.
  full.raw.text = "null";
  // A tree value is empty only when it is null. A false held in a Value is therefore written,
  // while a plain bool field that is false is left out.
  full.any = Value::FromBool(false);
  EXPECT_EQ(*Encode(full),
            R"({"text":"t","flag":true,"small":-1,"big":1,"unsigned_big":1,"real":0.5,"list":[0],"maybe":0,)"
            R"("maybe_list":[0],"map":{"k":0},"raw":null,"any":false,"part":{"name":""}})");
}

TEST(EncodeTest, MapKeysSortedByBytes) {
  Sample sample;
  // std::map<std::string, T> orders keys by unsigned byte value: "<" is 0x3c, "B" 0x42, "a" 0x61,
  // and é starts with 0xc3, so it comes last. A prefix sorts before the longer key, hence "a"
  // before "ab". The order applies to the unescaped keys; sorted by written form, "<" would begin
  // with a backslash, 0x5c, and land after "B".
  sample.weights = {{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"ab", 5}, {"<", 6}, {"", 7}};
  Result<std::string> text = Encode(sample);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr(R"("weights":{"":7,"\u003c":6,"B":3,"a":2,"ab":5,"b":1,"é":4})"));
}

TEST(EncodeTest, RawMembersAreCompactedAndEscaped) {
  Sample sample;
  sample.raw.text = " { \"n\" : 1.50 , \"e\" : \"\\u0041<\" , \"l\" : [ 1e3 ] } ";
  EXPECT_THAT(*Encode(sample), HasSubstr(R"("raw":{"n":1.50,"e":"\u0041\u003c","l":[1e3]})"));

  // The text member can be assigned freely, so broken JSON comes to light only when it is written.
  // This object ends after its colon, and encoding fails instead of emitting it.
  sample.raw.text = "{\"a\":";
  Result<std::string> invalid = Encode(sample);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(Is(invalid.error(), InvalidRawValue()));
}

TEST(EncodeTest, ExtremesAndDoubles) {
  Sample sample;
  sample.big = std::numeric_limits<int64_t>::min();
  sample.unsigned_big = std::numeric_limits<uint64_t>::max();
  sample.small = std::numeric_limits<int32_t>::min();
  sample.real = 1e21;
  Result<std::string> text = Encode(sample);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr(R"("small":-2147483648,"big":-9223372036854775808,)"
                               R"("unsigned_big":18446744073709551615,"real":1e+21,)"));

  // JSON has no literal for infinity, so the writer reports an error rather than inventing a
  // spelling.
  sample.real = std::numeric_limits<double>::infinity();
  Result<std::string> infinite = Encode(sample);
  ASSERT_FALSE(infinite.has_value());
  EXPECT_TRUE(Is(infinite.error(), UnsupportedNumber()));
}

TEST(EncodeTest, StringsUseTheWireEscaping) {
  Sample sample;
  sample.text = "<&> \xe2\x80\xa8 \xff \x01\x08\x0c\n";
  EXPECT_THAT(*Encode(sample), HasSubstr(R"("text":"\u003c\u0026\u003e \u2028 \ufffd \u0001\b\f\n")"));
}

TEST(EncodeTest, EncodeToWritesAnySupportedValue) {
  std::string out;
  Writer writer(out);
  std::vector<Part> parts = {{"a", 1}, {"b", 0}};
  // Encode() accepts only records, so a bare list has to go through EncodeTo with a Writer
  // supplied by the caller. The second part has a count of 0, which is left out here just as it is
  // inside a larger record.
  ASSERT_TRUE(EncodeTo(writer, parts).has_value());
  EXPECT_EQ(out, R"([{"name":"a","count":1},{"name":"b"}])");
}

}  // namespace
}  // namespace zarn::json
