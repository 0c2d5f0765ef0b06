// Fuzz target: the token reader, the tree parser and a strict record decode
// on arbitrary bytes. Whatever parses must write, read back and write again
// to the same bytes; anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/binding.h"
#include "base/json/reader.h"
#include "base/json/test_records.h"
#include "base/json/tree.h"
#include "base/json/writer.h"

namespace zarn::json {
namespace {

[[noreturn]] void Die(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "json fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void Check(bool condition, const char* what, std::string_view detail = {}) {
  if (!condition) Die(what, detail);
}

// Every token lies inside the input and after the one before; strings decode.
void ScanTokens(std::string_view text) {
  Reader reader(text);
  size_t previous_end = 0;
  std::string scratch;
  while (true) {
    Result<Token> token = reader.Next();
    if (!token) return;
    if (token->kind == TokenKind::kEnd) break;
    Check(token->offset >= previous_end && token->end() <= text.size(), "token span out of order or range");
    previous_end = token->end();
    if (token->kind == TokenKind::kString) StringView(text, *token, scratch);
  }
  (void)CheckTrailer(text, reader.position());
}

void TreeRoundTrip(std::string_view text) {
  Result<Value> tree = ParseValue(text);
  if (!tree) return;
  Result<std::string> first = ToJson(*tree);
  Check(first.has_value(), "a parsed tree does not write");
  Result<Value> reread = ParseValue(*first);
  Check(reread.has_value(), "written tree does not parse", *first);
  Result<std::string> second = ToJson(*reread);
  Check(second.has_value() && *second == *first, "tree writes differently the second time", *first);

  // The compact form of valid input is valid and means the same.
  std::string compact;
  Check(AppendCompact(compact, text).has_value(), "valid input does not compact");
  Result<Value> from_compact = ParseValue(compact);
  Check(from_compact.has_value(), "compact form does not parse", compact);
  Result<std::string> third = ToJson(*from_compact);
  Check(third.has_value() && *third == *first, "compact form means something else", compact);
}

void RecordRoundTrip(std::string_view text) {
  for (Mode mode : {Mode::kStrict, Mode::kLenient}) {
    test_records::Sample sample;
    if (!Decode(text, sample, DecodeOptions{.mode = mode}).has_value()) continue;
    Result<std::string> first = Encode(sample);
    Check(first.has_value(), "a decoded record does not encode");
    test_records::Sample reread;
    Result<void> decoded = DecodeStrict(*first, reread);
    Check(decoded.has_value(), "encoded record does not decode", *first);
    Result<std::string> second = Encode(reread);
    Check(second.has_value() && *second == *first, "record encodes differently the second time", *first);
  }
}

}  // namespace
}  // namespace zarn::json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zarn::json::ScanTokens(text);
  zarn::json::TreeRoundTrip(text);
  zarn::json::RecordRoundTrip(text);
  return 0;
}
