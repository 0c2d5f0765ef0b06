/*
 * Exercises recovery and the completion outbox against real journals and files in a temporary
 * directory. The fixture keeps the agent's journal beside a directory of worker states, and its
 * helpers plant receipts, worker journals and identities there. A typical test creates dispatching
 * operations, plants good or spoiled evidence, runs recovery, and then checks both the journal
 * record and whether the directory is still there. InterruptedReceiptFor is also tested on its own
 * with evidence built in memory, and the outbox is run with the real executor and with a cleaner
 * that fails.
 */
#include "agent/worker/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/operation/buckets.h"
#include "agent/operation/completion.h"
#include "agent/operation/journal.h"
#include "agent/operation/lmdb_store.h"
#include "agent/operation/test_support.h"
#include "agent/worker/test_journal.h"
#include "base/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::worker {
namespace {

using operation::InterruptedReceipt;
using operation::Journal;
using operation::Record;
using operation::testing::MakeRecord;
using operation::testing::TempDir;
using testing::JournalWith;
using ::testing::HasSubstr;

// Has to equal the fingerprint MakeRecord gives its records; otherwise the default receipts and
// identities below would match no operation.
const std::string kFingerprint(64, 'a');

// The digest is computed last, over the filled-in fields. A test that changes a field afterwards
// without recomputing it gets an identity that fails validation.
RequestIdentity IdentityFor(const std::string& operation_id, const std::string& fingerprint = kFingerprint) {
  RequestIdentity identity;
  identity.operation_id = operation_id;
  identity.actor_user_id = 9;
  identity.method = "POST";
  identity.request_target = "/v1/vms/0b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e/stop";
  identity.body_sha256 = std::string(64, 'e');
  identity.fingerprint = fingerprint;
  identity.integrity_sha256 = RequestIdentityDigest(identity);
  return identity;
}

// Deliberately a failure, while Finished() is a success, so a test can tell from the final state
// which of the two sources was used.
Response ReceiptFor(const std::string& operation_id, const std::string& fingerprint = kFingerprint) {
  Response receipt;
  receipt.operation_id = operation_id;
  receipt.fingerprint = fingerprint;
  receipt.status = "failed";
  receipt.error_code = "disk_full";
  receipt.error_message = "from the receipt";
  receipt.safe_to_resubmit = true;
  return receipt;
}

// The result text names its source, so an assertion on it proves that the worker journal's record
// was carried over.
Record Finished(const std::string& operation_id) {
  Record record = MakeRecord(operation_id, operation::kStateSucceeded);
  record.result = R"({"from":"worker journal"})";
  return record;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// `dir_` is declared before `executor_`, so the executor is destroyed first and the directory it
// works on outlives it.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    executor_ = SubprocessExecutor::New("/usr/sbin/zarn-agent", "/etc/zarn/agent.json", StateDir()).value();
  }
  // One directory per operation id lies below this path, next to the agent's own journal.db.
  std::string StateDir() const { return dir_.path() + "/journal.db.workers"; }
  std::string OperationDir(const std::string& id) const { return StateDir() + "/" + id; }

  // A worker directory with a worker journal holding `record` and, when
  // given, an identity.
  void AddWorkerJournal(const Record& record, const std::optional<RequestIdentity>& identity) {
    const std::string dir = OperationDir(record.operation_id);
    ::mkdir(dir.c_str(), 0700);
    // Passing no identity produces a legacy directory, which recovery accepts on the strength of
    // the record alone.
    if (identity) {
      ASSERT_TRUE(WriteRequestIdentity(dir + "/request-identity.json", *identity).has_value());
    }
    // reset() destroys the journal object at once, so the file is no longer held by the test when
    // recovery inspects it.
    JournalWith(dir + "/journal.db", {record}).reset();
  }
  // Takes the directory name apart from the receipt, so the two need not name the same operation.
  void AddReceipt(const std::string& directory_name, const Response& receipt) {
    ASSERT_TRUE(WriteReceipt(OperationDir(directory_name) + "/completion.json", receipt).has_value());
  }
  std::unique_ptr<Journal> AgentJournal(const std::vector<Record>& records) {
    return JournalWith(dir_.path() + "/journal.db", records);
  }

  TempDir dir_;
  std::unique_ptr<SubprocessExecutor> executor_;
};

