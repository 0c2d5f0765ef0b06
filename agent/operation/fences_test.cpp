/*
 * Tests effect fences through a real journal on a temporary file, with a fake clock that sets the
 * time each resolution is judged against. The fixture runs an operation to failure, builds a
 * matching request from the resulting record, and the tests then resolve it, repeat it or alter
 * one part of it. Between them they cover the request's own rules, lifting and replaying, the
 * edges of the freshness window, and the failures that cannot be resolved. Steps within a test
 * build on each other, since a resolution stays in the journal until the test ends.
 */
#include "agent/operation/fences.h"

#include <chrono>
#include <string>
#include <vector>

#include "agent/operation/admission.h"
#include "agent/operation/failure.h"
#include "agent/operation/journal.h"
#include "agent/operation/test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::operation {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// Written in lower case on purpose for the last test, which sends the same UUID in upper case and
// expects an identity mismatch.
const std::string kVM = "0b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e";
const int64_t kNowSeconds = 1'800'000'000;
// Any positive id would do; 0 would make the resolver the system and bring in the recovery
// contract.
const int64_t kAdmin = 42;

// A failure answering the execution-fence question as a worker's does.
class FencedWorkerError : public ErrorNode {
 public:
  FencedWorkerError() : ErrorNode("worker did not finish") {}
  // This answer is what sets execution_fenced on the failed record, which a plain NewError does
  // not do here.
  std::optional<bool> RequiresExecutionFence() const override { return true; }
};

// Resource and fingerprint are the same for every spec, so operations differ only in id, action
// and the single lock key.
Spec MakeSpec(std::string id, std::string action, std::string key) {
  Spec spec;
  spec.operation_id = std::move(id);
  spec.resource_id = kVM;
  spec.action = std::move(action);
  spec.fingerprint = std::string(64, 'a');
  spec.lock_keys = {std::move(key)};
  return spec;
}

class FenceTest : public ::testing::Test {
 protected:
  // The journal keeps time by clock_, so the tests can move past the freshness window without
  // waiting.
  void SetUp() override {
    JournalOptions options;
    options.map_size = kWorkerJournalMapSize;
    options.clock = &clock_;
    journal_ = Journal::OpenWithHeavyIOConcurrency(dir_.path() + "/journal.db", 2, options).value();
  }

  // Runs `spec` to a failure with `error`.
  Record FailWith(const Spec& spec, Error error) {
    // The callback returns the error as its outcome, and Execute gives back the stored record,
    // which carries the action, resource and fingerprint that RequestFor copies.
    OperationAnswer answer = journal_->Execute(
        Background(), [&](const Context&) { return RunOutcome{"", error}; }, spec);
    EXPECT_EQ(answer.record.state, "failed") << spec.operation_id;
    return answer.record;
  }

  // Builds a request that passes every check when the clock stands at kNowSeconds. The resolution
  // id is one character repeated 32 times, so callers must pick from 0-9 and a-f and change the
  // letter to get a new id.
  FenceResolutionRequest RequestFor(const Record& record, std::string verdict = "applied",
                                    char resolution_id = 'a') {
    FenceResolutionRequest request;
    request.resolution_id = std::string(32, resolution_id);
    request.resolution = std::move(verdict);
    request.inspection_checked_at = kNowSeconds;
    request.reason_sha256 = std::string(64, 'd');
    request.action = record.action;
    request.resource_id = record.resource_id;
    request.request_fingerprint = record.fingerprint;
    return request;
  }

  TempDir dir_;
  // Declared before journal_, so it is destroyed after it; the journal holds a pointer to this
  // clock. The same order keeps the directory in place until the journal is gone.
  FakeClock clock_{FromUnixSeconds(kNowSeconds)};
  std::unique_ptr<Journal> journal_;
};

TEST(ValidateFenceResolutionRequestTest, Rules) {
  // An inspection time of 1 is long past but still valid here, because this function only asks for
  // a positive number.
  FenceResolutionRequest valid{std::string(32, 'a'), "applied", 1, std::string(64, 'b'), "delete-vm", kVM,
                               std::string(64, 'c')};
  EXPECT_TRUE(ValidateFenceResolutionRequest(valid).has_value());
  struct Case {
    std::function<void(FenceResolutionRequest&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& r) { r.resolution_id = std::string(32, 'A'); }, "resolution_id must be 32 lowercase hexadecimal characters"},
      {[](auto& r) { r.resolution = "maybe"; }, "resolution must be applied or not_applied"},
      {[](auto& r) { r.inspection_checked_at = 0; }, "inspection_checked_at must be a positive Unix timestamp"},
      {[](auto& r) { r.reason_sha256 = "x"; }, "reason_sha256 must be a 64-character lowercase SHA-256 digest"},
      {[](auto& r) { r.resource_id = std::string(256, 'r'); }, "fence resolution operation identity is invalid"},
  };
  // Each case changes a new copy of the valid request, so exactly one rule is broken and the
  // message can be tied to it.
  for (const Case& c : cases) {
    FenceResolutionRequest request = valid;
    c.change(request);
    EXPECT_EQ(ValidateFenceResolutionRequest(request).error().message(), c.error);
  }
}

