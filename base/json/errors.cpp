/*
 * Builds the fixed errors of the JSON code and the errors that tie one of them to an input offset.
 * Each accessor creates its error in a function-local static on the first call, which C++ makes
 * thread-safe, and returns that same object afterwards, so identity comparison keeps working.
 */
#include "base/json/errors.h"

#include <string>
#include <utility>

namespace zarn::json {

const Error& InvalidCharacter() {
  static const Error error = NewError("json: invalid character");
  return error;
}

const Error& UnexpectedEnd() {
  static const Error error = NewError("json: unexpected end of input");
  return error;
}

const Error& InvalidUtf8() {
  static const Error error = NewError("json: invalid UTF-8");
  return error;
}

const Error& TooDeep() {
  static const Error error = NewError("json: exceeded maximum nesting depth");
  return error;
}

const Error& TooLarge() {
  static const Error error = NewError("json: input exceeds maximum size");
  return error;
}

const Error& MultipleValues() {
  static const Error error = NewError("multiple JSON values are not allowed");
  return error;
}

const Error& UnknownField() {
  static const Error error = NewError("json: unknown field");
  return error;
}

const Error& WrongType() {
  static const Error error = NewError("json: value of the wrong JSON type");
  return error;
}

const Error& BadNumber() {
  static const Error error = NewError("json: number does not fit the field");
  return error;
}

const Error& UnsupportedNumber() {
  static const Error error = NewError("json: unsupported value: NaN or infinity");
  return error;
}

const Error& InvalidRawValue() {
  static const Error error = NewError("json: raw value is not valid JSON");
  return error;
}

// Hands `kind` to the base node as the one error its chain continues with, which is how a
// positioned error still matches its fixed kind.
PositionedError::PositionedError(std::string message, size_t offset, const Error& kind)
    : ErrorNode(std::move(message), {kind}), offset_(offset) {}

// Copies `what` before extending it: "json: unknown field" with offset 5 becomes "json: unknown
// field at offset 5".
Error ErrorAt(const Error& kind, std::string_view what, size_t offset) {
  std::string text(what);
  text.append(" at offset ").append(std::to_string(offset));
  return MakeError<PositionedError>(std::move(text), offset, kind);
}

}  // namespace zarn::json
