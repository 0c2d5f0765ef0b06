// Effect fences (fences.h); the Journal operations are at the end.

#include "agent/operation/fences.h"

#include <algorithm>
#include <vector>

#include "agent/operation/blockers.h"
#include "agent/operation/buckets.h"
#include "agent/operation/journal.h"
#include "agent/operation/patterns.h"
#include "agent/operation/recovery_contract.h"
#include "agent/operation/operation_spec.h"
#include "base/text/quote.h"

namespace zarn::operation {

// Builds the JSON binding once, on first use, and hands out the same table afterwards.
// ResolveResourceFence writes resolutions through it and ReadResolution reads them back, so
// renaming a key here would leave entries already in the journal unreadable under the new name.
const json::Table<FenceResolution>& FenceResolution::JsonTable() {
  using F = FenceResolution;
  static const json::Table<F> table{
      json::Field("operation_id", &F::operation_id),
      json::Field("resolution_id", &F::resolution_id),
      json::Field("resolution", &F::resolution),
      json::Field("inspection_checked_at", &F::inspection_checked_at),
      json::Field("reason_sha256", &F::reason_sha256),
      json::Field("resolved_at", &F::resolved_at),
      json::Field("resolved_by", &F::resolved_by),
  };
  return table;
}

// Besides the verdict, the request restates the operation's action, resource id and fingerprint.
// Those three are only compared with the record; they are not copied into the stored resolution.
const json::Table<FenceResolutionRequest>& FenceResolutionRequest::JsonTable() {
  using R = FenceResolutionRequest;
  static const json::Table<R> table{
      json::Field("resolution_id", &R::resolution_id),
      json::Field("resolution", &R::resolution),
      json::Field("inspection_checked_at", &R::inspection_checked_at),
      json::Field("reason_sha256", &R::reason_sha256),
      json::Field("action", &R::action),
      json::Field("resource_id", &R::resource_id),
      json::Field("request_fingerprint", &R::request_fingerprint),
  };
  return table;
}

// Checked before any stored resolution is looked at, so a repeat that names the wrong action,
// resource or fingerprint gets this error and not a replay.
const Error& FenceResolutionIdentityMismatch() {
  static const Error error = NewError("fence resolution identity does not match operation");
  return error;
}

// Covers three refusals in ResolveResourceFence: the system resolver is not allowed this verdict,
// the record does not block resources, or one of its blocker entries is absent.
const Error& NoEffectFence() {
  static const Error error = NewError("operation does not hold an effect fence");
  return error;
}

// Used in two cases: the operation already has a resolution that differs in some compared field,
// or the resolution id is already bound in the id bucket.
const Error& DifferentFenceResolution() {
  static const Error error = NewError("operation effect fence already has a different resolution");
  return error;
}

// Returned late for an unresolved operation, but early for an unknown one, where a stale
// inspection hides the fact that no record exists.
const Error& StaleFenceInspection() {
  static const Error error = NewError("operation effect fence resolution requires a fresh inspection");
  return error;
}

// Looks at the request alone and needs no transaction, so ResolveResourceFence runs it before
// opening one. The first broken rule decides the message.
Result<void> ValidateFenceResolutionRequest(const FenceResolutionRequest& request) {
  const JournalPatterns& patterns = Patterns();
  // FullMatch anchors the pattern at both ends, so a valid id with extra characters around it is
  // refused.
  if (!RE2::FullMatch(request.resolution_id, patterns.fence_resolution_id)) {
    return Fail(NewError("resolution_id must be 32 lowercase hexadecimal characters"));
  }
  if (request.resolution != "applied" && request.resolution != "not_applied") {
    return Fail(NewError("resolution must be applied or not_applied"));
  }
  if (request.inspection_checked_at <= 0) {
    return Fail(NewError("inspection_checked_at must be a positive Unix timestamp"));
  }
  if (!RE2::FullMatch(request.reason_sha256, patterns.sha256_hex)) {
    return Fail(NewError("reason_sha256 must be a 64-character lowercase SHA-256 digest"));
  }
  if (!ValidOperationIdentity(request.action, request.resource_id, request.request_fingerprint)) {
    return Fail(NewError("fence resolution operation identity is invalid"));
  }
  return {};
}

namespace {

const Error& FenceBucketsUnavailable() {
  static const Error error = NewError("operation fence buckets are unavailable");
  return error;
}

// Pointers into one transaction's buckets, usable only inside that transaction's callback. A null
// resolution_ids means the caller did not ask for it.
struct FenceBuckets {
  store::Bucket* operations = nullptr;
  store::Bucket* blockers = nullptr;
  store::Bucket* resolutions = nullptr;
  store::Bucket* resolution_ids = nullptr;
};

// Returns with every requested bucket non-null, which lets callers dereference without checking
// again. FenceState passes false and must leave resolution_ids alone.
Result<FenceBuckets> FindFenceBuckets(store::Transaction& txn, bool with_resolution_ids) {
  FenceBuckets buckets;
  // Pairs each bucket name with the address of the field to fill, so a single loop does the lookup
  // and the null check for all of them.
  std::vector<std::pair<std::string_view, store::Bucket**>> wanted = {
      {bucket::kOperations, &buckets.operations},
      {bucket::kResourceBlockers, &buckets.blockers},
      {bucket::kFenceResolutions, &buckets.resolutions},
  };
  if (with_resolution_ids) wanted.emplace_back(bucket::kFenceResolutionIDs, &buckets.resolution_ids);
  for (const auto& [name, slot] : wanted) {
    Result<store::Bucket*> found = txn.FindBucket(name);
    if (!found) return Fail(found.error());
    if (*found == nullptr) return Fail(FenceBucketsUnavailable());
    *slot = *found;
  }
  return buckets;
}

// The stored resolution of `operation_id`, if any; one that does not decode
// or names another operation is an error.
Result<std::optional<FenceResolution>> ReadResolution(store::Bucket& resolutions, std::string_view operation_id) {
  Result<std::optional<std::string>> stored = resolutions.Get(operation_id);
  if (!stored) return Fail(stored.error());
  // An empty optional means the operation has no resolution yet. GetFenceResolution reports that
  // as not found, while ResolveResourceFence takes it as leave to go on.
  if (!*stored) return std::optional<FenceResolution>();
  FenceResolution resolution;
  if (!json::DecodeLenient(**stored, resolution) || resolution.operation_id != operation_id) {
    return Fail(NewError("decode fence resolution " + Quote(operation_id)));
  }
  return std::optional<FenceResolution>(std::move(resolution));
}

// Whether every blocker entry of the record's effective keys exists.
Result<bool> AllBlockerEntriesPresent(store::Bucket& blockers, const Record& record) {
  // Each lock key has its own entry, named by the key and the operation id together. With two keys
  // and one entry gone the answer is false; a record with no keys gives true.
  for (const std::string& key : RecordLockKeys(record)) {
    Result<std::optional<std::string>> entry = blockers.Get(BlockerEntryKey(key, record.operation_id));
    if (!entry) return Fail(entry.error());
    if (!*entry) return false;
  }
  return true;
}

// Loads and decodes the record without checking that it is fenced; FenceState decides that.
// ResolveResourceFence does its own read because its answer for an absent record depends on
// freshness.
Result<Record> ReadFencedRecord(store::Bucket& operations, std::string_view operation_id) {
  Result<std::optional<std::string>> stored = operations.Get(operation_id);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(OperationNotFound());
  return DecodeRecord(**stored);
}

// Both ends are inclusive. With now at 1,800,000,000 the accepted inspection times run from
// 1,799,999,880 to 1,800,000,005. Any fraction of a second in now counts, so at half a second
// past, an inspection 120 whole seconds back is already too old.
bool WithinFreshnessWindow(int64_t inspection_checked_at, Time now) {
  const Time inspected = FromUnixSeconds(inspection_checked_at);
  return inspected >= now - kInspectionMaxAge && inspected <= now + kInspectionMaxLead;
}

}  // namespace

// Reads only the resolutions bucket. A malformed id, an unknown operation and a known operation
// that was never resolved therefore all give OperationNotFound.
Result<FenceResolution> Journal::GetFenceResolution(std::string_view operation_id) {
  static const Error kBucketUnavailable = NewError("fence resolution bucket is unavailable");
  if (!ValidOperationID(operation_id)) return Fail(OperationNotFound());
  FenceResolution found;
  Result<void> done = db_->View([&](store::Transaction& txn) -> Result<void> {
    Result<store::Bucket*> resolutions = txn.FindBucket(bucket::kFenceResolutions);
    if (!resolutions) return Fail(resolutions.error());
    if (*resolutions == nullptr) return Fail(kBucketUnavailable);
    Result<std::optional<FenceResolution>> resolution = ReadResolution(**resolutions, operation_id);
    if (!resolution) return Fail(resolution.error());
    if (!*resolution) return Fail(OperationNotFound());
    found = std::move(**resolution);
    return {};
  });
  if (!done) return Fail(done.error());
  return found;
}

// Derives the state from the record, its resolution and its blocker entries, all read in one
// transaction so that they describe the same moment.
Result<std::string> Journal::FenceState(std::string_view operation_id) {
  if (!ValidOperationID(operation_id)) return Fail(OperationNotFound());
  std::string state;
  Result<void> done = db_->View([&](store::Transaction& txn) -> Result<void> {
    Result<FenceBuckets> buckets = FindFenceBuckets(txn, /*with_resolution_ids=*/false);
    if (!buckets) return Fail(buckets.error());
    Result<Record> record = ReadFencedRecord(*buckets->operations, operation_id);
    if (!record) return Fail(record.error());
    Result<std::optional<FenceResolution>> resolution = ReadResolution(*buckets->resolutions, operation_id);
    if (!resolution) return Fail(resolution.error());
    // Must come before the blocker check: resolving deletes the blocker entries but leaves the
    // record as it was, so a resolved operation would otherwise be reported as missing its index.
    if (*resolution) {
      state = std::string(kFenceResolved);
      return {};
    }
    if (!BlocksResources(*record)) {
      state = std::string(kFenceNotRequired);
      return {};
    }
    Result<bool> indexed = AllBlockerEntriesPresent(*buckets->blockers, *record);
    if (!indexed) return Fail(indexed.error());
    // A record that blocks resources, has no resolution and lacks an entry is inconsistent, so the
    // caller gets an error instead of a state.
    if (!*indexed) {
      return Fail(NewError("operation " + Quote(operation_id) + " is missing its resource blocker index"));
    }
    state = std::string(kFenceActive);
    return {};
  });
  if (!done) return Fail(done.error());
  return state;
}

// The returned flag is true for a replay, where nothing is written, and false when this call
// recorded the resolution.
Result<std::pair<bool, FenceResolution>> Journal::ResolveResourceFence(std::string_view operation_id,
                                                                       int64_t resolver,
                                                                       const FenceResolutionRequest& request) {
  static const Error kNegativeResolver = NewError("resolved_by must be a non-negative actor ID");
  if (!ValidOperationID(operation_id)) return Fail(OperationNotFound());
  if (resolver < 0) return Fail(kNegativeResolver);
  if (Result<void> valid = ValidateFenceResolutionRequest(request); !valid) return Fail(valid.error());
  // The clock is read once, so the freshness test and the stored resolved_at use the same instant.
  const Time now = CurrentTime();
  // Worked out here but applied inside the transaction, because an exact repeat must succeed
  // however old its inspection has become.
  const bool fresh = WithinFreshnessWindow(request.inspection_checked_at, now);

  std::pair<bool, FenceResolution> outcome;
  Result<void> done = db_->Update([&](store::Transaction& txn) -> Result<void> {
    Result<FenceBuckets> buckets = FindFenceBuckets(txn, /*with_resolution_ids=*/true);
    if (!buckets) return Fail(buckets.error());
    Result<std::optional<std::string>> stored = buckets->operations->Get(operation_id);
    if (!stored) return Fail(stored.error());
    if (!*stored) return Fail(fresh ? OperationNotFound() : StaleFenceInspection());
    Result<Record> record = DecodeRecord(**stored);
    if (!record) return Fail(record.error());

    // Guards against lifting the fence of an operation other than the one inspected. The
    // comparison is exact, including letter case.
    if (record->action != request.action || record->resource_id != request.resource_id ||
        record->fingerprint != request.request_fingerprint) {
      return Fail(FenceResolutionIdentityMismatch());
    }
    // Resolver 0 is the system, held to the recovery contract. A create-vm record with an
    // execution fence is refused to it whatever the verdict. This runs before the replay check, so
    // it applies to system repeats too.
    if (resolver == 0 && (!SystemRecoveryResolutionAllowed(record->action, request.resolution) ||
                          (record->action == "create-vm" && record->execution_fenced))) {
      return Fail(NoEffectFence());
    }
    Result<std::optional<FenceResolution>> existing = ReadResolution(*buckets->resolutions, operation_id);
    if (!existing) return Fail(existing.error());
    if (*existing) {
      // A replay must match in every field the caller supplies, the resolver included. resolved_at
      // is left out because it comes from the journal's clock, and the caller gets back the
      // original time.
      const FenceResolution& stored_resolution = **existing;
      if (stored_resolution.resolution_id == request.resolution_id &&
          stored_resolution.resolution == request.resolution &&
          stored_resolution.inspection_checked_at == request.inspection_checked_at &&
          stored_resolution.reason_sha256 == request.reason_sha256 && stored_resolution.resolved_by == resolver) {
        outcome = {true, stored_resolution};
        return {};
      }
      return Fail(DifferentFenceResolution());
    }
    // This operation has no resolution at this point, so an id found here was already recorded for
    // another one.
    Result<std::optional<std::string>> id_in_use = buckets->resolution_ids->Get(request.resolution_id);
    if (!id_in_use) return Fail(id_in_use.error());
    if (*id_in_use) return Fail(DifferentFenceResolution());
    if (!fresh) return Fail(StaleFenceInspection());
    // A record that never blocked anything has no fence to lift, so no verdict is stored for it.
    if (!BlocksResources(*record)) return Fail(NoEffectFence());
    Result<bool> indexed = AllBlockerEntriesPresent(*buckets->blockers, *record);
    if (!indexed) return Fail(indexed.error());
    if (!*indexed) return Fail(NoEffectFence());

    // Filled by position, so the values must follow the field order of FenceResolution.
    FenceResolution resolution{std::string(operation_id), request.resolution_id, request.resolution,
                               request.inspection_checked_at, request.reason_sha256, UnixSeconds(now), resolver};
    Result<std::string> encoded = json::Encode(resolution);
    if (!encoded) return Fail(encoded.error());
    // The resolution, the id binding and the blocker deletions share one transaction. A resolution
    // without the deletions would leave the keys blocked while FenceState says resolved.
    if (Result<void> put = buckets->resolutions->Put(operation_id, *encoded); !put) return put;
    if (Result<void> put = buckets->resolution_ids->Put(request.resolution_id, operation_id); !put) return put;
    // Uses the same keys as AllBlockerEntriesPresent, so exactly the entries just checked are
    // removed. Entries of other operations on these lock keys stay, since the operation id is part
    // of the entry name.
    for (const std::string& key : RecordLockKeys(*record)) {
      if (Result<void> gone = buckets->blockers->Delete(BlockerEntryKey(key, operation_id)); !gone) return gone;
    }
    outcome = {false, std::move(resolution)};
    return {};
  });
  if (!done) return Fail(done.error());
  return outcome;
}

}  // namespace zarn::operation
