// Completion: the `completion` control message an agent sends the gateway
// when an operation has ended, and the gateway's answer to it, which carries
// the panel's verdict: `completion_ack` (the panel took it) or
// `completion_retry` (send it again later).
//
//   Result<std::string> message = json::Encode(completion);     // the agent
//   Completion completion;                                       // the gateway
//   if (!json::DecodeStrict(message, completion) || !ValidateCompletion(completion)) ... // refuse
//   json::Encode(CompletionAnswer{std::string(kCompletionAckType), completion.id});
//
// Keys, in order: type ("completion"), id and operation_id
// (^[A-Za-z0-9_-]{8,80}$), action (<= 128 bytes,
// ^[a-z][a-z0-9]*(?:[-:][a-z0-9]+)*$), resource_id (<= 255 bytes,
// ^[A-Za-z0-9][A-Za-z0-9_.:-]*$), request_fingerprint (^[0-9a-f]{64}$),
// status ("succeeded" or "failed"), effect_may_have_applied and
// safe_to_resubmit (never both true), error_code (for "failed"
// ^[a-z][a-z0-9]*(_[a-z0-9]+)*$ of at most 64 bytes; empty for
// "succeeded", whose flags are both false; left out when empty) and result
// (any JSON value, null included, held as the exact bytes received; null
// when empty).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/raw_value.h"

namespace zarn::json {
template <class Record>
class Table;
}  // namespace zarn::json

namespace zarn::wire {

inline constexpr std::string_view kCompletionType = "completion";
inline constexpr std::string_view kCompletionAckType = "completion_ack";
inline constexpr std::string_view kCompletionRetryType = "completion_retry";


struct Completion {
  std::string type;
  std::string id;
  std::string operation_id;
  std::string action;
  std::string resource_id;
  std::string request_fingerprint;
  std::string status;
  bool effect_may_have_applied = false;
  bool safe_to_resubmit = false;
  std::string error_code;
  json::RawValue result;  // empty: absent

  static const json::Table<Completion>& JsonTable();

  friend bool operator==(const Completion&, const Completion&) = default;
};

// `completion_ack` or `completion_retry` for the completion `id`:
// {"type":…,"id":…}.
struct CompletionAnswer {
  std::string type;
  std::string id;

  static const json::Table<CompletionAnswer>& JsonTable();
};

// Checks, in order: the shape of every field but error_code (and that
// result is present and one valid JSON value) and the flags not both true,
// else InvalidCompletionEvent(); for "failed" the error_code rule, else
// InvalidFailedCompletion(); for "succeeded" an empty error_code and both
// flags false, else InvalidSuccessfulCompletion().
Result<void> ValidateCompletion(const Completion& completion);

const Error& InvalidCompletionEvent();       // "invalid completion event"
const Error& InvalidFailedCompletion();      // "invalid failed completion"
const Error& InvalidSuccessfulCompletion();  // "invalid successful completion"

}  // namespace zarn::wire
