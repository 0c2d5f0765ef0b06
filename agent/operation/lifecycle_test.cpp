/*
 * Exercises the journal that records operations, from reservation through admission and run to the
 * recorded outcome and its queued completion. A test builds a spec, hands it with a fake run
 * function to Execute or ExecuteBackground, then checks the answer, the stored record and often
 * the fence. Fixture tests get a fresh journal from SetUp, while the two standalone tests open
 * their own so that they can drive time with a fake clock. Specs share one VM key unless a test
 * sets lock_keys, so an earlier run or fence decides whether the next operation gets in. Runs that
 * must overlap are held by an atomic flag, which has to be released before the test waits for
 * them.
 */
#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "agent/operation/admission.h"
#include "agent/operation/completion.h"
#include "agent/operation/failure.h"
#include "agent/operation/journal.h"
#include "agent/operation/lock_keys.h"
#include "agent/operation/test_support.h"
#include "base/sync/thread.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::operation {
namespace {

using testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string kVM = "0b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e";

// Leaves lock_keys empty, so the journal derives the key from the resource: every spec built here
// contends for "domain:" plus kVM until a test changes it. The fingerprint is one character
// repeated 64 times, which makes a different request as simple as passing or assigning another
// letter.
Spec MakeSpec(std::string id, std::string action = "stop-vm", char fingerprint = 'a') {
  Spec spec;
  spec.operation_id = std::move(id);
  spec.resource_id = kVM;
  spec.action = std::move(action);
  spec.fingerprint = std::string(64, fingerprint);
  return spec;
}

// Captures the result and error by value, because the run may be called on another thread after
// the arguments are gone. Every call gives the same outcome.
RunFunction Returning(std::string result, std::optional<Error> error = std::nullopt) {
  return [result, error](const Context&) { return RunOutcome{result, error}; };
}

// An error answering PublicCode and PublicMessage, as the backend's do.
class CodedError : public ErrorNode {
 public:
  // The internal message gets a "backend: " prefix and the public one does not. A record showing
  // "disk failed" instead of "backend: disk failed" therefore proves that the text came from
  // PublicMessage.
  CodedError(std::string code, std::string message) : ErrorNode("backend: " + message), code_(code), message_(message) {}
  std::optional<std::string> PublicCode() const override { return code_; }
  std::optional<std::string> PublicMessage() const override { return message_; }

 private:
  std::string code_;
  std::string message_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    JournalOptions options;
    options.map_size = kWorkerJournalMapSize;
    Result<std::unique_ptr<Journal>> opened =
        Journal::OpenWithHeavyIOConcurrency(dir_.path() + "/journal.db", 2, options);
    // A fatal failure in SetUp makes the framework skip the test body, so tests can dereference
    // journal_ without checking it.
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    journal_ = std::move(*opened);
  }

  // Declared before journal_ so that it is destroyed after it: the journal closes while the
  // directory object still exists.
  TempDir dir_;
  std::unique_ptr<Journal> journal_;
};

TEST_F(LifecycleTest, ReserveBindsTheIdToOneRequest) {
  Spec spec = MakeSpec("op-00000001");
  OperationAnswer first = journal_->Reserve(spec);
  ASSERT_FALSE(first.error) << first.error->message();
  EXPECT_FALSE(first.replayed);
  EXPECT_EQ(first.record.state, "reserved");
  // The spec gave no keys, so this one was derived from the resource id.
  EXPECT_EQ(first.record.lock_keys, std::vector<std::string>{"domain:" + kVM});

  // Flags, expected state and keys are not part of the identity.
  Spec same = spec;
  same.destructive = true;
  same.lock_keys = {"storage-config"};
  OperationAnswer repeat = journal_->Reserve(same);
  ASSERT_FALSE(repeat.error);
  EXPECT_TRUE(repeat.replayed);
  // The whole stored record comes back unchanged: the destructive flag and the "storage-config"
  // key of the second request are ignored and do not overwrite what the first call reserved.
  EXPECT_EQ(repeat.record, first.record);

  // Each change is applied to a fresh copy of the first spec, so each conflict is caused by that
  // change alone: the fingerprint, the action, the resource, or a forced deletion that names a
  // predecessor.
  const std::vector<std::function<void(Spec&)>> other_requests = {
      [](Spec& s) { s.fingerprint = std::string(64, 'b'); },
      [](Spec& s) { s.action = "start-vm"; },
      [](Spec& s) { s.resource_id = "vm-2"; },
      [](Spec& s) {
        s.action = "force-delete-vm";
        // No operation with this id was ever reserved, yet the expected answer is still the
        // payload conflict, so the identity check decides the outcome here.
        s.supersedes_operation_id = "op-00000000";
      },
  };
  for (const auto& change : other_requests) {
    Spec other = spec;
    change(other);
    OperationAnswer conflict = journal_->Reserve(other);
    ASSERT_TRUE(conflict.error);
    EXPECT_TRUE(conflict.error->SameAs(OperationPayloadConflict()));
    // A conflict is flagged as replayed too, since the id already has a record. Callers must look
    // at error before they treat a replayed answer as their own result.
    EXPECT_TRUE(conflict.replayed);
  }

  Spec invalid = MakeSpec("short");
  OperationAnswer refused = journal_->Reserve(invalid);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->SameAs(InvalidOperationID()));

  // The key derived for "template:" alone is outside the grammar: refused
  // before anything is stored, so no blocker entry can ever carry it.
  Spec bare_template = MakeSpec("op-template", "delete-template");
  bare_template.resource_id = "template:";
  OperationAnswer bare = journal_->Reserve(bare_template);
  ASSERT_TRUE(bare.error);
  EXPECT_TRUE(bare.error->SameAs(InvalidResourceKey()));
  EXPECT_TRUE(journal_->Get("op-template").error().SameAs(OperationNotFound()));
  // Execute has to refuse the spec just as Reserve did and also leave no record behind, which the
  // lookup below confirms.
  OperationAnswer executed = journal_->Execute(Background(), Returning(""), bare_template);
  ASSERT_TRUE(executed.error);
  EXPECT_TRUE(journal_->Get("op-template").error().SameAs(OperationNotFound()));
}

