// A compact JSON writer whose output is a wire format: digests are computed
// over it and the other side reproduces it byte for byte.
//
// Strings are escaped exactly so:
//   "  ->  \"          \  ->  \\          (quotation mark and backslash)
//   backspace, tab, newline, form feed, CR  ->  \b \t \n \f \r
//   other bytes below 0x20  ->  \u00XX with lowercase hex
//   < > &  ->  \u003c \u003e \u0026
//   U+2028 U+2029  ->  \u2028 \u2029
//   each byte that is not part of valid UTF-8  ->  \ufffd
//   everything else, DEL included, as is.
// Numbers: see number.h. Raw values are compacted: white space between
// tokens removed, the same <, >, &, U+2028, U+2029 escaping applied inside
// strings, every other byte of every token unchanged.
//
//   std::string out;
//   json::Writer writer(out);
//   writer.BeginObject();
//   writer.Key("name");
//   writer.String(name);
//   writer.Key("sizes");
//   writer.BeginArray();
//   for (int64_t size : sizes) writer.Int(size);
//   writer.EndArray();
//   writer.EndObject();
//
// The writer places commas and colons; the caller is responsible for a
// well-formed sequence of calls (a key before each member value, matched
// Begin/End).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::json {

class Writer {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // The name of the next object member.
  void Key(std::string_view name);

  void String(std::string_view text);
  void Bool(bool value);
  void Null();
  void Int(int64_t value);
  void Uint(uint64_t value);
  // Fails with UnsupportedNumber() for NaN and infinities, writing nothing.
  [[nodiscard]] Result<void> Double(double value);
  // The text of one JSON value, compacted. Empty text writes null. Fails
  // with InvalidRawValue() (and writes nothing) when the text is not exactly
  // one valid JSON value.
  [[nodiscard]] Result<void> Raw(std::string_view json_text);

  std::string& out() { return out_; }

 private:
  void BeforeValue();

  std::string& out_;
  bool need_comma_ = false;
};

// Appends `text` as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view text);

// Appends the compact form of `json_text`, which must be exactly one JSON
// value (surrounding white space allowed). On failure appends nothing and
// returns the reader's error.
Result<void> AppendCompact(std::string& out, std::string_view json_text);

}  // namespace zarn::json
