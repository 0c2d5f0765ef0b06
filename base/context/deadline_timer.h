// Internal to base/context: the one process-wide thread that ends contexts
// when their deadlines pass.
//
// Entries hold weak pointers, so a scheduled deadline does not keep a context
// alive; a node removes its entry when it ends early or is destroyed. The
// timer ends a node no earlier than its deadline on the steady clock.
//
// The thread starts on first use and is never joined: the timer lives until
// the process exits, so contexts may be used during static destruction. When
// the system refuses the thread, the next Schedule tries again; deadlines
// scheduled meanwhile fire once it runs. A
// forked child has no timer thread; it must exec before relying on deadlines.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/context/context.h"

namespace zarn::context_internal {

class CancelNode;

class DeadlineTimer {
 public:
  static DeadlineTimer& Get();

  // Arranges for `node` to end with DeadlineExceeded() at `deadline`.
  // Returns an id for Remove (never 0).
  uint64_t Schedule(SteadyTime deadline, std::weak_ptr<CancelNode> node);

  // Forgets entry `id` scheduled at `deadline`; does nothing once it fired.
  void Remove(SteadyTime deadline, uint64_t id);

 private:
  DeadlineTimer() = default;
  void Run();

  using Key = std::pair<SteadyTime, uint64_t>;

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<Key, std::weak_ptr<CancelNode>> entries_;  // guarded by mu_
  uint64_t next_id_ = 1;                              // guarded by mu_
  bool thread_started_ = false;                       // guarded by mu_
};

}  // namespace zarn::context_internal