// Each way a run can end, as recorded, as fenced, and as delivered: the
// receipt is claimable at once and passes the delivery checks.
TEST_F(LifecycleTest, OutcomesAreRecordedWithTheirReceipt) {
  // One way for a run to end and everything the journal should derive from it. The first three
  // members name the case and feed the run; the others are expectations.
  struct Case {
    std::string name;
    std::string result;
    std::optional<Error> error;
    std::string state;
    std::optional<PublicError> public_error;
    // Can differ from the public code. The uncertain case publishes "result_unconfirmed" but has
    // an empty cause, because its plain error carries no code.
    std::string cause_code;
    bool effect_may_have_applied;
    // Among the failures listed this is the opposite of effect_may_have_applied: only an error
    // marked as not applied may be submitted again. A success has both flags false.
    bool safe_to_resubmit;
    // Usually what the run returned, but the uncertain case returns {"x":1} and stores nothing,
    // while the definite failure keeps its {"partial":1}.
    std::string stored_result;
    std::string_view fence_state;
  };
  const std::string unconfirmed(kUnconfirmedWithoutDeadlineMessage);
  const std::vector<Case> cases = {
      {"success", R"({"ok":true})", std::nullopt, "succeeded", std::nullopt, "", false, false, R"({"ok":true})",
       kFenceNotRequired},
      {"not applied", "", MarkNotApplied(MakeError<CodedError>("quota_exceeded", "no room")), "failed",
       PublicError{"quota_exceeded", "no room"}, "quota_exceeded", false, true, "", kFenceNotRequired},
      {"definite failure", R"({"partial":1})", MakeError<CodedError>("disk_error", "disk failed"), "failed",
       PublicError{"disk_error", "disk failed"}, "disk_error", true, false, R"({"partial":1})", kFenceActive},
      {"uncertain", R"({"x":1})", MarkUncertain(NewError("connection lost")), "failed",
       PublicError{"result_unconfirmed", unconfirmed}, "", true, false, "", kFenceActive},
      {"deadline passed", "", Wrap("define domain", DeadlineExceeded()), "failed",
       PublicError{"result_unconfirmed", std::string(kUnconfirmedMessage)}, "", true, false, "", kFenceActive},
      {"public code that is no cause code", "", MakeError<CodedError>("Disk-Error", "disk failed"), "failed",
       PublicError{"backend_error", "disk failed"}, "backend_error", true, false, "", kFenceActive},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "op-outcome" + std::to_string(n++);
    Spec spec = MakeSpec(id);
    // A key of its own for each case. With the shared VM key, the fence left by "definite failure"
    // would refuse the cases after it before they could run.
    spec.lock_keys = {"operation:" + id};
    OperationAnswer answer = journal_->Execute(Background(), Returning(c.result, c.error), spec);
    EXPECT_EQ(answer.error.has_value(), c.error.has_value()) << c.name;
    const Record& record = answer.record;
    EXPECT_EQ(record.state, c.state) << c.name;
    EXPECT_EQ(record.error, c.public_error) << c.name;
    EXPECT_EQ(record.cause_code, c.cause_code) << c.name;
    EXPECT_EQ(record.effect_may_have_applied, c.effect_may_have_applied) << c.name;
    EXPECT_EQ(record.safe_to_resubmit, c.safe_to_resubmit) << c.name;
    // Stays false even for cases whose fence is active. This flag is set for a run that did not
    // stop in time, as the tests of stuck runs show, whereas FenceState also covers a finished run
    // whose effect may remain.
    EXPECT_FALSE(record.execution_fenced) << c.name;
    EXPECT_EQ(record.result, c.stored_result) << c.name;
    EXPECT_EQ(journal_->FenceState(id).value(), c.fence_state) << c.name;

    // Claiming straight after Execute shows that the receipt is already there when the answer is
    // returned, with no further step to publish it.
    Result<std::vector<CompletionReceipt>> claimed = journal_->ClaimPendingCompletionsWithExpiredExcluding(128, {});
    ASSERT_TRUE(claimed.has_value()) << c.name << ": " << claimed.error().message();
    ASSERT_EQ(claimed->size(), 1u) << c.name;
    const CompletionReceipt& receipt = claimed->front();
    EXPECT_EQ(receipt.event_id, CompletionEventID(id)) << c.name;
    EXPECT_EQ(receipt.status, c.state) << c.name;
    // The receipt carries the public code, not the cause code: "result_unconfirmed" for the
    // uncertain case, whose cause is empty. A success gives an empty string.
    EXPECT_EQ(receipt.error_code, c.public_error ? c.public_error->code : "") << c.name;
    // An empty stored result is delivered as the JSON text "null", so the receiver still gets a
    // valid value.
    EXPECT_EQ(receipt.result.text, c.stored_result.empty() ? "null" : c.stored_result) << c.name;
    EXPECT_EQ(journal_->GetCompletionDeliveryIncident(id).value(), std::nullopt) << c.name;
    // Takes the receipt out of the queue. Without this the next case could claim two receipts and
    // fail the size check above.
    ASSERT_TRUE(journal_->AcknowledgeCompletion(receipt.event_id).has_value());
  }
}

