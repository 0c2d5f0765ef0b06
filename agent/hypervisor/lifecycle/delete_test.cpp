/*
 * Drives the deletion of a domain step by step against a scripted fake, so the order of reads and
 * writes and the kind of error at each failure can be checked without libvirt. A drive stops the
 * domain by a graceful request or a power-off, runs the recheck, looks at the activity once more,
 * undefines, and asks the absence check for proof. The main distinction under test is between
 * errors that leave nothing changed and uncertain ones, where a change may already have happened.
 * The later tests cover the completion steps, the order of request checks, and which volume names,
 * firmware paths and filter references count as the VM's own.
 */
#include "agent/hypervisor/lifecycle/delete.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

using namespace std::chrono_literals;
using operation::IsUncertain;
using testing::CodeOf;
using testing::MessageOf;

// These three constants are one UUID in lower case, in upper case, and without hyphens. The last
// spelling is the one embedded in snapshot and reinstall volume names.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUpperUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* kHex = "0f8fad5bd9cb469fa16570867728950e";

// True for an error that says outright that nothing was changed and the request may be sent again.
// An error with no failure semantics gives false, so a refusal that forgets to state them fails
// the test.
bool NotApplied(const Error& error) {
  std::optional<FailureSemantics> semantics = FindAnswer(error, [](const ErrorNode& node) { return node.Semantics(); });
  return semantics.has_value() && !semantics->effect_may_have_applied && semantics->safe_to_resubmit &&
         !IsUncertain(error);
}

// Stands in for a failed libvirt call. The code decides how the error is classified: the tests
// below expect 42 to become vm_not_found, 55 libvirt_conflict and 6 an unavailable error.
Error Refused(int code = 1) { return MakeLibvirtError("call", code, 10, "refused"); }

// A domain whose activity answers come from a script (the last answer
// repeats); records every call.
class FakeDomain : public DeleteDomainControl {
 public:
  // Takes the next scripted answer but keeps the last one, so {true, false} reads as true, false,
  // false and so on. The script must hold at least one answer, because front() on an empty deque
  // is undefined.
  Result<bool> IsActive() override {
    calls.push_back("is-active");
    Result<bool> answer = active.front();
    if (active.size() > 1) active.pop_front();
    return answer;
  }
  // Flags are recorded as decimal text, so a test that compares calls also pins the exact flag
  // value. The scripted result does not alter the activity script: a test that wants the guest to
  // stop must say so in active.
  Result<void> ShutdownFlags(unsigned int flags) override {
    calls.push_back("shutdown " + std::to_string(flags));
    return shutdown;
  }
  Result<void> DestroyFlags(unsigned int flags) override {
    calls.push_back("destroy " + std::to_string(flags));
    return destroy;
  }
  Result<void> UndefineFlags(unsigned int flags) override {
    calls.push_back("undefine " + std::to_string(flags));
    return undefine;
  }

  // Matches the whole recorded text, flags included: a shutdown sent with other flags would not
  // count as "shutdown 1".
  int Count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

  // By default the domain is already off and the three requests succeed, so a test sets just the
  // answers it cares about.
  std::deque<Result<bool>> active{false};
  Result<void> shutdown{};
  Result<void> destroy{};
  Result<void> undefine{};
  std::vector<std::string> calls;
};

// A recheck that finds no objection, and an absence check that confirms the domain is gone. Tests
// replace one of them to make that step fail.
const DeleteRecheck kRecheckPasses = [] { return Result<void>{}; };
const DomainAbsenceCheck kAbsent = [] { return Result<bool>(true); };

// ---- the wait ----

TEST(WaitForGracefulDomainShutoffTest, NoticesThePowerOffAtTheNextTick) {
  FakeDomain domain;
  // The looks come at 0, 500 and 1000 ms, and the third sees the guest off. This explains the
  // bounds below: at least 1000 ms, but less than the 1500 ms of another tick.
  domain.active = {true, true, false};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForGracefulDomainShutoff(domain, 10s).has_value());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(domain.Count("is-active"), 3);
  EXPECT_GE(waited, 1000ms);
  EXPECT_LT(waited, 1500ms);
}

TEST(WaitForGracefulDomainShutoffTest, AGuestStillRunningAtTheEndNeedsForce) {
  FakeDomain domain;
  // A single answer repeats, so this guest stays on however often it is asked.
  domain.active = {true};
  const auto start = std::chrono::steady_clock::now();
  Result<void> waited = WaitForGracefulDomainShutoff(domain, 1200ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);
  EXPECT_EQ(CodeOf(waited.error()), "force_required");
  EXPECT_EQ(MessageOf(waited.error()),
            "guest did not stop after the graceful shutdown request; explicit force delete is required");
  // Not uncertain, because the guest was seen running at the end: its state is known and the
  // caller can choose force.
  EXPECT_FALSE(IsUncertain(waited.error()));
  // At once, at 500 and 1000 ms, and the last look when the timer fires.
  EXPECT_EQ(domain.Count("is-active"), 4);
}

