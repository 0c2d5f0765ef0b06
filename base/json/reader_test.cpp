/*
 * Checks the reader through its public calls, mostly with tables of short inputs and the tokens,
 * values or errors they must give. ReadAll drives a Reader to the end of its value and OffsetOf
 * extracts the position from an error, so a table row can state both what went wrong and where.
 * Further tests cover skipping, the depth and size bounds, string decoding and the check of
 * trailing bytes. Expected offsets are byte counts from the start of the text, so editing an input
 * usually means counting again.
 */
#include "base/json/reader.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/errors.h"

namespace zarn::json {
namespace {

// Reads every token of the first value; the error when one occurs.
Result<std::vector<Token>> ReadAll(std::string_view text, ReaderOptions options = {}) {
  // The tokens returned hold offsets and no views, so a caller may pass a temporary string and
  // still use the result afterwards.
  Reader reader(text, options);
  std::vector<Token> tokens;
  while (true) {
    Result<Token> token = reader.Next();
    if (!token) return Fail(token.error());
    // kEnd is not stored, so the token counts in the tests leave it out.
    if (token->kind == TokenKind::kEnd) return tokens;
    tokens.push_back(*token);
  }
}

// The offset a PositionedError names, or nullopt.
std::optional<size_t> OffsetOf(const Error& error) {
  // Looks for the positioned part inside the error. Unexpected ends carry none and give nullopt.
  if (const PositionedError* positioned = FindNode<PositionedError>(error)) return positioned->offset();
  return std::nullopt;
}

TEST(ReaderTest, TokensCarryKindAndExactSpan) {
  // In a raw literal \n stays a backslash and an n, so the string token has an escape. The spaces
  // at both ends and before the colon must not show up in any span.
  const std::string text = R"( {"a": [1, -2.5e3, "x\n", true, false, null], "b" : {}} )";
  Result<std::vector<Token>> tokens = ReadAll(text);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().message();

  struct Expected {
    TokenKind kind;
    std::string_view text;
    bool is_key = false;
    bool has_escapes = false;
  };
  const std::vector<Expected> expected = {
      {TokenKind::kBeginObject, "{"},
      {TokenKind::kString, R"("a")", true},
      {TokenKind::kBeginArray, "["},
      {TokenKind::kNumber, "1"},
      {TokenKind::kNumber, "-2.5e3"},
      {TokenKind::kString, R"("x\n")", false, true},
      {TokenKind::kTrue, "true"},
      {TokenKind::kFalse, "false"},
      {TokenKind::kNull, "null"},
      {TokenKind::kEndArray, "]"},
      {TokenKind::kString, R"("b")", true},
      {TokenKind::kBeginObject, "{"},
      {TokenKind::kEndObject, "}"},
      {TokenKind::kEndObject, "}"},
  };
  // Has to stop the test on a mismatch, because the loop below indexes both lists with one
  // counter.
  ASSERT_EQ(tokens->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Token& token = (*tokens)[i];
    EXPECT_EQ(token.kind, expected[i].kind) << i;
    // Comparing the text cut out by offset and length checks both numbers at once.
    EXPECT_EQ(std::string_view(text).substr(token.offset, token.length), expected[i].text) << i;
    EXPECT_EQ(token.is_key, expected[i].is_key) << i;
    EXPECT_EQ(token.has_escapes, expected[i].has_escapes) << i;
  }
}

TEST(ReaderTest, StopsAfterTheFirstValue) {
  // The words after the array are not JSON, so the test would fail if the reader looked past its
  // value.
  const std::string text = "[1] trailing junk";
  Reader reader(text);
  ASSERT_TRUE(reader.SkipValue().has_value());
  EXPECT_TRUE(reader.done());
  // Three bytes, "[1]": the position is just past the bracket and does not include the space.
  EXPECT_EQ(reader.position(), 3u);
  Result<Token> end = reader.Next();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, TokenKind::kEnd);
}

TEST(ReaderTest, SkipRestGivesTheWholeValueSpan) {
  const std::string text = R"({"a": [1, {"b": [2]} ] , "c": "d"})";
  Reader reader(text);
  // Commas and colons are not tokens, so the calls give the brace, then the name "a", then the
  // inner array.
  ASSERT_EQ(reader.Next()->kind, TokenKind::kBeginObject);
  ASSERT_EQ(reader.Next()->kind, TokenKind::kString);
  Result<Token> first = reader.Next();
  ASSERT_TRUE(first.has_value());
  Result<Span> span = reader.SkipRest(*first);
  ASSERT_TRUE(span.has_value());
  // The space before the last bracket belongs to the span, the one after it does not.
  EXPECT_EQ(reader.TextOf(*span), R"([1, {"b": [2]} ])");
  ASSERT_EQ(reader.Next()->kind, TokenKind::kString);
  // The name "c" has just been read, so this call takes the colon and the value together.
  Result<Span> scalar = reader.SkipValue();
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(reader.TextOf(*scalar), R"("d")");
}

TEST(ReaderTest, SyntaxErrorsSayWhatAndWhere) {
  struct Case {
    // An owning string with its own length, because one of the inputs contains a zero byte that
    // would end a C string.
    std::string text;
    const Error& kind;
    // Running out of input has no offending byte to point at, so those rows expect no offset.
    std::optional<size_t> offset;  // nullopt: the error has no position
  };
  const Case cases[] = {
      {"", UnexpectedEnd(), std::nullopt},
      {"   ", UnexpectedEnd(), std::nullopt},
      {"{", UnexpectedEnd(), std::nullopt},
      {R"({"a")", UnexpectedEnd(), std::nullopt},
      {R"({"a":)", UnexpectedEnd(), std::nullopt},
      {"[1,", UnexpectedEnd(), std::nullopt},
      {"tru", UnexpectedEnd(), std::nullopt},
      {"-", UnexpectedEnd(), std::nullopt},
      {"1.", UnexpectedEnd(), std::nullopt},
      {"1e+", UnexpectedEnd(), std::nullopt},
      {R"("abc)", UnexpectedEnd(), std::nullopt},
      {R"("\u12)", UnexpectedEnd(), std::nullopt},
      {"[1,]", InvalidCharacter(), 3},
      {"[1 2]", InvalidCharacter(), 3},
      {"[1}", InvalidCharacter(), 2},
      {R"({"a" 1})", InvalidCharacter(), 5},
      {R"({"a":1,})", InvalidCharacter(), 7},
      {R"({"a":1])", InvalidCharacter(), 6},
      {"{1:2}", InvalidCharacter(), 1},
      {"{'a':2}", InvalidCharacter(), 1},
      {"[01]", InvalidCharacter(), 2},
      {"[-]", InvalidCharacter(), 2},
      {"[1.]", InvalidCharacter(), 3},
      {"[1e]", InvalidCharacter(), 3},
      {"[.5]", InvalidCharacter(), 1},
      {"[+1]", InvalidCharacter(), 1},
      {"[tru]", InvalidCharacter(), 4},
      {"[nul1]", InvalidCharacter(), 4},
      {"[NaN]", InvalidCharacter(), 1},
      {"\"a\tb\"", InvalidCharacter(), 2},
      {std::string("\"a\0b\"", 5), InvalidCharacter(), 2},
      {R"("\x")", InvalidCharacter(), 2},
      {R"("\u12G4")", InvalidCharacter(), 5},
      {"\xff", InvalidCharacter(), 0},
      {"[1,\v2]", InvalidCharacter(), 3},
      {"\"\xff\"", InvalidUtf8(), 1},
      {"[\"ok\", \"a\xc3\"]", InvalidUtf8(), 9},      // truncated sequence
      {"\"\xc0\xaf\"", InvalidUtf8(), 1},              // overlong
      {"\"\xed\xa0\x80\"", InvalidUtf8(), 1},          // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", InvalidUtf8(), 1},      // above U+10FFFF
      {"\"\xe2\x82\"", InvalidUtf8(), 1},              // cut short by the quote
  };
  for (const Case& c : cases) {
    Result<std::vector<Token>> tokens = ReadAll(c.text);
    // Stops at once, because the checks below call error(), which needs a failed result.
    ASSERT_FALSE(tokens.has_value()) << c.text;
    // The kind is compared apart from the offset, so a row that fails shows which of the two is
    // wrong.
    EXPECT_TRUE(Is(tokens.error(), c.kind)) << c.text << ": " << tokens.error().message();
    EXPECT_EQ(OffsetOf(tokens.error()), c.offset) << c.text << ": " << tokens.error().message();
  }
}

TEST(ReaderTest, MessagesNameTheOffset) {
  Result<std::vector<Token>> tokens = ReadAll(R"({"key": tru })");
  ASSERT_FALSE(tokens.has_value());
  // The t is at offset 8, so the space found in place of the missing e is at 11.
  EXPECT_EQ(tokens.error().message(), "json: invalid character at offset 11");
}

TEST(ReaderTest, FailedReaderRepeatsItsError) {
  Reader reader("[1,]");
  // Fails at the bracket after the comma, with the array still open. The later Next() must return
  // the stored error and not try to go on from there.
  Result<Span> value = reader.SkipValue();
  ASSERT_FALSE(value.has_value());
  Result<Token> again = reader.Next();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().SameAs(value.error()));
}

