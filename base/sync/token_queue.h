// TokenQueue: a bounded pool of interchangeable tokens, used as a counting
// limit ("at most N migrations at once").
//
//   TokenQueue migrations(2);
//   Result<ReleaseFunc> token = migrations.Take(ctx);
//   if (!token) return Fail(token.error());   // ctx ended while waiting
//   ScopedRelease release(std::move(*token));
//
// Contract:
//   - At most `capacity` tokens are out at any time. Capacity 0 is allowed:
//     TryTake always fails and Take waits until its context ends.
//   - Each ReleaseFunc returns its token at most once.
//   - Take fails with the context's error, taking nothing, when the context
//     has ended (also when it had ended before the call, even with tokens
//     free). Waiters are not served in any particular order.
//   - Releases may outlive the TokenQueue (they then do nothing useful).
//   - All methods are safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/context/context.h"
#include "base/error.h"
#include "base/sync/release.h"
#include "base/sync/wait.h"

namespace zarn {

class TokenQueue {
 public:
  explicit TokenQueue(size_t capacity);
  ~TokenQueue();

  TokenQueue(const TokenQueue&) = delete;
  TokenQueue& operator=(const TokenQueue&) = delete;

  // A token if one is free; never waits.
  [[nodiscard]] std::optional<ReleaseFunc> TryTake();

  // Waits until a token is free or `ctx` ends.
  [[nodiscard]] Result<ReleaseFunc> Take(const Context& ctx);

  size_t capacity() const;
  // Tokens free right now; a snapshot.
  size_t available() const;

  // Ready while a token is free (a snapshot; TryTake may still lose a race).
  Waitable TokenFree() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zarn
