/*
 * Exercises the worker's steps one at a time in a single process, using temporary directories for
 * input files, journals and receipts. ValidRequest is the common baseline: the fixtures derive
 * input text and journal records from it, so the operation id and fingerprint agree on both sides
 * unless a test changes them. Errors are mostly told apart by identity with SameAs, which pins
 * down the check that refused and not merely that something did.
 */
#include "agent/worker/operation_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "agent/operation/test_support.h"
#include "agent/worker/test_journal.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::worker {
namespace {

using operation::Record;
using operation::testing::MakeRecord;
using operation::testing::TempDir;
using testing::JournalWith;

// A file that cannot be opened reads as an empty string without failing the test. The echo test
// still notices, because it expects at least a line feed.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Request ValidRequest(const std::string& operation_id = "op-worker001") {
  Request request;
  request.method = "POST";
  request.request_target = "/v1/storage/configuration";
  request.body = R"({"paths":[]})";
  request.operation_id = operation_id;
  request.actor.user_id = 1;
  request.actor.is_admin = true;
  request.actor.operation_id = operation_id;
  // Computed last because it covers the three fields set above; changing one of them afterwards
  // leaves the fingerprint stale.
  request.fingerprint = Fingerprint(request.method, request.request_target, request.body);
  return request;
}

TEST(CheckWorkerPathsTest, OneCleanDirectoryWithTheTwoNames) {
  const std::string dir = "/var/lib/zarn/journal.db.workers/op-worker001";
  EXPECT_TRUE(CheckWorkerPaths(dir + "/journal.db", dir + "/completion.json").has_value());
  struct Case {
    std::string journal, receipt;
  };
  // In order: another directory with the same last component, a trailing slash, a ".." that leads
  // back to the right directory, relative paths, and a wrong file name on each side. The third
  // names the right file and is still refused, since the text itself must be clean.
  for (const Case& test : {Case{dir + "/journal.db", "/tmp/op-worker001/completion.json"},
                           Case{dir + "/journal.db/", dir + "/completion.json"},
                           Case{dir + "/../op-worker001/journal.db", dir + "/completion.json"},
                           Case{"op-worker001/journal.db", "op-worker001/completion.json"},
                           Case{dir + "/journal.mdb", dir + "/completion.json"},
                           Case{dir + "/journal.db", dir + "/receipt.json"}}) {
    Result<void> checked = CheckWorkerPaths(test.journal, test.receipt);
    // This has to be an ASSERT, as the next line reads error(), which needs a failed result.
    ASSERT_FALSE(checked.has_value()) << test.journal << " " << test.receipt;
    EXPECT_TRUE(checked.error().SameAs(InvalidWorkerPaths()));
  }
}

class ReadWorkerRequestTest : public ::testing::Test {
 protected:
  // Reads `input` as standard input for a worker of `directory_name`.
  Result<Request> Read(const std::string& input, const std::string& directory_name = "op-worker001") {
    const std::string path = dir_.path() + "/stdin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading. Truncation lets one test call Read repeatedly.
    std::ofstream(path, std::ios::trunc) << input;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The /state directory need not exist, because the journal path is only examined as text.
    Result<Request> request = ReadWorkerRequest(fd, "/state/" + directory_name + "/journal.db");
    ::close(fd);
    return request;
  }

  TempDir dir_;
};

TEST_F(ReadWorkerRequestTest, BoundedStrictAndForThisDirectory) {
  const std::string valid = EncodeRequest(ValidRequest()).value();
  EXPECT_EQ(Read(valid).value(), ValidRequest());

  // White space may follow the request, so spaces can pad it to exactly kMaxRequestBytes. One more
  // space then fails on size alone, before anything is decoded.
  std::string exactly_limit = valid + std::string(kMaxRequestBytes - valid.size(), ' ');
  EXPECT_TRUE(Read(exactly_limit).has_value());
  EXPECT_TRUE(Read(exactly_limit + " ").error().SameAs(ReadBoundedWorkerRequest()));
  EXPECT_TRUE(Read(valid + valid).error().SameAs(WorkerRequestTrailingData()));
  EXPECT_TRUE(Read("not json").error().SameAs(DecodeWorkerRequest()));
  // Replaces the closing brace with an extra member and a new brace. The result is well-formed
  // JSON, so the refusal comes from strict decoding of an unknown member.
  EXPECT_TRUE(Read(valid.substr(0, valid.size() - 1) + R"(,"extra":1})").error().SameAs(DecodeWorkerRequest()));
  EXPECT_TRUE(Read(valid, "op-another1").error().SameAs(WorkerDirectoryMismatch()));
  Request get = ValidRequest();
  get.method = "GET";
  // The fingerprint still belongs to the POST request, yet the error expected is the one about the
  // method.
  EXPECT_TRUE(Read(EncodeRequest(get).value()).error().SameAs(RequestNotMutation()));
}

TEST(BoundedWorkerResponseTest, FirstStatusAndWholeWritesOnly) {
  // With a limit of 10, five bytes are kept, six more would make 11 and are dropped, and the last
  // five bring the body to exactly 10. The first Write also fixes the status at 200, so the later
  // 400 is ignored.
  BoundedWorkerResponse response(10);
  EXPECT_EQ(response.Write("12345"), 5u);
  EXPECT_EQ(response.status(), 200);
  response.WriteHeader(400);
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.Write("123456"), 6u);  // would not fit: dropped whole
  EXPECT_EQ(response.Write("67890"), 5u);
  EXPECT_EQ(response.body(), "1234567890");

  BoundedWorkerResponse refused;
  refused.WriteHeader(422);
  refused.WriteHeader(500);
  EXPECT_EQ(refused.status(), 422);
}

