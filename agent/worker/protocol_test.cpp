/*
 * Tests the worker protocol from record validation through the files on disk to the outcome given
 * to the caller. Most tests start from a small set of valid records, change one thing and check
 * which error or result follows, so a failure points at one rule. File tests work in a temporary
 * directory of their own and write some files through the real writers and others by hand, which
 * lets them store contents the writers would refuse.
 */
#include "agent/worker/protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/text/utf8.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::worker {
namespace {

using ::testing::HasSubstr;

// Gives a test its own directory and removes the whole tree at the end of the scope, also when an
// ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer and not a
    // literal.
    std::string pattern = "/tmp/zarn-protocol-test-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Opening truncates an existing file, so a test can reuse one path for many contents. The
// temporary stream is closed at the end of the statement, before the caller reads the file back.
void WriteFile(const std::string& path, const std::string& contents) { std::ofstream(path) << contents; }

// Copies the stream buffer as it is, white space included, so comparisons see the exact bytes.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Request ValidRequest() {
  Request request;
  request.method = "PUT";
  request.request_target = "/v1/vms/0b7a4d5e/settings?dry=1";
  request.body = R"({"hostname":"a"})";
  request.operation_id = "op-protocol1";
  request.actor.user_id = 3;
  request.actor.operation_id = request.operation_id;
  // Computed after the method, target and body are set; a test that changes one of them later
  // leaves this value stale, which the last validation rule reports.
  request.fingerprint = Fingerprint(request.method, request.request_target, request.body);
  return request;
}

// One flag is true and the other keeps its default of false, so a case needs to set only
// safe_to_resubmit to reach the ambiguous combination.
Response FailedReceipt() {
  Response receipt;
  receipt.operation_id = "op-protocol1";
  // Any 64 lower-case hex digits will do, because a receipt's fingerprint is checked for form
  // only.
  receipt.fingerprint = std::string(64, 'a');
  receipt.status = "failed";
  receipt.error_code = "backend_error";
  receipt.error_message = "it broke";
  receipt.effect_may_have_applied = true;
  return receipt;
}

// Leaves code, message and flags at their defaults, as a success requires, and has no result.
Response SucceededReceipt() {
  Response receipt;
  receipt.operation_id = "op-protocol1";
  receipt.fingerprint = std::string(64, 'a');
  receipt.status = "succeeded";
  return receipt;
}

// ---- validation ----

TEST(RequestValidateTest, FirstBrokenRuleIsReported) {
  // `change` breaks one thing in a valid request, and `want` points at the shared error object,
  // which outlives the table.
  struct Case {
    const char* name;
    void (*change)(Request&);
    const Error* want;
  };
  // Several cases break a later rule too: "GET" also makes the fingerprint stale, and "short" no
  // longer equals the actor's id. The expected error is that of the earlier rule, so the table
  // pins the order of the checks as well.
  const Case cases[] = {
      {"version", [](Request& r) { r.version = 2; }, &InvalidRequestIdentity()},
      {"short id", [](Request& r) { r.operation_id = "short"; }, &InvalidRequestIdentity()},
      {"upper fingerprint", [](Request& r) { r.fingerprint = std::string(64, 'A'); }, &InvalidRequestIdentity()},
      {"body too large", [](Request& r) { r.body.assign(kMaxRequestBytes + 1, 'x'); }, &InvalidRequestIdentity()},
      {"lower-case post", [](Request& r) { r.method = "post"; }, &RequestNotMutation()},
      {"GET", [](Request& r) { r.method = "GET"; }, &RequestNotMutation()},
      {"blank in target", [](Request& r) { r.request_target = "/v1/vms/a b"; }, &InvalidRequestTarget()},
      {"fragment", [](Request& r) { r.request_target = "/v1/vms/a#x"; }, &InvalidRequestTarget()},
      {"not /v1/", [](Request& r) { r.request_target = "/v2/vms/a"; }, &InvalidRequestTarget()},
      {"scheme and host", [](Request& r) { r.request_target = "https://agent/v1/vms/a"; }, &InvalidRequestTarget()},
      {"bad escape", [](Request& r) { r.request_target = "/v1/vms/%zz"; }, &InvalidRequestTarget()},
      {"backslash", [](Request& r) { r.request_target = "/v1/vms\\a"; }, &InvalidRequestTarget()},
      {"no actor id", [](Request& r) { r.actor.operation_id.clear(); }, &ActorOperationMismatch()},
      {"other actor id", [](Request& r) { r.actor.operation_id = "op-another1"; }, &ActorOperationMismatch()},
      {"body changed", [](Request& r) { r.body = "{}"; }, &FingerprintMismatch()},
  };
  // Without this, a broken starting request could make cases fail for a reason other than their
  // own change.
  ASSERT_TRUE(ValidRequest().Validate().has_value());
  for (const Case& test : cases) {
    Request request = ValidRequest();
    test.change(request);
    Result<void> valid = request.Validate();
    ASSERT_FALSE(valid.has_value()) << test.name;
    // Compares with the shared object and not by text, so the error must come back without being
    // wrapped.
    EXPECT_TRUE(valid.error().SameAs(*test.want)) << test.name << ": " << valid.error().message();
  }
  // Kept out of the table because the actor's failure is wrapped with its cause, so there is no
  // fixed error to compare with and the message is checked instead.
  Request bad_actor = ValidRequest();
  bad_actor.actor.user_id = -1;
  EXPECT_THAT(bad_actor.Validate().error().message(), HasSubstr("invalid worker actor: user_id cannot be negative"));
}

