#include "base/sync/wait_group.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace zarn {

void WaitGroup::Add(int64_t delta) {
  // Waiters are signalled under mu_: a waiter that sees the count at 0 has
  // taken mu_ after this call's last use of the group, so it may destroy it.
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ < 0) {
    std::fprintf(stderr, "WaitGroup: counter went below zero (%lld)\n", static_cast<long long>(count_));
    std::abort();
  }
  if (count_ == 0) waiters_.NotifyAll();
}

Result<void> WaitGroup::Wait(const Context& ctx) {
  while (true) {
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    if (count() == 0) return {};
    WaitFirst({ContextDone(ctx), AllDone()});
  }
}

int64_t WaitGroup::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

Waitable WaitGroup::AllDone() const {
  return Waitable([this] { return count() == 0; }, [this](Notifier& notifier) { return waiters_.Subscribe(notifier); });
}

}  // namespace zarn
