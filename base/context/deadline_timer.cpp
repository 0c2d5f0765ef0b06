#include "base/context/deadline_timer.h"

#include <thread>
#include <vector>

#include "base/context/cancel_node.h"
#include "base/sync/thread.h"

namespace zarn::context_internal {

DeadlineTimer& DeadlineTimer::Get() {
  // Deliberately leaked: the thread may still run while statics are torn down.
  static DeadlineTimer* const timer = new DeadlineTimer();
  return *timer;
}

uint64_t DeadlineTimer::Schedule(SteadyTime deadline, std::weak_ptr<CancelNode> node) {
  std::lock_guard lock(mu_);
  if (!thread_started_) {
    // A refused start leaves thread_started_ false: the next call retries.
    if (Result<std::thread> thread = StartOwnedThread([this] { Run(); })) {
      thread->detach();
      thread_started_ = true;
    }
  }
  uint64_t id = next_id_++;
  auto [it, inserted] = entries_.emplace(Key{deadline, id}, std::move(node));
  if (it == entries_.begin()) changed_.notify_one();  // new earliest deadline
  return id;
}

void DeadlineTimer::Remove(SteadyTime deadline, uint64_t id) {
  std::weak_ptr<CancelNode> removed;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key{deadline, id});
  if (it == entries_.end()) return;
  removed = std::move(it->second);
  entries_.erase(it);
}

void DeadlineTimer::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    SteadyTime now = std::chrono::steady_clock::now();
    SteadyTime earliest = entries_.begin()->first.first;
    if (now < earliest) {
      changed_.wait_until(lock, earliest);
      continue;
    }
    std::vector<std::weak_ptr<CancelNode>> due;
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      due.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    // Ending a node runs its callbacks, and a node may be destroyed here:
    // both may call back into Remove, so do it without the lock.
    lock.unlock();
    for (const std::weak_ptr<CancelNode>& weak_node : due) {
      if (std::shared_ptr<CancelNode> node = weak_node.lock()) node->Cancel(DeadlineExceeded());
    }
    due.clear();
    lock.lock();
  }
}

}  // namespace zarn::context_internal
