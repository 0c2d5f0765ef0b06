/*
 * Drives two ways of recovering an operation's outcome from what is on disk:
 * Journal::FinalizeInterruptedOperations settles dispatching records from receipts, and
 * ReadTerminalRecord reads one finished record out of a journal file by path. JournalWith seeds
 * the file through the raw store, so a test can start from a dispatching record without running an
 * operation. Results are checked through the journal, and the buckets through a read-only store.
 * The journal and the raw store are never open on one path together: each is closed before the
 * other opens.
 */
#include "agent/operation/recovery.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/operation/blockers.h"
#include "agent/operation/completion.h"
#include "agent/operation/journal.h"
#include "agent/operation/test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::operation {
namespace {

using testing::Entries;
using testing::MakeRecord;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// MakeRecord gives its records the same 64 characters, so a receipt built here matches its record
// until a test changes the fingerprint.
const std::string kFingerprint(64, 'a');

// Sets only the identity and the status. Result, error and flags keep their defaults, so a
// "failed" receipt has no error code until a test adds one.
InterruptedReceipt Receipt(std::string id, std::string status) {
  InterruptedReceipt receipt;
  receipt.operation_id = std::move(id);
  receipt.fingerprint = kFingerprint;
  receipt.status = std::move(status);
  return receipt;
}

// A journal file holding `records`, each listed in "inflight" when it is
// reserved or dispatching, opened as a journal afterwards.
std::unique_ptr<Journal> JournalWith(const std::string& path, const std::vector<Record>& records) {
  JournalOptions options;
  options.map_size = kWorkerJournalMapSize;
  // This first opening creates the buckets that FindBucket looks up below, as FindBucket itself
  // creates none. The reset closes the journal before the raw store opens the same path.
  Journal::OpenWithHeavyIOConcurrency(path, 1, options).value().reset();
  {
    std::unique_ptr<store::Store> db = store::OpenLmdb(path, {}).value();
    Result<void> done = db->Update([&](store::Transaction& txn) -> Result<void> {
      for (const Record& record : records) {
        if (Result<void> put = PutRecord(**txn.FindBucket(bucket::kOperations), record); !put) return put;
        if (record.state == kStateDispatching) {
          if (Result<void> put = (*txn.FindBucket(bucket::kInflight))->Put(record.operation_id, ""); !put) {
            return put;
          }
        }
      }
      return {};
    });
    EXPECT_TRUE(done.has_value()) << done.error().message();
  }
  return Journal::OpenWithHeavyIOConcurrency(path, 1, options).value();
}

// A dispatching record is tried with a matching receipt, with a receipt of another fingerprint and
// with none; two more receipts name a finished and an absent operation. Only the matching receipts
// decide an outcome. The other dispatching records are fenced, since nothing shows whether their
// effect took place.
TEST(FinalizeInterruptedOperationsTest, EvidenceOrFence) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  std::unique_ptr<Journal> journal = JournalWith(
      path, {MakeRecord("op-noreceipt", kStateDispatching), MakeRecord("op-succeeds", kStateDispatching),
             MakeRecord("op-failsxxx", kStateDispatching), MakeRecord("op-otherfpx", kStateDispatching),
             MakeRecord("op-finished", kStateSucceeded)});

  InterruptedReceipt succeeded = Receipt("op-succeeds", "succeeded");
  succeeded.result = R"({"ok":true})";
  // Set on a success on purpose: the finished record must not carry the flag over, as checked
  // below.
  succeeded.effect_may_have_applied = true;
  InterruptedReceipt failed = Receipt("op-failsxxx", "failed");
  failed.error_code = "backend_error";
  failed.error_message = "disk failed";
  failed.safe_to_resubmit = true;
  InterruptedReceipt other_fingerprint = Receipt("op-otherfpx", "succeeded");
  // The id fits but the request does not, so this receipt must not count as evidence for the
  // record.
  other_fingerprint.fingerprint = std::string(64, 'b');
  InterruptedReceipt already_terminal = Receipt("op-finished", "succeeded");
  // This result must not replace the one of the finished record, which is compared as a whole
  // further down.
  already_terminal.result = R"({"late":true})";
  Result<std::vector<std::string>> finished = journal->FinalizeInterruptedOperations(
      {succeeded, failed, other_fingerprint, already_terminal, Receipt("op-unknown1", "succeeded")});
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  // The four operations that were dispatching, in byte order of their ids and not in the order of
  // the receipts. The finished and the unknown one are not reported.
  EXPECT_THAT(*finished, ElementsAre("op-failsxxx", "op-noreceipt", "op-otherfpx", "op-succeeds"));

