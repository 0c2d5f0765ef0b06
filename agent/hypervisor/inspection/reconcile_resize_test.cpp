// The resize reconciler on the fake libvirt host, on the states the real
// resize leaves (a stopped and a running machine) and on states perturbed
// from them; and the three evidence answers every expected-state
// reconciler gives.
#include "agent/hypervisor/inspection/reconcile_resize.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/inspection/expected_evidence.h"
#include "agent/hypervisor/inspection/inspect.h"
#include "agent/hypervisor/inspection/reconcile.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/reconfigure/resize_host_fixture.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

using resize_testing::kGiB;
using resize_testing::kUuid;
using resize_testing::ResizableDomainXml;
using resize_testing::ResizableMetadata;
using testing::FakeError;

// The partial verdicts share one error code, so the tables compare the message as well to tell
// which check produced them.
constexpr const char* kPartial = "failed: resources_partially_resized: ";

// ResizeVM leaves the host as a real resize does, a test then perturbs it, and Verdict asks for
// the evidence. Verdict goes through InspectExpectedStateOperation instead of calling the
// reconciler directly, so the choice of reconciler by expected state is covered too.
class ReconcileResizeTest : public resize_testing::ResizeHostTest {
 protected:
  // The operation id has to be the one the fixture's resize writes as its marker; with a different
  // id a finished resize would be judged as partial.
  operation::Record ResizeRecord() {
    operation::Record record;
    record.operation_id = resize_testing::kOperationId;
    record.resource_id = kUuid;
    record.action = "resize-vm";
    record.expected_state = resize_testing::ResizeDescriptor();
    return record;
  }

  // The evidence in one line; `last` receives it whole.
  std::string Verdict(OperationEvidence* last = nullptr) {
    // The handle is owned here for the length of the call, since the reconciler only borrows it.
    Domain domain = OwnDomain(host_->Api(), host_->Api().virDomainLookupByUUIDString(host_->Connection(), kUuid));
    Result<std::optional<OperationEvidence>> evidence =
        InspectExpectedStateOperation(Background(), host_->Api(), host_->Connection(), domain.get(), ResizeRecord());
    if (!evidence) return "error: " + evidence.error().message();
    if (!*evidence) return "not handled";
    // Written before the verdict is sorted, so `last` also receives inconclusive and failed
    // evidence; on an error or an unhandled record it keeps its old value.
    if (last != nullptr) *last = **evidence;
    // Has to come before the look at `succeeded`: inconclusive evidence has not succeeded either
    // and would otherwise be printed as a failure.
    if (!(*evidence)->concluded) return "inconclusive";
    if ((*evidence)->succeeded) return "succeeded";
    return "failed: " + (*evidence)->error_code + ": " + (*evidence)->message;
  }

  // A completed resize of the VM, running or stopped; the host is left as
  // the resize left it, without its hooks.
  void ResizeVM(bool running, bool autostart) {
    // Power and autostart are set before the resize because the resize records both as the
    // original state in its markers.
    if (running) RunGuest();
    VM().autostart = autostart;
    Result<ResizeResourcesResult> resized = Resize();
    ASSERT_TRUE(resized) << resized.error().message();
    // Copies, not references: ResetHost rebuilds the host, and the finished domain and root volume
    // have to outlast that to be put back.
    const testing::FakeDomain done = VM();
    const testing::FakeVolume root = RootVolume();
    ResetHost();
    VM() = done;
    RootVolume() = root;
  }
};

