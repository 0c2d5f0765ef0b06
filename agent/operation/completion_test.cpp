/*
 * Pins the spelling of completion event ids and the rule by which a record's first move into a
 * terminal state queues its completion. The id tests compare with one fixed answer and with ids
 * computed by a separate Python process. The receipt test runs SyncCompletionReceipt inside store
 * transactions and reads both buckets back, where the two entries share the event id as key. Its
 * steps build on one another: the later calls must find the receipt that the first terminal write
 * stored.
 */
#include "agent/operation/completion.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/operation/test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::operation {
namespace {

using testing::Entries;
using testing::MakeRecord;
using testing::MustBucket;
using testing::OpenBucketedStore;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::Pair;

TEST(CompletionEventIDTest, KnownAnswerAndCanonicalForm) {
  const std::string id = CompletionEventID("op-00000001");
  EXPECT_EQ(id, "Yubro90vy2wj2ck4W3T1o9egpUYtCrjMiHxG30p235A");
  EXPECT_TRUE(ValidCompletionEventID(id));
  // A SHA-256 digest has 256 bits, which take 43 base64 digits of 6 bits each, so 42 digits are
  // too few and padding is refused.
  EXPECT_FALSE(ValidCompletionEventID(id.substr(0, 42)));
  EXPECT_FALSE(ValidCompletionEventID(id + "="));
  // The 43rd digit carries the last 4 digest bits and 2 spare bits that must be zero. A stands for
  // 000000 and B for 000001, so B would be a second spelling of the same 32 bytes.
  EXPECT_FALSE(ValidCompletionEventID(id.substr(0, 42) + "B"));  // non-canonical last digit
  // The URL-safe alphabet has "-" where standard base64 has "+".
  EXPECT_FALSE(ValidCompletionEventID(id.substr(0, 42) + "+"));
}

// The event id recomputed by an independent implementation: Python's
// hashlib and base64, run now.
TEST(CompletionEventIDTest, MatchesAnIndependentComputation) {
  constexpr const char* kPython = "/usr/bin/python3";
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not available";
  const std::vector<std::string> ids = {"op-00000001", "A_b-0123456789", std::string(80, 'z'), "12345678"};
  // The single quotes keep the shell away from the script's double quotes. The doubled backslash
  // leaves the newline escape for Python to read, so the hashed text is the prefix, a newline and
  // the id.
  std::string command = std::string(kPython) +
                        " -c 'import base64, hashlib, sys\n"
                        "for i in sys.argv[1:]:\n"
                        "    d = hashlib.sha256(b\"operation-completion\\n\" + i.encode()).digest()\n"
                        "    print(base64.urlsafe_b64encode(d).rstrip(b\"=\").decode())'";
  for (const std::string& id : ids) command += " " + id;  // ids hold no shell metacharacters
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
  // pclose waits for Python and gives its exit status, so a script that failed is reported here
  // and not as a mismatch of ids.
  ASSERT_EQ(::pclose(pipe), 0) << output;

  std::string expected;
  for (const std::string& id : ids) expected += CompletionEventID(id) + "\n";
  EXPECT_EQ(output, expected);
}

TEST(SyncCompletionReceiptTest, FirstTerminalWriteQueuesOneReceipt) {
  TempDir dir;
  std::unique_ptr<store::Store> db = OpenBucketedStore(dir.path());
  const Record dispatching = MakeRecord("op-00000001", kStateDispatching, "create-vm");
  Record failed = dispatching;
  failed.state = std::string(kStateFailed);
  failed.error = PublicError{"quota_exceeded", "no room"};
  failed.safe_to_resubmit = true;
  // The quarter second shows up as ".25Z" in next_attempt_at below: trailing zeros of the fraction
  // are dropped.
  failed.updated_at = FromUnixNanos(1'797'000'060'250'000'000);

  auto sync = [&](const std::optional<Record>& previous, const Record& next) {
    return db->Update([&](store::Transaction& txn) {
      return SyncCompletionReceipt(&MustBucket(txn, bucket::kCompletionReceipts),
                                   &MustBucket(txn, bucket::kCompletionOutbox), previous, next);
    });
  };
  // Dispatching is not a terminal state, so this write leaves no receipt.
  ASSERT_TRUE(sync(std::nullopt, dispatching).has_value());
  EXPECT_TRUE(Entries(*db, bucket::kCompletionReceipts).empty());

  ASSERT_TRUE(sync(dispatching, failed).has_value());
  const std::string event_id = CompletionEventID("op-00000001");
  EXPECT_THAT(Entries(*db, bucket::kCompletionReceipts),
              ElementsAre(Pair(event_id, R"({"id":")" + event_id +
                                             R"(","operation_id":"op-00000001","action":"create-vm",)"
                                             R"("resource_id":"0b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e",)"
                                             R"("request_fingerprint":")" + std::string(64, 'a') +
                                             R"(","status":"failed","result":null,"error_code":"quota_exceeded",)"
                                             R"("effect_may_have_applied":false,"safe_to_resubmit":true})")));
  EXPECT_THAT(Entries(*db, bucket::kCompletionOutbox),
              ElementsAre(Pair(event_id, R"({"operation_id":"op-00000001","next_attempt_at":"2026-12-11T14:41:00.25Z"})")));

  // Rewriting a terminal record, or a second first write, adds nothing.
  const auto receipts = Entries(*db, bucket::kCompletionReceipts);
  Record tombstone = failed;
  tombstone.tombstone = true;
  tombstone.updated_at += std::chrono::hours(1);
  ASSERT_TRUE(sync(failed, tombstone).has_value());
  // The receipt of the failed run exists already, so a different terminal state for the same
  // operation id must not replace it.
  Record succeeded = dispatching;
  succeeded.state = std::string(kStateSucceeded);
  ASSERT_TRUE(sync(dispatching, succeeded).has_value());
  EXPECT_EQ(Entries(*db, bucket::kCompletionReceipts), receipts);

  // An operation id without a receipt is used here, so the duplicate rule cannot hide the identity
  // error.
  Record nameless = succeeded;
  nameless.operation_id = "op-00000002";
  nameless.action = "Create";
  EXPECT_EQ(sync(dispatching, nameless).error().message(), "terminal operation identity is invalid");
  EXPECT_TRUE(SyncCompletionReceipt(nullptr, nullptr, dispatching, succeeded)
                  .error()
                  .SameAs(CompletionBucketsUnavailable()));
}

}  // namespace
}  // namespace zarn::operation
