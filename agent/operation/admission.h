// Admission: whether a reserved operation may cross the dispatch boundary
// now, and what it holds while it runs.
//
// An admission holds the operation's lock keys (one per-key lock each, taken
// in ascending byte order), a heavy-I/O slot when the operation needs one,
// and one of 32 execution slots, and hands all of it back through one
// release function that undoes the parts in reverse order, at most once.
// Keys and heavy-I/O slots are waited for until the admission context ends;
// an execution slot never is. A per-operation claim keeps two requests for
// the same operation id from being admitted side by side.
//
// AdmissionState is the in-memory part (nothing of it is stored; its release
// functions must run before it is destroyed); the functions after it are the
// store steps, run in the caller's transaction.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/operation/record.h"
#include "agent/operation/operation_spec.h"
#include "agent/operation/store.h"
#include "base/context/context.h"
#include "base/error.h"
#include "base/sync/release.h"
#include "base/sync/token_queue.h"

namespace zarn::operation {

inline constexpr size_t kExecutionSlots = 32;

// "operation dispatch is already starting"
const Error& OperationDispatchAlreadyStarting();
// "operation_id payload conflict"
const Error& OperationPayloadConflict();
// "operation execution capacity is exhausted"
const Error& ExecutionCapacityExhausted();
// "resource has an unresolved operation"
const Error& ResourceHasUnresolvedOperation();
// "operation buckets are unavailable"
const Error& OperationBucketsUnavailable();

// Actions that always take a heavy-I/O slot: "configure-storage",
// "create-vm", "reinstall-vm", "import-template", "import-rescue-template",
// "import-user-iso", and those beginning with "create-snapshot:" or
// "restore-snapshot:".
bool DefaultHeavyIOAction(std::string_view action);

class AdmissionState {
 public:
  explicit AdmissionState(size_t heavy_io_concurrency);

  AdmissionState(const AdmissionState&) = delete;
  AdmissionState& operator=(const AdmissionState&) = delete;

  // The claim of `operation_id`, or std::nullopt when another caller holds it.
  std::optional<ReleaseFunc> ClaimAdmission(const std::string& operation_id);

  // Takes the record's effective lock keys in order, then a heavy-I/O slot
  // when needed, then an execution slot. On any failure (the context's
  // error, ExecutionCapacityExhausted()) everything taken is released.
  Result<ReleaseFunc> AcquireAdmission(const Context& ctx, const Record& prepared);

  // The per-key lock of `key`, waited for until `ctx` ends.
  Result<ReleaseFunc> Acquire(const Context& ctx, const std::string& key);
  // One token of `queue`, waited for until `ctx` ends.
  Result<ReleaseFunc> AcquireCapacity(const Context& ctx, TokenQueue& queue);
  // An execution slot, never waited for.
  Result<ReleaseFunc> AcquireExecution(const Context& ctx);

  // The number of keys with a lock entry: keys being waited for or held.
  size_t LockEntryCount() const;
  TokenQueue& heavy_io_slots() { return heavy_io_slots_; }
  TokenQueue& execution_slots() { return execution_slots_; }

 private:
  struct ResourceLock {
    TokenQueue semaphore{1};
    int references = 0;
  };

  void ReleaseResourceReference(const std::string& key, const std::shared_ptr<ResourceLock>& entry);

  mutable std::mutex resource_mu_;
  std::map<std::string, std::shared_ptr<ResourceLock>, std::less<>> resources_;
  std::mutex admission_claim_mu_;
  std::set<std::string, std::less<>> admission_claims_;
  TokenQueue execution_slots_;
  TokenQueue heavy_io_slots_;
};

// Prepare: reads the reserved record of `spec` (OperationNotFound() when
// absent), refuses a record of another request (OperationPayloadConflict():
// fingerprint, action, resource id or superseded id differ), and rewrites a
// still "reserved" record from the spec (destructive flag, expected state,
// effective lock keys, heavy-I/O flag, superseded id), listing it in
// "inflight". A record in another status comes back unchanged.
Result<Record> PrepareAdmission(store::Transaction& txn, const Spec& spec);

// The blocker check, after the keys are held: ResourceHasUnresolvedOperation()
// when an effect fence blocks one of the spec's effective keys, or the
// blocker index's own errors.
Result<void> VerifyAdmissionUnblocked(store::Transaction& txn, const Spec& spec);

}  // namespace zarn::operation