TEST_F(ReconcileResizeTest, ACompletedResizeSucceedsWithTheResultItWouldHaveReturned) {
  // The four combinations of power and autostart, so that each marker value is accepted in a
  // committed resize.
  struct Case {
    bool running;
    bool autostart;
    const char* status;
  } cases[] = {{false, false, "shutoff"}, {false, true, "shutoff"}, {true, true, "running"}, {true, false, "running"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + std::string(c.autostart ? " autostart" : ""));
    ResetHost();
    // An ASSERT inside the helper leaves only the helper. Without this wrapper a failed resize
    // would let the case run on against a host that was not resized.
    ASSERT_NO_FATAL_FAILURE(ResizeVM(c.running, c.autostart));
    OperationEvidence evidence;
    ASSERT_EQ(Verdict(&evidence), "succeeded");
    ResizeResourcesResult result;
    ASSERT_TRUE(json::DecodeLenient(evidence.result, result)) << evidence.result;
    EXPECT_EQ(result.uuid, kUuid);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.originally_running, c.running);
    // The from value can come only from the expected state, as the host already holds the target.
    // Here 2048 MiB is the recorded source, 4096 MiB and 30 GiB are the targets.
    EXPECT_EQ(result.from_memory_mib, 2048u);
    EXPECT_EQ(result.applied_memory_mib, 4096u);
    EXPECT_EQ(result.applied_disk_gib, 30u);
    EXPECT_TRUE(result.power_state_restored);
    EXPECT_TRUE(result.resources_resized);
  }
}

// Each case starts from a finished resize with autostart off, and `perturb` then changes one
// aspect of it. Cases that call ResetHost throw that resize away and start from the untouched
// machine, which is how states without a commit are built.
TEST_F(ReconcileResizeTest, VerdictsOnPartialAndChangedStates) {
  struct Case {
    const char* label;
    bool running;  // the resize ran on a running VM
    std::function<void()> perturb;
    std::string verdict;
  } cases[] = {
      {"interrupted before its definition changed", false, [this] { ResetHost(); }, "inconclusive"},
      {"running marker, domain now off", true, [this] { VM().state = VIR_DOMAIN_SHUTOFF; },
       std::string(kPartial) + "persistent resources committed but the required cold restart has not completed"},
      {"running marker, live definition still the old one", true,
       [this] { VM().live_xml = ResizableDomainXml(ResizableMetadata()); },
       std::string(kPartial) + "persistent resources committed but the active domain does not expose the target "
                               "resources"},
      {"stopped marker, domain now running", false, [this] { VM().state = VIR_DOMAIN_RUNNING; },
       std::string(kPartial) + "persistent resources committed but the originally stopped domain became active"},
      {"autostart changed", false, [this] { VM().autostart = true; },
       std::string(kPartial) + "persistent resources committed but domain autostart was not preserved"},
      {"invalid power marker", false,
       [this] {
         // The element name is part of the search text, so no other "stopped" in the document is
         // hit. Should the text be missing, `replace` throws on the npos position and the case
         // cannot run unperturbed.
         const std::string marker = "resources-transition-original-power>stopped";
         std::string& xml = VM().xml;
         xml.replace(xml.find(marker), marker.size(), "resources-transition-original-power>asleep");
       },
       std::string(kPartial) + "resized resources do not contain valid original lifecycle markers"},
      {"root volume grown, definition untouched, no marker", false,
       [this] {
         // Without the marker the from values are expected, and a capacity of 30 GiB is not among
         // them. The grown disk alone turns an otherwise inconclusive state into a partial one.
         ResetHost();
         RootVolume().capacity = 30 * kGiB;
       },
       std::string(kPartial) + "host evidence shows a partial or conflicting resource resize"},
      {"a second interface", false,
       [this] {
         // Memory, processors and disk are still the from values here. The extra interface makes
         // the definition differ from the managed one, so the verdict is partial and not "may not
         // have begun".
         ResetHost();
         VM().xml = ResizableDomainXml(ResizableMetadata(), resize_testing::kResources,
                                       resize_testing::Interface() + resize_testing::Interface("52:54:00:aa:bb:02"));
       },
       std::string(kPartial) + "host evidence shows a partial or conflicting resource resize"},
      {"marker but the from values", false,
       [this] {
         // The own marker asks for the targets, so the from values conflict with it even though
         // they would be inconclusive without a marker.
         ResetHost();
         ManagedMetadata metadata = ResizableMetadata();
         metadata.resources_transition_id = resize_testing::kOperationId;
         VM().xml = ResizableDomainXml(metadata);
       },
       std::string(kPartial) + "host evidence shows a partial or conflicting resource resize"},
      {"another operation's marker over the targets", false,
       [this] {
         // The definition holds the targets, but a foreign marker makes the reconciler expect the
         // from values. Matching targets alone therefore do not count as this operation's commit.
         std::string& xml = VM().xml;
         const std::string marker = resize_testing::kOperationId;
         xml.replace(xml.find(marker), marker.size(), "op-resize-0002");
       },
       std::string(kPartial) + "host evidence shows a partial or conflicting resource resize"},
      {"a libvirt snapshot", false, [this] { VM().snapshots["s1"] = "<domainsnapshot/>"; }, "inconclusive"},
      {"a managed save image", false, [this] { VM().managed_save_xml = "<domain/>"; }, "inconclusive"},
      {"root volume gone", false, [this] { host_->pools.begin()->second.volumes.clear(); }, "inconclusive"},
  };
  // The last three cases show that a committed resize can still end inconclusive: the snapshot,
  // the save image or the absent volume stops the run before the definition is judged, and
  // ExpectedEvidenceError turns that failure into open evidence.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResetHost();
    ASSERT_NO_FATAL_FAILURE(ResizeVM(c.running, false));
    c.perturb();
    EXPECT_EQ(Verdict(), c.verdict);
  }
}

