// Reading the JSON answers of end-to-end tests: a member's text, flag,
// integer or value, with a missing or mistyped member read as "", false, -1
// or null, so an assertion on it fails with the whole document shown
// (Show).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/tree.h"

namespace zarn::testing {

inline std::string Text(const json::Value& object, std::string_view name) {
  const json::Value* member = object.Find(name);
  const std::string* text = member != nullptr ? member->AsString() : nullptr;
  return text != nullptr ? *text : "";
}

inline bool Flag(const json::Value& object, std::string_view name) {
  const json::Value* member = object.Find(name);
  return member != nullptr && member->AsBool().value_or(false);
}

inline int64_t Integer(const json::Value& object, std::string_view name) {
  const json::Value* member = object.Find(name);
  return member != nullptr ? static_cast<int64_t>(member->AsNumber().value_or(-1)) : -1;
}

inline const json::Value& Member(const json::Value& object, std::string_view name) {
  static const json::Value null;
  const json::Value* member = object.Find(name);
  return member != nullptr ? *member : null;
}

// The document `body` holds; a body that is not JSON fails the test and
// reads as null.
inline json::Value Parse(std::string_view body) {
  Result<json::Value> value = json::ParseValue(body);
  EXPECT_TRUE(value.has_value()) << body;
  return value ? *value : json::Value();
}

inline std::string Show(const json::Value& value) {
  Result<std::string> text = json::ToJson(value);
  return text ? *text : "?";
}

}  // namespace zarn::testing
