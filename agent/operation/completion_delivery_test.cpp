/*
 * Exercises completion delivery against a real journal file in a temporary directory, with a fake
 * clock that moves leases and retention forward without waiting. Most fixture tests run an
 * operation to its end, claim its receipt and then look at leases, incidents or the inspection
 * read. Damaged data is made by closing the journal, editing its store directly and opening it
 * again on the same path and clock. Two plain tests check which results may be delivered and the
 * exact size limit of a message.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "agent/operation/completion.h"
#include "agent/operation/failure.h"
#include "agent/operation/incidents.h"
#include "agent/operation/journal.h"
#include "agent/operation/retention.h"
#include "agent/operation/test_support.h"
#include "base/crypto/sha256.h"
#include "base/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::operation {
namespace {

using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Also spliced into the handwritten receipts below, which must name the same resource as the
// record to match it.
const std::string kVM = "0b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e";

// The lock key contains the operation ID, so operations with different IDs share no lock key. The
// fingerprint is 64 characters long and is repeated in the handwritten receipts.
Spec MakeSpec(std::string id) {
  Spec spec;
  spec.operation_id = std::move(id);
  spec.resource_id = kVM;
  spec.action = "start-vm";
  spec.fingerprint = std::string(64, 'a');
  spec.lock_keys = {"operation:" + spec.operation_id};
  return spec;
}

// Collects operation IDs in claim order, so expectations can name op-00000001 rather than a
// derived event ID.
std::vector<std::string> EventIDs(const std::vector<CompletionReceipt>& receipts) {
  std::vector<std::string> ids;
  for (const CompletionReceipt& receipt : receipts) ids.push_back(receipt.operation_id);
  return ids;
}

class CompletionDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  // Called again after each direct edit. The path and the clock stay the same, so leases and
  // incident times carry over the reopening.
  void Open() {
    JournalOptions options;
    options.map_size = kWorkerJournalMapSize;
    options.clock = &clock_;
    Result<std::unique_ptr<Journal>> opened = Journal::OpenWithHeavyIOConcurrency(path(), 1, options);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    journal_ = std::move(*opened);
  }

  // Changes the file directly, with the journal closed meanwhile.
  void Tamper(const std::function<Result<void>(store::Transaction&)>& fn) {
    // The journal has to let go of the file before the store is opened directly. The inner block
    // then closes that store before Open takes the file back.
    journal_.reset();
    {
      std::unique_ptr<store::Store> db = store::OpenLmdb(path(), {}).value();
      Result<void> done = db->Update(fn);
      ASSERT_TRUE(done.has_value()) << done.error().message();
    }
    Open();
  }

  // Runs an operation to a terminal state, which also leaves a receipt and an outbox entry for the
  // claims. Passing an error makes it a failed operation.
  void Run(const std::string& id, std::string result, std::optional<Error> error = std::nullopt) {
    OperationAnswer answer = journal_->Execute(
        Background(), [&](const Context&) { return RunOutcome{result, error}; }, MakeSpec(id));
    ASSERT_TRUE(TerminalState(answer.record.state)) << id;
  }

  // A failed claim is recorded as a test failure and then yields an empty list, so a test that
  // expects no receipts cannot pass on an error.
  std::vector<CompletionReceipt> Claim(int limit = 10, std::vector<std::string> excluded = {}) {
    Result<std::vector<CompletionReceipt>> claimed =
        journal_->ClaimPendingCompletionsWithExpiredExcluding(limit, excluded);
    EXPECT_TRUE(claimed.has_value()) << claimed.error().message();
    return claimed.value_or(std::vector<CompletionReceipt>{});
  }

  std::string path() const { return dir_.path() + "/journal.db"; }

  TempDir dir_;
  // This is 2027-01-15 08:00 UTC. Handwritten times are past or future relative to it, not to the
  // real date.
  FakeClock clock_{FromUnixSeconds(1'800'000'000)};
  // Declared last and so destroyed first, while the clock it points to and the directory that
  // holds its file still exist.
  std::unique_ptr<Journal> journal_;
};

// Follows two entries through lease, expiry, acknowledgement and exclusion; each step relies on
// the clock position left by the one before.
TEST_F(CompletionDeliveryTest, ClaimLeaseAndAcknowledge) {
  Run("op-00000001", R"({"ok":true})");
  // Marked as not applied, which is why its receipt is expected to allow resubmission.
  Run("op-00000002", "", MarkNotApplied(NewError("refused")));
  const std::string first_event = CompletionEventID("op-00000001");

  std::vector<CompletionReceipt> claimed = Claim();
  // Outbox key order, which is the event ids' order.
  ASSERT_EQ(claimed.size(), 2u);
  // Event IDs are derived from operation IDs and need not sort like them, so the order is checked
  // on the event IDs and the loop finds each receipt by its operation.
  EXPECT_LT(claimed[0].event_id, claimed[1].event_id);
  for (const CompletionReceipt& receipt : claimed) {
    if (receipt.operation_id == "op-00000002") {
      // A failure without a result is delivered with a null result.
      EXPECT_EQ(receipt.result.text, "null");
      EXPECT_EQ(receipt.error_code, "backend_error");
      EXPECT_TRUE(receipt.safe_to_resubmit);
    }
  }

  // Leased for 30 s.
  EXPECT_TRUE(Claim().empty());
  // At 29 s both leases still hold; one second later, at exactly 30 s, both entries are due.
  clock_.Advance(29s);
  EXPECT_TRUE(Claim().empty());
  clock_.Advance(1s);
  // With limit 1 the first call leases one entry, the second gets the other, and the third finds
  // both leased.
  EXPECT_EQ(Claim(1).size(), 1u);
  EXPECT_EQ(Claim(1).size(), 1u);
  EXPECT_TRUE(Claim(1).empty());

  // A lease does not remove the entry, so the lookup still finds it. After the acknowledgement it
  // returns an empty string, and a second acknowledgement succeeds as well.
  EXPECT_EQ(journal_->CompletionOperationID(first_event).value(), "op-00000001");
  ASSERT_TRUE(journal_->AcknowledgeCompletion(first_event).has_value());
  EXPECT_EQ(journal_->CompletionOperationID(first_event).value(), "");
  ASSERT_TRUE(journal_->AcknowledgeCompletion(first_event).has_value());
  // Past the lease taken at 30 s, so only the acknowledgement can explain why the first operation
  // is absent.
  clock_.Advance(31s);
  EXPECT_THAT(EventIDs(Claim()), ElementsAre("op-00000002"));

  // Excluded entries are left alone even when due.
  clock_.Advance(31s);
  // The previous claim was 31 s ago, so this entry is due and the exclusion alone keeps it back.
  EXPECT_TRUE(Claim(10, {CompletionEventID("op-00000002")}).empty());
  EXPECT_TRUE(journal_->CompletionOperationID("short").error().SameAs(InvalidCompletionEventID()));
}

TEST_F(CompletionDeliveryTest, ClaimArguments) {
  // The values just outside the range on either side; 128 itself is accepted at the end of the
  // test.
  for (int limit : {0, 129}) {
    EXPECT_EQ(journal_->ClaimPendingCompletionsWithExpiredExcluding(limit, {}).error().message(),
              "completion claim limit must be between 1 and 128");
  }
  const std::string event = CompletionEventID("op-00000001");
  // One ID cut to 42 characters, one with an equals sign in place of the rest, and one with an
  // extra character at the end.
  for (const std::string& bad : {event.substr(0, 42), event.substr(0, 42) + "=", event + "A"}) {
    EXPECT_EQ(journal_->ClaimPendingCompletionsWithExpiredExcluding(1, {bad}).error().message(),
              "invalid excluded completion event ID");
  }
  // A well-formed excluded ID is accepted even though the outbox holds no such event.
  EXPECT_TRUE(journal_->ClaimPendingCompletionsWithExpiredExcluding(128, {event}).has_value());
}

TEST(CompletionResultSafeTest, SecretsDepthAndKinds) {
  // Builds count opening brackets followed by as many closing ones, so count is the nesting depth.
  auto nested_arrays = [](int count) { return std::string(count, '[') + std::string(count, ']'); };
  struct Case {
    std::string result;
    bool safe;
  };
  // Key names decide, at whatever depth, and letter case or a hyphen for an underscore makes no
  // difference: SSH_Key and api-token are refused, while tokens and token_count pass. Values are
  // not searched. At the top level null, objects and arrays pass, other scalars do not, and
  // neither does text that is empty or cut off.
  const std::vector<Case> cases = {
      {"null", true},
      {"{}", true},
      {R"({"tokens":1,"token_count":2,"list":[{"name":"x"}]})", true},
      {R"({"a":[{"SSH_Key":"x"}]})", false},
      {R"({"a":{"api-token":"x"}})", false},
      {R"([{"token":"x"}])", false},
      {R"({"Password":1})", false},
      {R"({"public_key":1})", false},
      {R"({"note":"password in a value is fine"})", true},
      {R"("text")", false},
      {"5", false},
      {"true", false},
      {"", false},
      {"{", false},
      {nested_arrays(17), true},
      {nested_arrays(18), false},
  };
  for (const Case& c : cases) EXPECT_EQ(CompletionResultSafe(c.result), c.safe) << c.result;
}

// Measures a message with an empty string as its payload, then pads that string to the limit and
// one byte beyond it.
TEST(CompletionDeliveryFitsPanelLimitTest, Boundary) {
  CompletionReceipt receipt;
  receipt.event_id = CompletionEventID("op-00000001");
  receipt.operation_id = "op-00000001";
  receipt.action = "start-vm";
  receipt.resource_id = kVM;
  receipt.request_fingerprint = std::string(64, 'a');
  receipt.status = "succeeded";
  // A string inside an array, because a bare string is not a deliverable result and because each x
  // added to it lengthens the message by one byte.
  receipt.result.text = R"([""])";
  // Find the padding at which the message is exactly at the limit.
  std::string message;
  json::Writer writer(message);
  // Writes the message by hand to learn its length. It must carry the same fields as the message
  // the limit check measures; a field added there shifts the boundary and has to be added here
  // too.
  const size_t base_size = [&] {
    std::string probe;
    json::Writer w(probe);
    w.BeginObject();
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"type", "completion"},
                                                           {"id", receipt.event_id},
                                                           {"agent_id", "9999999999999999999"},
                                                           {"operation_id", receipt.operation_id},
                                                           {"action", receipt.action},
                                                           {"resource_id", receipt.resource_id},
                                                           {"request_fingerprint", receipt.request_fingerprint},
                                                           {"status", receipt.status}}) {
      w.Key(key);
      w.String(value);
    }
    w.Key("effect_may_have_applied");
    w.Bool(false);
    w.Key("safe_to_resubmit");
    w.Bool(false);
    w.Key("error_code");
    w.String("");
    w.Key("result");
    (void)w.Raw(R"([""])");
    w.EndObject();
    return probe.size();
  }();
  // The base already counts the four bytes of the empty array string, so a payload with this many
  // x characters makes the total base_size + padding, which is exactly the limit.
  const size_t padding = kPanelCompletionLimit - base_size;
  receipt.result.text = R"([")" + std::string(padding, 'x') + R"("])";
  EXPECT_TRUE(CompletionDeliveryFitsPanelLimit(receipt));
  // One byte more has to be refused, which shows that the limit itself is inclusive.
  receipt.result.text = R"([")" + std::string(padding + 1, 'x') + R"("])";
  EXPECT_FALSE(CompletionDeliveryFitsPanelLimit(receipt));
}

// The replacement receipt omits action, resource and fingerprint. The claim must take them from
// the record instead of quarantining the entry.
TEST_F(CompletionDeliveryTest, ReceiptWithoutIdentityIsFilledFromTheRecord) {
  Run("op-00000001", R"({"ok":true})");
  const std::string event = CompletionEventID("op-00000001");
  Tamper([&](store::Transaction& txn) {
    return (*txn.FindBucket(bucket::kCompletionReceipts))
        ->Put(event, R"({"id":")" + event +
                         R"(","operation_id":"op-00000001","status":"succeeded","result":{"ok":true},)"
                         R"("effect_may_have_applied":false,"safe_to_resubmit":false})");
  });
  std::vector<CompletionReceipt> claimed = Claim();
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].action, "start-vm");
  EXPECT_EQ(claimed[0].resource_id, kVM);
  EXPECT_EQ(claimed[0].request_fingerprint, std::string(64, 'a'));
}

// Takes one incident through its life: first seen, seen again unchanged, seen with new evidence,
// and cleared. The second operation is sound and shows that a bad entry does not hold up the
// others.
TEST_F(CompletionDeliveryTest, BadReceiptsAreQuarantinedOnceAndClearedWhenFixed) {
  int log_pipe[2];
  // Non-blocking, so the read below returns at once with an error if nothing was logged, instead
  // of hanging the test.
  ASSERT_EQ(::pipe2(log_pipe, O_NONBLOCK), 0);
  SetLogDescriptorForTesting(log_pipe[1]);

  // The operation itself succeeds; it is the key name in its result that makes the receipt unfit
  // for delivery.
  Run("op-00000001", R"({"secret":"x"})");
  Run("op-00000002", R"([1])");
  const std::string event = CompletionEventID("op-00000001");
  EXPECT_THAT(EventIDs(Claim()), ElementsAre("op-00000002"));
  Result<std::optional<CompletionDeliveryIncident>> incident = journal_->GetCompletionDeliveryIncident("op-00000001");
  ASSERT_TRUE(incident.has_value() && incident->has_value());
  EXPECT_EQ((*incident)->error_code, "completion_receipt_invalid");
  EXPECT_EQ((*incident)->event_id, event);
  EXPECT_EQ((*incident)->event_key_sha256, Sha256Hex(event));
  const Time first_seen = (*incident)->first_observed_at;
  EXPECT_EQ(first_seen, clock_.Now());

  // Seen again minutes later: the same incident, not logged again.
  clock_.Advance(5min);
  // The second operation's lease has run out by now, so it is excluded to keep the result about
  // the first one alone.
  EXPECT_TRUE(Claim(10, {CompletionEventID("op-00000002")}).empty());
  EXPECT_EQ((*journal_->GetCompletionDeliveryIncident("op-00000001"))->first_observed_at, first_seen);
  char lines[4096];
  // Read only after both claims, so the single line expected below proves that the second claim
  // logged nothing.
  const ssize_t read_bytes = ::read(log_pipe[0], lines, sizeof(lines));
  ASSERT_GT(read_bytes, 0);
  const std::string logged(lines, read_bytes);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_THAT(logged, HasSubstr("completion_delivery phase=quarantined operation_id=op-00000001 event_id=" + event +
                                " event_key_sha256=" + Sha256Hex(event) + " error_code=completion_receipt_invalid"));
  // The log must stop using the pipe before its descriptors are closed.
  SetLogDescriptorForTesting(-1);
  ::close(log_pipe[0]);
  ::close(log_pipe[1]);

  // Rewriting the receipt is new evidence; a sound one clears the incident.
  const std::string receipt_prefix = R"({"id":")" + event +
                                     R"(","operation_id":"op-00000001","action":"start-vm","resource_id":")" + kVM +
                                     R"(","request_fingerprint":")" + std::string(64, 'a') +
                                     R"(","status":"succeeded","result":)";
  // The key still counts as a secret in this spelling, so the receipt stays refused, but its bytes
  // and hence the evidence differ.
  Tamper([&](store::Transaction& txn) {
    return (*txn.FindBucket(bucket::kCompletionReceipts))
        ->Put(event, receipt_prefix + R"({"Secret":"y"},"effect_may_have_applied":false,"safe_to_resubmit":false})");
  });
  clock_.Advance(1min);
  EXPECT_TRUE(Claim(10, {CompletionEventID("op-00000002")}).empty());
  const CompletionDeliveryIncident rewritten = **journal_->GetCompletionDeliveryIncident("op-00000001");
  // Changed evidence starts the incident afresh, so its first sighting moves to the time of this
  // claim.
  EXPECT_NE(rewritten.first_observed_at, first_seen);
  EXPECT_NE(rewritten.evidence_sha256, (*incident)->evidence_sha256);

  // Once record and receipt hold a result that is safe to deliver, the
  // claim passes and the incident goes.
  Tamper([&](store::Transaction& txn) -> Result<void> {
    // Record and receipt are changed in one transaction because the claim compares them; a new
    // result in the receipt alone would not match the record.
    Record record = DecodeRecord(**(*txn.FindBucket(bucket::kOperations))->Get("op-00000001")).value();
    record.result = R"({"name":"x"})";
    if (Result<void> put = PutRecord(**txn.FindBucket(bucket::kOperations), record); !put) return put;
    return (*txn.FindBucket(bucket::kCompletionReceipts))
        ->Put(event, receipt_prefix + R"({"name":"x"},"effect_may_have_applied":false,"safe_to_resubmit":false})");
  });
  EXPECT_THAT(EventIDs(Claim(10, {CompletionEventID("op-00000002")})), ElementsAre("op-00000001"));
  // The incident was removed by the same claim that delivered the receipt.
  EXPECT_EQ(journal_->GetCompletionDeliveryIncident("op-00000001").value(), std::nullopt);
  // This ID does not pass the validity check, so the answer is an error rather than an empty
  // incident.
  EXPECT_TRUE(journal_->GetCompletionDeliveryIncident("op-1234").error().SameAs(OperationNotFound()));
}

// The receipt is decoded, altered in its error code alone and encoded again, so nothing else can
// cause the refusal. Failing to decode and failing to match the record give the same incident
// code.
TEST_F(CompletionDeliveryTest, ReceiptCodeWithAHyphenDoesNotMatch) {
  Run("op-00000001", "", NewError("plain failure"));
  const std::string event = CompletionEventID("op-00000001");
  Tamper([&](store::Transaction& txn) -> Result<void> {
    store::Bucket& receipts = **txn.FindBucket(bucket::kCompletionReceipts);
    CompletionReceipt receipt = DecodeCompletionReceipt(**receipts.Get(event)).value();
    receipt.error_code = "backend-error";
    return receipts.Put(event, json::Encode(receipt).value());
  });
  EXPECT_TRUE(Claim().empty());
  EXPECT_EQ((*journal_->GetCompletionDeliveryIncident("op-00000001"))->error_code, "completion_receipt_invalid");
}

TEST_F(CompletionDeliveryTest, OutboxEntryUnderAnInvalidKey) {
  Run("op-00000001", "{}");
  const std::string bad_key = "not-an-event-id";
  Tamper([&](store::Transaction& txn) {
    // The value is sound and its time lies two weeks before the fake clock's start, so the key is
    // the only thing wrong with the entry.
    return (*txn.FindBucket(bucket::kCompletionOutbox))
        ->Put(bad_key, R"({"operation_id":"op-00000001","next_attempt_at":"2027-01-01T00:00:00Z"})");
  });
  // The operation's proper entry is still in the outbox under its own event ID and is claimed
  // despite the bad one beside it.
  EXPECT_EQ(Claim().size(), 1u);
  // The quarantine is read straight from the store by its raw key, which needs the journal closed
  // first.
  journal_.reset();
  std::unique_ptr<store::Store> db = store::OpenLmdb(path(), {}).value();
  const auto quarantined = testing::Entries(*db, bucket::kCompletionQuarantine);
  ASSERT_EQ(quarantined.count(bad_key), 1u);
  const CompletionDeliveryIncident incident = DecodeIncident(quarantined.at(bad_key)).value();
  // The key is no valid event ID, so the field stays empty and the key can be recognised only by
  // its hash. The operation ID was recovered from the outbox value.
  EXPECT_EQ(incident.event_id, "");
  EXPECT_EQ(incident.operation_id, "op-00000001");
  EXPECT_EQ(incident.error_code, "completion_outbox_invalid");
  EXPECT_EQ(incident.event_key_sha256, Sha256Hex(bad_key));
}

// Covers the three answers of an inspection: result in the record, result recovered from the
// receipt, and no result left.
TEST_F(CompletionDeliveryTest, InspectionFallsBackOnTheReceipt) {
  Run("op-00000001", R"({"uuid":"x"})");
  Record kept = journal_->GetForInspection("op-00000001").value();
  EXPECT_EQ(kept.result, R"({"uuid":"x"})");
  EXPECT_FALSE(kept.inspection_receipt_recovered || kept.inspection_evidence_unavailable);

  // Reduced to a tombstone, the record still answers from its receipt.
  clock_.Advance(std::chrono::hours(24 * 91));
  // Runs after a jump of 91 days; by the next read the first operation has been reduced to a
  // tombstone.
  Run("op-00000002", "{}");
  const Record tombstone = journal_->Get("op-00000001").value();
  ASSERT_TRUE(tombstone.tombstone);
  // The plain read above gives the tombstone, while the inspection read puts the receipt's result
  // back and says so in its flag.
  Record recovered = journal_->GetForInspection("op-00000001").value();
  EXPECT_EQ(recovered.result, R"({"uuid":"x"})");
  EXPECT_TRUE(recovered.inspection_receipt_recovered);
  EXPECT_FALSE(recovered.inspection_evidence_unavailable);

  // With the receipt gone too, the inspection must still return the record rather than an error.
  Tamper([&](store::Transaction& txn) {
    return (*txn.FindBucket(bucket::kCompletionReceipts))->Delete(CompletionEventID("op-00000001"));
  });
  Record bare = journal_->GetForInspection("op-00000001").value();
  EXPECT_TRUE(bare.result.empty());
  EXPECT_TRUE(bare.inspection_evidence_unavailable);
  EXPECT_FALSE(bare.inspection_receipt_recovered);
}

}  // namespace
}  // namespace zarn::operation
