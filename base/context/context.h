// A Context carries cancellation, a deadline and request-scoped values
// across API boundaries; it is passed first to every blocking call.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5));
//   Result<Domain> domain = LookupDomain(ctx, name);
//   cancel();  // releases the child early; safe to call more than once
//
// Contract:
//   - `Context` is a cheap, copyable handle to shared state; copies observe
//     the same cancellation. A default-constructed Context is Background().
//   - A context ends at most once. `Err()` is std::nullopt while it is live
//     and afterwards exactly Canceled() or DeadlineExceeded() (identity, see
//     base/error.h): whichever ended it first. A child ended by its parent
//     reports the parent's error.
//   - Ending a parent ends all its descendants synchronously, on the thread
//     that ends the parent, whether or not anyone is waiting.
//   - A child's deadline is never later than its parent's. A deadline ends
//     the context on its own when it passes (one process-wide timer thread),
//     never before.
//   - `CancelFunc` is idempotent and safe from any thread. Cancelling a child,
//     or dropping everything that holds it (Context copies, registrations,
//     descendants; a CancelFunc does not hold it), detaches it from its
//     parent, so a long-lived parent does not accumulate children.
//   - `OnCancel` runs a callback once when the context ends; it is how Asio
//     code, condition variables and sockets are woken. See CancelRegistration.
//
// Deadlines are std::chrono::steady_clock time points: they measure elapsed
// time and do not jump when the wall clock is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace zarn {

namespace context_internal {
class CancelNode;
class ValueNode;
struct Access;
}  // namespace context_internal

using SteadyTime = std::chrono::steady_clock::time_point;

// now + duration on the steady clock, clamped to the clock's range, so that
// "duration::max()" means "never".
SteadyTime SteadyDeadlineAfter(std::chrono::steady_clock::duration duration);

// A private key for a context value. Keys compare by address: declare one
// object per value kind, usually a namespace-scope constant in the .cpp that
// owns the value:
//
//   const ContextKey<std::string> kRequestIdKey("request id");
//
// The name is for debugging only; two keys with the same name are distinct.
template <class T>
class ContextKey {
 public:
  constexpr explicit ContextKey(std::string_view name = {}) : name_(name) {}

  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;

  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// Keeps a callback registered with Context::OnCancel. Move-only.
//
// Destroying the registration (or calling Unregister) removes the callback:
// once that returns, the callback is not running and will never run. The one
// exception is unregistering from inside the callback itself, which returns
// at once (the callback is then finishing on the calling thread).
//
// Unregistering waits for the callback when it is running on another thread,
// so do not unregister while holding a lock that the callback takes.
class CancelRegistration {
 public:
  // Registers nothing.
  CancelRegistration() = default;
  ~CancelRegistration();

  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

  // Removes the callback now; later calls and the destructor do nothing.
  void Unregister();

 private:
  friend class Context;
  friend class context_internal::CancelNode;
  CancelRegistration(std::shared_ptr<context_internal::CancelNode> node, uint64_t id);

  std::shared_ptr<context_internal::CancelNode> node_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, has no deadline and no values.
  Context();

  // True once the context has ended.
  bool Done() const;

  // std::nullopt while live; afterwards Canceled() or DeadlineExceeded().
  std::optional<Error> Err() const;

  // The time at which the context ends on its own, if any.
  std::optional<SteadyTime> Deadline() const;

  // The value stored under `key` by the nearest WithValue in the chain, or
  // nullptr. The pointer stays valid while any handle to this context (or a
  // context derived from it) is alive.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Runs `callback` once when the context ends, on the thread that ends it
  // (a cancelling thread or the deadline timer thread). When the context has
  // already ended, runs it immediately on this thread before returning. A
  // context that can never end (Background, WithoutCancel) never runs it.
  //
  // Callbacks run one after another on that thread: keep them short and
  // non-blocking (post work elsewhere, notify a condition variable, close a
  // socket). Keep the returned registration alive for as long as the
  // callback may run.
  [[nodiscard]] CancelRegistration OnCancel(std::move_only_function<void()> callback) const;

 private:
  friend struct context_internal::Access;

  Context(std::shared_ptr<context_internal::CancelNode> cancel,
          std::shared_ptr<const context_internal::ValueNode> values);

  const void* FindValue(const void* key) const;

  // The node that ends this context; nullptr when it never ends.
  std::shared_ptr<context_internal::CancelNode> cancel_;
  // The innermost value; nullptr when there are none.
  std::shared_ptr<const context_internal::ValueNode> values_;
};

// Ends the context it was made with, with Canceled(), unless it has already
// ended. Copyable; calling it again, or on a default-constructed CancelFunc,
// does nothing. Safe from any thread. Holding it does not keep the context
// alive.
class CancelFunc {
 public:
  CancelFunc() = default;

  void operator()() const;

 private:
  friend struct context_internal::Access;
  explicit CancelFunc(std::weak_ptr<context_internal::CancelNode> node);

  std::weak_ptr<context_internal::CancelNode> node_;
};

// What the With* constructors return: `auto [ctx, cancel] = WithCancel(p);`
struct CancelableContext {
  Context context;
  CancelFunc cancel;
};

// The root context; never ends. Same as a default-constructed Context.
Context Background();

// A child that ends when `cancel` is called or when `parent` ends.
CancelableContext WithCancel(const Context& parent);

// A child that also ends with DeadlineExceeded() at `deadline`. When the
// parent's deadline is earlier, the child keeps the parent's. A deadline that
// has already passed ends the child before this returns.
CancelableContext WithDeadline(const Context& parent, SteadyTime deadline);

// WithDeadline(parent, now + timeout).
CancelableContext WithTimeout(const Context& parent, std::chrono::steady_clock::duration timeout);

// A child that carries `value` under `key` and otherwise behaves as `parent`.
// A nearer value under the same key shadows `parent`'s.
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, std::type_identity_t<T> value);

// A child that keeps `parent`'s values but none of its cancellation or
// deadline: it never ends. For work that must finish once started (writing a
// journal record after the request that asked for it went away).
Context WithoutCancel(const Context& parent);

// Sleeps for `duration`, or until `ctx` ends, whichever comes first. Returns
// ctx's error when it ended (also when it had ended before the call).
Result<void> Sleep(const Context& ctx, std::chrono::steady_clock::duration duration);

// Sleeps until `wake_at`, or until `ctx` ends; as Sleep.
Result<void> SleepUntil(const Context& ctx, SteadyTime wake_at);

// ---- implementation of the templates ----

namespace context_internal {
// Builds contexts from their parts; used by the With* functions only.
struct Access {
  static Context WithValueNode(const Context& parent, const void* key, std::shared_ptr<const void> value);
  static Context Make(std::shared_ptr<CancelNode> cancel, std::shared_ptr<const ValueNode> values);
  static const std::shared_ptr<CancelNode>& CancelOf(const Context& context);
  static const std::shared_ptr<const ValueNode>& ValuesOf(const Context& context);
  static CancelFunc MakeCancelFunc(const std::shared_ptr<CancelNode>& node);
};
}  // namespace context_internal

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, std::type_identity_t<T> value) {
  return context_internal::Access::WithValueNode(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace zarn