class WaitForWorkerTerminalTest : public ::testing::Test {
 protected:
  // Without records the lookup finds nothing and `response` decides the outcome. The default limit
  // is only a backstop: a wait that misses its answer ends as unconfirmed after five seconds and
  // does not hang.
  Response Wait(const std::vector<Record>& records, const BoundedWorkerResponse& response,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // A fresh journal for each wait.
    auto journal = JournalWith(dir_.path() + "/journal-" + std::to_string(++journals_) + ".db", records);
    auto [ctx, cancel] = WithTimeout(Context(), limit);
    return WaitForWorkerTerminal(ctx, *journal, response, ValidRequest(), std::chrono::milliseconds(5));
  }
  Record RecordOf(std::string_view state) {
    Record record = MakeRecord("op-worker001", state);
    // Matches the request that Wait passes, so record and request describe the same operation.
    record.fingerprint = ValidRequest().fingerprint;
    return record;
  }

  TempDir dir_;
  // Raised before use, so the first journal is journal-1.db.
  int journals_ = 0;
};

TEST_F(WaitForWorkerTerminalTest, FinalRecordsBecomeBoundedReceipts) {
  Record succeeded = RecordOf(operation::kStateSucceeded);
  // One byte more than 1,048,576. The receipt must keep its status and lose the result entirely,
  // since a shortened array would no longer be JSON.
  succeeded.result = "[" + std::string(1'048'575, '1') + "]";  // 1,048,577 bytes
  Response receipt = Wait({succeeded}, BoundedWorkerResponse());
  EXPECT_EQ(receipt.status, "succeeded");
  EXPECT_TRUE(receipt.result.empty());
  EXPECT_EQ(receipt.fingerprint, ValidRequest().fingerprint);

  Record failed = RecordOf(operation::kStateFailed);
  // The 3,000-byte message must come back as its first 1,024 bytes, with the code untouched.
  failed.error = operation::PublicError{"backend_error", std::string(3000, 'm')};
  failed.effect_may_have_applied = true;
  receipt = Wait({failed}, BoundedWorkerResponse());
  EXPECT_EQ(receipt.status, "failed");
  EXPECT_EQ(receipt.error_code, "backend_error");
  EXPECT_EQ(receipt.error_message, std::string(1024, 'm'));
  EXPECT_TRUE(receipt.effect_may_have_applied);
}

TEST_F(WaitForWorkerTerminalTest, RefusalsBeforeTheJournal) {
  BoundedWorkerResponse refused;
  refused.WriteHeader(400);
  // The literals join into one document in a single Write. Its extra members and final line feed
  // must not stop the refusal from being decoded.
  refused.Write(R"({"error":{"code":"invalid_body","message":"body is invalid","retryable":false},)"
                R"("dispatch_state":"not_dispatched"})"
                "\n");
  Response receipt = Wait({}, refused);
  EXPECT_EQ(receipt.status, "failed");
  EXPECT_EQ(receipt.error_code, "invalid_body");
  EXPECT_EQ(receipt.error_message, "body is invalid");
  EXPECT_FALSE(receipt.effect_may_have_applied);
  EXPECT_TRUE(receipt.safe_to_resubmit);

  // A code of 65 bytes, text that is not JSON, and an error without a code: status 422 selects the
  // refusal path each time, but none yields a usable code.
  for (std::string body : {std::string(R"({"error":{"code":")") + std::string(65, 'x') + R"(","message":"m"}})",
                           std::string("not json"), std::string(R"({"error":{"message":"no code"}})")}) {
    BoundedWorkerResponse odd;
    odd.WriteHeader(422);
    odd.Write(body);
    EXPECT_EQ(Wait({}, odd).error_code, "result_unconfirmed") << body;
  }
}

TEST_F(WaitForWorkerTerminalTest, NothingFinalBeforeTheDeadlineIsUnconfirmed) {
  // A dispatching record is found on each poll but is never final, so only the 50 ms limit ends
  // the wait.
  Response receipt = Wait({RecordOf(operation::kStateDispatching)}, BoundedWorkerResponse(),
                          std::chrono::milliseconds(50));
  EXPECT_EQ(receipt, UnconfirmedResponse("op-worker001", ValidRequest().fingerprint));
  // Not found and no refusal written: keeps waiting until the deadline.
  EXPECT_EQ(Wait({}, BoundedWorkerResponse(), std::chrono::milliseconds(50)).error_code, "result_unconfirmed");
}

TEST(PublishWorkerReceiptTest, EchoIsTheFilePlusOneLineFeed) {
  TempDir dir;
  // The op-worker001 directory is not made here, so success also depends on publishing creating
  // it.
  const std::string receipt_path = dir.path() + "/op-worker001/completion.json";
  const std::string output_path = dir.path() + "/stdout";
  int output = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Response receipt = UnconfirmedResponse("op-worker001", ValidRequest().fingerprint);
  ASSERT_TRUE(PublishWorkerReceipt(receipt_path, receipt, output).has_value());
  ::close(output);
  EXPECT_EQ(ReadFile(output_path), ReadFile(receipt_path) + "\n");

  // A second publication never replaces the first.
  Result<void> again = PublishWorkerReceipt(receipt_path, receipt, -1);
  ASSERT_FALSE(again.has_value());
  // The descriptor was -1, so an echo would have failed with WriteWorkerResponse(). This prefix
  // shows that the file step failed first and nothing was echoed.
  EXPECT_THAT(again.error().message(), ::testing::StartsWith("persist isolated worker receipt: "));
}

}  // namespace
}  // namespace zarn::worker