// The end state of an operation whose evidence was not used: failed with result_unconfirmed, and
// fenced. The id is streamed into each assertion because callers loop over several operations.
void ExpectFenced(Journal& journal, const std::string& id) {
  Record record = journal.Get(id).value();
  EXPECT_EQ(record.state, "failed") << id;
  ASSERT_TRUE(record.error) << id;
  EXPECT_EQ(record.error->code, "result_unconfirmed") << id;
  EXPECT_TRUE(record.execution_fenced) << id;
}

// The first operation has contradictory evidence, a failed receipt and a succeeded worker record;
// the second has only the worker record. Both must finish unfenced from their source and lose
// their directories.
TEST_F(RecoveryTest, ReceiptWinsOverWorkerJournalAndDirectoryGoes) {
  auto journal = AgentJournal({MakeRecord("op-both0001", operation::kStateDispatching),
                               MakeRecord("op-journal01", operation::kStateDispatching)});
  AddWorkerJournal(Finished("op-both0001"), IdentityFor("op-both0001"));
  AddReceipt("op-both0001", ReceiptFor("op-both0001"));
  AddWorkerJournal(Finished("op-journal01"), IdentityFor("op-journal01"));

  ASSERT_TRUE(RecoverInterruptedWorkerState(*journal, *executor_).has_value());
  Record from_receipt = journal->Get("op-both0001").value();
  EXPECT_EQ(from_receipt.state, "failed");
  EXPECT_EQ(from_receipt.error->code, "disk_full");
  // The fence belongs to unconfirmed outcomes; a failure reported by a receipt is a known one.
  EXPECT_FALSE(from_receipt.execution_fenced);
  Record from_journal = journal->Get("op-journal01").value();
  EXPECT_EQ(from_journal.state, "succeeded");
  EXPECT_EQ(from_journal.result, R"({"from":"worker journal"})");
  EXPECT_FALSE(Exists(OperationDir("op-both0001")));
  EXPECT_FALSE(Exists(OperationDir("op-journal01")));
}

// Each operation carries one defect, apart from the legacy one, which is the accepted counterpart.
// The rejected ones keep their directories because only ids recovered from evidence are cleaned
// up.
TEST_F(RecoveryTest, EvidenceThatDoesNotMatchIsIgnoredAndItsDirectoryStays) {
  // Differs from the main record in its action alone; id and fingerprint still match, so the
  // action comparison has to catch it.
  Record other_action = Finished("op-action01");
  other_action.action = "start-vm";
  Record legacy_ok = Finished("op-legacy01");
  auto journal = AgentJournal({MakeRecord("op-otherfp1", operation::kStateDispatching),
                               MakeRecord("op-action01", operation::kStateDispatching),
                               MakeRecord("op-legacy01", operation::kStateDispatching),
                               MakeRecord("op-tamper01", operation::kStateDispatching),
                               MakeRecord("op-foreign1", operation::kStateDispatching),
                               MakeRecord("op-final001", operation::kStateSucceeded)});
  // The receipt names the right operation but carries a fingerprint of 'b's against the record's
  // 'a's, as if it came from another request under the same id.
  AddReceipt("op-otherfp1", ReceiptFor("op-otherfp1", std::string(64, 'b')));
  AddWorkerJournal(other_action, IdentityFor("op-action01"));
  AddWorkerJournal(legacy_ok, std::nullopt);  // no identity file: accepted
  RequestIdentity tampered = IdentityFor("op-tamper01");
  AddWorkerJournal(Finished("op-tamper01"), tampered);
  {
    // Change the identity's method without fixing its digest.
    const std::string path = OperationDir("op-tamper01") + "/request-identity.json";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string edited = text.str();
    // The text stays well formed; only the stored digest no longer fits the fields, so Validate()
    // is what rejects it.
    edited.replace(edited.find("POST"), 4, "PUT");
    // The file is written anew, so its mode is set back to 0600 afterwards. Otherwise the file
    // could be refused for its permissions and the digest check would go untested.
    std::filesystem::remove(path);
    std::ofstream(path) << edited;
    ::chmod(path.c_str(), 0600);
  }
  // A worker journal whose identity names another operation.
  AddWorkerJournal(Finished("op-foreign1"), std::nullopt);
  // This identity has a correct digest and is valid in itself. Only the comparison of its
  // operation id with the worker's record can refuse it.
  ASSERT_TRUE(WriteRequestIdentity(OperationDir("op-foreign1") + "/request-identity.json",
                                   IdentityFor("op-foreign2"))
                  .has_value());
  // Two receipts that are sound but have nothing to finish: one for an operation already
  // succeeded, one for an id the agent's journal does not know. Neither may make recovery fail.
  AddReceipt("op-final001", ReceiptFor("op-final001"));
  AddReceipt("op-unknown1", ReceiptFor("op-unknown1"));

  ASSERT_TRUE(RecoverInterruptedWorkerState(*journal, *executor_).has_value());
  for (const char* id : {"op-otherfp1", "op-action01", "op-tamper01", "op-foreign1"}) {
    ExpectFenced(*journal, id);
    EXPECT_TRUE(Exists(OperationDir(id))) << id;
  }
  EXPECT_EQ(journal->Get("op-legacy01").value().state, "succeeded");
  EXPECT_FALSE(Exists(OperationDir("op-legacy01")));
  // Compares the whole record, so any change by the late receipt, which says "failed", would show.
  EXPECT_EQ(journal->Get("op-final001").value(), MakeRecord("op-final001", operation::kStateSucceeded));
  EXPECT_TRUE(Exists(OperationDir("op-final001")));
  EXPECT_TRUE(Exists(OperationDir("op-unknown1")));
}

