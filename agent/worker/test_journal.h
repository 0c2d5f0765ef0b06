// Test helper: a journal file holding given records, written straight into
// the store so that any state can be set up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/operation/buckets.h"
#include "agent/operation/journal.h"
#include "agent/operation/lmdb_store.h"
#include "agent/operation/record.h"
#include "gtest/gtest.h"

namespace zarn::worker::testing {

// A journal at `path` holding `records` (dispatching ones listed as in
// flight), open afterwards.
inline std::unique_ptr<operation::Journal> JournalWith(const std::string& path,
                                                       const std::vector<operation::Record>& records) {
  operation::JournalOptions options;
  options.map_size = operation::kWorkerJournalMapSize;
  operation::Journal::OpenWithHeavyIOConcurrency(path, 1, options).value().reset();
  {
    std::unique_ptr<store::Store> db = store::OpenLmdb(path, {}).value();
    Result<void> done = db->Update([&](store::Transaction& txn) -> Result<void> {
      for (const operation::Record& record : records) {
        Result<void> put = PutRecord(**txn.FindBucket(operation::bucket::kOperations), record);
        if (!put) return put;
        if (record.state == operation::kStateDispatching) {
          put = (*txn.FindBucket(operation::bucket::kInflight))->Put(record.operation_id, "");
          if (!put) return put;
        }
      }
      return {};
    });
    EXPECT_TRUE(done.has_value()) << done.error().message();
  }
  return operation::Journal::OpenWithHeavyIOConcurrency(path, 1, options).value();
}

}  // namespace zarn::worker::testing