TEST_F(LifecycleTest, SuccessIsRecordedAndRepeatsAnswerFromTheJournal) {
  Spec spec = MakeSpec("op-00000001", "update-settings");
  ExpectedState expected;
  expected.kind = "update-settings";
  expected.transition_id = spec.operation_id;
  expected.hostname_changed = true;
  expected.hostname = "web-1";
  spec.expected_state = expected;

  std::atomic<int> runs{0};
  std::optional<ExpectedState> seen;
  RunFunction run = [&](const Context& ctx) {
    ++runs;
    // Copies the state out of the context the run was given. The comparison after Execute shows
    // that it arrived unchanged, and the check on a plain background context shows that it belongs
    // to this run only.
    seen = ExpectedStateFromContext(ctx);
    return RunOutcome{R"({"hostname":"web-1"})", std::nullopt};
  };
  OperationAnswer done = journal_->Execute(Background(), run, spec);
  ASSERT_FALSE(done.error) << done.error->message();
  EXPECT_FALSE(done.replayed);
  EXPECT_EQ(done.record.state, "succeeded");
  EXPECT_EQ(done.record.result, R"({"hostname":"web-1"})");
  EXPECT_FALSE(done.record.error.has_value());
  EXPECT_FALSE(done.record.effect_may_have_applied || done.record.safe_to_resubmit || done.record.execution_fenced);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(ExpectedStateFromContext(Background()), std::nullopt);

  OperationAnswer repeat = journal_->Execute(Background(), run, spec);
  ASSERT_FALSE(repeat.error);
  EXPECT_TRUE(repeat.replayed);
  EXPECT_EQ(repeat.record, done.record);
  // The second Execute was answered from the record, so the run function was not called again.
  // This is the check that a repeated request cannot repeat its effect.
  EXPECT_EQ(runs.load(), 1);
}

// The outbox signal changes after each commit that queues a completion, and
// only then; when it has changed, the completion can be claimed.
TEST_F(LifecycleTest, QueuedCompletionsAreSignalledAfterTheirCommit) {
  const Broadcaster& queued = journal_->CompletionsQueued();
  const uint64_t at_start = queued.Version();
  uint64_t while_running = 0;
  RunFunction run = [&](const Context&) {
    // Read inside the run, after reservation and dispatch have been committed but before any
    // outcome exists. That separates those commits from the one that finishes the operation.
    while_running = queued.Version();
    return RunOutcome{"", std::nullopt};
  };
  OperationAnswer done = journal_->Execute(Background(), run, MakeSpec("op-00000001"));
  ASSERT_FALSE(done.error) << done.error->message();
  EXPECT_EQ(while_running, at_start) << "reserving and dispatching queue no completion";
  // Taken before the claim and used as the baseline for the second half, where a repeat and a bare
  // reservation must leave the version exactly here.
  const uint64_t after_run = queued.Version();
  EXPECT_GT(after_run, at_start);
  Result<std::vector<CompletionReceipt>> claimed = journal_->ClaimPendingCompletionsWithExpiredExcluding(8, {});
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(claimed->front().operation_id, "op-00000001");

  ASSERT_TRUE(journal_->Execute(Background(), run, MakeSpec("op-00000001")).replayed);
  ASSERT_FALSE(journal_->Reserve(MakeSpec("op-00000002")).error);
  EXPECT_EQ(queued.Version(), after_run) << "a repeat and a reservation queue nothing";
  // Moves a reserved operation straight to failure without running it. That is a terminal state as
  // well, so it queues a completion and the version must rise.
  ASSERT_TRUE(journal_->FailNotDispatched("op-00000002").has_value());
  EXPECT_GT(queued.Version(), after_run) << "a failure before dispatch queues its completion";
}

TEST_F(LifecycleTest, EffectfulFailureFencesTheResource) {
  // The error is not marked as not applied, so the journal has to assume that part of the change
  // took effect. It keeps the partial result and fences the VM's key.
  OperationAnswer failed = journal_->Execute(
      Background(), Returning(R"({"partial":true})", MakeError<CodedError>("disk_error", "disk failed")),
      MakeSpec("op-00000001"));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.record.state, "failed");
  EXPECT_EQ(failed.record.error, (PublicError{"disk_error", "disk failed"}));
  EXPECT_EQ(failed.record.cause_code, "disk_error");
  EXPECT_EQ(failed.record.result, R"({"partial":true})");
  EXPECT_TRUE(failed.record.effect_may_have_applied);

  std::atomic<int> runs{0};
  RunFunction counted = [&](const Context&) {
    ++runs;
    return RunOutcome{};
  };
  // Another id and another action, but the same derived key. The fence belongs to the key, so
  // start-vm is refused although only stop-vm failed.
  OperationAnswer blocked = journal_->Execute(Background(), counted, MakeSpec("op-00000002", "start-vm"));
  ASSERT_TRUE(blocked.error);
  EXPECT_TRUE(blocked.error->SameAs(ResourceHasUnresolvedOperation()));
  EXPECT_TRUE(WasNotDispatched(blocked.record));
  // The refused operation gets a failed record of its own. Its run never started, so it may be
  // submitted again, unlike the failure that caused the fence.
  EXPECT_TRUE(blocked.record.safe_to_resubmit);
  EXPECT_EQ(blocked.record.result, R"({"not_dispatched":true})");
  EXPECT_EQ(runs.load(), 0);

  // A failure that was not applied blocks nothing.
  Spec other = MakeSpec("op-00000003");
  // A key outside the fenced VM, so that this pair of operations is judged only by the not-applied
  // failure between them.
  other.lock_keys = {"nwfilter:zarn-vm-2"};
  OperationAnswer not_applied =
      journal_->Execute(Background(), Returning("", MarkNotApplied(NewError("bad request"))), other);
  EXPECT_FALSE(not_applied.record.effect_may_have_applied);
  Spec next = MakeSpec("op-00000004");
  next.lock_keys = {"nwfilter:zarn-vm-2"};
  EXPECT_FALSE(journal_->Execute(Background(), Returning(""), next).error);
}

