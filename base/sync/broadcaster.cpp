/*
 * Waiters compare a version counter with the value they last saw and sleep on a wait list until
 * the two differ.
 */
#include "base/sync/broadcaster.h"

#include <optional>

namespace zarn {

void Broadcaster::Notify() {
  // The bump comes before the signal, so a woken waiter's check already sees it.
  version_.fetch_add(1);
  waiters_.NotifyAll();
}

Result<uint64_t> Broadcaster::WaitChange(const Context& ctx, uint64_t seen) {
  while (true) {
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    uint64_t version = Version();
    if (version != seen) return version;
    WaitFirst({ContextDone(ctx), ChangedFrom(seen)});
  }
}

Waitable Broadcaster::ChangedFrom(uint64_t seen) const {
  return Waitable([this, seen] { return Version() != seen; },
                  [this](Notifier& notifier) { return waiters_.Subscribe(notifier); });
}

}  // namespace zarn
