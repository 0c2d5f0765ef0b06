// Internal to base/context: the shared state behind a cancellable Context.
//
// A CancelNode ends at most once, with a fixed error, and then runs its
// registered callbacks one by one on the ending thread. A child node is
// linked to its parent by an ordinary callback registration on the parent,
// holding only a weak pointer to the child: the parent's end cancels the
// child, and the child's end (or destruction) drops the registration, which
// detaches it.
//
// Lock discipline: `mu_` is never held while a callback runs, while another
// node's methods are called, or while a registration is dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context/context.h"
#include "base/error.h"

namespace zarn::context_internal {

class CancelNode : public std::enable_shared_from_this<CancelNode> {
 public:
  using Callback = std::move_only_function<void()>;

  // A node that ends when cancelled, when `parent` (may be null) ends, or
  // at `deadline` if one is given; its own deadline is the earlier of that
  // and the parent's.
  static std::shared_ptr<CancelNode> Create(const std::shared_ptr<CancelNode>& parent,
                                            std::optional<SteadyTime> deadline);

  ~CancelNode();

  CancelNode(const CancelNode&) = delete;
  CancelNode& operator=(const CancelNode&) = delete;

  bool Done() const { return done_.load(std::memory_order_acquire); }
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const { return deadline_; }

  // Ends the node with `error` unless it has already ended, detaches it
  // from its parent and the deadline timer, then runs the callbacks.
  void Cancel(const Error& error);

  // Registers `callback`; returns its id, or 0 after running it at once
  // because the node had already ended.
  uint64_t AddCallback(Callback callback);

  // Removes callback `id`. Waits while it is running on another thread.
  void RemoveCallback(uint64_t id);

  // How many callbacks wait for the end (children's links included).
  size_t PendingCallbacksForTesting() const;

 private:
  struct Tag {};

 public:
  // Public for make_shared only; see Create.
  CancelNode(Tag, std::optional<SteadyTime> deadline);

 private:
  void LinkToParent(const std::shared_ptr<CancelNode>& parent);
  void RunCallbacks();

  const std::optional<SteadyTime> deadline_;

  mutable std::mutex mu_;
  std::condition_variable callback_finished_;
  std::atomic<bool> done_{false};
  // Written once, under mu_, before done_ is set; read freely once done_.
  std::optional<Error> err_;

  std::map<uint64_t, Callback> callbacks_;  // guarded by mu_
  uint64_t next_callback_id_ = 1;           // guarded by mu_
  uint64_t running_callback_id_ = 0;        // guarded by mu_; 0 when none
  std::thread::id ending_thread_;           // guarded by mu_

  // Our callback on the parent; empty once ended or when there is none.
  CancelRegistration parent_link_;  // guarded by mu_
  // Our entry in the deadline timer; 0 when none.
  uint64_t timer_id_ = 0;  // guarded by mu_
};

}  // namespace zarn::context_internal