TEST_F(LifecycleTest, UncertainOutcomeDiscardsTheResult) {
  OperationAnswer unconfirmed = journal_->Execute(
      Background(), Returning(R"({"x":1})", MarkUncertain(MakeError<CodedError>("libvirt_unavailable", "lost"))),
      MakeSpec("op-00000001"));
  EXPECT_EQ(unconfirmed.record.error->code, "result_unconfirmed");
  // The public message of the marked error is appended to the standard text. In the outcome table
  // the uncertain case uses a plain error with no public message, and there the standard text
  // stands alone.
  EXPECT_EQ(unconfirmed.record.error->message, std::string(kUnconfirmedWithoutDeadlineMessage) + ": lost");
  // The cause survives even though the public code is replaced, so a maintainer can still tell why
  // the outcome could not be confirmed.
  EXPECT_EQ(unconfirmed.record.cause_code, "libvirt_unavailable");
  EXPECT_TRUE(unconfirmed.record.result.empty());
  EXPECT_TRUE(unconfirmed.record.effect_may_have_applied);
}

TEST_F(LifecycleTest, AdmissionDeadlineFailsTheRecordAsNotDispatched) {
  // A background run holds the VM's key until released.
  std::atomic<bool> release{false};
  RunFunction holding = [&](const Context&) {
    while (!release.load()) std::this_thread::sleep_for(5ms);
    return RunOutcome{};
  };
  // Returns once the operation is admitted, so the VM's key is already held when the next call
  // asks for it. The 60 second limit is far longer than the test needs; the release flag ends the
  // run.
  OperationAnswer running =
      journal_->ExecuteBackground(Background(), Background(), 60s, holding, MakeSpec("op-holding1"));
  ASSERT_FALSE(running.error);
  ASSERT_NE(running.done, nullptr);

  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  OperationAnswer late = journal_->Execute(ctx, Returning(""), MakeSpec("op-00000002", "create-vm"));
  ASSERT_TRUE(late.error);
  // The deadline passed while waiting for the key, before dispatch. The caller gets the deadline
  // error itself, and the record says that nothing ran.
  EXPECT_TRUE(late.error->SameAs(DeadlineExceeded()));
  EXPECT_TRUE(WasNotDispatched(late.record));
  // For create-vm the stored result also states that no VM and no managed artifacts exist. The
  // blocked start-vm in the fencing test stores just {"not_dispatched":true}.
  EXPECT_EQ(late.record.result, R"({"not_dispatched":true,"creation_absent":true,"managed_artifacts_absent":true})");
  EXPECT_EQ(late.record.result.size(), 78u);
  cancel();

  release = true;
  // The run reads release by reference, so it must finish before this test's locals go out of
  // scope.
  ASSERT_TRUE(running.done->Wait(Background()).has_value());
  EXPECT_EQ(journal_->Get("op-holding1")->state, "succeeded");
}

TEST_F(LifecycleTest, SecondCallWhileAdmittingIsAnsweredFromTheRecord) {
  std::atomic<bool> release{false};
  RunFunction holding = [&](const Context&) {
    while (!release.load()) std::this_thread::sleep_for(5ms);
    return RunOutcome{};
  };
  ASSERT_FALSE(journal_->ExecuteBackground(Background(), Background(), 60s, holding, MakeSpec("op-holding1")).error);

  // The first call for op-00000002 waits for the held key, claim in hand.
  std::thread first([&] {
    // The two seconds must outlast the 50 ms pause and the second call's 500 ms limit. Otherwise
    // the first call could give up and record a failure while the second is being checked.
    auto [ctx, cancel] = WithTimeout(Background(), 2s);
    (void)journal_->Execute(ctx, Returning(""), MakeSpec("op-00000002"));
    cancel();
  });
  // Once the first call has reserved (and, a moment later, claimed) the id.
  while (!journal_->Get("op-00000002").has_value()) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  auto [ctx, cancel] = WithTimeout(Background(), 500ms);
  OperationAnswer second = journal_->Execute(ctx, Returning(""), MakeSpec("op-00000002"));
  cancel();
  ASSERT_TRUE(second.error);
  // The second caller neither queues behind the first nor runs the operation itself. It learns
  // that a dispatch is under way and gets the record as it stands, still "reserved".
  EXPECT_TRUE(second.error->SameAs(OperationDispatchAlreadyStarting()));
  EXPECT_TRUE(second.replayed);
  EXPECT_EQ(second.record.state, "reserved");
  release = true;
  first.join();
  ASSERT_TRUE(journal_->Wait(Background()).has_value());
}