TEST(WaitForGracefulDomainShutoffTest, TheLastLookDecides) {
  FakeDomain domain;
  // With a 1200 ms limit the looks fall at 0, 500, 1000 and 1200 ms. The guest is off just at the
  // fourth, so running out of time alone must not be reported as a failure.
  domain.active = {true, true, true, false};
  EXPECT_TRUE(WaitForGracefulDomainShutoff(domain, 1200ms).has_value());
}

TEST(WaitForGracefulDomainShutoffTest, AFailedReadIsUncertain) {
  FakeDomain domain;
  // The read at 500 ms fails, well before the limit. The guest may or may not have stopped, so the
  // error is uncertain.
  domain.active = {true, Fail(Refused(38))};
  Result<void> waited = WaitForGracefulDomainShutoff(domain, 5s);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(IsUncertain(waited.error()));
  EXPECT_EQ(MessageOf(waited.error()), "wait for graceful domain shutdown failed");

  FakeDomain at_timeout;
  // Here the looks at 0 and 500 ms succeed and the final one at 700 ms fails. The different
  // message shows which of the two reads was lost.
  at_timeout.active = {true, true, Fail(Refused())};
  waited = WaitForGracefulDomainShutoff(at_timeout, 700ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(IsUncertain(waited.error()));
  EXPECT_EQ(MessageOf(waited.error()), "confirm graceful domain shutdown timeout failed");
}

// ---- the graceful request ----

TEST(RequestGracefulDomainShutoffTest, AnInactiveDomainGetsNoRequest) {
  // The default script says the domain is off, so one read is enough and neither a shutdown nor a
  // wait follows.
  FakeDomain domain;
  ASSERT_TRUE(RequestGracefulDomainShutoff(Background(), domain, 1s).has_value());
  EXPECT_EQ(domain.calls, std::vector<std::string>{"is-active"});
}

TEST(RequestGracefulDomainShutoffTest, SendsThePowerButtonAndWaits) {
  FakeDomain domain;
  domain.active = {true, true, false};
  ASSERT_TRUE(RequestGracefulDomainShutoff(Background(), domain, 5s).has_value());
  // The first read decides whether a request is needed. The two after the shutdown belong to the
  // wait, at once and 500 ms later. Flag 1 is libvirt's ACPI power button.
  EXPECT_EQ(domain.calls, (std::vector<std::string>{"is-active", "shutdown 1", "is-active", "is-active"}));
}

TEST(RequestGracefulDomainShutoffTest, CancellingTheCallerDoesNotShortenTheWait) {
  CancelableContext cancelled = WithCancel(Background());
  // The context has ended before the call, yet the request is still sent and the wait runs its
  // course: one read before the shutdown, then three in the wait, about a second in all.
  cancelled.cancel();
  FakeDomain domain;
  domain.active = {true, true, true, false};
  ASSERT_TRUE(RequestGracefulDomainShutoff(cancelled.context, domain, 5s).has_value());
  EXPECT_EQ(domain.Count("is-active"), 4);
}

TEST(RequestGracefulDomainShutoffTest, ARefusedRequestIsSettledByTheGuestsState) {
  {
    // The guest powered off anyway.
    FakeDomain domain;
    // On before the request, off at the first read after the refusal. The goal is reached, so the
    // refusal is dropped.
    domain.active = {true, false};
    domain.shutdown = Fail(Refused());
    EXPECT_TRUE(RequestGracefulDomainShutoff(Background(), domain, 1s).has_value());
  }
  {
    // Still running after the wait: retry the graceful request first.
    FakeDomain domain;
    // The guest outlasts the 600 ms wait. The code differs from force_required because the guest
    // may never have received the request, so force is not yet the advice.
    domain.active = {true};
    domain.shutdown = Fail(Refused());
    Result<void> result = RequestGracefulDomainShutoff(Background(), domain, 600ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(CodeOf(result.error()), "graceful_shutdown_request_failed");
    EXPECT_EQ(MessageOf(result.error()),
              "graceful shutdown request was not confirmed; retry graceful shutdown before force delete");
    EXPECT_FALSE(IsUncertain(result.error()));
    // The libvirt refusal stays reachable inside the new error, so its cause is not lost.
    EXPECT_EQ(LibvirtErrorCode(result.error()), 1);
  }
  {
    // The state cannot be read after the refusal.
    FakeDomain domain;
    // The read before the request works and the one after the refusal fails, so nothing tells
    // whether the guest is stopping.
    domain.active = {true, Fail(Refused(6))};
    domain.shutdown = Fail(Refused());
    Result<void> result = RequestGracefulDomainShutoff(Background(), domain, 1s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(CodeOf(result.error()), "graceful_shutdown_ambiguous");
    EXPECT_TRUE(Is(result.error(), ErrUnavailable()));
    EXPECT_TRUE(IsUncertain(result.error()));
    EXPECT_EQ(LibvirtErrorCode(result.error()), 1);  // the refusal comes first
  }
  {
    // The wait after the refusal fails otherwise.
    FakeDomain domain;
    // The first read after the refusal still finds the guest running and a later one fails. The
    // outcome is as unknown as in the previous case and gets the same code.
    domain.active = {true, true, Fail(Refused())};
    domain.shutdown = Fail(Refused());
    Result<void> result = RequestGracefulDomainShutoff(Background(), domain, 5s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(CodeOf(result.error()), "graceful_shutdown_ambiguous");
    EXPECT_TRUE(IsUncertain(result.error()));
  }
}

TEST(RequestGracefulDomainShutoffTest, AFirstReadFailureChangesNothing) {
  FakeDomain domain;
  // The failure comes before a shutdown was sent, so the plain not-found error is returned.
  // Marking it uncertain would suggest a change that cannot have happened.
  domain.active = {Fail(Refused(42))};
  Result<void> result = RequestGracefulDomainShutoff(Background(), domain, 1s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(CodeOf(result.error()), "vm_not_found");
  EXPECT_FALSE(IsUncertain(result.error()));
  EXPECT_EQ(domain.Count("shutdown 1"), 0);
}

// ---- undefine ----

TEST(DriveInactiveDeleteDomainToAbsentTest, UndefinesWithEveryMetadataFlagAndProvesAbsence) {
  FakeDomain domain;
  ASSERT_TRUE(DriveInactiveDeleteDomainToAbsent(domain, kAbsent).has_value());
  // The activity is read once more right before the undefine. In libvirt's flags 23 is 1 + 2 + 4 +
  // 16: managed save, snapshot metadata, NVRAM and checkpoint metadata. Without them libvirt can
  // refuse to undefine a domain that still has such leftovers.
  EXPECT_EQ(domain.calls, (std::vector<std::string>{"is-active", "undefine 23"}));
}

TEST(DriveInactiveDeleteDomainToAbsentTest, FailuresAfterTheUndefineAreUncertain) {
  {
    FakeDomain domain;
    // A running domain is turned away before the undefine, so this one failure of the three is not
    // uncertain.
    domain.active = {true};
    Result<void> result = DriveInactiveDeleteDomainToAbsent(domain, kAbsent);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(CodeOf(result.error()), "force_required");
    EXPECT_FALSE(IsUncertain(result.error()));
    EXPECT_EQ(domain.Count("undefine 23"), 0);
  }
  {
    FakeDomain domain;
    // The undefine reports success but the check still finds the domain. Success of the call is
    // not taken as proof.
    Result<void> result = DriveInactiveDeleteDomainToAbsent(domain, [] { return Result<bool>(false); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(CodeOf(result.error()), "delete_domain_still_defined");
    EXPECT_EQ(MessageOf(result.error()), "domain remained present after undefine");
    EXPECT_TRUE(IsUncertain(result.error()));
  }
  {
    FakeDomain domain;
    // Both the undefine and the check after it fail. The code comes from the undefine, the check's
    // error stays findable in the result, and the outcome is uncertain.
    domain.undefine = Fail(Refused(55));
    const Error absence_failure = NewError("absence check failed");
    Result<void> result =
        DriveInactiveDeleteDomainToAbsent(domain, [&] { return Result<bool>(Fail(absence_failure)); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(CodeOf(result.error()), "libvirt_conflict");
    EXPECT_TRUE(Is(result.error(), absence_failure));
    EXPECT_TRUE(IsUncertain(result.error()));
  }
}

// ---- the graceful drive ----

TEST(DriveGracefulDeleteDomainToAbsentTest, ADomainRestartedOnceIsAskedAgain) {
  FakeDomain domain;
  // Pass 1: running, stops, then seen running again before the undefine.
  // Pass 2: stopped, stays stopped.
  domain.active = {true, false, true, false, false};
  int rechecks = 0;
  Result<void> result = DriveGracefulDeleteDomainToAbsent(
      Background(), domain, 5s,
      [&] {
        ++rechecks;
        return Result<void>{};
      },
      kAbsent);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // One recheck for each pass: the answer from the first pass is not reused after the domain has
  // been seen running again.
  EXPECT_EQ(rechecks, 2);
  // The second pass finds the domain off at its first read, so it needs no new shutdown request.
  EXPECT_EQ(domain.Count("shutdown 1"), 1);
  EXPECT_EQ(domain.Count("undefine 23"), 1);
}

TEST(DriveGracefulDeleteDomainToAbsentTest, ADomainRestartedTwiceIsUncertain) {
  FakeDomain domain;
  // Each pass reads off first and running just before the undefine. After the second such pass the
  // drive gives up instead of looping, and nothing has been undefined.
  domain.active = {false, true, false, true};
  Result<void> result = DriveGracefulDeleteDomainToAbsent(Background(), domain, 5s, kRecheckPasses, kAbsent);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(CodeOf(result.error()), "graceful_delete_domain_reactivated");
  EXPECT_EQ(MessageOf(result.error()), "domain became active again after a confirmed graceful shutdown");
  EXPECT_TRUE(IsUncertain(result.error()));
  EXPECT_EQ(domain.Count("undefine 23"), 0);
}

TEST(DriveGracefulDeleteDomainToAbsentTest, AFailedRecheckStopsBeforeTheUndefine) {
  FakeDomain domain;
  // The domain is off from the start, so no shutdown was sent and the recheck's error can be
  // returned unchanged.
  const Error busy = NewError(ErrConflict(), "cleanup_job_not_idle", "busy");
  Result<void> result = DriveGracefulDeleteDomainToAbsent(
      Background(), domain, 5s, [&] { return Result<void>(Fail(busy)); }, kAbsent);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().SameAs(busy));
  EXPECT_EQ(domain.Count("undefine 23"), 0);
}

// ---- the forced drive ----

TEST(DriveForceDeleteDomainToAbsentTest, PowersOffThenUndefines) {
  FakeDomain domain;
  // Four reads come from two answers, as the last repeats: on, then off after the destroy, then
  // off again before the undefine. That last read catches a domain started in between.
  domain.active = {true, false};
  ASSERT_TRUE(DriveForceDeleteDomainToAbsent(domain, kRecheckPasses, kAbsent).has_value());
  EXPECT_EQ(domain.calls,
            (std::vector<std::string>{"is-active", "destroy 0", "is-active", "is-active", "undefine 23"}));
}

TEST(DriveForceDeleteDomainToAbsentTest, AFailedPowerOffThatStillStoppedTheDomainIsIgnored) {
  FakeDomain domain;
  domain.active = {true, false};
  // The destroy fails, but the next read finds the domain off. As in the graceful case, the
  // observed state outweighs the failed call.
  domain.destroy = Fail(Refused(38));
  EXPECT_TRUE(DriveForceDeleteDomainToAbsent(domain, kRecheckPasses, kAbsent).has_value());
}

TEST(DriveForceDeleteDomainToAbsentTest, ADomainThatKeepsRunningIsUncertain) {
  {
    FakeDomain domain;
    // The destroy reports success, yet the domain still reads as running, so the drive stops with
    // an uncertain error.
    domain.active = {true};
    Result<void> result = DriveForceDeleteDomainToAbsent(domain, kRecheckPasses, kAbsent);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(CodeOf(result.error()), "force_delete_domain_still_active");
    EXPECT_TRUE(IsUncertain(result.error()));
  }
  {
    FakeDomain domain;
    // The destroy fails and so does the look that should settle it. The destroy's error supplies
    // the code and the failed look is joined to it. With the state unknown, the undefine must not
    // run.
    domain.active = {true, Fail(Refused(6))};
    domain.destroy = Fail(Refused(55));
    Result<void> result = DriveForceDeleteDomainToAbsent(domain, kRecheckPasses, kAbsent);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(CodeOf(result.error()), "libvirt_conflict");
    EXPECT_TRUE(Is(result.error(), ErrUnavailable()));  // the failed second look
    EXPECT_TRUE(IsUncertain(result.error()));
    EXPECT_EQ(domain.Count("undefine 23"), 0);
  }
}

TEST(DriveForceDeleteDomainToAbsentTest, RecheckFailuresAreUncertainOnlyAfterAPowerOff) {
  // The same refusal is used against a stopped and a running domain, to show that what happened
  // before the recheck decides how it is reported.
  const Error busy = NewError(ErrConflict(), "cleanup_job_not_idle", "busy");
  const DeleteRecheck refuse = [&] { return Result<void>(Fail(busy)); };
  FakeDomain stopped;
  Result<void> plain = DriveForceDeleteDomainToAbsent(stopped, refuse, kAbsent);
  ASSERT_FALSE(plain.has_value());
  // No power-off was needed, so the refusal comes back as it is.
  EXPECT_TRUE(plain.error().SameAs(busy));

  FakeDomain running;
  // This domain was powered off before the recheck refused. The code is kept, but the error is now
  // uncertain because the host has already been changed.
  running.active = {true, false};
  Result<void> uncertain = DriveForceDeleteDomainToAbsent(running, refuse, kAbsent);
  ASSERT_FALSE(uncertain.has_value());
  EXPECT_EQ(CodeOf(uncertain.error()), "cleanup_job_not_idle");
  EXPECT_TRUE(IsUncertain(uncertain.error()));
}

TEST(DriveForceDeleteDomainToAbsentTest, ADomainStartedAgainBeforeTheUndefineIsUncertain) {
  FakeDomain domain;
  // On, off after the destroy, then on again at the read before the undefine. The forced drive
  // does not start a second pass: the power-off has taken effect, so the error is uncertain.
  domain.active = {true, false, true};
  Result<void> result = DriveForceDeleteDomainToAbsent(domain, kRecheckPasses, kAbsent);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(CodeOf(result.error()), "force_delete_domain_reactivated");
  EXPECT_EQ(MessageOf(result.error()), "domain became active again during the explicit force delete");
  EXPECT_TRUE(IsUncertain(result.error()));
}

// ---- completion ----

DeleteCompletionSteps CompleteSteps() {
  DeleteCompletionSteps steps;
  steps.cleanup_artifacts = [] { return Result<void>{}; };
  steps.domain_absent = [] { return Result<bool>(true); };
  steps.artifacts_absent = [] { return Result<bool>(true); };
  steps.traffic_present = [] { return false; };
  return steps;
}

TEST(CompleteDeletedVMTest, SucceedsOnlyWhenEverythingIsProvenAbsent) {
  Result<DeleteVMResult> done = CompleteDeletedVMWith(CompleteSteps(), /*forced=*/true);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->deleted);
  EXPECT_TRUE(done->managed_artifacts_absent);
  EXPECT_TRUE(done->forced);

  // The spoil functions capture nothing, which is what lets the lambdas convert to plain function
  // pointers.
  struct Case {
    const char* what;
    void (*spoil)(DeleteCompletionSteps&);
    const char* code;
  };
  const std::vector<Case> cases = {
      {"traffic entry left", [](DeleteCompletionSteps& s) { s.traffic_present = [] { return true; }; },
       "delete_cleanup_incomplete"},
      {"domain still there", [](DeleteCompletionSteps& s) { s.domain_absent = [] { return Result<bool>(false); }; },
       "delete_cleanup_incomplete"},
      {"an artifact left", [](DeleteCompletionSteps& s) { s.artifacts_absent = [] { return Result<bool>(false); }; },
       "delete_cleanup_incomplete"},
      {"clean-up refused",
       [](DeleteCompletionSteps& s) {
         s.cleanup_artifacts = [] {
           return Result<void>(Fail(NewError(ErrConflict(), "managed_disk_shared", "shared")));
         };
       },
       "managed_disk_shared"},
      {"absence unreadable",
       [](DeleteCompletionSteps& s) {
         s.artifacts_absent = [] {
           return Result<bool>(Fail(NewError(ErrUnavailable(), "nvram_state_unavailable", "x")));
         };
       },
       "nvram_state_unavailable"},
  };
  for (const Case& c : cases) {
    // Fresh steps for each case, so an earlier spoiled step cannot cause a later failure.
    DeleteCompletionSteps steps = CompleteSteps();
    c.spoil(steps);
    Result<DeleteVMResult> result = CompleteDeletedVMWith(steps, false);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(CodeOf(result.error()), c.code) << c.what;
    // Even a clean refusal such as managed_disk_shared ends up uncertain here, though it keeps its
    // own code. A caller must not read it as a deletion that had no effect.
    EXPECT_TRUE(IsUncertain(result.error())) << c.what;
  }
}

TEST(CompleteDeleteForMissingDomainTest, OnlyAMissingDomainGoesStraightToTheCleanup) {
  int completions = 0;
  // Counts its calls, so the test can tell whether the completion really ran and not just what was
  // returned.
  auto complete = [&] {
    ++completions;
    return Result<DeleteVMResult>(DeleteVMResult{true, true, false});
  };
  const Error missing = NewError(ErrNotFound(), "vm_not_found", "virtual machine was not found");
  // The outer optional says whether the error was handled here at all, and the inner result is
  // that of the completion. An empty optional leaves the error to the caller.
  std::optional<Result<DeleteVMResult>> handled = CompleteDeleteForMissingDomain(missing, complete);
  ASSERT_TRUE(handled.has_value());
  EXPECT_TRUE(handled->has_value());
  EXPECT_EQ(completions, 1);

  // The domain exists but is not managed. Going on to the clean-up would treat a domain that is
  // still there as deleted, so the completion must not run; the count stays at 1.
  const Error unmanaged = NewError(ErrConflict(), "managed_metadata_missing", "domain is not managed by Zarn Cloud");
  EXPECT_FALSE(CompleteDeleteForMissingDomain(unmanaged, complete).has_value());
  EXPECT_EQ(completions, 1);
}

TEST(ResolvedDeleteSuccessTest, WritesTheResultDocument) {
  OperationEvidence evidence = ResolvedDeleteSuccess(true, true, false);
  EXPECT_TRUE(evidence.concluded);
  EXPECT_TRUE(evidence.succeeded);
  // Compared as exact text, so the order of the keys and the absence of spaces are fixed too. The
  // arguments are deleted, artifacts absent and forced, in that order.
  EXPECT_EQ(evidence.result, R"({"deleted":true,"managed_artifacts_absent":true,"forced":false})");
  EXPECT_EQ(evidence.error_code, "");
  EXPECT_EQ(evidence.message, "");
  EXPECT_FALSE(evidence.error.has_value());
  EXPECT_EQ(ResolvedDeleteSuccess(true, true, true).result,
            R"({"deleted":true,"managed_artifacts_absent":true,"forced":true})");
}

// ---- request checks ----

ForceDeleteVMRequest ForceRequest(bool remove_managed_disks, bool ack_data_loss) {
  // Leaves the prior operation id unset, which is why a request with both flags true is still
  // refused below.
  ForceDeleteVMRequest request;
  request.remove_managed_disks = remove_managed_disks;
  request.ack_data_loss = ack_data_loss;
  return request;
}

TEST(DeleteVMRequestTest, RefusalsComeFirstAndAreNotApplied) {
  const LibvirtApi no_libvirt{};  // any call would crash: none is made
  const LocalConfig local;
  // The connection and the traffic store are null as well: the request has to be refused before
  // either is needed. A default request does not ask for the disks to be removed.
  Result<DeleteVMResult> graceful =
      DeleteVM(Background(), no_libvirt, nullptr, local, nullptr, kUuid, DeleteVMRequest{});
  ASSERT_FALSE(graceful.has_value());
  EXPECT_EQ(CodeOf(graceful.error()), "managed_disk_cleanup_required");
  EXPECT_EQ(MessageOf(graceful.error()), "remove_managed_disks must be true");
  EXPECT_TRUE(Is(graceful.error(), ErrInvalidRequest()));
  EXPECT_TRUE(NotApplied(graceful.error()));

  struct Case {
    ForceDeleteVMRequest request;
    const char* code;
    const char* message;
  };
  // Each request gets one check further than the one before, which fixes their order: disks, data
  // loss, prior operation. The first fails all three and reports the disks.
  const std::vector<Case> cases = {
      {ForceRequest(false, false), "managed_disk_cleanup_required", "remove_managed_disks must be true"},
      {ForceRequest(true, false), "data_loss_ack_required", "ack_data_loss must be true"},
      {ForceRequest(true, true), "invalid_prior_operation_id", "prior_operation_id is required"},
  };
  for (const Case& c : cases) {
    Result<DeleteVMResult> forced = ForceDeleteVM(Background(), no_libvirt, nullptr, local, nullptr, kUuid, c.request);
    ASSERT_FALSE(forced.has_value()) << c.code;
    EXPECT_EQ(CodeOf(forced.error()), c.code);
    EXPECT_EQ(MessageOf(forced.error()), c.message);
    EXPECT_TRUE(NotApplied(forced.error())) << c.code;
  }
}

// ---- volume names ----

SnapshotMetadata SnapshotWithKey(std::string key) {
  SnapshotMetadata snapshot;
  snapshot.key = std::move(key);
  return snapshot;
}

TEST(CollectVMManagedVolumeNamesTest, PoolNamesOfTheVMAndEveryNameItsMetadataOwns) {
  const std::string root = RootVolumeName(kUuid);
  // A snapshot volume name holds the UUID without hyphens and then a key of 32 digits; the
  // reinstall name below ends in 16.
  const std::string snapshot = "vsnap-" + std::string(kHex) + "-" + std::string(32, 'b') + ".qcow2";
  const std::string reinstall = "vreinstall-" + std::string(kHex) + "-0123456789abcdef.qcow2";
  const std::vector<std::string> pool = {
      "zz-other.qcow2",
      snapshot,
      "vsnap-" + std::string(kHex) + "-" + std::string(31, 'b') + ".qcow2",  // one digit short: not the VM's
      root,
      RootVolumeName("1b4e28ba-2fa1-11d2-883f-0016d3cca427"),
  };
  Result<std::vector<std::string>> listed = CollectVMManagedVolumeNames(kUuid, nullptr, pool);
  ASSERT_TRUE(listed.has_value());
  // The pool lists the snapshot before the root, so this order shows that the result is sorted and
  // not in pool order. The other VM's root is left out.
  EXPECT_EQ(*listed, (std::vector<std::string>{root, snapshot}));

  ManagedMetadata metadata;
  metadata.root_volume = reinstall;  // not in the pool: still collected
  metadata.pending_cleanup_volume = root;
  // The key is turned into a volume name with the VM's UUID. No such volume is in the pool, yet it
  // must be collected like the reinstall volume.
  metadata.snapshots = {SnapshotWithKey(std::string(32, 'c'))};
  Result<std::vector<std::string>> owned = CollectVMManagedVolumeNames(kUuid, &metadata, pool);
  ASSERT_TRUE(owned.has_value());
  // The root is found in the pool and named again as the pending volume, but is listed once.
  EXPECT_EQ(*owned, (std::vector<std::string>{root, reinstall, snapshot,
                                              "vsnap-" + std::string(kHex) + "-" + std::string(32, 'c') + ".qcow2"}));
}

TEST(CollectVMManagedVolumeNamesTest, RefusesMetadataNamingVolumesTheVMDoesNotOwn) {
  struct Case {
    const char* what;
    void (*spoil)(ManagedMetadata&);
    const char* message;
  };
  const std::vector<Case> cases = {
      {"another VM's root",
       [](ManagedMetadata& m) { m.root_volume = "1b4e28ba-2fa1-11d2-883f-0016d3cca427-root.qcow2"; },
       "managed root volume is not owned by the VM UUID"},
      {"pending volume elsewhere", [](ManagedMetadata& m) { m.pending_cleanup_volume = "../etc.qcow2"; },
       "pending cleanup volume is not owned by the VM UUID"},
      {"upper-case snapshot key", [](ManagedMetadata& m) { m.snapshots = {SnapshotWithKey(std::string(32, 'A'))}; },
       "snapshot volume is not owned by the VM UUID"},
  };
  for (const Case& c : cases) {
    ManagedMetadata metadata;
    // Starts from metadata that is valid, so the one field each case spoils is what causes the
    // refusal.
    metadata.root_volume = RootVolumeName(kUuid);
    c.spoil(metadata);
    // The pool is empty: the metadata is checked by name alone, whether or not such a volume
    // exists. Accepting a foreign name would let the clean-up delete another VM's disk.
    Result<std::vector<std::string>> result = CollectVMManagedVolumeNames(kUuid, &metadata, {});
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(CodeOf(result.error()), "managed_metadata_invalid") << c.what;
    EXPECT_EQ(MessageOf(result.error()), c.message) << c.what;
  }
  // The UUID itself is checked too, even without metadata, and has its own error code.
  Result<std::vector<std::string>> bad_uuid = CollectVMManagedVolumeNames("not-a-uuid", nullptr, {});
  ASSERT_FALSE(bad_uuid.has_value());
  EXPECT_EQ(CodeOf(bad_uuid.error()), "invalid_uuid");
  EXPECT_EQ(MessageOf(bad_uuid.error()), "uuid must be canonical");
}

// ---- firmware variables paths ----

TEST(ValidateManagedDomainNVRAMPathsTest, GathersCleanedPathsAndRequiresTheVMsOwnFiles) {
  // Puts the given elements inside the os element of a small domain and checks them against a
  // fixed directory. EXPECT is used because ASSERT returns without a value, which this lambda
  // cannot do.
  auto paths = [](const std::string& os, std::string_view uuid = kUuid) {
    Result<xml::Document> document =
        xml::Document::Parse("<domain type='kvm'><name>vm</name><os><type>hvm</type>" + os + "</os></domain>");
    EXPECT_TRUE(document.has_value());
    return ValidateManagedDomainNVRAMPaths(document->Root(), "/var/lib/zarn/nvram", uuid);
  };
  const std::string own = "/var/lib/zarn/nvram/" + std::string(kUuid) + "_VARS.fd";

  // The same file given as text and, with a doubled separator, as source.
  Result<std::vector<std::string>> one = paths("<nvram template='/t.fd'>" + own + "</nvram>");
  ASSERT_TRUE(one.has_value());
  // The template attribute is also a path, but it does not appear in the result: it is not the
  // VM's own file.
  EXPECT_EQ(*one, std::vector<std::string>{own});
  Result<std::vector<std::string>> merged = paths("<nvram><source file='/var/lib/zarn//nvram/" + std::string(kUuid) +
                                                  "_VARS.fd'/></nvram>"
                                                  "<varstore path='" +
                                                  own + "'/>");
  ASSERT_TRUE(merged.has_value());
  // The doubled separator is cleaned away, so the source and the varstore name the same file and
  // it is listed once.
  EXPECT_EQ(*merged, std::vector<std::string>{own});

  // An upper-case UUID owns both of its names.
  const std::string upper = "/var/lib/zarn/nvram/" + std::string(kUpperUuid) + "_VARS.fd";
  Result<std::vector<std::string>> both =
      paths("<nvram>" + upper + "</nvram><varstore path='" + own + "'/>", kUpperUuid);
  ASSERT_TRUE(both.has_value());
  // The two names differ in case and are therefore separate files, so both are kept.
  EXPECT_EQ(*both, (std::vector<std::string>{upper, own}));

  struct Case {
    std::string os;
    const char* code;
    const char* message;
  };
  // A relative path is invalid as such, whereas an absolute one in the wrong place is a mismatch.
  // The path with x/../.. cleans to /var/lib/zarn/nvram2, so a right file name and a matching
  // prefix are not enough. The last case uses the lower-case UUID, which does not own the
  // upper-case name.
  const std::vector<Case> refusals = {
      {"", "managed_nvram_invalid", "managed domain NVRAM path is missing"},
      {"<nvram/>", "managed_nvram_invalid", "managed domain NVRAM path is missing"},
      {"<nvram>nvram/" + std::string(kUuid) + "_VARS.fd</nvram>", "managed_nvram_invalid",
       "managed domain NVRAM path is invalid"},
      {"<nvram>/var/lib/zarn/nvram/other_VARS.fd</nvram>", "managed_nvram_path_mismatch",
       "managed domain NVRAM path is outside the UUID-owned location"},
      {"<nvram>/var/lib/zarn/nvram/x/../../nvram2/" + std::string(kUuid) + "_VARS.fd</nvram>",
       "managed_nvram_path_mismatch", "managed domain NVRAM path is outside the UUID-owned location"},
      {"<nvram>" + upper + "</nvram>", "managed_nvram_path_mismatch",
       "managed domain NVRAM path is outside the UUID-owned location"},
  };
  for (const Case& c : refusals) {
    Result<std::vector<std::string>> result = paths(c.os);
    ASSERT_FALSE(result.has_value()) << c.os;
    EXPECT_EQ(CodeOf(result.error()), c.code) << c.os;
    EXPECT_EQ(MessageOf(result.error()), c.message) << c.os;
    EXPECT_TRUE(Is(result.error(), ErrConflict()));
  }
}

// ---- filter references in documents ----

TEST(DomainSnapshotReferencesFilterTest, LooksAtBothDefinitionsOfASnapshot) {
  const std::string bound = "<devices><interface type='network'><filterref filter='zarn-x'/></interface></devices>";
  const std::string other = "<devices><interface type='network'><filterref filter='zarn-y'/></interface></devices>";
  // Looks for the filter named zarn-x, which bound uses and other does not.
  auto references = [](const std::string& xml) {
    Result<xml::Document> document = xml::Document::Parse(xml);
    EXPECT_TRUE(document.has_value());
    return DomainSnapshotReferencesFilter(document->Root(), "zarn-x");
  };
  EXPECT_TRUE(references("<domainsnapshot><domain>" + bound + "</domain></domainsnapshot>"));
  // The filter is found in the inactive definition although the active one uses another. Missing
  // it would let a filter be removed that the snapshot still needs.
  EXPECT_TRUE(references("<domainsnapshot><domain>" + other + "</domain><inactiveDomain>" + bound +
                         "</inactiveDomain></domainsnapshot>"));
  EXPECT_FALSE(references("<domainsnapshot><domain>" + other + "</domain></domainsnapshot>"));
  // A snapshot without a domain definition, like an absent root element below, holds no reference
  // and is not an error.
  EXPECT_FALSE(references("<domainsnapshot><name>s</name></domainsnapshot>"));
  EXPECT_FALSE(DomainSnapshotReferencesFilter(std::nullopt, "zarn-x"));

  Result<xml::Document> upper = xml::Document::Parse("<domain>" + bound + "</domain>");
  ASSERT_TRUE(upper.has_value());
  EXPECT_FALSE(DomainInterfacesReferenceFilter(upper->Root(), "ZARN-X"));  // case matters
}

}  // namespace
}  // namespace zarn::hypervisor
