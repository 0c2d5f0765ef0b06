/*
 * Maps completion messages and their answers to JSON keys and judges whether a completion's
 * contents are acceptable. The tables only name the members, so a decoded record still has to go
 * through ValidateCompletion. That function combines the file-local predicates, one for each kind
 * of field, and then applies the rules that depend on the status. A refusal is one of three shared
 * errors, which tells the caller which group of rules failed but not which field.
 */
#include "wire/completion.h"

#include <algorithm>

#include "base/json/binding.h"
#include "base/text/ascii.h"

namespace zarn::wire {
namespace {

// ^[A-Za-z0-9_-]{8,80}$
bool ValidEventId(std::string_view text) {
  return text.size() >= 8 && text.size() <= 80 &&
         std::all_of(text.begin(), text.end(), [](char c) { return IsAsciiAlnum(c) || c == '_' || c == '-'; });
}

// Words of [a-z0-9], the first starting with a letter, joined by single
// separators from `separators`: ^[a-z][a-z0-9]*(?:[sep][a-z0-9]+)*$.
bool ValidWords(std::string_view text, std::string_view separators) {
  if (text.empty() || !IsAsciiLower(text.front())) return false;
  // True while the last character read was a separator. "vm--create" fails at its second '-',
  // whereas "vm:" gets through the loop and is refused by the final return.
  bool after_separator = false;
  for (char c : text) {
    if (IsAsciiLower(c) || IsAsciiDigit(c)) {
      after_separator = false;
    } else if (separators.find(c) != std::string_view::npos && !after_separator) {
      after_separator = true;
    } else {
      return false;
    }
  }
  return !after_separator;
}

// ValidWords sets no upper length, so the limit is applied here. The two separators may be mixed,
// as in "snapshot-create:root-disk:v2".
bool ValidAction(std::string_view action) { return action.size() <= 128 && ValidWords(action, "-:"); }

// ^[A-Za-z0-9][A-Za-z0-9_.:-]*$, at most 255 bytes.
bool ValidResourceId(std::string_view text) {
  if (text.empty() || text.size() > 255 || !IsAsciiAlnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return IsAsciiAlnum(c) || c == '_' || c == '.' || c == ':' || c == '-';
  });
}

// ^[0-9a-f]{64}$
bool ValidFingerprint(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f'); });
}

// An empty code fails inside ValidWords; a hyphen fails too, since '_' is the only separator
// given.
bool ValidErrorCode(std::string_view code) { return code.size() <= 64 && ValidWords(code, "_"); }

bool ValidResult(const json::RawValue& result) {
  // An absent result is refused, while the text "null" is a value and passes.
  if (result.empty()) return false;
  // Compacting serves only as a syntax check: the output is dropped and the record keeps its
  // original bytes.
  std::string compact;
  return json::AppendCompact(compact, result.text).has_value();
}

}  // namespace

const json::Table<Completion>& Completion::JsonTable() {
  // Built on the first call and shared afterwards. The order of the entries is the order of the
  // keys in the encoded message.
  static const json::Table<Completion> table{
      json::Field("type", &Completion::type),
      json::Field("id", &Completion::id),
      json::Field("operation_id", &Completion::operation_id),
      json::Field("action", &Completion::action),
      json::Field("resource_id", &Completion::resource_id),
      json::Field("request_fingerprint", &Completion::request_fingerprint),
      json::Field("status", &Completion::status),
      json::Field("effect_may_have_applied", &Completion::effect_may_have_applied),
      json::Field("safe_to_resubmit", &Completion::safe_to_resubmit),
      json::Field("error_code", &Completion::error_code, json::kOmitEmpty),
      json::Field("result", &Completion::result),
  };
  return table;
}

const json::Table<CompletionAnswer>& CompletionAnswer::JsonTable() {
  static const json::Table<CompletionAnswer> table{
      json::Field("type", &CompletionAnswer::type),
      json::Field("id", &CompletionAnswer::id),
  };
  return table;
}

const Error& InvalidCompletionEvent() {
  static const Error error = NewError("invalid completion event");
  return error;
}

const Error& InvalidFailedCompletion() {
  static const Error error = NewError("invalid failed completion");
  return error;
}

const Error& InvalidSuccessfulCompletion() {
  static const Error error = NewError("invalid successful completion");
  return error;
}

Result<void> ValidateCompletion(const Completion& completion) {
  const bool known_status = completion.status == "succeeded" || completion.status == "failed";
  // error_code is left out of this condition because its rule depends on the status, which must
  // first be known to be one of the two words.
  if (completion.type != kCompletionType || !ValidEventId(completion.id) || !ValidEventId(completion.operation_id) ||
      !ValidAction(completion.action) || !ValidResourceId(completion.resource_id) ||
      !ValidFingerprint(completion.request_fingerprint) || !ValidResult(completion.result) || !known_status ||
      (completion.effect_may_have_applied && completion.safe_to_resubmit)) {
    return Fail(InvalidCompletionEvent());
  }
  if (completion.status == "failed") {
    if (!ValidErrorCode(completion.error_code)) return Fail(InvalidFailedCompletion());
    return {};
  }
  // Both flags set never gets this far: the condition above has already refused it as an invalid
  // event. Here a single flag is enough to refuse a success.
  if (!completion.error_code.empty() || completion.effect_may_have_applied || completion.safe_to_resubmit) {
    return Fail(InvalidSuccessfulCompletion());
  }
  return {};
}

}  // namespace zarn::wire
