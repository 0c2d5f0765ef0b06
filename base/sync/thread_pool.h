// ThreadPool: runs tasks on at most `capacity` threads and refuses a task at
// once when all of them are busy. There is no queue: it is meant for tasks
// that may block for long (a request waiting on a peer), where a queue would
// only hide the overload from the caller, who answers "busy" instead.
//
//   ThreadPool handlers(2048, std::chrono::seconds(60));
//   if (!handlers.TryRun([request] { Serve(request); })) AnswerBusy(request);
//   ...
//   handlers.Close();  // waits for the running tasks; the destructor does it too
//
// Contract:
//   - TryRun runs `task` on an idle thread of the pool, or on a new thread
//     (StartThread, base/sync/thread.h) while fewer than `capacity` tasks
//     run. It gives false without running `task` (its captures released)
//     when `capacity` tasks run, when the pool is closed, or when the system
//     refuses a new thread.
//   - A thread destroys its task (captures included) before it counts the
//     task as finished.
//   - A thread that finds no task for `idle_limit` ends; the pool starts new
//     ones as needed.
//   - Close refuses every later task, waits for the running ones and for
//     every thread to end. Safe to call more than once; the destructor calls
//     it. Never call it from a task of the pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/sync/wait_group.h"

namespace zarn {

class ThreadPool {
 public:
  ThreadPool(size_t capacity, std::chrono::milliseconds idle_limit);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  [[nodiscard]] bool TryRun(std::function<void()> task);
  void Close();

  // Snapshots, for tests and diagnostics.
  size_t running() const;  // tasks accepted and not finished
  size_t threads() const;  // threads alive

 private:
  void Work(std::function<void()> first);

  const size_t capacity_;
  const std::chrono::milliseconds idle_limit_;
  WaitGroup threads_alive_;

  mutable std::mutex mu_;
  std::condition_variable task_ready_;
  bool closed_ = false;                        // under mu_
  size_t running_ = 0;                         // under mu_
  size_t threads_ = 0;                         // under mu_
  size_t idle_ = 0;                            // threads waiting without a task; under mu_
  std::deque<std::function<void()>> handed_;   // tasks given to idle threads; under mu_
};

}  // namespace zarn