TEST(ResponseValidateTest, FirstBrokenRuleIsReported) {
  struct Case {
    const char* name;
    void (*change)(Response&);
    const Error* want;
  };
  // The lengths 65 and 1025 are each one byte over their limit. The cases start from a failed
  // receipt, so the success rule needs a case that replaces the whole record.
  const Case cases[] = {
      {"version", [](Response& r) { r.version = 0; }, &InvalidResponseIdentity()},
      {"status", [](Response& r) { r.status = "dispatching"; }, &ResponseNotTerminal()},
      {"result", [](Response& r) { r.result.text = "{"; }, &ResponseResultInvalid()},
      {"empty code", [](Response& r) { r.error_code.clear(); }, &FailedResponseIncomplete()},
      {"long code", [](Response& r) { r.error_code.assign(65, 'x'); }, &FailedResponseIncomplete()},
      {"long message", [](Response& r) { r.error_message.assign(1025, 'x'); }, &FailedResponseIncomplete()},
      {"both flags", [](Response& r) { r.safe_to_resubmit = true; }, &AmbiguousResponse()},
      {"success with flag",
       [](Response& r) {
         // Starts again from a success, because merely changing the status would leave the
         // failure's code and message in place and not test the flag alone.
         r = SucceededReceipt();
         r.safe_to_resubmit = true;
       },
       &SuccessWithFailureSemantics()},
  };
  ASSERT_TRUE(FailedReceipt().Validate().has_value());
  for (const Case& test : cases) {
    Response receipt = FailedReceipt();
    test.change(receipt);
    Result<void> valid = receipt.Validate();
    ASSERT_FALSE(valid.has_value()) << test.name;
    EXPECT_TRUE(valid.error().SameAs(*test.want)) << test.name << ": " << valid.error().message();
  }
}

// ---- identity ----

