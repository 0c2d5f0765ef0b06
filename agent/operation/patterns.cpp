/*
 * Builds the shared pattern set on the first call, with initialization that is thread-safe in C++,
 * and matches ids and codes against it.
 */
#include "agent/operation/patterns.h"

namespace zarn::operation {

const JournalPatterns& Patterns() {
  static const JournalPatterns patterns;
  return patterns;
}

bool ValidOperationID(std::string_view id) { return RE2::FullMatch(id, Patterns().operation_id); }

bool ValidCauseCode(std::string_view code) {
  return code.size() <= kMaxCauseCodeBytes && RE2::FullMatch(code, Patterns().cause_code);
}

}  // namespace zarn::operation
