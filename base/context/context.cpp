/*
 * Turns a context into two independent shared pointers, a cancel node that can end it and a chain
 * of values, and derives children by replacing one and sharing the other. Ending happens in the
 * node: a cancel function reaches it through a weak pointer, and callbacks registered on it carry
 * the news to waiters. A null node means the context cannot end, so the queries and callback
 * registration test for it first. Sleeping is built on the same registration, with a condition
 * variable woken by the callback.
 */
#include "base/context/context.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/context/cancel_node.h"

namespace zarn {

namespace context_internal {

// One value in a context's chain; the chain runs from the innermost value
// outwards through `parent`.
class ValueNode {
 public:
  ValueNode(std::shared_ptr<const ValueNode> parent, const void* key, std::shared_ptr<const void> value)
      : parent_(std::move(parent)), key_(key), value_(std::move(value)) {}

  // Walks from the innermost value outwards and stops at the first matching address, which is how
  // a nearer value shadows an outer one. The returned pointer is owned by the chain, not the
  // caller.
  const void* Find(const void* key) const {
    for (const ValueNode* node = this; node != nullptr; node = node->parent_.get()) {
      if (node->key_ == key) return node->value_.get();
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ValueNode> parent_;
  const void* key_;
  std::shared_ptr<const void> value_;
};

Context Access::Make(std::shared_ptr<CancelNode> cancel, std::shared_ptr<const ValueNode> values) {
  return Context(std::move(cancel), std::move(values));
}

const std::shared_ptr<CancelNode>& Access::CancelOf(const Context& context) { return context.cancel_; }

const std::shared_ptr<const ValueNode>& Access::ValuesOf(const Context& context) { return context.values_; }

CancelFunc Access::MakeCancelFunc(const std::shared_ptr<CancelNode>& node) { return CancelFunc(node); }

// The child shares the parent's cancel node instead of linking a new one, so both end at the same
// moment.
Context Access::WithValueNode(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto values = std::make_shared<const ValueNode>(parent.values_, key, std::move(value));
  return Context(parent.cancel_, std::move(values));
}

}  // namespace context_internal

using context_internal::Access;
using context_internal::CancelNode;

// ---- CancelRegistration ----

CancelRegistration::CancelRegistration(std::shared_ptr<CancelNode> node, uint64_t id)
    : node_(std::move(node)), id_(id) {}

CancelRegistration::~CancelRegistration() { Unregister(); }

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : node_(std::move(other.node_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // Drop the old callback before overwriting the fields; afterwards its id would be lost and it
    // would stay registered.
    Unregister();
    node_ = std::move(other.node_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelRegistration::Unregister() {
  // Emptying the fields first makes a repeated call do nothing. The local pointer keeps the node
  // alive while RemoveCallback may be waiting.
  std::shared_ptr<CancelNode> node = std::move(node_);
  uint64_t id = std::exchange(id_, 0);
  if (node && id != 0) node->RemoveCallback(id);
}

// ---- Context ----

Context::Context() = default;

Context::Context(std::shared_ptr<CancelNode> cancel, std::shared_ptr<const context_internal::ValueNode> values)
    : cancel_(std::move(cancel)), values_(std::move(values)) {}

bool Context::Done() const { return cancel_ && cancel_->Done(); }

std::optional<Error> Context::Err() const {
  if (!cancel_) return std::nullopt;
  return cancel_->Err();
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->Deadline();
}

const void* Context::FindValue(const void* key) const { return values_ ? values_->Find(key) : nullptr; }

CancelRegistration Context::OnCancel(std::move_only_function<void()> callback) const {
  if (!cancel_) return CancelRegistration();
  uint64_t id = cancel_->AddCallback(std::move(callback));
  if (id == 0) return CancelRegistration();  // ran already
  return CancelRegistration(cancel_, id);
}

// ---- CancelFunc ----

CancelFunc::CancelFunc(std::weak_ptr<CancelNode> node) : node_(std::move(node)) {}

void CancelFunc::operator()() const {
  if (std::shared_ptr<CancelNode> node = node_.lock()) node->Cancel(Canceled());
}

// ---- constructors ----

SteadyTime SteadyDeadlineAfter(std::chrono::steady_clock::duration duration) {
  SteadyTime now = std::chrono::steady_clock::now();
  if (duration > std::chrono::steady_clock::duration::zero()) {
    // Compares by subtraction because the sum itself could overflow. With a maximum of 100, now 90
    // and duration 20, 90 > 80 gives 100.
    if (now > SteadyTime::max() - duration) return SteadyTime::max();
  } else {
    if (now < SteadyTime::min() - duration) return SteadyTime::min();
  }
  return now + duration;
}

Context Background() { return Context(); }

CancelableContext WithCancel(const Context& parent) {
  std::shared_ptr<CancelNode> node = CancelNode::Create(Access::CancelOf(parent), std::nullopt);
  return {Access::Make(node, Access::ValuesOf(parent)), Access::MakeCancelFunc(node)};
}

CancelableContext WithDeadline(const Context& parent, SteadyTime deadline) {
  std::shared_ptr<CancelNode> node = CancelNode::Create(Access::CancelOf(parent), deadline);
  return {Access::Make(node, Access::ValuesOf(parent)), Access::MakeCancelFunc(node)};
}

CancelableContext WithTimeout(const Context& parent, std::chrono::steady_clock::duration timeout) {
  return WithDeadline(parent, SteadyDeadlineAfter(timeout));
}

Context WithoutCancel(const Context& parent) { return Access::Make(nullptr, Access::ValuesOf(parent)); }

// ---- sleeping ----

Result<void> Sleep(const Context& ctx, std::chrono::steady_clock::duration duration) {
  return SleepUntil(ctx, SteadyDeadlineAfter(duration));
}

Result<void> SleepUntil(const Context& ctx, SteadyTime wake_at) {
  std::mutex mu;
  std::condition_variable woken;
  bool ended = false;
  // Declared after what it touches, so it is unregistered before they go.
  CancelRegistration registration = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    ended = true;
    woken.notify_all();
  });
  // Locked only after registering: if ctx has already ended, OnCancel runs the callback on this
  // thread, which takes mu and would deadlock. On return, this lock is released before the
  // registration is dropped, so a callback still waiting for mu can finish.
  std::unique_lock lock(mu);
  woken.wait_until(lock, wake_at, [&] { return ended; });
  // The node stores its error before running callbacks, so Err() has a value here. An end seen by
  // now wins even if wake_at has passed.
  if (ended) return Fail(*ctx.Err());
  return {};
}

}  // namespace zarn
