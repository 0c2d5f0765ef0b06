// The two operations on the journal's completion outbox that the control
// channel's completion pump uses. The agent's implementation is the worker
// completion outbox over the journal.
//
// Contract for implementations (both safe from any thread):
//   - AcknowledgeCompletion removes the completion for good; it succeeds for
//     a well-formed event id with no pending completion and fails for a text
//     that is not a valid event id.
//   - ClaimPendingCompletions returns at most `limit` due completions whose
//     event ids are not in `excluded`, and leases each one (30 s) so it is not
//     returned again until acknowledged or the lease has passed.
//   - CompletionsQueued, when not null, changes after every commit that
//     queued a new completion (once it is durable), so the pump can claim it
//     at once instead of at its next idle tick.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/operation/completion.h"
#include "base/error.h"
#include "base/sync/broadcaster.h"

namespace zarn::operation {

class CompletionOutbox {
 public:
  virtual ~CompletionOutbox() = default;
  virtual Result<void> AcknowledgeCompletion(std::string_view event_id) = 0;
  virtual Result<std::vector<operation::CompletionReceipt>> ClaimPendingCompletions(
      int limit, const std::vector<std::string>& excluded) = 0;
  // Null for an outbox that gives no such signal: the pump then looks again
  // only at its idle tick.
  virtual const Broadcaster* CompletionsQueued() const { return nullptr; }
};

}  // namespace zarn::operation
