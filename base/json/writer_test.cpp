/*
 * Checks string escaping, the streaming writer and the compaction of raw JSON against exact
 * expected text. Tables of input and output drive the two append functions, while the Writer tests
 * make a run of calls on one string and compare it once at the end, so a misplaced comma or
 * bracket anywhere shows up. The failure cases also check that the output string gains nothing.
 */
#include "base/json/writer.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json/errors.h"

namespace zarn::json {
namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

TEST(AppendQuotedTest, GoldenEscapes) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  // The control-byte case passes its length of 7 because its first byte is NUL, where a plain
  // literal would end as empty text. The letter z after a hex escape is no hex digit, so it ends
  // the escape instead of joining it.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<&>", R"("\u003c\u0026\u003e")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\" \\ /", R"("\" \\ /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x00\x01\x08\x0b\x0c\x1b\x1f", 7), R"("\u0000\u0001\b\u000b\f\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},                                 // DEL as is
      {"é 日本 😀", "\"é 日本 😀\""},                         // valid UTF-8 as is
      {"\xe2\x80\xa8", R"("\u2028")"},                     // LINE SEPARATOR
      {"\xe2\x80\xa9", R"("\u2029")"},                     // PARAGRAPH SEPARATOR
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u2028z\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},                 // U+202A is not escaped
      {"a\xffz", R"("a\ufffdz")"},                         // each invalid byte
      {"\xc3", R"("\ufffd")"},                             // truncated at the end
      {"\xe2\x80", R"("\ufffd\ufffd")"},
      {"\xe2\x80z", R"("\ufffd\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},         // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                   // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                 // a real U+FFFD stays raw
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.text), c.quoted) << c.text;
}

TEST(WriterTest, StreamsCompactDocuments) {
  std::string out;
  Writer writer(out);
  writer.BeginObject();
  writer.Key("name");
  writer.String("a<b");
  writer.Key("list");
  writer.BeginArray();
  writer.Int(-1);
  // 2^64 - 1 does not fit int64_t, so it has to go through Uint.
  writer.Uint(18446744073709551615u);
  ASSERT_TRUE(writer.Double(0.5).has_value());
  writer.Bool(true);
  writer.Null();
  writer.BeginObject();
  writer.EndObject();
  writer.BeginArray();
  writer.EndArray();
  writer.EndArray();
  writer.Key("k&");
  ASSERT_TRUE(writer.Raw(" { \"x\" : 1 } ").has_value());
  writer.Key("empty");
  ASSERT_TRUE(writer.Raw("").has_value());
  writer.EndObject();
  EXPECT_EQ(out,
            R"({"name":"a\u003cb","list":[-1,18446744073709551615,0.5,true,null,{},[]],)"
            R"("k\u0026":{"x":1},"empty":null})");
}

TEST(WriterTest, IntegersAtTheExtremes) {
  std::string out;
  Writer writer(out);
  writer.BeginArray();
  writer.Int(std::numeric_limits<int64_t>::min());
  writer.Int(std::numeric_limits<int64_t>::max());
  writer.Uint(std::numeric_limits<uint64_t>::max());
  writer.Uint(0);
  writer.EndArray();
  EXPECT_EQ(out, "[-9223372036854775808,9223372036854775807,18446744073709551615,0]");
}

TEST(WriterTest, FailedValuesWriteNothing) {
  std::string out;
  Writer writer(out);
  writer.BeginArray();
  writer.Int(1);
  Result<void> nan = writer.Double(std::nan(""));
  ASSERT_FALSE(nan.has_value());
  EXPECT_TRUE(Is(nan.error(), UnsupportedNumber()));
  Result<void> raw = writer.Raw("[1,");
  ASSERT_FALSE(raw.has_value());
  EXPECT_TRUE(Is(raw.error(), InvalidRawValue()));
  // A failed call that had already put down its comma would make this come out as [1,,2].
  writer.Int(2);
  writer.EndArray();
  EXPECT_EQ(out, "[1,2]");
}

TEST(AppendCompactTest, RemovesSpaceKeepsTokensEscapesHtml) {
  struct Case {
    std::string_view raw;
    std::string_view compact;
  };
  // Numbers are copied as text: 2.50 keeps its zero, and the 23-digit integer would not fit 64
  // bits. In the case with two backslashes the second is itself escaped, so the next quotation
  // mark ends the string and the space after it goes; after a single backslash the mark belongs to
  // the string and the space stays.
  const Case cases[] = {
      {" { \"a\" : [ 1 , 2.50 , 1e3, -0.0E+1 ] ,\n\t\"b\" : { } } ", R"({"a":[1,2.50,1e3,-0.0E+1],"b":{}})"},
      {R"("\u0041 \n \/ \ud83d\ude00")", R"("\u0041 \n \/ \ud83d\ude00")"},  // escapes kept as written
      {R"("a b  c")", R"("a b  c")"},                                        // spaces in strings kept
      {"\"<b> & </b>\"", R"("\u003cb\u003e \u0026 \u003c/b\u003e")"},
      {R"("\" <")", R"("\" \u003c")"},
      {R"("\\" )", R"("\\")"},
      {"\"x\xe2\x80\xa8y\xe2\x80\xa9\"", R"("x\u2028y\u2029")"},
      {"\"é 😀 \x7f\"", "\"é 😀 \x7f\""},
      {R"({"<": "&"})", R"({"\u003c":"\u0026"})"},
      {"[ ]", "[]"},
      {"  null ", "null"},
      {"true", "true"},
      {"12345678901234567890123", "12345678901234567890123"},
  };
  for (const Case& c : cases) {
    std::string out;
    Result<void> compacted = AppendCompact(out, c.raw);
    // The message is only evaluated on failure, so error() is not called on a success.
    ASSERT_TRUE(compacted.has_value()) << c.raw << ": " << compacted.error().message();
    EXPECT_EQ(out, c.compact) << c.raw;
  }
}

TEST(AppendCompactTest, RefusesAnythingButOneValidValue) {
  for (std::string_view raw : {"", " ", "{", "1 2", "{\"a\":1}}", "[1,]", "\"\xff\"", "nul"}) {
    // Text already in place shows both a partial result left behind and a rollback that clears too
    // much.
    std::string out = "before";
    EXPECT_FALSE(AppendCompact(out, raw).has_value()) << raw;
    EXPECT_EQ(out, "before");
  }
}

}  // namespace
}  // namespace zarn::json