// The contents are correct in both cases and would be accepted from ordinary files. What is tested
// is that a link or loose permissions alone make recovery set the evidence aside without failing
// as a whole.
TEST_F(RecoveryTest, UntrustedFilesAreNotBelieved) {
  auto journal = AgentJournal({MakeRecord("op-symlink1", operation::kStateDispatching),
                               MakeRecord("op-writable", operation::kStateDispatching)});
  // A receipt that is a symbolic link to a valid receipt elsewhere.
  ::mkdir(OperationDir("op-symlink1").c_str(), 0700);
  const std::string elsewhere = dir_.path() + "/elsewhere.json";
  // The target is a receipt for this very operation, so a reader that followed the link would
  // finish it as "disk_full" and the fence check would fail.
  ASSERT_TRUE(WriteReceipt(elsewhere, ReceiptFor("op-symlink1")).has_value());
  ASSERT_EQ(::symlink(elsewhere.c_str(), (OperationDir("op-symlink1") + "/completion.json").c_str()), 0);
  // A group-writable worker journal.
  AddWorkerJournal(Finished("op-writable"), IdentityFor("op-writable"));
  ::chmod((OperationDir("op-writable") + "/journal.db").c_str(), 0660);

  ASSERT_TRUE(RecoverInterruptedWorkerState(*journal, *executor_).has_value());
  ExpectFenced(*journal, "op-symlink1");
  ExpectFenced(*journal, "op-writable");
}

// Two operations have evidence with an unacceptable error code and a third has a good receipt. If
// the list went to the journal unchecked, the bad entries would make it refuse the good one too.
TEST_F(RecoveryTest, EvidenceTheJournalWouldRefuseCostsOnlyItsOperation) {
  auto journal = AgentJournal({MakeRecord("op-badcode1", operation::kStateDispatching),
                               MakeRecord("op-badcode2", operation::kStateDispatching),
                               MakeRecord("op-goodone1", operation::kStateDispatching)});
  // A valid receipt whose code is no valid cause code.
  Response bad = ReceiptFor("op-badcode1");
  // Response validation lets this code through; the journal's stricter rule for cause codes does
  // not.
  bad.error_code = "Disk-Full";
  AddReceipt("op-badcode1", bad);
  // The same in a worker journal.
  Record bad_record = MakeRecord("op-badcode2", operation::kStateFailed);
  bad_record.error = operation::PublicError{"Not A Code", "odd"};
  bad_record.safe_to_resubmit = true;
  AddWorkerJournal(bad_record, IdentityFor("op-badcode2"));
  AddReceipt("op-goodone1", ReceiptFor("op-goodone1"));
  // The worker journal's record is there as evidence, so only the check
  // keeps it from reaching the journal.
  std::vector<TerminalEvidence> evidence = executor_->PendingJournalTerminals().value();
  // Only op-badcode2 has a worker journal, so exactly one piece of terminal evidence is expected.
  ASSERT_EQ(evidence.size(), 1u);
  // Shows that InterruptedReceiptFor itself accepts the record. The rejection must therefore come
  // later, from JournalAccepts.
  ASSERT_TRUE(InterruptedReceiptFor(evidence[0], journal->Get("op-badcode2").value()));

  Result<void> recovered = RecoverInterruptedWorkerState(*journal, *executor_);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
  ExpectFenced(*journal, "op-badcode1");
  // The good receipt's own code is stored, which proves that the list was accepted without its bad
  // neighbours.
  EXPECT_EQ(journal->Get("op-goodone1").value().error->code, "disk_full");
  EXPECT_FALSE(Exists(OperationDir("op-goodone1")));
  EXPECT_TRUE(Exists(OperationDir("op-badcode1")));
  // Whether the worker journal's record was storable at all, it is not used.
  Record second = journal->Get("op-badcode2").value();
  EXPECT_EQ(second.error->code, "result_unconfirmed");
}