TEST(ReaderTest, AcceptsValidUtf8AndEveryEscape) {
  // An ordinary literal, so each doubled backslash puts one into the JSON text, while \x7f is a
  // raw byte that needs no escape.
  const std::string text = "[\"é 日本 😀 \x7f\", \"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9\", -0, 0.5E-3, 1e+2]";
  Result<std::vector<Token>> tokens = ReadAll(text);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
  // Two brackets, two strings and three numbers.
  EXPECT_EQ(tokens->size(), 7u);
}

TEST(ReaderTest, DepthBound) {
  // Arrays nested without any content: the closing brackets make the accepted case a complete
  // value.
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(ReadAll(nested(kDefaultMaxDepth)).has_value());
  Result<std::vector<Token>> too_deep = ReadAll(nested(kDefaultMaxDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_TRUE(Is(too_deep.error(), TooDeep()));
  // Brackets at offsets 0 to kDefaultMaxDepth - 1 are accepted, so the first one over the limit
  // sits exactly at that offset.
  EXPECT_EQ(OffsetOf(too_deep.error()), kDefaultMaxDepth);

  ReaderOptions shallow{.max_depth = 2};
  // The array and the object in it use up both levels; the number adds none.
  EXPECT_TRUE(ReadAll(R"([{"a":1}])", shallow).has_value());
  Result<std::vector<Token>> three = ReadAll(R"([{"a":[]}])", shallow);
  ASSERT_FALSE(three.has_value());
  EXPECT_TRUE(Is(three.error(), TooDeep()));
  // The array that goes too far is the third container, and its bracket is the seventh byte.
  EXPECT_EQ(three.error().message(), "json: exceeded maximum nesting depth at offset 6");
}

TEST(ReaderTest, SizeBound) {
  ReaderOptions small{.max_size = 3};
  // Three bytes meet the bound exactly, and the bound is inclusive. The next input has one byte
  // more.
  EXPECT_TRUE(ReadAll("[1]", small).has_value());
  Result<std::vector<Token>> large = ReadAll("[10]", small);
  ASSERT_FALSE(large.has_value());
  EXPECT_TRUE(Is(large.error(), TooLarge()));
}

TEST(StringValueTest, ResolvesEscapesAndSurrogates) {
  struct Case {
    std::string_view token;
    std::string_view value;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\" \\ \/ \b \f \n \r \t")", "\" \\ / \b \f \n \r \t"},
      {R"("\u00e9\u65E5")", "é日"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {R"("\ud83d\ude00")", "😀"},            // a surrogate pair
      {R"("\uD83D\uDE00x")", "😀x"},
      {R"("\ud83d")", "\xef\xbf\xbd"},        // lone high surrogate: U+FFFD
      {R"("\ude00")", "\xef\xbf\xbd"},        // lone low surrogate
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},  // the next escape read on its own
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd😀"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("a\nb\u0041c")", "a\nbAc"},
  };
  for (const Case& c : cases) {
    // Decoding requires text that a Reader has accepted, so each token comes from one. This also
    // shows that lone surrogates are no reading error.
    Reader reader(c.token);
    Result<Token> token = reader.Next();
    ASSERT_TRUE(token.has_value()) << c.token;
    EXPECT_EQ(StringValue(reader.TextOf(*token)), c.value) << c.token;
    std::string scratch;
    // Runs both paths of StringView: rows without a backslash give a view into the token, the
    // others are decoded into scratch.
    EXPECT_EQ(StringView(c.token, *token, scratch), c.value) << c.token;
  }
}

