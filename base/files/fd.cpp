#include "base/files/fd.h"

#include <unistd.h>

#include <utility>

namespace zarn {

UniqueFd::~UniqueFd() { reset(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  // Not retried on EINTR: Linux has released the descriptor either way.
  if (old >= 0 && old != fd) ::close(old);
}

}  // namespace zarn