// The context ends after 100 ms and the run returns about a second later. Because that falls
// within the grace period, the real outcome is recorded as a success and the missed deadline is
// not reported as an error.
TEST_F(LifecycleTest, RunThatOutlivesItsContextWithinTheGraceIsFinished) {
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  RunFunction slow = [](const Context& run_ctx) {
    (void)Sleep(Background(), 100ms);
    // The sleep above uses a background context, so the run's own deadline cannot cut it short. It
    // lasts as long as the timeout that was started earlier, so the context should be done by now.
    EXPECT_TRUE(run_ctx.Done());
    std::this_thread::sleep_for(1s);
    return RunOutcome{"[1]", std::nullopt};
  };
  OperationAnswer done = journal_->Execute(ctx, slow, MakeSpec("op-00000001"));
  ASSERT_FALSE(done.error) << done.error->message();
  EXPECT_EQ(done.record.state, "succeeded");
  EXPECT_EQ(done.record.result, "[1]");
  cancel();
}

TEST_F(LifecycleTest, RunThatIgnoresItsContextIsFenced) {
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  // Shared ownership, because the run may still be looping after Execute has given up on it. A
  // reference to a local could dangle once the test returns.
  auto stuck = std::make_shared<std::atomic<bool>>(true);
  RunFunction never = [stuck](const Context&) {
    while (stuck->load()) std::this_thread::sleep_for(10ms);
    return RunOutcome{};
  };
  const auto start = std::chrono::steady_clock::now();
  OperationAnswer fenced = journal_->Execute(ctx, never, MakeSpec("op-00000001"));
  // Execute has to wait out the full grace period after the deadline before it declares the run
  // lost. A shorter wait would fence operations that were about to finish.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kReapGrace);
  ASSERT_TRUE(fenced.error);
  EXPECT_TRUE(fenced.error->SameAs(ExecutionNotReaped()));
  EXPECT_EQ(fenced.record.error->code, "worker_reap_unconfirmed");
  EXPECT_TRUE(fenced.record.execution_fenced);
  // The run's outcome is unknown, so the journal assumes that the effect may have happened and
  // keeps the resource fenced.
  EXPECT_TRUE(fenced.record.effect_may_have_applied);
  EXPECT_EQ(journal_->FenceState("op-00000001").value(), kFenceActive);
  *stuck = false;
  cancel();

  // A terminal record is left as it is.
  EXPECT_EQ(journal_->FailNotDispatched("op-00000001").value(), fenced.record);
}

TEST_F(LifecycleTest, BackgroundRunThatIgnoresItsLimitIsFenced) {
  auto stuck = std::make_shared<std::atomic<bool>>(true);
  RunFunction never = [stuck](const Context&) {
    while (stuck->load()) std::this_thread::sleep_for(10ms);
    return RunOutcome{};
  };
  const auto start = std::chrono::steady_clock::now();
  OperationAnswer started =
      journal_->ExecuteBackground(Background(), Background(), 50ms, never, MakeSpec("op-00000001"));
  ASSERT_FALSE(started.error);
  // The handle is signalled when supervision ends, although the run itself is still looping. A
  // waiter is therefore not held up by a run that never returns.
  ASSERT_TRUE(started.done->Wait(Background()).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kReapGrace);

  const Record fenced = journal_->Get("op-00000001").value();
  EXPECT_EQ(fenced.error->code, "worker_reap_unconfirmed");
  EXPECT_EQ(fenced.error->message,
            "isolated mutation process did not exit after forced termination; this resource is fenced");
  EXPECT_TRUE(fenced.execution_fenced);
  EXPECT_TRUE(fenced.effect_may_have_applied);
  // The fenced outcome was recorded properly, and this channel reports outcomes that could not be
  // recorded, so nothing is expected on it.
  EXPECT_FALSE(journal_->BackgroundFailures().TryReceive().has_value());
  // The admission is released, and the fence refuses the next mutation.
  OperationAnswer next = journal_->Execute(Background(), Returning(""), MakeSpec("op-00000002", "start-vm"));
  ASSERT_TRUE(next.error);
  EXPECT_TRUE(next.error->SameAs(ResourceHasUnresolvedOperation()));
  *stuck = false;
  EXPECT_TRUE(journal_->Wait(Background()).has_value());
}

