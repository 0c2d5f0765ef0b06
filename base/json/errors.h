// The failures of the JSON reader, decoder and writer.
//
// Each kind of failure is one fixed error, compared by identity:
//
//   if (Is(result.error(), json::UnknownField())) ...
//
// Errors about a place in the input are `PositionedError` nodes whose text
// says what went wrong and where ("json: invalid character at offset 17")
// and whose chain continues with the fixed error of their kind. No message
// ever quotes the input: configuration files and request bodies hold secrets.
// A message may name the declared key of a record field, never a key or a
// value taken from the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::json {

// Syntax and limits.
const Error& InvalidCharacter();  // "json: invalid character"
const Error& UnexpectedEnd();     // "json: unexpected end of input"
const Error& InvalidUtf8();       // "json: invalid UTF-8"
const Error& TooDeep();           // "json: exceeded maximum nesting depth"
const Error& TooLarge();          // "json: input exceeds maximum size"

// A second complete JSON value follows the first. The text has no "json:"
// prefix so that `Wrap("decode agent config", err)` reads naturally.
const Error& MultipleValues();  // "multiple JSON values are not allowed"

// Binding a document to a record.
const Error& UnknownField();  // "json: unknown field"
const Error& WrongType();     // "json: value of the wrong JSON type"
const Error& BadNumber();     // "json: number does not fit the field"

// Writing.
const Error& UnsupportedNumber();  // "json: unsupported value: NaN or infinity"
const Error& InvalidRawValue();    // "json: raw value is not valid JSON"

// A failure at a byte offset of the input.
class PositionedError : public ErrorNode {
 public:
  PositionedError(std::string message, size_t offset, const Error& kind);

  size_t offset() const { return offset_; }

 private:
  size_t offset_;
};

// "<what> at offset <offset>", a PositionedError of `kind`.
Error ErrorAt(const Error& kind, std::string_view what, size_t offset);

}  // namespace zarn::json