  const Record from_success = journal->Get("op-succeeds").value();
  EXPECT_EQ(from_success.state, "succeeded");
  EXPECT_EQ(from_success.result, R"({"ok":true})");
  EXPECT_FALSE(from_success.effect_may_have_applied || from_success.execution_fenced);
  const Record from_failure = journal->Get("op-failsxxx").value();
  EXPECT_EQ(from_failure.error, (PublicError{"backend_error", "disk failed"}));
  EXPECT_EQ(from_failure.cause_code, "backend_error");
  EXPECT_TRUE(from_failure.safe_to_resubmit);
  // A receipt with the wrong fingerprint is worth as much as no receipt: both records get the same
  // error, the same fence and no result.
  for (std::string id : {"op-noreceipt", "op-otherfpx"}) {
    const Record fenced = journal->Get(id).value();
    EXPECT_EQ(fenced.error,
              (PublicError{"result_unconfirmed", "agent restarted after dispatch; the operation was not replayed"}));
    EXPECT_TRUE(fenced.effect_may_have_applied && fenced.execution_fenced);
    EXPECT_TRUE(fenced.result.empty());
  }
  EXPECT_EQ(journal->Get("op-finished").value(), MakeRecord("op-finished", kStateSucceeded));
  ASSERT_TRUE(journal->Close().has_value());

  store::OpenOptions read_only;
  read_only.read_only = true;
  std::unique_ptr<store::Store> db = store::OpenLmdb(path, read_only).value();
  // The four settled operations have left the inflight bucket and each got a completion receipt.
  // op-finished was seeded straight into the operations bucket and therefore has none.
  EXPECT_TRUE(Entries(*db, bucket::kInflight).empty());
  EXPECT_EQ(Entries(*db, bucket::kCompletionReceipts).size(), 4u);
  // The two unconfirmed ones block the VM's key.
  EXPECT_EQ(Entries(*db, bucket::kResourceBlockers).size(), 2u);
}

// All seven cases run against one journal, so a case that settled the operation before failing
// would show in the state check at the end.
TEST(FinalizeInterruptedOperationsTest, BadReceiptsChangeNothing) {
  TempDir dir;
  std::unique_ptr<Journal> journal =
      JournalWith(dir.path() + "/journal.db", {MakeRecord("op-running1", kStateDispatching)});
  InterruptedReceipt both_flags = Receipt("op-running1", "failed");
  both_flags.error_code = "x";
  // The two flags contradict each other: if the effect may have applied, running the operation
  // again could apply it twice. The error code is filled in so that the flags alone are at fault.
  both_flags.effect_may_have_applied = both_flags.safe_to_resubmit = true;
  InterruptedReceipt bad_result = Receipt("op-running1", "succeeded");
  // A lone brace is not complete JSON.
  bad_result.result = "{";
  InterruptedReceipt no_code = Receipt("op-running1", "failed");
  InterruptedReceipt hyphen_code = Receipt("op-running1", "failed");
  // The hyphen gets this code refused; "backend_error", with an underscore, is accepted in the
  // test above.
  hyphen_code.error_code = "disk-error";
  InterruptedReceipt valid = Receipt("op-running1", "succeeded");
  struct Case {
    std::vector<InterruptedReceipt> receipts;
    const Error* error;
  };
  const std::vector<Case> cases = {
      {{Receipt("short", "succeeded")}, &InvalidInterruptedReceipt()},
      {{Receipt("op-running1", "done")}, &InvalidInterruptedReceipt()},
      {{both_flags}, &InvalidInterruptedReceipt()},
      {{bad_result}, &InvalidInterruptedReceipt()},
      {{no_code}, &InvalidInterruptedFailure()},
      {{hyphen_code}, &InvalidInterruptedFailure()},
      {{valid, valid}, &DuplicateInterruptedReceipt()},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> finished = journal->FinalizeInterruptedOperations(c.receipts);
    ASSERT_FALSE(finished.has_value());
    EXPECT_TRUE(finished.error().SameAs(*c.error)) << finished.error().message();
  }
  EXPECT_EQ(journal->Get("op-running1")->state, "dispatching");
}

