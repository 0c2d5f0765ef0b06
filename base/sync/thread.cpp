/*
 * Turns refused thread starts into errors, whether the system refused them or a test asked for it
 * through a process-wide counter.
 */
#include "base/sync/thread.h"

#include <atomic>

namespace zarn {
namespace {

std::atomic<int> refusals_left{0};

}  // namespace

namespace thread_internal {

std::optional<Error> SimulatedRefusal() {
  int left = refusals_left.load();
  while (left > 0) {
    // A failed exchange reloads left, so concurrent starts each use up a different refusal and
    // cannot take the counter below zero.
    if (refusals_left.compare_exchange_weak(left, left - 1)) {
      return Wrap("start thread", NewError("resource temporarily unavailable (simulated)"));
    }
  }
  return std::nullopt;
}

Error StartError(const std::system_error& refused) { return Wrap("start thread", NewError(refused.what())); }

}  // namespace thread_internal

void RefuseThreadStartsForTesting(int count) { refusals_left.store(count); }

}  // namespace zarn
