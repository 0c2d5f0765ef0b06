// The resource blocker index: one entry per lock key of every operation that
// holds an effect fence, in the bucket "resource_blockers".
//
// Entry key: the lock key, one NUL byte, the operation id; value empty. A
// lock key holds no NUL, so the entries of one key lie together and are
// found by seeking BlockerEntryPrefix(key).
//
// An operation holds an effect fence (blocks resources) when it is an
// effectful terminal failure (not a tombstone, "failed", effect may have
// applied) of any action but "configure-storage", and no succeeded force
// deletion has superseded it. Damage found in the index is reported, never
// repaired.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/operation/record.h"
#include "agent/operation/operation_spec.h"
#include "agent/operation/store.h"
#include "base/error.h"

namespace zarn::operation {

// "operation resource blocker index is unavailable"
const Error& ResourceBlockerIndexUnavailable();
// "operation resource blocker bucket is unavailable"
const Error& ResourceBlockerBucketUnavailable();

bool EffectfulTerminalFailure(const Record& record);
bool BlocksResources(const Record& record);

// The record's effective lock keys (lock_keys.h).
std::vector<std::string> RecordLockKeys(const Record& record);

std::string BlockerEntryKey(std::string_view lock_key, std::string_view operation_id);
std::string BlockerEntryPrefix(std::string_view lock_key);

// Brings the index from `previous` to `next` (either may be absent): the
// entries of a previous version that blocks are deleted, those of a next
// version that blocks are written. `blockers` null: the bucket is missing.
Result<void> SyncResourceBlockers(store::Bucket* blockers, const std::optional<Record>& previous,
                                  const std::optional<Record>& next);

// Run by every opening of a journal: checks every entry against its
// operation and deletes the entries of failed "configure-storage"
// operations, which never block. Any inconsistency fails.
Result<void> RemoveStorageConfigurationBlockers(store::Bucket* operations, store::Bucket* blockers);

// The admission check: the first record, in key order, that blocks one of
// `keys` (the effective keys of the operation being admitted), or none.
// Entries of the operation itself and of a valid superseded predecessor are
// skipped. A spec naming a predecessor that is missing, damaged or not
// validly superseded fails with InvalidSupersession() whether or not
// anything blocks. An entry without a blocking record is an error.
Result<std::optional<Record>> FindResourceBlocker(store::Transaction& txn, const std::vector<std::string>& keys,
                                                  const Spec& spec);

// True when a "force-delete-vm" with effective keys `keys` may supersede
// `predecessor`: a graceful "delete-vm" or a "service-suspend" of the same
// resource that failed with "force_required" and shares a lock key.
bool ValidForceDeleteSupersession(const std::vector<std::string>& keys, const Spec& spec,
                                  const Record& predecessor);

// Lifts the predecessor's fence when the superseding `record` succeeds:
// deletes the predecessor's blocker entries and, when it held a fence,
// stores it again with `superseded_by_operation_id` set (everything else,
// its times included, unchanged), so that it no longer blocks.
Result<void> CloseForceDeletePredecessor(store::Bucket& operations, store::Bucket& blockers, const Record& record);

}  // namespace zarn::operation