TEST_F(FenceTest, ResolutionLiftsTheFenceOnce) {
  // An ordinary error is enough to fence a failed delete-vm.
  const Record fenced = FailWith(MakeSpec("op-fenced01", "delete-vm", "domain:" + kVM), NewError("stuck"));
  EXPECT_EQ(journal_->FenceState("op-fenced01").value(), kFenceActive);
  // A different operation on the same lock key is turned away while the fence stands.
  OperationAnswer blocked = journal_->Execute(Background(), [](const Context&) { return RunOutcome{}; },
                                              MakeSpec("op-next0001", "start-vm", "domain:" + kVM));
  ASSERT_TRUE(blocked.error);
  EXPECT_TRUE(blocked.error->SameAs(ResourceHasUnresolvedOperation()));

  const FenceResolutionRequest request = RequestFor(fenced);
  Result<std::pair<bool, FenceResolution>> resolved = journal_->ResolveResourceFence("op-fenced01", kAdmin, request);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_FALSE(resolved->first);
  EXPECT_EQ(resolved->second, (FenceResolution{"op-fenced01", request.resolution_id, "applied", kNowSeconds,
                                               request.reason_sha256, kNowSeconds, kAdmin}));
  EXPECT_EQ(journal_->FenceState("op-fenced01").value(), kFenceResolved);
  EXPECT_EQ(journal_->GetFenceResolution("op-fenced01").value(), resolved->second);
  // Lifting the fence must leave the operation's record exactly as it was after the failure.
  EXPECT_EQ(journal_->Get("op-fenced01").value(), fenced);

  // A repeat, even once the inspection is stale, is a replay.
  clock_.Advance(10min);
  // The inspection is now 600 seconds old against a limit of 120, yet the repeat succeeds because
  // the stored resolution is compared before freshness is applied.
  Result<std::pair<bool, FenceResolution>> replay = journal_->ResolveResourceFence("op-fenced01", kAdmin, request);
  ASSERT_TRUE(replay.has_value());
  EXPECT_TRUE(replay->first);
  EXPECT_EQ(replay->second, resolved->second);

  // The request is stale as well by now, but the conflict with the stored verdict is found first
  // and decides the error.
  FenceResolutionRequest other_verdict = request;
  other_verdict.resolution = "not_applied";
  EXPECT_TRUE(journal_->ResolveResourceFence("op-fenced01", kAdmin, other_verdict)
                  .error()
                  .SameAs(DifferentFenceResolution()));
  // Same verdict under a new id: the id is part of what makes a repeat, so this is a conflict too.
  EXPECT_TRUE(journal_->ResolveResourceFence("op-fenced01", kAdmin, RequestFor(fenced, "applied", 'b'))
                  .error()
                  .SameAs(DifferentFenceResolution()));

  // The key is free again.
  OperationAnswer admitted = journal_->Execute(Background(), [](const Context&) { return RunOutcome{}; },
                                               MakeSpec("op-next0002", "start-vm", "domain:" + kVM));
  EXPECT_FALSE(admitted.error);

  // A resolution id serves one operation only.
  const Record second = FailWith(MakeSpec("op-fenced02", "delete-vm", "nwfilter:zarn-x"), NewError("stuck"));
  // Brings the inspection back inside the window, which leaves the reused id as the reason for the
  // refusal. RequestFor defaults to the letter a, already bound to op-fenced01.
  clock_.Set(FromUnixSeconds(kNowSeconds));
  EXPECT_TRUE(journal_->ResolveResourceFence("op-fenced02", kAdmin, RequestFor(second))
                  .error()
                  .SameAs(DifferentFenceResolution()));
}

TEST_F(FenceTest, FreshnessWindow) {
  const Record fenced = FailWith(MakeSpec("op-fenced01", "delete-vm", "domain:" + kVM), NewError("stuck"));
  struct Case {
    Time now;
    int64_t inspected;
    bool fresh;
  };
  // The accepted case has to be last, since it resolves the fence and any later attempt would meet
  // a different resolution. The third case is 120.5 seconds old and shows that fractions count.
  const std::vector<Case> cases = {
      {FromUnixSeconds(kNowSeconds), kNowSeconds - 121, false},
      {FromUnixSeconds(kNowSeconds), kNowSeconds + 6, false},
      {FromUnixSeconds(kNowSeconds) + 500ms, kNowSeconds - 120, false},
      {FromUnixSeconds(kNowSeconds), kNowSeconds + 5, true},
  };
  char id = 'a';
  for (const Case& c : cases) {
    clock_.Set(c.now);
    // A new id per attempt keeps the id check from deciding the outcome.
    FenceResolutionRequest request = RequestFor(fenced, "applied", id++);
    request.inspection_checked_at = c.inspected;
    Result<std::pair<bool, FenceResolution>> resolved = journal_->ResolveResourceFence("op-fenced01", kAdmin, request);
    EXPECT_EQ(resolved.has_value(), c.fresh) << c.inspected - kNowSeconds;
    if (!c.fresh) {
      EXPECT_TRUE(resolved.error().SameAs(StaleFenceInspection()));
    }
  }
  // Exactly 120 s old is still fresh.
  const Record other = FailWith(MakeSpec("op-fenced02", "delete-vm", "nwfilter:zarn-x"), NewError("stuck"));
  clock_.Set(FromUnixSeconds(kNowSeconds));
  FenceResolutionRequest oldest = RequestFor(other, "applied", 'f');
  oldest.inspection_checked_at = kNowSeconds - 120;
  EXPECT_TRUE(journal_->ResolveResourceFence("op-fenced02", kAdmin, oldest).has_value());

  // An unknown operation: stale first, then not found.
  FenceResolutionRequest unknown = RequestFor(other, "applied", '9');
  unknown.inspection_checked_at = kNowSeconds - 500;
  EXPECT_TRUE(journal_->ResolveResourceFence("op-unknown1", kAdmin, unknown).error().SameAs(StaleFenceInspection()));
  unknown.inspection_checked_at = kNowSeconds;
  EXPECT_TRUE(journal_->ResolveResourceFence("op-unknown1", kAdmin, unknown).error().SameAs(OperationNotFound()));
}