// The resize is committed in each case, so the run gets past the definition and reaches the read
// that fails. Each expected text names a different step, which shows where the run stopped.
TEST_F(ReconcileResizeTest, ReadFailuresThatAreErrors) {
  struct Case {
    const char* label;
    const char* function;
    std::string verdict;
  } cases[] = {
      // Opening the root context: an unavailable hypervisor is the error.
      {"persistence unreadable", "virDomainIsPersistent", "error: check domain persistence failed"},
      {"autostart unreadable", "virDomainGetAutostart", "error: reconcile resized domain autostart failed"},
      {"activity unreadable", "virDomainIsActive", "error: reconcile resized domain activity failed"},
      {"state unreadable", "virDomainGetState", "error: reconcile resized domain state failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResetHost();
    ASSERT_NO_FATAL_FAILURE(ResizeVM(false, false));
    // Injected only after the resize, so that the failure meets the reconciler and not the resize
    // that prepares the host.
    host_->FailCall(c.function, FakeError(VIR_ERR_OPERATION_FAILED));
    EXPECT_EQ(Verdict(), c.verdict);
  }
  // The live definition of a domain that was running.
  ResetHost();
  // A domain that was stopped returns before its live definition is read, so this failure needs a
  // resize on a running VM.
  ASSERT_NO_FATAL_FAILURE(ResizeVM(true, false));
  // The definition is also read earlier in the run. The count of 3 lets those reads through, and
  // the expected message confirms that the live read is the one that failed.
  host_->FailCallOn("virDomainGetXMLDesc", kUuid, FakeError(VIR_ERR_OPERATION_FAILED), 3);
  EXPECT_EQ(Verdict(), "error: reconcile live resized domain definition failed");
}

// Through the whole inspection of an interrupted run (failed, effect
// possibly applied): untouched it stays open, half done it is a partial
// effect, committed it succeeded.
TEST_F(ReconcileResizeTest, InspectionOfAnInterruptedResize) {
  operation::Record record = ResizeRecord();
  record.state = operation::kStateFailed;
  record.effect_may_have_applied = true;
  record.error = operation::PublicError{.code = "result_unconfirmed", .message = "operation result is unconfirmed"};
  const LocalConfig local;
  // The host view is built anew on each call, because ResizeVM resets the fake host between
  // inspections and an earlier api or connection may no longer belong to it.
  auto inspect = [&] {
    const InspectionHost host{.api = host_->Api(), .conn = host_->Connection(), .local = local, .traffic = nullptr};
    Result<OperationInspection> inspection = InspectOperation(Background(), host, record, 1700000000);
    EXPECT_TRUE(inspection) << inspection.error().message();
    // A failed inspection is recorded by the EXPECT above; the empty value lets the test go on
    // without reading a missing result.
    return inspection.value_or(OperationInspection{});
  };

  // No marker and the from values in place: the evidence stays open, and so does the outcome.
  const OperationInspection untouched = inspect();
  EXPECT_EQ(untouched.outcome, "uncertain");
  EXPECT_EQ(untouched.effect_resolution, "inconclusive");

  ASSERT_NO_FATAL_FAILURE(ResizeVM(true, true));
  VM().state = VIR_DOMAIN_SHUTOFF;  // the restart never happened
  // The definition is committed but the domain is off, so the effect is known to be partial while
  // the outcome remains uncertain.
  const OperationInspection half = inspect();
  EXPECT_EQ(half.outcome, "uncertain");
  EXPECT_EQ(half.effect_resolution, "partial");
  EXPECT_EQ(half.error_code, "resources_partially_resized");

  // Switching the state back is enough, because the markers, autostart and live definition left by
  // the resize are still in place.
  VM().state = VIR_DOMAIN_RUNNING;
  const OperationInspection committed = inspect();
  EXPECT_EQ(committed.outcome, "succeeded");
  EXPECT_EQ(committed.effect_resolution, "applied");
}

// Checks the helpers on their own: success carries a serialized result, failure carries code and
// message without a result, and ExpectedEvidenceError separates errors to pass on from those that
// leave the question open.
TEST(ExpectedEvidenceTest, TheThreeAnswers) {
  Result<OperationEvidence> success = ResolvedExpectedSuccess(DeleteVMResult{.deleted = true});
  ASSERT_TRUE(success);
  EXPECT_TRUE(success->concluded && success->succeeded);
  // Only `deleted` was set; the two fields left false are still written.
  EXPECT_EQ(success->result, R"({"deleted":true,"managed_artifacts_absent":false,"forced":false})");

  const OperationEvidence failure = ResolvedExpectedFailure("resources_partially_resized", "partial");
  EXPECT_TRUE(failure.concluded);
  EXPECT_FALSE(failure.succeeded);
  EXPECT_TRUE(failure.result.empty());
  EXPECT_EQ(failure.error_code, "resources_partially_resized");
  EXPECT_EQ(failure.message, "partial");

  struct Case {
    const char* label;
    Error error;
    // True when the error comes back as the Result's error, false when it becomes inconclusive
    // evidence. The kind decides and not the code: both "libvirt_unavailable" and a wrapped
    // "libvirt_error" are passed on because their kind is unavailable.
    bool passed_on;
  } cases[] = {
      {"unavailable hypervisor error", NewError(ErrUnavailable(), "libvirt_unavailable", "libvirt is unavailable"),
       true},
      {"unavailable kind itself", ErrUnavailable(), true},
      {"wrapped unavailable", Wrap("read", NewError(ErrUnavailable(), "libvirt_error", "read failed")), true},
      {"conflict", NewError(ErrConflict(), "managed_metadata_missing", "domain is not managed by Zarn Cloud"), false},
      {"not found", NewError(ErrNotFound(), "vm_not_found", "virtual machine was not found"), false},
      {"plain error", NewError("parse libvirt domain XML: bad"), false},
  };
  for (const Case& c : cases) {
    Result<OperationEvidence> answered = ExpectedEvidenceError(c.error);
    EXPECT_EQ(!answered.has_value(), c.passed_on) << c.label;
    if (answered) {
      EXPECT_FALSE(answered->concluded) << c.label;
    }
  }
}

}  // namespace
}  // namespace zarn::hypervisor