TEST_F(LifecycleTest, BackgroundRunsAndTheirFailures) {
  // A limit of zero is refused before anything is stored, so the same id is still unused for the
  // later valid call. Passing nullopt as the second context is refused with the same error.
  OperationAnswer invalid =
      journal_->ExecuteBackground(Background(), Background(), 0s, Returning(""), MakeSpec("op-00000001"));
  ASSERT_TRUE(invalid.error);
  EXPECT_TRUE(invalid.error->SameAs(InvalidBackgroundDeadline()));
  EXPECT_TRUE(journal_->Get("op-00000001").error().SameAs(OperationNotFound()));
  EXPECT_TRUE(journal_->ExecuteBackground(Background(), std::nullopt, 1s, Returning(""), MakeSpec("op-00000001"))
                  .error->SameAs(InvalidBackgroundDeadline()));

  OperationAnswer started =
      journal_->ExecuteBackground(Background(), Background(), 10s, Returning("{}"), MakeSpec("op-00000001"));
  ASSERT_FALSE(started.error);
  EXPECT_EQ(started.record.state, "dispatching");
  ASSERT_TRUE(started.done->Wait(Background()).has_value());
  EXPECT_EQ(journal_->Get("op-00000001")->state, "succeeded");

  // A result that is not JSON cannot be recorded: the record stays
  // dispatching and the failure is reported, once.
  for (std::string id : {"op-00000002", "op-00000003"}) {
    Spec spec = MakeSpec(id);
    // Separate keys, because an operation left in "dispatching" could otherwise stand in the way
    // of the next one.
    spec.lock_keys = {"operation:" + id};
    OperationAnswer bad = journal_->ExecuteBackground(Background(), Background(), 10s, Returning("{oops"), spec);
    // The call itself succeeds: it returns once the run is admitted, and the bad result only shows
    // up afterwards, when the outcome is written.
    ASSERT_FALSE(bad.error);
    ASSERT_TRUE(bad.done->Wait(Background()).has_value());
    EXPECT_EQ(journal_->Get(id)->state, "dispatching");
    // The receipt and outbox entry come with the terminal state or not at all.
    EXPECT_EQ(journal_->CompletionOperationID(CompletionEventID(id)).value(), "");
  }
  EXPECT_EQ(journal_->CompletionOperationID(CompletionEventID("op-00000001")).value(), "op-00000001");
  std::optional<Error> reported = journal_->BackgroundFailures().TryReceive();
  ASSERT_TRUE(reported.has_value());
  EXPECT_THAT(reported->message(), StartsWith("finalize background operation op-00000002: encode operation record: "));
  // Both runs failed in the same way, yet only the report for op-00000002 is there to read. The
  // channel is a hint that something went wrong and not a full list, so the records must be
  // consulted.
  EXPECT_FALSE(journal_->BackgroundFailures().TryReceive().has_value());
  EXPECT_TRUE(journal_->Wait(Background()).has_value());
}

// When the system refuses the run's (or the supervisor's) thread, the run
// never starts and the operation ends failed; a call that waits for the
// outcome answers with the reason.
TEST_F(LifecycleTest, RefusedThreadFailsTheOperationWithoutRunning) {
  (void)WithTimeout(Background(), 1h);  // the deadline timer's thread is running before refusals start
  struct Case {
    const char* id;
    bool background;
    const char* reason;  // of the answer's error; none for a background run
  };
  for (const Case& test : {Case{"op-00000001", false, "start operation run: start thread: "},
                           Case{"op-00000002", true, nullptr}}) {
    SCOPED_TRACE(test.id);
    Spec spec = MakeSpec(test.id);
    // Separate keys keep the first case's failure from affecting the admission of the second.
    spec.lock_keys = {std::string("operation:") + test.id};
    std::atomic<int> runs{0};
    RunFunction run = [&](const Context&) {
      ++runs;
      return RunOutcome{"{}", std::nullopt};
    };
    RefuseThreadStartsForTesting(1);
    OperationAnswer answer = test.background ? journal_->ExecuteBackground(Background(), Background(), 10s, run, spec)
                                             : journal_->Execute(Background(), run, spec);
    // Reset before anything waits, so that a thread needed later by the journal or the next case
    // is not refused as well.
    RefuseThreadStartsForTesting(0);
    if (answer.done) {
      ASSERT_TRUE(answer.done->Wait(Background()).has_value());
    }
    if (test.reason) {
      ASSERT_TRUE(answer.error.has_value());
      EXPECT_THAT(answer.error->message(), StartsWith(test.reason));
    } else {
      // A background call reports no error of its own here. The failure is visible only in the
      // stored record, which is why the record is read back for both cases.
      EXPECT_FALSE(answer.error.has_value());
    }
    Result<Record> record = journal_->Get(test.id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->state, "failed");
    EXPECT_EQ(runs.load(), 0);
  }
  EXPECT_TRUE(journal_->Wait(Background()).has_value());
}

TEST_F(LifecycleTest, RepeatWhileRunningAndAfterRetention) {
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  RunFunction holding = [&](const Context&) {
    ++runs;
    while (!release.load()) std::this_thread::sleep_for(5ms);
    return RunOutcome{R"({"done":1})", std::nullopt};
  };
  const Spec spec = MakeSpec("op-00000001");
  OperationAnswer started = journal_->ExecuteBackground(Background(), Background(), 60s, holding, spec);
  ASSERT_FALSE(started.error);

  // The id is already dispatched, so Execute returns the current record at once. If it waited for
  // the outcome it would hang, because release is set only further down.
  OperationAnswer repeat = journal_->Execute(Background(), holding, spec);
  EXPECT_FALSE(repeat.error);
  EXPECT_TRUE(repeat.replayed);
  EXPECT_EQ(repeat.record.state, "dispatching");
  OperationAnswer background_repeat = journal_->ExecuteBackground(Background(), Background(), 60s, holding, spec);
  EXPECT_FALSE(background_repeat.error);
  // A repeat gets no handle to wait on. Only the call that started the run receives one, so other
  // callers must follow the record.
  EXPECT_EQ(background_repeat.done, nullptr);
  release = true;
  ASSERT_TRUE(started.done->Wait(Background()).has_value());
  EXPECT_EQ(runs.load(), 1);

  OperationAnswer after = journal_->Execute(Background(), holding, spec);
  EXPECT_TRUE(after.replayed);
  EXPECT_EQ(after.record.state, "succeeded");
  EXPECT_EQ(runs.load(), 1);
}

