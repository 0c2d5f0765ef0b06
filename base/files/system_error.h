// Errors of failed system calls.
//
// The text is "<operation>: <strerror text>", e.g.
// "open /etc/x: No such file or directory". The errno value is kept, so a
// caller that must branch on it finds the node with
// FindNode<SystemCallError> instead of parsing text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn {

class SystemCallError : public ErrorNode {
 public:
  SystemCallError(std::string_view operation, int error_number);
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// A SystemCallError for `operation` ("open /x", "fsync /dir") and errno
// value `error_number`.
Error SystemCallFailure(std::string_view operation, int error_number);

// The strerror text of `error_number` (thread-safe).
std::string ErrnoText(int error_number);

}  // namespace zarn
