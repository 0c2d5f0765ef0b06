#include "base/files/system_error.h"

#include <string.h>

namespace zarn {

std::string ErrnoText(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  return ::strerror_r(error_number, buffer, sizeof(buffer));
}

namespace {

std::string SystemCallText(std::string_view operation, int error_number) {
  std::string text(operation);
  text.append(": ").append(ErrnoText(error_number));
  return text;
}

}  // namespace

SystemCallError::SystemCallError(std::string_view operation, int error_number)
    : ErrorNode(SystemCallText(operation, error_number)), error_number_(error_number) {}

Error SystemCallFailure(std::string_view operation, int error_number) {
  return MakeError<SystemCallError>(operation, error_number);
}

}  // namespace zarn