// A run that holds its admission until `release` is set.
RunFunction HoldingUntil(std::shared_ptr<std::atomic<bool>> release) {
  return [release](const Context&) {
    while (!release->load()) std::this_thread::sleep_for(2ms);
    return RunOutcome{};
  };
}

TEST_F(LifecycleTest, ThirtyThirdConcurrentAdmissionIsRefusedAtOnce) {
  constexpr int kCallers = 33;
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::vector<OperationAnswer> answers(kCallers);
  std::vector<std::chrono::steady_clock::duration> took(kCallers);
  // Lines up all the callers before the first admission, so they compete for the slots together
  // instead of arriving one after another.
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const std::string id = "op-concurrent" + std::to_string(10 + i);
      Spec spec = MakeSpec(id);
      // Each caller has its own key. With a shared key they would wait on each other and the slot
      // limit would not be what refuses the last one.
      spec.lock_keys = {"operation:" + id};
      start.arrive_and_wait();
      const auto begin = std::chrono::steady_clock::now();
      // Each thread writes only its own elements of the two presized vectors, so no lock is
      // needed; joining the threads makes the values visible to the checks below.
      answers[i] = journal_->ExecuteBackground(Background(), Background(), 60s, HoldingUntil(release), spec);
      took[i] = std::chrono::steady_clock::now() - begin;
    });
  }
  for (std::thread& caller : callers) caller.join();

  int admitted = 0;
  for (int i = 0; i < kCallers; ++i) {
    const OperationAnswer& answer = answers[i];
    if (!answer.error) {
      ++admitted;
      EXPECT_EQ(answer.record.state, "dispatching");
      EXPECT_NE(answer.done, nullptr);
      continue;
    }
    EXPECT_TRUE(answer.error->SameAs(ExecutionCapacityExhausted())) << answer.error->message();
    EXPECT_TRUE(WasNotDispatched(answer.record));
    EXPECT_EQ(answer.done, nullptr);
    // Refused without waiting for a slot: a caller that waited would block
    // until `release`, which comes only after every caller returned. The
    // bound leaves room for the synced commits of the 32 others under load.
    EXPECT_LT(took[i], 10s);
  }
  // With 33 callers and 32 slots, exactly one is refused. The exact count also catches a slot that
  // was lost or handed out twice.
  EXPECT_EQ(admitted, static_cast<int>(kExecutionSlots));

  *release = true;
  ASSERT_TRUE(journal_->Wait(Background()).has_value());
  // Every slot is free again.
  EXPECT_FALSE(journal_->Execute(Background(), Returning(""), MakeSpec("op-afterward")).error);
}

// Keys are taken in ascending byte order whatever order the spec gives: an
// admission waiting for "nwfilter:b" already holds "nwfilter:a".
TEST_F(LifecycleTest, KeysAreTakenInAscendingByteOrder) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  Spec holder = MakeSpec("op-holder01");
  holder.lock_keys = {"nwfilter:b"};
  OperationAnswer held = journal_->ExecuteBackground(Background(), Background(), 60s, HoldingUntil(release), holder);
  ASSERT_FALSE(held.error);

  Spec both = MakeSpec("op-bothkeys");
  // Given in descending order on purpose. If keys were taken as listed, this admission would stop
  // at "nwfilter:b" and leave "nwfilter:a" free.
  both.lock_keys = {"nwfilter:b", "nwfilter:a"};
  OperationAnswer both_answer;
  std::thread waiter([&] {
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    both_answer = journal_->Execute(ctx, Returning("[]"), both);
    cancel();
  });
  while (journal_->Get("op-bothkeys").value_or(Record{}).lock_keys.size() != 2) std::this_thread::sleep_for(5ms);
  // The record shows both keys as soon as it is reserved, which can be before the first key is
  // taken. The pause gives the waiter time to take "nwfilter:a" and block on "nwfilter:b".
  std::this_thread::sleep_for(100ms);

  Spec only_a = MakeSpec("op-onlykeya");
  only_a.lock_keys = {"nwfilter:a"};
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  OperationAnswer refused = journal_->Execute(ctx, Returning(""), only_a);
  cancel();
  ASSERT_TRUE(refused.error);
  // Nothing but the waiter uses "nwfilter:a", so a timeout here proves that the waiter already
  // holds it. A fixed order for everyone keeps two admissions with overlapping keys from each
  // holding what the other needs.
  EXPECT_TRUE(refused.error->SameAs(DeadlineExceeded()));
  EXPECT_TRUE(WasNotDispatched(refused.record));

  *release = true;
  waiter.join();
  ASSERT_FALSE(both_answer.error) << both_answer.error->message();
  EXPECT_EQ(both_answer.record.state, "succeeded");
  EXPECT_EQ(both_answer.record.lock_keys, (std::vector<std::string>{"nwfilter:a", "nwfilter:b"}));
  ASSERT_TRUE(journal_->Wait(Background()).has_value());
}