TEST(RequestIdentityTest, IntegrityDigestCoversEveryField) {
  TempDir dir;
  Result<RequestIdentity> identity = RequestIdentityFromRequest(ValidRequest());
  ASSERT_TRUE(identity.has_value()) << identity.error().message();
  EXPECT_EQ(identity->actor_user_id, 3);
  // Shows that the digest was taken over the final field values, since computing it again gives
  // the same text.
  EXPECT_EQ(identity->integrity_sha256, RequestIdentityDigest(*identity));
  const std::string path = dir.path() + "/request-identity.json";
  ASSERT_TRUE(WriteRequestIdentity(path, *identity).has_value());
  // A round trip through the file must give back an equal record before the edits below can mean
  // anything.
  EXPECT_EQ(ReadRequestIdentity(path).value(), *identity);

  const std::string original = ReadFile(path);
  struct Edit {
    const char* from;
    const char* to;
  };
  // Each edit changes one field in the stored text and leaves the integrity digest as it was,
  // except the last, which changes the digest itself. The version edit is refused by the version
  // rule before the digest is compared; the others keep a valid form and depend on the digest.
  for (const Edit& edit : {Edit{"\"version\":1", "\"version\":2"}, Edit{"op-protocol1", "op-protocol2"},
                           Edit{"\"actor_user_id\":3", "\"actor_user_id\":4"}, Edit{"PUT", "POST"},
                           Edit{"settings", "settingz"}, Edit{"\"body_sha256\":\"", "\"body_sha256\":\"0"},
                           Edit{"\"fingerprint\":\"", "\"fingerprint\":\"0"},
                           Edit{"\"integrity_sha256\":\"", "\"integrity_sha256\":\"0"}}) {
    std::string text = original;
    size_t at = text.find(edit.from);
    ASSERT_NE(at, std::string::npos) << edit.from;
    text.replace(at, std::string(edit.from).size(), edit.to);
    // Only the three digest entries end in a quote, which marks where their value begins.
    if (std::string(edit.from).ends_with("\"")) {
      // A digest field: flip its first digit instead of adding one.
      size_t digit = at + std::string(edit.from).size();
      // The replacement put an extra "0" in front of the digits. Removing it restores the length
      // of 64, and changing the digit now at that place keeps the value well formed. With 65
      // digits the pattern check would refuse the record and the integrity digest would go
      // untested.
      text.erase(digit, 1);
      text[digit] = text[digit] == '0' ? '1' : '0';
    }
    std::filesystem::remove(path);
    WriteFile(path, text);
    Result<RequestIdentity> read = ReadRequestIdentity(path);
    ASSERT_FALSE(read.has_value()) << edit.from;
    EXPECT_TRUE(Is(read.error(), InvalidRecoveryIdentity())) << edit.from << ": " << read.error().message();
    // The text appears twice because the reader attaches the validation failure as detail to the
    // same error. That shows the record was decoded and then refused by Validate, and not rejected
    // as malformed JSON.
    EXPECT_THAT(read.error().message(), HasSubstr("invalid worker recovery identity: invalid worker recovery identity"))
        << edit.from;
  }
}

// ---- files ----

TEST(ReadReceiptTest, BoundedAndStrict) {
  TempDir dir;
  const std::string path = dir.path() + "/completion.json";
  const std::string valid = EncodeResponse(FailedReceipt()).value();
  struct Case {
    const char* name;
    std::string contents;
  };
  // The first case drops the closing brace and adds one more key, so only the unknown key is
  // wrong. The oversized case is a single byte above the limit.
  for (const Case& test : {Case{"unknown key", valid.substr(0, valid.size() - 1) + R"(,"extra":1})"},
                           Case{"second value", valid + " {}"}, Case{"not JSON", "nope"},
                           Case{"too large", std::string(kMaxReceiptBytes + 1, ' ')},
                           Case{"invalid record", R"({"version":1})"}}) {
    WriteFile(path, test.contents);
    Result<Response> read = ReadReceipt(path);
    ASSERT_FALSE(read.has_value()) << test.name;
    EXPECT_TRUE(Is(read.error(), InvalidWorkerReceipt())) << test.name << ": " << read.error().message();
  }
  // White space after the record is allowed, unlike the second value in the table above.
  WriteFile(path, valid + "\n\t ");
  EXPECT_EQ(ReadReceipt(path).value(), FailedReceipt());

  // A missing file is not "invalid": its own error comes back.
  Result<Response> missing = ReadReceipt(dir.path() + "/absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(Is(missing.error(), InvalidWorkerReceipt()));

  const std::string identity_path = dir.path() + "/request-identity.json";
  // One byte over the identity limit. SameAs is used here because the size failure is returned
  // without a detail.
  WriteFile(identity_path, std::string(kMaxIdentityBytes + 1, ' '));
  EXPECT_TRUE(ReadRequestIdentity(identity_path).error().SameAs(InvalidRecoveryIdentity()));
}

TEST(WriteReceiptTest, PublishesOnceAndNeverReplaces) {
  TempDir dir;
  // Neither "state" nor the directory below it exists yet, so the writer has to create both
  // levels.
  const std::string op_dir = dir.path() + "/state/op-protocol1";
  const std::string path = op_dir + "/completion.json";
  ASSERT_TRUE(WriteReceipt(path, FailedReceipt()).has_value());
  struct stat status{};
  ASSERT_EQ(::stat(op_dir.c_str(), &status), 0);
  // The mask keeps only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::string first = ReadFile(path);
  // The encoding ends at the closing brace, with no line feed after it.
  EXPECT_EQ(first.back(), '}');

  Response other = FailedReceipt();
  other.error_message = "second";
  // The second receipt is valid and differs only in its message, so the refusal comes from the
  // existing file. The bytes are then compared to show that the first receipt survived.
  EXPECT_FALSE(WriteReceipt(path, other).has_value());
  EXPECT_EQ(ReadFile(path), first);
  // Neither the successful nor the refused publication may leave its temporary file behind.
  for (const auto& entry : std::filesystem::directory_iterator(op_dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".completion-")) << entry.path();
  }
  // An invalid receipt is refused before anything is written.
  Response invalid = FailedReceipt();
  invalid.status = "running";
  EXPECT_TRUE(WriteReceipt(op_dir + "/other.json", invalid).error().SameAs(ResponseNotTerminal()));
  EXPECT_FALSE(std::filesystem::exists(op_dir + "/other.json"));
}

