/*
 * Decides whether an operation may start and holds what it needs while it runs. AcquireAdmission
 * locks the record's keys, then takes a heavy I/O slot if the action needs one, then an execution
 * slot, and returns a single release that gives everything back in reverse. Locks and heavy I/O
 * slots are waited for under the context, while a lack of execution slots fails at once.
 * PrepareAdmission and VerifyAdmissionUnblocked work instead on the caller's store transaction:
 * one completes a reserved record and enters it as in flight, the other refuses when an unresolved
 * operation blocks the keys.
 */
#include "agent/operation/admission.h"

#include <atomic>
#include <utility>

#include "agent/operation/blockers.h"
#include "agent/operation/buckets.h"
#include "agent/operation/journal.h"
#include "agent/operation/lock_keys.h"

namespace zarn::operation {

// The error is built on the first call and kept for the rest of the program, so the returned
// reference stays valid. The other error functions here work the same way.
const Error& OperationDispatchAlreadyStarting() {
  static const Error error = NewError("operation dispatch is already starting");
  return error;
}

const Error& OperationPayloadConflict() {
  static const Error error = NewError("operation_id payload conflict");
  return error;
}

const Error& ExecutionCapacityExhausted() {
  static const Error error = NewError("operation execution capacity is exhausted");
  return error;
}

const Error& ResourceHasUnresolvedOperation() {
  static const Error error = NewError("resource has an unresolved operation");
  return error;
}

const Error& OperationBucketsUnavailable() {
  static const Error error = NewError("operation buckets are unavailable");
  return error;
}

bool DefaultHeavyIOAction(std::string_view action) {
  for (std::string_view heavy : {"configure-storage", "create-vm", "reinstall-vm", "import-template",
                                 "import-rescue-template", "import-user-iso"}) {
    if (action == heavy) return true;
  }
  // Snapshot actions carry a suffix and match by prefix: "create-snapshot:a" is heavy, while
  // "create-snapshot" without the colon is not.
  return action.starts_with("create-snapshot:") || action.starts_with("restore-snapshot:");
}

namespace {

// A release that runs at most once, whichever thread calls it.
ReleaseFunc Once(std::move_only_function<void()> release) {
  // exchange returns the previous value, so only the first caller sees false and runs the release.
  // A second caller may return while that release is still running.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return ReleaseFunc([done, release = std::move(release)]() mutable {
    if (!done->exchange(true)) release();
  });
}

// Runs the collected releases from the last to the first.
void ReleaseInReverse(std::vector<ReleaseFunc>& releases) {
  for (auto it = releases.rbegin(); it != releases.rend(); ++it) (*it)();
  releases.clear();
}

}  // namespace

AdmissionState::AdmissionState(size_t heavy_io_concurrency)
    : execution_slots_(kExecutionSlots), heavy_io_slots_(heavy_io_concurrency) {}

std::optional<ReleaseFunc> AdmissionState::ClaimAdmission(const std::string& operation_id) {
  {
    std::lock_guard lock(admission_claim_mu_);
    // insert reports false for an id that is already present, so a second claim on the same
    // operation gets nothing until the first is released.
    if (!admission_claims_.insert(operation_id).second) return std::nullopt;
  }
  // The release uses this object, which must therefore outlive it; the same holds for the release
  // from Acquire.
  return Once([this, operation_id] {
    std::lock_guard lock(admission_claim_mu_);
    admission_claims_.erase(operation_id);
  });
}

Result<ReleaseFunc> AdmissionState::Acquire(const Context& ctx, const std::string& key) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  std::shared_ptr<ResourceLock> entry;
  {
    std::lock_guard lock(resource_mu_);
    std::shared_ptr<ResourceLock>& slot = resources_[key];
    if (slot == nullptr) slot = std::make_shared<ResourceLock>();
    entry = slot;
    // The reference is counted under the same lock as the lookup and before any waiting. Otherwise
    // a finishing holder could erase the entry, and a newcomer would create a second semaphore for
    // the same key and run alongside the waiter.
    ++entry->references;
  }
  // The wait happens outside resource_mu_, so other keys stay usable and the current holder can
  // get in to release.
  Result<ReleaseFunc> token = entry->semaphore.Take(ctx);
  if (!token) {
    ReleaseResourceReference(key, entry);
    return Fail(token.error());
  }
  // The context may end just as the token is granted; the token and the reference are then both
  // given back.
  if (std::optional<Error> ended = ctx.Err()) {
    (*token)();
    ReleaseResourceReference(key, entry);
    return Fail(*ended);
  }
  return Once([this, key, entry, token = std::move(*token)]() mutable {
    // The token goes back before the reference. In the other order the last holder would find no
    // token available and leave the entry in the map.
    token();
    ReleaseResourceReference(key, entry);
  });
}

void AdmissionState::ReleaseResourceReference(const std::string& key, const std::shared_ptr<ResourceLock>& entry) {
  std::lock_guard lock(resource_mu_);
  --entry->references;
  // With one holder and one waiter the count is 2; the holder's release brings it to 1 and the
  // entry stays for the waiter. It is removed only at zero with the token back.
  if (entry->references > 0 || entry->semaphore.available() == 0) return;
  auto it = resources_.find(key);
  if (it != resources_.end() && it->second == entry) resources_.erase(it);
}