TEST_F(FenceTest, WhatCannotBeResolved) {
  const Record create_fenced =
      FailWith(MakeSpec("op-create01", "create-vm", "operation:op-create01"), MakeError<FencedWorkerError>());
  // Without the execution fence the second refusal below would not test what it means to, as a
  // plain failed creation accepts the system's not_applied.
  ASSERT_TRUE(create_fenced.execution_fenced);
  const Record create = FailWith(MakeSpec("op-create02", "create-vm", "operation:op-create02"), NewError("x"));
  const Record storage = FailWith(MakeSpec("op-storage1", "configure-storage", "storage-config"), NewError("x"));
  // Marking the error as not applied means the failure left no effect to guard, so no fence is
  // expected.
  const Record not_applied =
      FailWith(MakeSpec("op-notappl1", "stop-vm", "operation:op-notappl1"), *MarkNotApplied(NewError("x")));
  const Record unlisted = FailWith(MakeSpec("op-unlisted", "stop-vm", "operation:op-unlisted"), NewError("x"));

  // Holds references to the records above, which outlive the table.
  struct Case {
    const Record& record;
    int64_t resolver;
    std::string verdict;
  };
  // The first three stop at the check on the system resolver. The last two use an administrator,
  // pass that check and fail because the record blocks nothing. All five end in the same error.
  const std::vector<Case> refused = {
      {create, 0, "applied"},          // the system may only say "not_applied" for a creation
      {create_fenced, 0, "not_applied"},  // its worker may still run
      {unlisted, 0, "applied"},        // not in the recovery contract
      {storage, kAdmin, "applied"},    // storage failures hold no fence
      {not_applied, kAdmin, "applied"},
  };
  char id = 'a';
  for (const Case& c : refused) {
    Result<std::pair<bool, FenceResolution>> resolved =
        journal_->ResolveResourceFence(c.record.operation_id, c.resolver, RequestFor(c.record, c.verdict, id++));
    ASSERT_FALSE(resolved.has_value()) << c.record.operation_id;
    EXPECT_TRUE(resolved.error().SameAs(NoEffectFence())) << c.record.operation_id << ": " << resolved.error().message();
  }
  EXPECT_EQ(journal_->FenceState("op-storage1").value(), kFenceNotRequired);
  EXPECT_EQ(journal_->FenceState("op-notappl1").value(), kFenceNotRequired);

  // The system may record "not_applied" for a creation without an execution fence.
  Result<std::pair<bool, FenceResolution>> system = journal_->ResolveResourceFence(
      "op-create02", 0, RequestFor(create, "not_applied", 'f'));
  ASSERT_TRUE(system.has_value()) << system.error().message();
  EXPECT_EQ(system->second.resolved_by, 0);

  FenceResolutionRequest other_case = RequestFor(unlisted, "applied", 'e');
  // The same UUID in another letter case does not match, because the strings are compared byte for
  // byte.
  other_case.resource_id = "0B7A4D5E-1C2F-4A3B-8D9E-0F1A2B3C4D5E";
  EXPECT_TRUE(journal_->ResolveResourceFence("op-unlisted", kAdmin, other_case)
                  .error()
                  .SameAs(FenceResolutionIdentityMismatch()));
  // The resolver is checked before the request and before any lookup, so the message is about the
  // actor.
  EXPECT_EQ(journal_->ResolveResourceFence("op-unlisted", -1, RequestFor(unlisted)).error().message(),
            "resolved_by must be a non-negative actor ID");
  EXPECT_TRUE(journal_->FenceState("short").error().SameAs(OperationNotFound()));
  // The operation exists and is fenced, but with no resolution stored the lookup still answers not
  // found.
  EXPECT_TRUE(journal_->GetFenceResolution("op-unlisted").error().SameAs(OperationNotFound()));
}

}  // namespace
}  // namespace zarn::operation
