// In-memory connections for relay tests: each side is a queue that a test
// feeds and inspects; blocked reads wake on new data, Close/Drop or the end
// of their context.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "agent/console/connections.h"
#include "base/sync/wait.h"

namespace zarn::console::testing {

// FeedEnd and Close differ: the first ends only reads, once the queued bytes have drained, while
// Close fails reads and writes at once and hides whatever is still queued.
class FakeLocal : public LocalConnection {
 public:
  // Bytes the next Read returns (one chunk per call, cut to the buffer).
  void Feed(std::string bytes) {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(bytes));
    changed_.notify_all();
  }
  // The peer ends its side: reads fail with EndOfStream() once drained.
  void FeedEnd() {
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }

  Result<size_t> Read(const Context& ctx, std::span<char> buffer) override {
    // Registered before mu_ is locked and, as locals die in reverse order, destroyed after it is
    // released, because Notify locks mu_ itself.
    CancelRegistration wake = ctx.OnCancel([this] { Notify(); });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !incoming_.empty() || ended_ || ctx.Done(); });
    // The checks rank the outcomes: closing wins over queued bytes, queued bytes over the end of
    // the stream, and both over a finished context.
    if (closed_) return Fail(NewError("use of closed network connection"));
    if (!incoming_.empty()) {
      std::string& front = incoming_.front();
      // With "abcdef" queued and a 4-byte buffer, this call returns 4 and leaves "ef" at the
      // front; the next returns 2 and removes the chunk.
      size_t count = std::min(front.size(), buffer.size());
      std::copy_n(front.begin(), count, buffer.begin());
      front.erase(0, count);
      if (front.empty()) incoming_.pop_front();
      return count;
    }
    if (ended_) return Fail(EndOfStream());
    // Reached only when ctx is done, the one wait condition left, so there is an error to
    // dereference.
    return Fail(*ctx.Err());
  }

  Result<void> Write(const Context&, std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(NewError("use of closed network connection"));
    written_ += bytes;
    changed_.notify_all();
    return {};
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  std::string written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // Waits up to `timeout` until at least `size` bytes were written.
  bool WaitWritten(size_t size, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Counts everything written since construction, not since the last call, and closing does not
    // cut the wait short.
    return changed_.wait_for(lock, timeout, [&] { return written_.size() >= size; });
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void Notify() {
    // Taking mu_ keeps a cancellation from falling between a reader's check of its condition and
    // its sleep, where the wake-up would be lost.
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }

  std::mutex mu_;
  // Shared by blocked reads and WaitWritten, hence notify_all: waking a single thread could pick
  // the wrong waiter.
  std::condition_variable changed_;
  std::deque<std::string> incoming_;
  std::string written_;
  bool ended_ = false;
  bool closed_ = false;
};

// Keeps the inherited RelayWith, which answers false, so a broker given this fake copies on its
// own threads.
class FakeWebSocket : public MessageConnection {
 public:
  void Feed(Message message) {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(message));
    changed_.notify_all();
  }

  Result<Message> ReadMessage(const Context& ctx) override {
    CancelRegistration wake = ctx.OnCancel([this] { Notify(); });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return dropped_ || !incoming_.empty() || ctx.Done(); });
    if (dropped_) return Fail(NewError("websocket dropped"));
    if (!incoming_.empty()) {
      Message message = std::move(incoming_.front());
      incoming_.pop_front();
      return message;
    }
    return Fail(*ctx.Err());
  }

  Result<void> WriteMessage(const Context&, MessageKind kind, std::string_view payload) override {
    std::lock_guard lock(mu_);
    if (dropped_) return Fail(NewError("websocket dropped"));
    sent_.push_back(Message{kind, std::string(payload)});
    return {};
  }

  void CloseWith(uint16_t code, std::string_view reason) override {
    std::lock_guard lock(mu_);
    // Records the close for the test and drops at once, with no peer to wait for; a second call
    // overwrites code and reason.
    close_code_ = code;
    close_reason_ = std::string(reason);
    dropped_ = true;
    changed_.notify_all();
  }

  void Drop() override {
    std::lock_guard lock(mu_);
    // Leaves close_code_ alone, so a test can tell a bare drop (0) from one that followed
    // CloseWith.
    dropped_ = true;
    changed_.notify_all();
  }

  std::vector<Message> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  int close_code() {
    std::lock_guard lock(mu_);
    return close_code_;
  }
  std::string close_reason() {
    std::lock_guard lock(mu_);
    return close_reason_;
  }

 private:
  void Notify() {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Message> incoming_;
  std::vector<Message> sent_;
  bool dropped_ = false;
  int close_code_ = 0;  // 0: no close frame was sent
  std::string close_reason_;
};

}  // namespace zarn::console::testing
