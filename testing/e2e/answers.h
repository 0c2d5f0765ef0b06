// Reading the JSON answers of end-to-end tests: a member's text, flag,
// integer or value, with a missing or mistyped member read as "", false, -1
// or null, so an assertion on it fails with the whole document shown
// (Show); the error code of an answer. And what the tests' requests are
// made of: a JSON string (Quote) and the actors the panel signs for (an
// owner who manages the VM, a super-administrator).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "agent/auth/actor.h"
#include "base/json/tree.h"
#include "base/json/writer.h"
#include "testing/e2e/agent_system.h"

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

// The code of an answer's error: `error.code`, or a top-level `code`.
inline std::string ErrorCode(const AgentAnswer& answer) {
  const json::Value document = Parse(answer.body);
  const json::Value& error = Member(document, "error");
  return error.Find("code") != nullptr ? Text(error, "code") : Text(document, "code");
}

// `text` as a JSON string, quotes included.
inline std::string Quote(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

// User `user_id` with the right to manage the VM, acting under
// `operation_id` ("" for a read).
inline auth::Actor ManagerActor(int64_t user_id, std::string operation_id) {
  return {.user_id = user_id, .can_manage = true, .operation_id = std::move(operation_id)};
}

// User `user_id` as a super-administrator, acting under `operation_id`.
inline auth::Actor SuperAdminActor(int64_t user_id, std::string operation_id) {
  return {.user_id = user_id,
          .is_admin = true,
          .is_super_admin = true,
          .can_manage = true,
          .operation_id = std::move(operation_id)};
}

}  // namespace zarn::testing
