#include "base/sync/thread_pool.h"

#include <utility>

#include "base/sync/thread.h"

namespace zarn {

ThreadPool::ThreadPool(size_t capacity, std::chrono::milliseconds idle_limit)
    : capacity_(capacity), idle_limit_(idle_limit) {}

ThreadPool::~ThreadPool() { Close(); }

bool ThreadPool::TryRun(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (closed_ || running_ >= capacity_) return false;
  ++running_;
  if (idle_ > 0) {
    --idle_;
    handed_.push_back(std::move(task));
    task_ready_.notify_one();
    return true;
  }
  ++threads_;
  lock.unlock();
  if (StartThread(threads_alive_, [this, task = std::move(task)]() mutable { Work(std::move(task)); })) return true;
  lock.lock();
  --threads_;
  --running_;
  return false;
}

void ThreadPool::Work(std::function<void()> first) {
  std::function<void()> task = std::move(first);
  std::unique_lock lock(mu_);
  while (true) {
    lock.unlock();
    task();
    task = nullptr;  // the captures go before the task counts as finished
    lock.lock();
    --running_;
    ++idle_;
    const bool handed =
        task_ready_.wait_for(lock, idle_limit_, [this] { return !handed_.empty() || closed_; }) && !handed_.empty();
    if (!handed) {
      // Nobody handed this thread a task (a hand-over takes its idle count
      // and queues the task under the same lock), so it may leave.
      --idle_;
      --threads_;
      return;
    }
    task = std::move(handed_.front());
    handed_.pop_front();
  }
}

void ThreadPool::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    task_ready_.notify_all();
  }
  (void)threads_alive_.Wait(Background());  // Background never ends: only the threads end this wait
}

size_t ThreadPool::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t ThreadPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

}  // namespace zarn