// A receipt that cannot be opened is different from one that is not believed: its content is
// unknown, so recovery returns an error instead of fencing an operation whose outcome may be on
// disk.
TEST_F(RecoveryTest, UnreadableReceiptStopsRecovery) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  auto journal = AgentJournal({MakeRecord("op-noread01", operation::kStateDispatching)});
  AddReceipt("op-noread01", ReceiptFor("op-noread01"));
  ::chmod((OperationDir("op-noread01") + "/completion.json").c_str(), 0000);
  Result<void> recovered = RecoverInterruptedWorkerState(*journal, *executor_);
  ASSERT_FALSE(recovered.has_value());
  // Matches only the part of the message that both the journal and the receipt reading step could
  // lead to under "read", not the cause that follows it.
  EXPECT_THAT(recovered.error().message(), HasSubstr("read isolated mutation"));
}

// Starts from evidence that is accepted and checks the size limits on it, then breaks one
// condition at a time. Since the base case passes, each refusal can be put down to its single
// change.
TEST(InterruptedReceiptForTest, BoundsMessageAndResult) {
  TerminalEvidence evidence;
  evidence.trusted_filesystem = true;
  evidence.record = MakeRecord("op-bounds01", operation::kStateFailed);
  evidence.record.error = operation::PublicError{"backend_error", std::string(2000, 'm')};
  evidence.record.effect_may_have_applied = true;
  // With the two brackets this is 1,048,578 bytes, two over the limit. The result is dropped
  // whole, not cut, as a shortened JSON array would no longer parse.
  evidence.record.result = "[" + std::string(1'048'576, '1') + "]";
  evidence.identity = IdentityFor("op-bounds01");
  const Record main = MakeRecord("op-bounds01", operation::kStateDispatching);

  std::optional<InterruptedReceipt> receipt = InterruptedReceiptFor(evidence, main);
  ASSERT_TRUE(receipt);
  // 2000 single-byte characters are cut to 1024; unlike the result, a message is still useful when
  // shortened.
  EXPECT_EQ(receipt->error_message, std::string(1024, 'm'));
  EXPECT_EQ(receipt->result, "");
  EXPECT_EQ(receipt->status, "failed");
  EXPECT_TRUE(receipt->effect_may_have_applied);

  // Each broken condition makes it unusable.
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each gets both
    // records, as a case may spoil either the evidence or the main record.
    void (*change)(TerminalEvidence&, Record&);
  };
  const Case cases[] = {
      {"untrusted", [](TerminalEvidence& e, Record&) { e.trusted_filesystem = false; }},
      {"main not dispatching", [](TerminalEvidence&, Record& m) { m.state = "succeeded"; }},
      {"other resource", [](TerminalEvidence& e, Record&) { e.record.resource_id = "other"; }},
      {"other fingerprint", [](TerminalEvidence& e, Record&) { e.record.fingerprint = std::string(64, 'b'); }},
      {"not terminal", [](TerminalEvidence& e, Record&) { e.record.state = "dispatching"; }},
      {"no identity", [](TerminalEvidence& e, Record&) { e.identity.reset(); }},
      {"legacy with identity", [](TerminalEvidence& e, Record&) { e.legacy = true; }},
      {"identity of another request",
       [](TerminalEvidence& e, Record&) { e.identity = IdentityFor("op-bounds01", std::string(64, 'c')); }},
      {"identity damaged", [](TerminalEvidence& e, Record&) { e.identity->actor_user_id = 10; }},
  };
  for (const Case& test : cases) {
    // Fresh copies for each case keep one change from leaking into the next and hiding which
    // condition caused the refusal.
    TerminalEvidence changed = evidence;
    Record changed_main = main;
    test.change(changed, changed_main);
    EXPECT_FALSE(InterruptedReceiptFor(changed, changed_main)) << test.name;
  }
}