TEST(CheckTrailerTest, TellsASecondValueFromOtherTrailingBytes) {
  struct Case {
    std::string_view text;
    // A pointer, as a reference could not express that no error is expected.
    const Error* kind;  // nullptr: no error
  };
  const Case cases[] = {
      {"{}", nullptr},
      {"{} \n\t\r", nullptr},
      {"{} {}", &MultipleValues()},
      {"{}1", &MultipleValues()},
      {"{} \"x\"", &MultipleValues()},
      {"{} [1, {\"a\": null}]", &MultipleValues()},
      {"{} x", &InvalidCharacter()},
      {"{}}", &InvalidCharacter()},
      {"{} {", &UnexpectedEnd()},
      {"{} [1,]", &InvalidCharacter()},
      {"{} \"\xff\"", &InvalidUtf8()},
  };
  for (const Case& c : cases) {
    // Each text starts with "{}", so the first value ends at offset 2.
    Result<void> trailer = CheckTrailer(c.text, 2);
    if (c.kind == nullptr) {
      EXPECT_TRUE(trailer.has_value()) << c.text;
      // A result without an error must not reach the checks below, which read the error.
      continue;
    }
    ASSERT_FALSE(trailer.has_value()) << c.text;
    EXPECT_TRUE(Is(trailer.error(), *c.kind)) << c.text << ": " << trailer.error().message();
  }
  // Offsets count from the start of the whole text.
  Result<void> trailer = CheckTrailer("{}   x", 2);
  ASSERT_FALSE(trailer.has_value());
  // Two braces and three spaces come before the x, so counting from the end of the value would
  // give 3.
  EXPECT_EQ(trailer.error().message(), "json: invalid character at offset 5");
}

}  // namespace
}  // namespace zarn::json
