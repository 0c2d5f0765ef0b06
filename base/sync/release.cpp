#include "base/sync/release.h"

#include <utility>

namespace zarn {

ReleaseFunc::ReleaseFunc(std::move_only_function<void()> release) : release_(std::move(release)) {}

// A moved-from std::move_only_function is in an unspecified state, so the
// moves below empty the source explicitly.
ReleaseFunc::ReleaseFunc(ReleaseFunc&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}

ReleaseFunc& ReleaseFunc::operator=(ReleaseFunc&& other) noexcept {
  if (this != &other) release_ = std::exchange(other.release_, nullptr);
  return *this;
}

void ReleaseFunc::operator()() {
  // Empty this first, so a release that re-enters cannot run twice.
  std::move_only_function<void()> release = std::exchange(release_, nullptr);
  if (release) release();
}

}  // namespace zarn
