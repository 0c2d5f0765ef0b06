// ReleaseFunc: a move-only closure that undoes one acquisition (returns a
// token, frees a slot) at most once.
//
//   std::optional<ReleaseFunc> release = limit.TryTake();
//   if (!release) return Busy();
//   ...
//   (*release)();  // returns the token; calling it again does nothing
//
// Contract:
//   - Calling it runs the release the first time and does nothing after.
//     A default-constructed or moved-from ReleaseFunc does nothing.
//   - It is NOT run on destruction: dropping an unreleased ReleaseFunc keeps
//     the acquisition forever. Hold it in a ScopedRelease to release at the
//     end of a scope.
//   - One owner at a time: calling the same object from two threads at once
//     is a race. Move it to the thread that will release.
#pragma once

#include <functional>

namespace zarn {

class ReleaseFunc {
 public:
  ReleaseFunc() = default;
  explicit ReleaseFunc(std::move_only_function<void()> release);

  // The moved-from side becomes empty. Assigning over a ReleaseFunc that
  // still holds a release drops it without running it.
  ReleaseFunc(ReleaseFunc&& other) noexcept;
  ReleaseFunc& operator=(ReleaseFunc&& other) noexcept;
  ReleaseFunc(const ReleaseFunc&) = delete;
  ReleaseFunc& operator=(const ReleaseFunc&) = delete;

  // Runs the release unless it has already run; afterwards this is empty.
  void operator()();

  // True while the release has not run yet.
  explicit operator bool() const { return static_cast<bool>(release_); }

 private:
  std::move_only_function<void()> release_;
};

// Runs a ReleaseFunc when the scope ends, unless released or dismissed
// earlier.
class ScopedRelease {
 public:
  explicit ScopedRelease(ReleaseFunc release) : release_(std::move(release)) {}
  ~ScopedRelease() { release_(); }

  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;

  // Releases now instead of at the end of the scope.
  void ReleaseNow() { release_(); }

  // Gives up the duty to release; returns the ReleaseFunc to the caller.
  [[nodiscard]] ReleaseFunc Dismiss() { return std::move(release_); }

 private:
  ReleaseFunc release_;
};

}  // namespace zarn