TEST(ReadTrustedReceiptTest, OnlyTrustedValidFilesOfTheOperation) {
  TempDir dir;
  const std::string real = dir.path() + "/real.json";
  ASSERT_TRUE(WriteReceipt(real, FailedReceipt()).has_value());
  Result<std::optional<Response>> found = ReadTrustedReceipt(real, "op-protocol1");
  // The same file is accepted here under its own id, so the refusal of the other id just below is
  // due to the id alone.
  ASSERT_TRUE(found.has_value() && found->has_value());

  EXPECT_FALSE(ReadTrustedReceipt(real, "op-protocol2").value().has_value());
  EXPECT_FALSE(ReadTrustedReceipt(dir.path() + "/absent.json", "op-protocol1").value().has_value());

  const std::string link = dir.path() + "/link.json";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ReadTrustedReceipt(link, "op-protocol1").value().has_value());
  // Reading without the trust rule follows the link and succeeds, so the refusal above was caused
  // by the link and not by the contents.
  EXPECT_TRUE(ReadReceipt(link).has_value());

  const std::string writable = dir.path() + "/writable.json";
  ASSERT_TRUE(WriteReceipt(writable, FailedReceipt()).has_value());
  // Mode 0620 adds write permission for the group, which alone is enough to lose trust. The read
  // below still works, as the contents have not changed.
  ASSERT_EQ(::chmod(writable.c_str(), 0620), 0);
  EXPECT_FALSE(ReadTrustedReceipt(writable, "op-protocol1").value().has_value());
  EXPECT_TRUE(ReadReceipt(writable).has_value());

  const std::string invalid = dir.path() + "/invalid.json";
  // Written by hand because WriteReceipt would refuse it. The mode is then set to 0600, so that
  // permissions left by the umask cannot be the reason for the refusal.
  WriteFile(invalid, "{}");
  ::chmod(invalid.c_str(), 0600);
  EXPECT_FALSE(ReadTrustedReceipt(invalid, "op-protocol1").value().has_value());

  // Giving a file to another user normally takes root, so this part runs only then. The new owner
  // differs from the effective user, while the mode and contents stay acceptable.
  if (::geteuid() == 0) {
    const std::string foreign = dir.path() + "/foreign.json";
    ASSERT_TRUE(WriteReceipt(foreign, FailedReceipt()).has_value());
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ReadTrustedReceipt(foreign, "op-protocol1").value().has_value());
    EXPECT_TRUE(ReadReceipt(foreign).has_value());
  }
  // mkdtemp creates the directory with mode 0700 for the effective user, so it passes as a
  // directory. The next two checks ask for the wrong type and get false, not an error.
  EXPECT_TRUE(TrustedWorkerPath(dir.path(), /*want_directory=*/true).value());
  EXPECT_FALSE(TrustedWorkerPath(dir.path(), /*want_directory=*/false).value());
  EXPECT_FALSE(TrustedWorkerPath(real, /*want_directory=*/true).value());
}

// ---- conversion ----

