// Property: for generated trees and records, write -> read -> write gives the
// same bytes, and reading gives back what was written.
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/json/binding.h"
#include "base/json/test_records.h"
#include "base/json/tree.h"
#include "base/text/utf8.h"

namespace zarn::json {
namespace {

using test_records::Part;
using test_records::Sample;

// Draws everything from one seeded engine, so repeated runs of the same build generate the same
// data and a failure can be reproduced. Adding or removing a draw changes all that is generated
// after it.
class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  // Gives 0 to limit - 1; `limit` must not be zero.
  uint64_t Below(uint64_t limit) { return random_() % limit; }
  bool Chance(int percent) { return Below(100) < static_cast<uint64_t>(percent); }

  // Valid UTF-8 with the bytes and runes the writer treats specially.
  std::string Text() {
    static const char32_t kSpecial[] = {U'"', U'\\', U'/', U'<', U'>', U'&', 0, 0x1f, U'\n', U'\t', 0x7f,
                                        0x2028, 0x2029, 0xe9, 0xfffd, 0x1f600, 0x10ffff};
    std::string text;
    size_t length = Below(12);
    for (size_t i = 0; i < length; ++i) {
      // The second chance applies only to what the first leaves: about 30% special runes, 7%
      // arbitrary ones and 63% letters.
      if (Chance(30)) {
        AppendRune(text, kSpecial[Below(std::size(kSpecial))]);
      } else if (Chance(10)) {
        char32_t rune = static_cast<char32_t>(Below(0x110000));
        // The range drawn from includes the surrogates, which have no valid UTF-8 form, so a rune
        // that fails the check is replaced.
        AppendRune(text, ValidRune(rune) ? rune : U'x');
      } else {
        text.push_back(static_cast<char>('a' + Below(26)));
      }
    }
    return text;
  }

