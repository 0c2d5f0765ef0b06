// Helpers shared by the journal's tests: a scratch directory, a store with
// every journal bucket, and records to store in it.
#pragma once

#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/operation/buckets.h"
#include "agent/operation/lmdb_store.h"
#include "agent/operation/record.h"
#include "gtest/gtest.h"

namespace zarn::operation::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/zarn-operation-test-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A store at `directory`/journal.db holding every journal bucket, empty.
inline std::unique_ptr<store::Store> OpenBucketedStore(const std::string& directory) {
  Result<std::unique_ptr<store::Store>> db = store::OpenLmdb(directory + "/journal.db", {});
  EXPECT_TRUE(db.has_value()) << db.error().message();
  if (!db) return nullptr;
  Result<void> made = (*db)->Update([](store::Transaction& txn) -> Result<void> {
    for (std::string_view name :
         {bucket::kMetadata, bucket::kOperations, bucket::kInflight, bucket::kOperationExpiry,
          bucket::kResourceBlockers, bucket::kNonces, bucket::kNonceExpiry, bucket::kCompletionReceipts,
          bucket::kCompletionOutbox, bucket::kCompletionQuarantine, bucket::kCompletionQuarantineOperations,
          bucket::kFenceResolutions, bucket::kFenceResolutionIDs}) {
      if (Result<store::Bucket*> created = txn.CreateBucketIfMissing(name); !created) return Fail(created.error());
    }
    return {};
  });
  EXPECT_TRUE(made.has_value()) << made.error().message();
  return std::move(*db);
}

// The bucket `name` of a transaction, which must exist.
inline store::Bucket& MustBucket(store::Transaction& txn, std::string_view name) {
  Result<store::Bucket*> found = txn.FindBucket(name);
  EXPECT_TRUE(found && *found != nullptr) << name;
  return **found;
}

// Every entry of the bucket `name`.
inline std::map<std::string, std::string> Entries(store::Store& db, std::string_view name) {
  std::map<std::string, std::string> entries;
  Result<void> done = db.View([&](store::Transaction& txn) -> Result<void> {
    Result<store::Cursor*> cursor = MustBucket(txn, name).OpenCursor();
    if (!cursor) return Fail(cursor.error());
    for (auto entry = (*cursor)->First(); entry && *entry; entry = (*cursor)->Next()) {
      entries[(*entry)->key] = (*entry)->value;
    }
    return {};
  });
  EXPECT_TRUE(done.has_value()) << done.error().message();
  return entries;
}

// A valid record of `action` on a VM, in `state`.
inline Record MakeRecord(std::string operation_id, std::string_view state, std::string action = "stop-vm") {
  Record record;
  record.operation_id = std::move(operation_id);
  record.resource_id = "0b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e";
  record.action = std::move(action);
  record.fingerprint = std::string(64, 'a');
  record.state = std::string(state);
  record.created_at = FromUnixSeconds(1'797'000'000);
  record.updated_at = record.created_at;
  return record;
}

// Makes `record` a failure whose effect may have applied.
inline Record EffectfulFailure(Record record) {
  record.state = std::string(kStateFailed);
  record.effect_may_have_applied = true;
  record.error = PublicError{"backend_error", "it broke"};
  return record;
}

}  // namespace zarn::operation::testing