// A running and an absent operation give the same error, NoTerminalEvidence, so a caller cannot
// tell them apart by it. A malformed path or id is reported as InvalidTerminalEvidence instead.
TEST(ReadTerminalRecordTest, EvidenceFromAWorkerJournal) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  Record done = MakeRecord("op-finished", kStateSucceeded);
  JournalWith(path, {done, MakeRecord("op-running1", kStateDispatching)}).reset();

  EXPECT_EQ(ReadTerminalRecord(path, "op-finished").value(), done);
  EXPECT_TRUE(ReadTerminalRecord(path, "op-running1").error().SameAs(NoTerminalEvidence()));
  EXPECT_TRUE(ReadTerminalRecord(path, "op-absent01").error().SameAs(NoTerminalEvidence()));
  // Relative, with a dot segment, ending in a slash, and blank. Each is refused for its form, even
  // the second, which does lead to the existing journal.
  for (const std::string& bad_path : {std::string("journal.db"), dir.path() + "/./journal.db", dir.path() + "/",
                                      std::string("  ")}) {
    EXPECT_TRUE(ReadTerminalRecord(bad_path, "op-finished").error().SameAs(InvalidTerminalEvidence())) << bad_path;
  }
  EXPECT_TRUE(ReadTerminalRecord(path, "short").error().SameAs(InvalidTerminalEvidence()));

  // No file: the open error itself, and no file is made.
  const std::string missing = dir.path() + "/missing.db";
  Result<Record> absent = ReadTerminalRecord(missing, "op-finished");
  ASSERT_FALSE(absent.has_value());
  EXPECT_FALSE(Is(absent.error(), InvalidTerminalEvidence()));
  EXPECT_NE(::access(missing.c_str(), F_OK), 0);
}

// The steps build on one file: the first changes its schema version, the second copies its first
// bytes to another file, and the third restores the version before it damages the record.
TEST(ReadTerminalRecordTest, DamagedWorkerJournals) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.db";
  JournalWith(path, {MakeRecord("op-finished", kStateSucceeded)}).reset();

  // Another schema version.
  {
    std::unique_ptr<store::Store> db = store::OpenLmdb(path, {}).value();
    ASSERT_TRUE(db->Update([](store::Transaction& txn) {
                    // The record stays intact here; the version alone makes the whole file
                    // unusable as evidence.
                    return (*txn.FindBucket(bucket::kMetadata))->Put(kSchemaVersionKey, "5");
                  })
                    .has_value());
  }
  EXPECT_TRUE(ReadTerminalRecord(path, "op-finished").error().SameAs(InvalidTerminalEvidence()));

  // Cut short: the store refuses it.
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this line from being parsed as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string truncated = dir.path() + "/truncated.db";
  // The temporary stream is closed at the end of this statement, so the 100 bytes are in the file
  // before it is read.
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, 100);
  Result<Record> damaged = ReadTerminalRecord(truncated, "op-finished");
  ASSERT_FALSE(damaged.has_value());
  // Is matches although the message carries added detail, whereas the SameAs checks expect the
  // bare error. The store's own error survives only as text, so InvalidStore does not match.
  EXPECT_TRUE(Is(damaged.error(), InvalidTerminalEvidence()));
  EXPECT_FALSE(Is(damaged.error(), store::InvalidStore()));
  EXPECT_THAT(damaged.error().message(), StartsWith("worker journal terminal evidence is invalid: open store "));

  // A damaged record.
  {
    std::unique_ptr<store::Store> db = store::OpenLmdb(path, {}).value();
    ASSERT_TRUE(db->Update([](store::Transaction& txn) -> Result<void> {
                    // Version 6 has to be back first. With 5 left in place the read would end at
                    // the version and never decode the record.
                    if (Result<void> put = (*txn.FindBucket(bucket::kMetadata))->Put(kSchemaVersionKey, "6"); !put) {
                      return put;
                    }
                    return (*txn.FindBucket(bucket::kOperations))->Put("op-finished", "{");
                  })
                    .has_value());
  }
  Result<Record> bad_record = ReadTerminalRecord(path, "op-finished");
  ASSERT_FALSE(bad_record.has_value());
  EXPECT_TRUE(Is(bad_record.error(), InvalidTerminalEvidence()));
  EXPECT_THAT(bad_record.error().message(),
              StartsWith("worker journal terminal evidence is invalid: decode operation record: "));
}

}  // namespace
}  // namespace zarn::operation