// A cleaner that always fails.
class FailingCleaner : public CompletedWorkerStateCleaner {
 public:
  // The error holds no SystemCallError, so the outbox cannot take it for a missing path and has to
  // log it.
  Result<void> CleanupCompleted(std::string_view, std::string_view) const override {
    return Fail(NewError("remove: Permission denied"));
  }
};

// Captures log lines in a temporary file while alive.
class LogCapture {
 public:
  // The log goes to this file from construction on, so a test creates the object just before the
  // calls whose lines it wants.
  LogCapture() {
    // Must be a writable array, because mkstemp replaces the X's in place with the name it chose.
    char name[] = "/tmp/zarn-worker-log-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    SetLogDescriptorForTesting(fd_);
  }
  ~LogCapture() {
    // The logger is taken off the descriptor before it is closed; otherwise a later line could go
    // to a closed or reused descriptor.
    SetLogDescriptorForTesting(-1);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Reads through a separate stream by path, so the position of the logging descriptor is left
  // alone.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  int fd_;
  std::string path_;
};

// Follows one operation through claiming and another through acknowledgement, showing that each
// call removes the directory of its own operation and leaves the other's alone.
TEST_F(RecoveryTest, OutboxCleansUpClaimedAndAcknowledgedOperations) {
  auto journal = AgentJournal({MakeRecord("op-claimed1", operation::kStateDispatching),
                               MakeRecord("op-acked001", operation::kStateDispatching)});
  // Group-writable receipts: not believed by recovery, so both end
  // unconfirmed and their directories stay; the outbox then finds receipts
  // of exactly these requests and removes the directories.
  for (const char* id : {"op-claimed1", "op-acked001"}) {
    AddReceipt(id, ReceiptFor(id));
    ::chmod((OperationDir(id) + "/completion.json").c_str(), 0620);
  }
  ASSERT_TRUE(RecoverInterruptedWorkerState(*journal, *executor_).has_value());
  ASSERT_TRUE(Exists(OperationDir("op-claimed1")));

  WorkerCompletionOutbox outbox(*journal, *executor_);
  // Both completions are pending and the limit of 10 has room for both, so the exclusion list is
  // the reason that only op-claimed1 comes back.
  Result<std::vector<operation::CompletionReceipt>> claimed =
      outbox.ClaimPendingCompletions(10, {operation::CompletionEventID("op-acked001")});
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ((*claimed)[0].operation_id, "op-claimed1");
  EXPECT_FALSE(Exists(OperationDir("op-claimed1")));
  EXPECT_TRUE(Exists(OperationDir("op-acked001")));

  ASSERT_TRUE(outbox.AcknowledgeCompletion(operation::CompletionEventID("op-acked001")).has_value());
  EXPECT_FALSE(Exists(OperationDir("op-acked001")));
  // A well-formed event id with nothing pending; a malformed one.
  EXPECT_TRUE(outbox.AcknowledgeCompletion(operation::CompletionEventID("op-nothing1")).has_value());
  Result<void> malformed = outbox.AcknowledgeCompletion("not an event id");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(Is(malformed.error(), operation::InvalidCompletionEventID()));
}

// Clean-up fails on both paths, yet the completion is claimed and acknowledged as usual; the
// failures are visible only in the log.
TEST_F(RecoveryTest, OutboxLogsCleanupFailuresAndStillClaims) {
  auto journal = AgentJournal({MakeRecord("op-stuck001", operation::kStateDispatching)});
  // No evidence was planted, so recovery fails the operation as unconfirmed. That is what puts a
  // completion in the queue for the outbox to claim.
  ASSERT_TRUE(RecoverInterruptedWorkerState(*journal, *executor_).has_value());
  FailingCleaner cleaner;
  WorkerCompletionOutbox outbox(*journal, cleaner);
  LogCapture log;
  Result<std::vector<operation::CompletionReceipt>> claimed = outbox.ClaimPendingCompletions(10, {});
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  EXPECT_EQ(claimed->size(), 1u);
  ASSERT_TRUE(outbox.AcknowledgeCompletion(operation::CompletionEventID("op-stuck001")).has_value());
  std::string text = log.Text();
  // The two messages differ in "delivered" and "acknowledged", so together they prove that each
  // path tried its own clean-up and logged its own failure.
  EXPECT_THAT(text, HasSubstr("clean delivered worker state operation_id=op-stuck001: remove: Permission denied\n"));
  EXPECT_THAT(text, HasSubstr("clean acknowledged worker state operation_id=op-stuck001: remove: Permission denied\n"));
}

}  // namespace
}  // namespace zarn::worker