TEST(ResultOfTest, FailedReceiptGivesResultAndWorkerError) {
  Response receipt = FailedReceipt();
  // A failed operation may still carry a result; it has to appear both in the outcome and in the
  // error.
  receipt.result.text = R"({"partial":true})";
  MutationOutcome outcome = ResultOf(receipt);
  EXPECT_EQ(outcome.result, R"({"partial":true})");
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->message(), "it broke");
  const WorkerError* failure = FindNode<WorkerError>(*outcome.failure);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->PublicCode(), "backend_error");
  EXPECT_EQ(failure->Semantics(), (FailureSemantics{.effect_may_have_applied = true, .safe_to_resubmit = false}));
  // The answer is a definite false and not an empty optional, because a WorkerError always answers
  // this question.
  EXPECT_EQ(failure->RequiresExecutionFence(), false);
  EXPECT_EQ(failure->result(), R"({"partial":true})");

  // An empty message is still a valid failed receipt, and the error then falls back to its general
  // text.
  receipt.error_message.clear();
  EXPECT_EQ(ResultOf(receipt).failure->message(), "isolated mutation failed");

  Response succeeded = SucceededReceipt();
  EXPECT_FALSE(ResultOf(succeeded).failure);
  EXPECT_EQ(ResultOf(succeeded).result, "");

  // A receipt built for an unknown outcome has to pass validation itself; otherwise ResultOf would
  // return a validation error and no WorkerError would be found.
  MutationOutcome unconfirmed = ResultOf(UnconfirmedResponse("op-protocol1", std::string(64, 'a')));
  const WorkerError* unknown = FindNode<WorkerError>(*unconfirmed.failure);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->code(), "result_unconfirmed");
  EXPECT_EQ(unconfirmed.failure->message(), "operation result could not be confirmed before the worker deadline");
  EXPECT_TRUE(unknown->effect_may_have_applied());
  EXPECT_FALSE(unknown->resubmit_allowed());

  // Contrast with the receipt-based error above: a worker that could not be confirmed dead does
  // ask for the fence.
  EXPECT_EQ(FindNode<WorkerError>(WorkerReapUnconfirmedError())->RequiresExecutionFence(), true);
}

TEST(BoundedWorkerTextTest, CutsAtAWholeCharacter) {
  EXPECT_EQ(BoundedWorkerText(std::string(3000, 'x')), std::string(1024, 'x'));
  EXPECT_EQ(BoundedWorkerText("short"), "short");
  // "é" is two bytes: 1023 ASCII bytes and then "é" would straddle 1024.
  std::string straddling = std::string(1023, 'x') + "\xC3\xA9" + "tail";
  // The byte at 1024 is the second half of the character, so the cut moves back one place and
  // leaves 1023 bytes.
  EXPECT_EQ(BoundedWorkerText(straddling), std::string(1023, 'x'));
  // Four-byte characters: 1022 bytes then one that ends at 1026.
  std::string emoji = std::string(1022, 'x') + "\xF0\x9F\x98\x80" + "y";
  // The character fills bytes 1022 to 1025, so the cut goes back two places to its lead byte and
  // the whole character is dropped.
  EXPECT_EQ(BoundedWorkerText(emoji), std::string(1022, 'x'));
  std::string all_emoji;
  // 400 characters of four bytes make 1600 bytes. The limit falls exactly between two characters,
  // after the 256th, so nothing is lost to rounding and the cut text has the full 1024 bytes.
  for (int i = 0; i < 400; ++i) all_emoji += "\xF0\x9F\x98\x80";
  std::string cut = BoundedWorkerText(all_emoji);
  EXPECT_EQ(cut.size(), 1024u);
  EXPECT_TRUE(ValidUtf8(cut));

  // A result of exactly the limit is kept whole; one more byte gives an empty text and not a
  // shortened one.
  EXPECT_EQ(BoundedWorkerResult(std::string(kMaxReceiptResultBytes, '1')).size(), kMaxReceiptResultBytes);
  EXPECT_EQ(BoundedWorkerResult(std::string(kMaxReceiptResultBytes + 1, '1')), "");
}

TEST(EncodeTest, RequestKeysInOrderAndActorMembersOmitted) {
  // Compares the full text, so a renamed or moved key shows up. The body is carried as an escaped
  // JSON string, not as a nested object, so its exact bytes survive for the fingerprint.
  EXPECT_EQ(EncodeRequest(ValidRequest()).value(),
            R"({"version":1,"method":"PUT","request_target":"/v1/vms/0b7a4d5e/settings?dry=1",)"
            R"("body":"{\"hostname\":\"a\"}","actor":{"user_id":3,"is_admin":false,"is_super_admin":false,)"
            R"("can_manage":false,"operation_id":"op-protocol1"},"operation_id":"op-protocol1","fingerprint":")" +
                ValidRequest().fingerprint + R"("})");
  Response succeeded = SucceededReceipt();
  // The result, code and message are empty and leave no keys, while both flags appear although
  // they are false.
  EXPECT_EQ(EncodeResponse(succeeded).value(),
            R"({"version":1,"operation_id":"op-protocol1","fingerprint":")" + std::string(64, 'a') +
                R"(","status":"succeeded","effect_may_have_applied":false,"safe_to_resubmit":false})");
}

}  // namespace
}  // namespace zarn::worker
