// json::Value: a generic JSON document, for data whose members are not known
// in advance.
//
// A value is null, a boolean, a number, a string, an array or an object.
// Numbers are held as double, as Go's `any` holds them, so 1.0 and 1e3 write
// back as 1 and 1000. An object keeps its members in input order; when a name
// repeats, the last value wins and stays in the position of the first. Writing
// an object sorts its members by the bytes of their names.
//
//   Result<json::Value> doc = json::ParseValue(text);
//   if (!doc) return Fail(doc.error());
//   if (const json::Value* name = doc->Find("name")) {
//     if (const std::string* text = name->AsString()) ...
//   }
//   Result<std::string> out = json::ToJson(*doc);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace zarn::json {

struct Member;

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value();  // null

  // Copying, comparing, destroying, reading and writing all work without
  // recursion, so documents as deep as the reader allows are safe.
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value Null() { return Value(); }
  static Value FromBool(bool value);
  static Value FromNumber(double value);
  static Value FromString(std::string value);
  static Value FromArray(Array items);
  static Value FromObject(Object members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // The content when the value is of that kind, else nullopt / nullptr.
  std::optional<bool> AsBool() const;
  std::optional<double> AsNumber() const;
  const std::string* AsString() const;
  const Array* AsArray() const;
  Array* AsArray();
  const Object* AsObject() const;
  Object* AsObject();

  // The member named exactly `name`; nullptr when absent or not an object.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);

  // Sets member `name` of an object (replacing its value in place when it
  // exists, else appending it). Does nothing when the value is not an object.
  void Set(std::string name, Value value);

  friend bool operator==(const Value& a, const Value& b);

 private:
  // Moves the children that are arrays or objects into `pending` and
  // clears this value's array or object.
  void TakeChildren(std::vector<Value>& pending);

  std::variant<std::monostate, bool, double, std::string, Array, Object> data_;
};

struct Member {
  std::string name;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

// Parses `text`, which must be exactly one JSON value with only white space
// around it. A second complete value after it is MultipleValues(); other
// trailing bytes give the reader's error.
Result<Value> ParseValue(std::string_view text, const ReaderOptions& options = {});

// Reads the rest of the value whose first token `first` was just returned by
// `reader.Next()`.
Result<Value> ReadValue(Reader& reader, const Token& first);

// Writes `value` (objects with members sorted by name). Fails with
// UnsupportedNumber() for a NaN or infinite number, leaving partial output.
Result<void> WriteValue(Writer& writer, const Value& value);

// The compact text of `value`.
Result<std::string> ToJson(const Value& value);

}  // namespace zarn::json