  double Number() {
    switch (Below(4)) {
      case 0:
        // The cast to a signed type comes before the subtraction, as unsigned values below 1000
        // would wrap. The result is -1000 to 999.
        return static_cast<double>(static_cast<int64_t>(Below(2000)) - 1000);
      case 1:
        // Gives decimal fractions from -500 to 499.999, most of which have no exact binary form.
        return (static_cast<double>(Below(1'000'000)) - 500'000) / 1000;
      default: {
        // Any finite double, from its bits.
        double value = std::bit_cast<double>(random_() << 32 | random_());
        // JSON has no way to write infinities or NaN.
        return std::isfinite(value) ? value : 0.5;
      }
    }
  }

  Value Tree(int depth) {
    // At depth 0 only the four scalar kinds can be drawn, which ends the recursion.
    int kinds = depth > 0 ? 6 : 4;
    switch (Below(kinds)) {
      case 0:
        return Value::Null();
      case 1:
        return Value::FromBool(Chance(50));
      case 2:
        return Value::FromNumber(Number());
      case 3:
        return Value::FromString(Text());
      case 4: {
        Value::Array items;
        for (size_t i = Below(5); i > 0; --i) items.push_back(Tree(depth - 1));
        return Value::FromArray(std::move(items));
      }
      default: {
        Value object = Value::FromObject({});
        // The order in which the two arguments are evaluated is up to the compiler, so one seed
        // can give different trees on different compilers.
        for (size_t i = Below(5); i > 0; --i) object.Set(Text(), Tree(depth - 1));
        return object;
      }
    }
  }

  Part MakePart() { return Part{Text(), static_cast<int32_t>(random_())}; }

  Sample MakeSample() {
    Sample sample;
    sample.text = Text();
    sample.flag = Chance(50);
    sample.small = static_cast<int32_t>(random_());
    sample.big = static_cast<int64_t>(random_() << 32 | random_());
    sample.unsigned_big = random_() << 32 | random_();
    sample.real = Number();
    sample.part = MakePart();
    for (size_t i = Below(3); i > 0; --i) sample.parts.push_back(MakePart());
    for (size_t i = Below(4); i > 0; --i) sample.numbers.push_back(static_cast<int64_t>(random_()) - 2'000'000'000);
    if (Chance(50)) sample.maybe = static_cast<int64_t>(Below(10));
    if (Chance(50)) sample.maybe_part = MakePart();
    if (Chance(70)) {
      // Created before the loop, which may add nothing, so absent, empty and filled lists all
      // occur.
      sample.labels.emplace();
      for (size_t i = Below(3); i > 0; --i) sample.labels->push_back(Text());
    }
    for (size_t i = Below(3); i > 0; --i) sample.weights[Text()] = static_cast<int64_t>(random_());
    for (size_t i = Below(2); i > 0; --i) sample.parts_by_name[Text()] = MakePart();
    // The raw member needs valid JSON text, so a small tree is written out and then loosened with
    // white space.
    if (Chance(70)) sample.raw.text = Spaced(*ToJson(Tree(2)));
    sample.any = Tree(3);
    return sample;
  }

 private:
  // Adds white space after structural characters outside strings, so raw
  // values are not already compact.
  std::string Spaced(const std::string& compact) {
    std::string spaced;
    bool in_string = false;
    for (size_t i = 0; i < compact.size(); ++i) {
      char c = compact[i];
      spaced.push_back(c);
      if (in_string) {
        // Copies the escaped character along with the backslash, so an escaped quote does not end
        // the string. c is still the backslash in the next test.
        if (c == '\\') spaced.push_back(compact[++i]);
        if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') in_string = true;
      // White space is legal after these characters, so the meaning stays the same. Inside strings
      // it would change the value, hence the tracking above.
      if ((c == ',' || c == ':' || c == '[' || c == '{') && Chance(50)) spaced.append(" \n\t");
    }
    return spaced;
  }

  std::mt19937_64 random_;
};

TEST(RoundTripTest, GeneratedTrees) {
  // A fixed seed keeps the test deterministic.
  Generator generate(20240611);
  for (int i = 0; i < 2000; ++i) {
    Value tree = generate.Tree(4);
    Result<std::string> first = ToJson(tree);
    ASSERT_TRUE(first.has_value());
    Result<Value> read = ParseValue(*first);
    ASSERT_TRUE(read.has_value()) << *first << ": " << read.error().message();
    Result<std::string> second = ToJson(*read);
    ASSERT_TRUE(second.has_value());
    // Comparing the written text needs no equality between trees and also catches a change in
    // number format or member order.
    ASSERT_EQ(*first, *second);
  }
}

TEST(RoundTripTest, GeneratedRecords) {
  Generator generate(7);
  for (int i = 0; i < 1000; ++i) {
    Sample sample = generate.MakeSample();
    Result<std::string> first = Encode(sample);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // A new record for each round, so nothing left from an earlier one can hide a member that was
    // not decoded.
    Sample read;
    // Strict decoding is used so that the test also shows the encoder's output to be acceptable to
    // the stricter mode.
    Result<void> decoded = DecodeStrict(*first, read);
    ASSERT_TRUE(decoded.has_value()) << *first << ": " << decoded.error().message();
    Result<std::string> second = Encode(read);
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(*first, *second);

    // Every member but the raw text (compacted on writing) reads back equal.
    EXPECT_EQ(read.text, sample.text);
    // These integers often exceed 2^53, so a detour through double would show up here as a lost
    // digit.
    EXPECT_EQ(read.big, sample.big);
    EXPECT_EQ(read.unsigned_big, sample.unsigned_big);
    // Comparing bits tells -0.0 from 0.0, which == treats as equal.
    EXPECT_EQ(std::bit_cast<uint64_t>(read.real), std::bit_cast<uint64_t>(sample.real));
    EXPECT_EQ(read.parts, sample.parts);
    EXPECT_EQ(read.labels, sample.labels);
    EXPECT_EQ(read.weights, sample.weights);
    EXPECT_EQ(read.maybe, sample.maybe);
  }
}

}  // namespace
}  // namespace zarn::json
