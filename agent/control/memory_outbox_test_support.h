// MemoryOutbox: a completion outbox in memory for tests of the control
// client. Claims lease a completion for 30 s on the given clock, as the
// journal's outbox does; acknowledged completions are never claimed again;
// `fail_claims` makes every claim fail as an unavailable journal would.
// Add signals CompletionsQueued, as the journal's commits do, unless the
// outbox was made `silent` (an outbox without that signal).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/operation/completion_outbox.h"
#include "agent/operation/completion.h"
#include "base/error.h"
#include "base/sync/broadcaster.h"
#include "base/time/time.h"

namespace zarn::control::testing {

class MemoryOutbox : public operation::CompletionOutbox {
 public:
  explicit MemoryOutbox(const Clock& clock, bool silent = false) : clock_(clock), silent_(silent) {}

  void Add(operation::CompletionReceipt receipt) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(Entry{std::move(receipt), Time{}, false});
    }
    queued_.Notify();
  }

  const Broadcaster* CompletionsQueued() const override { return silent_ ? nullptr : &queued_; }

  Result<void> AcknowledgeCompletion(std::string_view event_id) override {
    // Every event id has 43 characters; the tests' ids need not be digests.
    if (event_id.size() != 43) return Fail(NewError("invalid completion event ID"));
    std::lock_guard lock(mu_);
    for (Entry& entry : entries_) {
      if (entry.receipt.event_id == event_id) entry.acknowledged = true;
    }
    return {};
  }

  Result<std::vector<operation::CompletionReceipt>> ClaimPendingCompletions(
      int limit, const std::vector<std::string>& excluded) override {
    std::lock_guard lock(mu_);
    if (fail_claims) return Fail(NewError("journal is unavailable"));
    std::vector<operation::CompletionReceipt> claimed;
    const Time now = clock_.Now();
    for (Entry& entry : entries_) {
      if (static_cast<int>(claimed.size()) >= limit) break;
      if (entry.acknowledged || entry.leased_until > now) continue;
      if (std::find(excluded.begin(), excluded.end(), entry.receipt.event_id) != excluded.end()) continue;
      entry.leased_until = now + std::chrono::seconds(30);
      claimed.push_back(entry.receipt);
    }
    return claimed;
  }

  bool Acknowledged(const std::string& event_id) {
    std::lock_guard lock(mu_);
    for (const Entry& entry : entries_) {
      if (entry.receipt.event_id == event_id) return entry.acknowledged;
    }
    return false;
  }

  std::atomic<bool> fail_claims{false};

 private:
  struct Entry {
    operation::CompletionReceipt receipt;
    Time leased_until;
    bool acknowledged;
  };
  const Clock& clock_;
  const bool silent_;
  Broadcaster queued_;
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace zarn::control::testing