// A "force-delete-vm" naming a graceful deletion that failed with
// "force_required" is admitted despite that deletion's fence, while other
// operations on the key stay refused. Its success lifts the fence: the
// predecessor keeps its failure, reads "not_required" (not index damage),
// cannot be resolved, and retention prunes it after 90 days like any other
// record.
TEST(LifecycleSupersessionTest, ForceDeletionLiftsThePredecessorsFence) {
  TempDir dir;
  // Time moves only when the test moves it, so every record below has this start time until the
  // clock is set. The clock is declared before the journal that points to it and so outlives it.
  FakeClock clock(FromUnixSeconds(1'800'000'000));
  JournalOptions options;
  options.map_size = kWorkerJournalMapSize;
  options.clock = &clock;
  std::unique_ptr<Journal> journal =
      Journal::OpenWithHeavyIOConcurrency(dir.path() + "/journal.db", 2, options).value();

  // The error is not marked as not applied, so this failure leaves a fence, and its
  // "force_required" code is what entitles a later forced deletion to pass that fence.
  const RunFunction refused = Returning("", MakeError<CodedError>("force_required", "VM did not stop"));
  const Record graceful = journal->Execute(Background(), refused, MakeSpec("op-delete01", "delete-vm")).record;
  ASSERT_EQ(graceful.error->code, "force_required");
  EXPECT_EQ(journal->FenceState("op-delete01").value(), kFenceActive);
  OperationAnswer blocked = journal->Execute(Background(), Returning(""), MakeSpec("op-start001", "start-vm"));
  ASSERT_TRUE(blocked.error);
  EXPECT_TRUE(blocked.error->SameAs(ResourceHasUnresolvedOperation()));

  Spec force = MakeSpec("op-force001", "force-delete-vm");
  force.supersedes_operation_id = "op-delete01";
  OperationAnswer forced = journal->Execute(Background(), Returning(R"({"deleted":true})"), force);
  ASSERT_FALSE(forced.error) << forced.error->message();
  ASSERT_EQ(forced.record.state, "succeeded");

  EXPECT_EQ(journal->FenceState("op-delete01").value(), kFenceNotRequired);
  const Record predecessor = journal->Get("op-delete01").value();
  EXPECT_EQ(predecessor.state, "failed");
  EXPECT_EQ(predecessor.error, graceful.error);
  EXPECT_TRUE(predecessor.effect_may_have_applied);
  // Superseding adds the successor's id without touching the time of the failure. Retention counts
  // from that time, so a changed value would move the 90 day limit.
  EXPECT_EQ(predecessor.updated_at, graceful.updated_at);
  EXPECT_EQ(predecessor.superseded_by_operation_id, "op-force001");
  // Action, resource and fingerprint are copied from the failed record, so the refusal below comes
  // from the missing fence and not from a request that does not match.
  FenceResolutionRequest request{std::string(32, 'a'), "applied", UnixSeconds(clock.Now()), std::string(64, 'd'),
                                 graceful.action, graceful.resource_id, graceful.fingerprint};
  EXPECT_TRUE(journal->ResolveResourceFence("op-delete01", 42, request).error().SameAs(NoEffectFence()));
  EXPECT_FALSE(journal->Execute(Background(), Returning(""), MakeSpec("op-start002", "start-vm")).error);

  // Retention: a nanosecond early nothing happens; at 90 days the
  // predecessor becomes a tombstone. Nonce uses prune.
  clock.Set(graceful.updated_at + std::chrono::seconds(7'776'000) - 1ns);
  ASSERT_TRUE(journal->UseNonce("nonce-0000000000000001", clock.Now(), clock.Now() + 1min).has_value());
  EXPECT_FALSE(journal->Get("op-delete01").value().tombstone);
  clock.Advance(1ns);
  ASSERT_TRUE(journal->UseNonce("nonce-0000000000000002", clock.Now(), clock.Now() + 1min).has_value());
  const Record pruned = journal->Get("op-delete01").value();
  EXPECT_TRUE(pruned.tombstone);
  // The tombstone still tells how the operation ended, so its id keeps its meaning after pruning.
  EXPECT_EQ(pruned.error->code, "force_required");
  EXPECT_EQ(journal->FenceState("op-delete01").value(), kFenceNotRequired);
}

TEST(LifecycleRetentionTest, RepeatAfterRetentionAnswersTheTombstone) {
  TempDir dir;
  FakeClock clock(FromUnixSeconds(1'800'000'000));
  JournalOptions options;
  options.map_size = kWorkerJournalMapSize;
  options.clock = &clock;
  std::unique_ptr<Journal> journal = Journal::OpenWithHeavyIOConcurrency(dir.path() + "/journal.db", 1, options).value();
  const Spec spec = MakeSpec("op-00000001");
  ASSERT_FALSE(journal->Execute(Background(), Returning("[1]"), spec).error);
  // Exactly the retention period with no margin, so this also relies on the limit being inclusive.
  clock.Advance(std::chrono::hours(24 * 90));
  // Any reservation prunes first.
  ASSERT_FALSE(journal->Reserve(MakeSpec("op-00000002")).error);
  // The run would return "[2]", but the id is still known and the run must not start. The repeat
  // answers "succeeded" with an empty result, because pruning dropped the stored "[1]" while
  // keeping the state.
  OperationAnswer repeat = journal->Execute(Background(), Returning("[2]"), spec);
  EXPECT_FALSE(repeat.error);
  EXPECT_TRUE(repeat.replayed);
  EXPECT_TRUE(repeat.record.tombstone);
  EXPECT_EQ(repeat.record.state, "succeeded");
  EXPECT_TRUE(repeat.record.result.empty());
}

}  // namespace
}  // namespace zarn::operation
