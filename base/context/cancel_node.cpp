#include "base/context/cancel_node.h"

#include <utility>

#include "base/context/deadline_timer.h"

namespace zarn::context_internal {

std::shared_ptr<CancelNode> CancelNode::Create(const std::shared_ptr<CancelNode>& parent,
                                               std::optional<SteadyTime> deadline) {
  std::optional<SteadyTime> parent_deadline = parent ? parent->Deadline() : std::nullopt;
  // The parent's earlier (or equal) deadline reaches us through the parent.
  bool needs_own_timer = deadline && (!parent_deadline || *deadline < *parent_deadline);
  auto node = std::make_shared<CancelNode>(Tag{}, needs_own_timer ? deadline : parent_deadline);
  if (parent) node->LinkToParent(parent);
  if (!needs_own_timer) return node;

  if (std::chrono::steady_clock::now() >= *deadline) {
    node->Cancel(DeadlineExceeded());
    return node;
  }
  uint64_t timer_id = DeadlineTimer::Get().Schedule(*deadline, node);
  {
    std::lock_guard lock(node->mu_);
    if (!node->err_) {
      node->timer_id_ = timer_id;
      return node;
    }
  }
  // Ended meanwhile (by the parent, or by the timer itself): drop the entry.
  DeadlineTimer::Get().Remove(*deadline, timer_id);
  return node;
}

CancelNode::CancelNode(Tag, std::optional<SteadyTime> deadline) : deadline_(deadline) {}

CancelNode::~CancelNode() {
  // No lock: nobody else holds a reference any more.
  if (timer_id_ != 0) DeadlineTimer::Get().Remove(*deadline_, timer_id_);
  // parent_link_'s destructor detaches us from the parent.
}

std::optional<Error> CancelNode::Err() const {
  if (!Done()) return std::nullopt;
  return err_;
}

void CancelNode::LinkToParent(const std::shared_ptr<CancelNode>& parent) {
  std::weak_ptr<CancelNode> weak_self = weak_from_this();
  // The callback only runs while the parent is ending, so the parent is alive.
  CancelNode* parent_node = parent.get();
  uint64_t id = parent->AddCallback([weak_self, parent_node] {
    if (std::shared_ptr<CancelNode> self = weak_self.lock()) self->Cancel(*parent_node->Err());
  });
  if (id == 0) return;  // The parent had ended; so have we.

  CancelRegistration link(parent, id);
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      parent_link_ = std::move(link);
      return;
    }
  }
  // Ended meanwhile; `link` detaches us as it goes out of scope.
}

void CancelNode::Cancel(const Error& error) {
  CancelRegistration parent_link;
  uint64_t timer_id = 0;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = error;
    ending_thread_ = std::this_thread::get_id();
    done_.store(true, std::memory_order_release);
    parent_link = std::move(parent_link_);
    timer_id = std::exchange(timer_id_, 0);
  }
  // Detach first, so that whoever our callbacks wake finds us gone from the
  // parent and the timer.
  parent_link.Unregister();
  if (timer_id != 0) DeadlineTimer::Get().Remove(*deadline_, timer_id);
  RunCallbacks();
}

void CancelNode::RunCallbacks() {
  while (true) {
    Callback callback;
    {
      std::lock_guard lock(mu_);
      if (callbacks_.empty()) return;
      auto first = callbacks_.begin();
      running_callback_id_ = first->first;
      callback = std::move(first->second);
      callbacks_.erase(first);
    }
    callback();
    // Destroy what the callback captured before RemoveCallback may return.
    callback = nullptr;
    {
      std::lock_guard lock(mu_);
      running_callback_id_ = 0;
    }
    callback_finished_.notify_all();
  }
}

uint64_t CancelNode::AddCallback(Callback callback) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      uint64_t id = next_callback_id_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void CancelNode::RemoveCallback(uint64_t id) {
  Callback removed;  // destroyed after the lock is released
  std::unique_lock lock(mu_);
  auto it = callbacks_.find(id);
  if (it != callbacks_.end()) {
    removed = std::move(it->second);
    callbacks_.erase(it);
    return;
  }
  // Not pending: it has run, is running, or never existed. Callbacks run
  // only on the ending thread; if that is us, we are inside one of them and
  // must not wait for ourselves.
  if (ending_thread_ == std::this_thread::get_id()) return;
  callback_finished_.wait(lock, [&] { return running_callback_id_ != id; });
}

size_t CancelNode::PendingCallbacksForTesting() const {
  std::lock_guard lock(mu_);
  return callbacks_.size();
}

}  // namespace zarn::context_internal