Result<ReleaseFunc> AdmissionState::AcquireCapacity(const Context& ctx, TokenQueue& queue) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  Result<ReleaseFunc> token = queue.Take(ctx);
  if (!token) return Fail(token.error());
  if (std::optional<Error> ended = ctx.Err()) {
    (*token)();
    return Fail(*ended);
  }
  return Once(std::move(*token));
}

Result<ReleaseFunc> AdmissionState::AcquireExecution(const Context& ctx) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  // Does not wait for a slot, so a caller already holding resource locks fails quickly instead of
  // blocking others on them.
  std::optional<ReleaseFunc> token = execution_slots_.TryTake();
  if (!token) return Fail(ExecutionCapacityExhausted());
  if (std::optional<Error> ended = ctx.Err()) {
    (*token)();
    return Fail(*ended);
  }
  return Once(std::move(*token));
}

Result<ReleaseFunc> AdmissionState::AcquireAdmission(const Context& ctx, const Record& prepared) {
  std::vector<ReleaseFunc> releases;
  // Each early exit below goes through this, so a partial admission leaves nothing held.
  auto fail = [&releases](const Error& error) -> Result<ReleaseFunc> {
    ReleaseInReverse(releases);
    return Fail(error);
  };
  // Keys are taken one at a time in the order given. Two records taking shared keys in opposite
  // orders could each wait for the other, so that order matters.
  for (const std::string& key : RecordLockKeys(prepared)) {
    Result<ReleaseFunc> held = Acquire(ctx, key);
    if (!held) return fail(held.error());
    releases.push_back(std::move(*held));
  }
  // Either the record's own flag or the action's name is enough to require a slot.
  if (prepared.heavy_io || DefaultHeavyIOAction(prepared.action)) {
    Result<ReleaseFunc> slot = AcquireCapacity(ctx, heavy_io_slots_);
    if (!slot) return fail(slot.error());
    releases.push_back(std::move(*slot));
  }
  Result<ReleaseFunc> execution = AcquireExecution(ctx);
  if (!execution) return fail(execution.error());
  releases.push_back(std::move(*execution));
  if (std::optional<Error> ended = ctx.Err()) return fail(*ended);
  return Once([releases = std::move(releases)]() mutable { ReleaseInReverse(releases); });
}

size_t AdmissionState::LockEntryCount() const {
  std::lock_guard lock(resource_mu_);
  return resources_.size();
}

Result<Record> PrepareAdmission(store::Transaction& txn, const Spec& spec) {
  Result<store::Bucket*> operations = txn.FindBucket(bucket::kOperations);
  if (!operations) return Fail(operations.error());
  Result<store::Bucket*> inflight = txn.FindBucket(bucket::kInflight);
  if (!inflight) return Fail(inflight.error());
  // A null bucket without an error means that the bucket does not exist, which is reported
  // separately from a failed lookup.
  if (*operations == nullptr || *inflight == nullptr) return Fail(OperationBucketsUnavailable());

  Result<std::optional<std::string>> stored = (*operations)->Get(spec.operation_id);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(OperationNotFound());
  Result<Record> record = DecodeRecord(**stored);
  if (!record) return Fail(record.error());
  // An operation id stands for one payload; reusing it with a different fingerprint, action,
  // resource or superseded operation is a conflict.
  if (record->fingerprint != spec.fingerprint || record->action != spec.action ||
      record->resource_id != spec.resource_id || record->supersedes_operation_id != spec.supersedes_operation_id) {
    return Fail(OperationPayloadConflict());
  }
  // A record past the reserved state is returned as stored, with nothing written, so a repeated
  // call does not overwrite its progress.
  if (record->state != kStateReserved) return record;

  record->destructive = spec.destructive;
  record->expected_state = spec.expected_state;
  record->lock_keys = EffectiveLockKeys(spec.operation_id, spec.resource_id, spec.action, spec.lock_keys);
  record->heavy_io = spec.heavy_io;
  record->supersedes_operation_id = spec.supersedes_operation_id;
  if (Result<void> put = PutRecord(**operations, *record); !put) return Fail(put.error());
  if (Result<void> put = (*inflight)->Put(spec.operation_id, ""); !put) return Fail(put.error());
  return record;
}

Result<void> VerifyAdmissionUnblocked(store::Transaction& txn, const Spec& spec) {
  // Derived from the same inputs as the keys that PrepareAdmission stores, so the check covers the
  // keys the record will carry.
  const std::vector<std::string> keys =
      EffectiveLockKeys(spec.operation_id, spec.resource_id, spec.action, spec.lock_keys);
  Result<std::optional<Record>> blocker = FindResourceBlocker(txn, keys, spec);
  if (!blocker) return Fail(blocker.error());
  if (*blocker) return Fail(ResourceHasUnresolvedOperation());
  return {};
}

}  // namespace zarn::operation
