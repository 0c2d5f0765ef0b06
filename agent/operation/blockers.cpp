/*
 * Maintains and queries an index that leads from a lock key to the failed operations still fencing
 * it. SyncResourceBlockers changes the entries along with a record, FindResourceBlocker seeks them
 * by key during admission, RemoveStorageConfigurationBlockers checks the whole index, and
 * CloseForceDeletePredecessor lifts one fence. They work on the caller's buckets, so a record and
 * its entries agree only if both change in the same transaction. Entry keys are recomputed from
 * the record through RecordLockKeys, so a change in how lock keys are derived would leave existing
 * entries that no longer match.
 */
#include "agent/operation/blockers.h"

#include <algorithm>
#include <vector>

#include "agent/operation/buckets.h"
#include "agent/operation/lock_keys.h"
#include "agent/operation/patterns.h"
#include "base/text/quote.h"

namespace zarn::operation {

const Error& ResourceBlockerIndexUnavailable() {
  static const Error error = NewError("operation resource blocker index is unavailable");
  return error;
}

const Error& ResourceBlockerBucketUnavailable() {
  static const Error error = NewError("operation resource blocker bucket is unavailable");
  return error;
}

bool EffectfulTerminalFailure(const Record& record) {
  return !record.tombstone && record.state == kStateFailed && record.effect_may_have_applied;
}

// Kept apart from EffectfulTerminalFailure because CheckBlockerEntry needs the wider test to
// recognise failed "configure-storage" records.
bool BlocksResources(const Record& record) {
  return EffectfulTerminalFailure(record) && record.action != "configure-storage" &&
         record.superseded_by_operation_id.empty();
}

std::vector<std::string> RecordLockKeys(const Record& record) {
  return EffectiveLockKeys(record.operation_id, record.resource_id, record.action, record.lock_keys);
}

std::string BlockerEntryKey(std::string_view lock_key, std::string_view operation_id) {
  return BlockerEntryPrefix(lock_key) + std::string(operation_id);
}

// The trailing NUL keeps a key from matching longer keys that begin with it: the prefix for
// "nwfilter:a" does not match an entry of "nwfilter:ab". It is appended as a character because a C
// string literal would end at it.
std::string BlockerEntryPrefix(std::string_view lock_key) {
  std::string prefix(lock_key);
  prefix.push_back('\0');
  return prefix;
}

Result<void> SyncResourceBlockers(store::Bucket* blockers, const std::optional<Record>& previous,
                                  const std::optional<Record>& next) {
  // Checked first, so a missing bucket is an error even when neither version blocks.
  if (blockers == nullptr) return Fail(ResourceBlockerBucketUnavailable());
  // Deletion comes before writing. When both versions block with the same key, the entry is
  // removed and put back; the other order would lose it.
  if (previous && BlocksResources(*previous)) {
    for (const std::string& key : RecordLockKeys(*previous)) {
      if (Result<void> gone = blockers->Delete(BlockerEntryKey(key, previous->operation_id)); !gone) return gone;
    }
  }
  if (next && BlocksResources(*next)) {
    for (const std::string& key : RecordLockKeys(*next)) {
      if (Result<void> put = blockers->Put(BlockerEntryKey(key, next->operation_id), ""); !put) return put;
    }
  }
  return {};
}

namespace {

struct BlockerEntry {
  std::string lock_key;
  std::string operation_id;
};

// Splits an entry key at its one NUL byte and checks both parts.
std::optional<BlockerEntry> ParseBlockerEntryKey(std::string_view entry_key) {
  const size_t nul = entry_key.find('\0');
  // Refuses an empty lock key, an empty id and a second NUL. For "storage-config", NUL,
  // "op-00000001" the NUL is at 14, so the key is bytes 0 to 13 and the id starts at 15.
  if (nul == std::string_view::npos || nul == 0 || nul + 1 == entry_key.size() ||
      entry_key.find('\0', nul + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  BlockerEntry entry{std::string(entry_key.substr(0, nul)), std::string(entry_key.substr(nul + 1))};
  if (!ValidateLockKey(entry.lock_key) || !ValidOperationID(entry.operation_id)) return std::nullopt;
  return entry;
}

// Whether the entry is a retired storage-configuration entry; an error when
// the entry does not belong to an operation that blocks with that key.
Result<bool> CheckBlockerEntry(store::Bucket& operations, const std::string& entry_key) {
  const std::optional<BlockerEntry> entry = ParseBlockerEntryKey(entry_key);
  if (!entry) return Fail(NewError("invalid operation resource blocker key " + Quote(entry_key)));
  const std::string& id = entry->operation_id;

  Result<std::optional<std::string>> stored = operations.Get(id);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(NewError("resource blocker index references missing operation " + Quote(id)));
  Result<Record> record = DecodeRecord(**stored);
  if (!record) return Fail(Wrap("decode resource blocker " + Quote(id), record.error()));
  // The id inside the record must agree with the key it is stored under, or the entry would be
  // judged by another operation's record.
  if (record->operation_id != id) {
    return Fail(NewError("resource blocker index references mismatched operation " + Quote(id)));
  }
  const std::vector<std::string> keys = RecordLockKeys(*record);
  if (std::find(keys.begin(), keys.end(), entry->lock_key) == keys.end()) {
    return Fail(NewError("resource blocker index references unexpected lock " + Quote(entry->lock_key) +
                         " for operation " + Quote(id)));
  }
  // Must come before the BlocksResources test, which is false for this action and would report
  // these entries as damage instead of marking them for removal.
  if (record->action == "configure-storage") {
    if (!EffectfulTerminalFailure(*record)) {
      return Fail(NewError("resource blocker index references non-blocking operation " + Quote(id)));
    }
    return true;
  }
  if (!BlocksResources(*record)) {
    return Fail(NewError("resource blocker index references resolved operation " + Quote(id)));
  }
  return false;
}

// The record stored under `id`, or none.
Result<std::optional<Record>> ReadRecord(store::Bucket& operations, std::string_view id) {
  Result<std::optional<std::string>> stored = operations.Get(id);
  if (!stored) return Fail(stored.error());
  // Absence is a successful result without a value, so callers can tell it from a failed read or a
  // record that does not decode.
  if (!*stored) return std::optional<Record>();
  Result<Record> record = DecodeRecord(**stored);
  if (!record) return Fail(record.error());
  return std::optional<Record>(std::move(*record));
}

bool LockKeysOverlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& key : a) {
    if (std::find(b.begin(), b.end(), key) != b.end()) return true;
  }
  return false;
}

// Fills just the fields ValidForceDeleteSupersession reads; the lock keys are passed to it
// separately.
Spec SpecOf(const Record& record) {
  Spec spec;
  spec.operation_id = record.operation_id;
  spec.resource_id = record.resource_id;
  spec.action = record.action;
  spec.supersedes_operation_id = record.supersedes_operation_id;
  return spec;
}

}  // namespace

Result<void> RemoveStorageConfigurationBlockers(store::Bucket* operations, store::Bucket* blockers) {
  if (operations == nullptr || blockers == nullptr) return Fail(ResourceBlockerIndexUnavailable());
  Result<store::Cursor*> cursor = blockers->OpenCursor();
  if (!cursor) return Fail(cursor.error());
  // Collected first and deleted after the walk, so the bucket does not change under the cursor,
  // and an inconsistent entry anywhere returns an error before the first deletion.
  std::vector<std::string> retired;
  for (Result<std::optional<store::Entry>> entry = (*cursor)->First();; entry = (*cursor)->Next()) {
    if (!entry) return Fail(entry.error());
    if (!*entry) break;
    Result<bool> is_retired = CheckBlockerEntry(*operations, (*entry)->key);
    if (!is_retired) return Fail(is_retired.error());
    if (*is_retired) retired.push_back((*entry)->key);
  }
  for (const std::string& key : retired) {
    if (Result<void> gone = blockers->Delete(key); !gone) {
      return Fail(Wrap("delete retired storage configuration blocker " + Quote(key), gone.error()));
    }
  }
  return {};
}

bool ValidForceDeleteSupersession(const std::vector<std::string>& keys, const Spec& spec,
                                  const Record& predecessor) {
  // An operation may not supersede itself. The keys need only one in common, not the same set, and
  // whether the predecessor still holds a fence is not asked here.
  return !spec.supersedes_operation_id.empty() && spec.supersedes_operation_id != spec.operation_id &&
         spec.action == "force-delete-vm" && predecessor.operation_id == spec.supersedes_operation_id &&
         predecessor.resource_id == spec.resource_id &&
         (predecessor.action == "delete-vm" || predecessor.action == "service-suspend") &&
         predecessor.state == kStateFailed && predecessor.error && predecessor.error->code == "force_required" &&
         LockKeysOverlap(RecordLockKeys(predecessor), keys);
}

Result<std::optional<Record>> FindResourceBlocker(store::Transaction& txn, const std::vector<std::string>& keys,
                                                  const Spec& spec) {
  Result<store::Bucket*> operations = txn.FindBucket(bucket::kOperations);
  if (!operations) return Fail(operations.error());
  Result<store::Bucket*> blockers = txn.FindBucket(bucket::kResourceBlockers);
  if (!blockers) return Fail(blockers.error());
  if (*operations == nullptr || *blockers == nullptr) return Fail(ResourceBlockerIndexUnavailable());

  // Stays empty unless the predecessor passes the full check, so an entry is skipped on its
  // account only after that.
  std::string predecessor_id;
  if (!spec.supersedes_operation_id.empty()) {
    // A predecessor that is missing, undecodable or not eligible cannot be
    // superseded; a failing store read is reported as it is.
    Result<std::optional<std::string>> stored = (*operations)->Get(spec.supersedes_operation_id);
    if (!stored) return Fail(stored.error());
    if (!*stored) return Fail(InvalidSupersession());
    Result<Record> predecessor = DecodeRecord(**stored);
    if (!predecessor || !ValidForceDeleteSupersession(keys, spec, *predecessor)) return Fail(InvalidSupersession());
    predecessor_id = spec.supersedes_operation_id;
  }

  for (const std::string& key : keys) {
    const std::string prefix = BlockerEntryPrefix(key);
    Result<store::Cursor*> cursor = (*blockers)->OpenCursor();
    if (!cursor) return Fail(cursor.error());
    // Walks the entries of one lock key; the first key without the prefix ends this walk, and the
    // outer loop goes on to the next lock key.
    for (Result<std::optional<store::Entry>> entry = (*cursor)->Seek(prefix);; entry = (*cursor)->Next()) {
      if (!entry) return Fail(entry.error());
      if (!*entry || !(*entry)->key.starts_with(prefix)) break;
      const std::string id = (*entry)->key.substr(prefix.size());
      // An operation must not be stopped by its own fence, nor a force deletion by the failure it
      // is meant to resolve.
      if (id == spec.operation_id || (!predecessor_id.empty() && id == predecessor_id)) continue;
      Result<std::optional<std::string>> stored = (*operations)->Get(id);
      if (!stored) return Fail(stored.error());
      if (!*stored) return Fail(NewError("resource blocker index references missing operation " + Quote(id)));
      Result<Record> record = DecodeRecord(**stored);
      if (!record) return Fail(Wrap("decode resource blocker " + Quote(id), record.error()));
      // An entry whose record does not block is an error, not a free key. That includes failed
      // "configure-storage" records, so RemoveStorageConfigurationBlockers has to run before
      // admissions, or a leftover entry would fail those that need its key.
      if (!BlocksResources(*record)) {
        return Fail(NewError("resource blocker index references resolved operation " + Quote(id)));
      }
      return std::optional<Record>(std::move(*record));
    }
  }
  return std::optional<Record>();
}

Result<void> CloseForceDeletePredecessor(store::Bucket& operations, store::Bucket& blockers, const Record& record) {
  Result<std::optional<Record>> predecessor = ReadRecord(operations, record.supersedes_operation_id);
  if (!predecessor) return Fail(predecessor.error());
  if (!*predecessor) return Fail(InvalidSupersession());
  // Checks eligibility again against the stored predecessor, using the keys of the succeeding
  // record, because this step runs apart from the admission check.
  if (!ValidForceDeleteSupersession(RecordLockKeys(record), SpecOf(record), **predecessor)) {
    return Fail(InvalidSupersession());
  }
  // Deletes under the predecessor's own keys, which may include some the force deletion does not
  // share. PutRecord below does not touch the index, so leaving these entries would make later
  // admissions fail on a resolved operation.
  for (const std::string& key : RecordLockKeys(**predecessor)) {
    if (Result<void> gone = blockers.Delete(BlockerEntryKey(key, (*predecessor)->operation_id)); !gone) return gone;
  }
  // Mark the predecessor so that it no longer counts as fenced: its fence
  // state reads "not_required" and retention prunes it like any other
  // record. Its failure and its times stay as they are, so its expiry entry
  // still names it.
  if (!BlocksResources(**predecessor)) return {};
  Record superseded = std::move(**predecessor);
  // A non-empty value makes BlocksResources false, so a repeated call for the same pair returns
  // above without storing the record again.
  superseded.superseded_by_operation_id = record.operation_id;
  return PutRecord(operations, superseded);
}

}  // namespace zarn::operation
