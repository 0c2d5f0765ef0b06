// The resource resize on the fake libvirt host: a stopped and a running
// machine resized, the refusals before any change, the stop and its
// failures (the wait bounded by the operation's deadline), refusals after
// the stop that start the machine again, and the commit's failures, each
// with its failure class.
#include "agent/hypervisor/reconfigure/resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/reconfigure/resize_host_fixture.h"
#include "agent/hypervisor/reconfigure/resize_power.h"
#include "agent/hypervisor/reconfigure/seed_host_fixture.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

using namespace std::chrono_literals;
using managed_domain_testing::Describe;
using resize_testing::kGiB;
using resize_testing::kOperationId;
using resize_testing::kUuid;
using resize_testing::ResizableDomainXml;
using resize_testing::ResizableMetadata;
using resize_testing::ResizeRequest;
using seed_testing::Code;
using seed_testing::NotApplied;
using testing::FakeError;

constexpr ResourceValues kSource{.vcpus = 2, .memory_mib = 2048, .disk_gib = 20, .bandwidth_mbps = 100};
// The same numbers as the targets of ResizeRequest(), so DefinitionShows(kTargets) holds after a
// resize with the default request.
constexpr ResourceValues kTargets{.vcpus = 4, .memory_mib = 4096, .disk_gib = 30, .bandwidth_mbps = 200};

// Adds two questions that the tests ask after a run: which resources the host now shows, and
// whether any changing call was made.
class ResizeTest : public resize_testing::ResizeHostTest {
 protected:
  // The persistent definition shows these resources on the root volume.
  bool DefinitionShows(const ResourceValues& resources) {
    // Combines the stored definition and its metadata with the present capacity of the volume, so
    // a resize that changed only one of the two sides does not pass.
    const ManagedDomainDocument definition = Definition();
    return ManagedDefinitionMatchesResources(definition.document, definition.metadata, RootVolume().capacity,
                                             resources);
  }
  // Nothing that changes the host was called.
  bool Untouched() {
    // The counts belong to the present host, and ResetHost starts a new one, so a row of a table
    // is not charged with the calls of the row before it.
    return host_->CallCount("virDomainShutdownFlags") == 0 && host_->CallCount("virStorageVolResize") == 0 &&
           host_->CallCount("virDomainDefineXML") == 0 && host_->CallCount("virDomainCreate") == 0 &&
           host_->CallCount("virDomainSetAutostart") == 0;
  }
};

TEST_F(ResizeTest, AStoppedOrCrashedMachineIsResizedAndStaysOff) {
  // Both states take the same path through the stop: no request is sent, and the machine counts as
  // not running.
  for (int state : {VIR_DOMAIN_SHUTOFF, VIR_DOMAIN_CRASHED}) {
    ResetHost();
    // A crashed domain is inactive on a real host as well.
    VM().state = state;
    if (state == VIR_DOMAIN_CRASHED) {
      // The stop reads the state first and the activity second. Changing the state just before the
      // second read lets it see a crashed domain that is nevertheless inactive.
      host_->BeforeCall("virDomainIsActive", [this] { VM().state = VIR_DOMAIN_SHUTOFF; });
    }
    Result<ResizeResourcesResult> resized = Resize();
    ASSERT_TRUE(resized) << Describe(resized.error());
    EXPECT_EQ(resized->uuid, kUuid);
    // The restore reports this fixed text for a machine that was off, so the crashed one ends with
    // the same status.
    EXPECT_EQ(resized->status, "shutoff");
    EXPECT_FALSE(resized->originally_running);
    // True here although nothing was started: staying off is the power state to be restored.
    EXPECT_TRUE(resized->power_state_restored);
    EXPECT_TRUE(resized->resources_resized);
    EXPECT_EQ(resized->from_vcpu, 2u);
    EXPECT_EQ(resized->applied_vcpu, 4u);
    EXPECT_EQ(resized->applied_memory_mib, 4096u);
    EXPECT_EQ(resized->applied_disk_gib, 30u);
    EXPECT_EQ(resized->applied_bandwidth_mbps, 200u);

    EXPECT_EQ(host_->CallCount("virDomainShutdownFlags"), 0);
    EXPECT_EQ(host_->CallCount("virDomainCreate"), 0);
    EXPECT_EQ(RootVolume().capacity, 30 * kGiB);
    // A single entry means a single call. Flags of 0 make libvirt take the size as the new
    // absolute capacity in bytes, not as an amount to add.
    EXPECT_EQ(host_->FlagsOf("virStorageVolResize"), std::vector<unsigned int>{0});
    EXPECT_TRUE(DefinitionShows(kTargets));
    const ManagedMetadata metadata = Definition().metadata;
    EXPECT_EQ(metadata.resources_transition_id, kOperationId);
    // The marker has no separate word for a crashed machine; it is recorded as stopped too.
    EXPECT_EQ(metadata.resources_transition_original_power, "stopped");
    EXPECT_EQ(metadata.resources_transition_original_autostart, "disabled");
    EXPECT_FALSE(VM().autostart);
  }
}

// Follows the longest successful path: graceful stop, growth of the volume, new definition, cold
// start, with the autostart flag the same at the end as before.
TEST_F(ResizeTest, ARunningMachineIsStoppedByACPIResizedAndStartedAgain) {
  RunGuest();
  VM().autostart = true;
  Result<ResizeResourcesResult> resized = Resize();
  ASSERT_TRUE(resized) << Describe(resized.error());
  EXPECT_EQ(resized->status, "running");
  EXPECT_TRUE(resized->originally_running);
  EXPECT_TRUE(resized->power_state_restored);

  // The list compares equal only if there was exactly one request, and if it asked for the ACPI
  // power button and no other shutdown method.
  EXPECT_EQ(host_->FlagsOf("virDomainShutdownFlags"), std::vector<unsigned int>{VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN});
  EXPECT_EQ(host_->CallCount("virDomainDestroyFlags"), 0) << "never forced off";
  EXPECT_EQ(host_->CallCount("virDomainCreate"), 1);
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  EXPECT_TRUE(VM().autostart);
  EXPECT_TRUE(DefinitionShows(kTargets));
  const ManagedMetadata metadata = Definition().metadata;
  EXPECT_EQ(metadata.resources_transition_original_power, "running");
  // Autostart was switched on before the call, so this marker must differ from the disabled of the
  // stopped machine above.
  EXPECT_EQ(metadata.resources_transition_original_autostart, "enabled");
  // The definition changed only after the domain was off.
  const std::vector<std::string>& calls = host_->Calls();
  // The host logs each call as its name, a space and its subject. A shutdown entry that is missing
  // would leave this at the end of the list and fail the comparison below.
  const auto shutdown = std::find(calls.begin(), calls.end(), "virDomainShutdownFlags " + std::string(kUuid));
  const auto define = std::find(calls.begin(), calls.end(), "virDomainDefineXML ");
  EXPECT_LT(shutdown, define);
}

// Growing to the present size is skipped, not sent to libvirt as a call without effect. The
// request is still valid and the run succeeds.
TEST_F(ResizeTest, EqualDiskSizesLeaveTheVolumeAlone) {
  ResizeResourcesRequest request = ResizeRequest();
  // Resize() derives the descriptor from this same request, so the changed target does not count
  // as a mismatch.
  request.target_disk_gib = request.from_disk_gib;
  Result<ResizeResourcesResult> resized = Resize(request);
  ASSERT_TRUE(resized) << Describe(resized.error());
  EXPECT_EQ(host_->CallCount("virStorageVolResize"), 0);
  EXPECT_EQ(RootVolume().capacity, 20 * kGiB);
  EXPECT_EQ(Definition().metadata.disk_gib, 20u);
}

// Each row must be refused while the host is still as it was arranged: the definition is
// identical, no changing call was made, and the error is classed as not applied, not as uncertain.
TEST_F(ResizeTest, RefusalsBeforeAnyChangeAreNotApplied) {
  // Starts from metadata that would pass and replaces the whole document, so the one change a row
  // makes is the only reason for the refusal.
  auto with_metadata = [this](const std::function<void(ManagedMetadata&)>& change) {
    ManagedMetadata metadata = ResizableMetadata();
    change(metadata);
    VM().xml = ResizableDomainXml(metadata);
  };
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string failure;
    // Most rows use the ordinary request; the last one supplies its own.
    ResizeResourcesRequest request = ResizeRequest();
  } cases[] = {
      {"paused", [this] { VM().state = VIR_DOMAIN_PAUSED; },
       "vm_state_not_upgradeable: virtual machine must be running normally or shut off before resource resize"},
      {"running by its state, inactive by its activity",
       [this] {
         RunGuest();
         // The state read still says running and the activity read then says inactive. The stop
         // has to refuse before it sends a request, which Untouched() confirms.
         host_->BeforeCall("virDomainIsActive", [this] { VM().state = VIR_DOMAIN_SHUTOFF; });
       },
       "vm_state_changed: virtual machine power state changed before resource resize"},
      {"two interfaces, running",
       [this] {
         // The machine runs, so this also shows that the layout is examined before the stop: a
         // machine that cannot be resized is not shut down to find that out.
         RunGuest();
         VM().xml = ResizableDomainXml(ResizableMetadata(), resize_testing::kResources,
                                       resize_testing::Interface() + resize_testing::Interface("52:54:00:aa:bb:02"));
       },
       "resource_layout_changed: managed VM resource definition is incomplete"},
      {"snapshot entry", [&] { with_metadata([](ManagedMetadata& m) { m = managed_domain_testing::GoodMetadata(); }); },
       "snapshots_present: resource resize is blocked while managed snapshots exist"},
      {"pending cleanup",
       [&] {
         with_metadata([](ManagedMetadata& m) {
           m.pending_cleanup_volume = "vreinstall-0f8fad5bd9cb469fa16570867728950e-0123456789abcdef.qcow2";
         });
       },
       "disk_cleanup_pending: resource resize is blocked while system disk cleanup is pending"},
      {"rescue", [&] { with_metadata([](ManagedMetadata& m) { m.rescue_template_id = std::string(32, 'c'); }); },
       "rescue_active: resource resize is blocked while rescue boot is staged or active"},
      {"libvirt snapshot", [this] { VM().snapshots["s1"] = "<domainsnapshot/>"; },
       "snapshots_present: operation is blocked while snapshots exist"},
      {"volume not of the from size", [this] { RootVolume().capacity = 21 * kGiB; },
       "invalid_qcow2_volume: managed qcow2 volume capacity is invalid"},
      {"definition shows other vCPUs",
       [this] {
         // One vCPU more than the from_vcpu of the request, in a layout that is otherwise
         // supported. Going ahead would overwrite a change the caller does not know about.
         VM().xml = ResizableDomainXml(ResizableMetadata(), "<memory unit='KiB'>2097152</memory><vcpu>3</vcpu>");
       },
       "resource_state_changed: host resources no longer match the requested source values"},
      {"metadata records another bandwidth", [&] { with_metadata([](ManagedMetadata& m) { m.bandwidth_mbps = 50; }); },
       "resource_state_changed: host resources no longer match the requested source values"},
      {"autostart unreadable",
       [this] { host_->FailCall("virDomainGetAutostart", FakeError(VIR_ERR_OPERATION_FAILED)); },
       "libvirt_error: read resource resize domain autostart failed"},
      {"shutdown not confirmed", [] {},
       "shutdown_confirmation_required: confirm_shutdown must be true",
       [] {
         // The guest is not started in this row, so the confirmation is required even for a
         // machine that is off.
         ResizeResourcesRequest r = ResizeRequest();
         r.confirm_shutdown = false;
         return r;
       }()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Ends the previous host through TearDown, so the check for leaked libvirt handles runs for
    // each row and not only at the end of the test.
    ResetHost();
    c.arrange();
    // Taken after the arrangement, which in several rows replaces the document.
    const std::string before = VM().xml;
    Result<ResizeResourcesResult> resized = Resize(c.request);
    ASSERT_FALSE(resized);
    EXPECT_EQ(Describe(resized.error()), c.failure);
    EXPECT_TRUE(NotApplied(resized.error()));
    EXPECT_TRUE(Untouched());
    EXPECT_EQ(VM().xml, before);
    // One row changes the capacity itself to 21 GiB and is exempt; in the others the volume must
    // still have its 20 GiB.
    EXPECT_EQ(RootVolume().capacity == 20 * kGiB || std::string(c.label) == "volume not of the from size", true);
  }
}

TEST_F(ResizeTest, TheRequestMustRepeatItsDescriptor) {
  ResizeResourcesRequest request = ResizeRequest();
  // The context keeps a descriptor with 4096 MiB while the request is then changed to 8192, so the
  // two disagree. ResizeResources is called directly because the Resize() helper would build a
  // matching descriptor.
  const Context ctx = operation::WithExpectedState(Background(), resize_testing::ResizeDescriptor(request));
  request.target_memory_mib = 8192;
  Result<ResizeResourcesResult> mismatched = ResizeResources(ctx, host_->Api(), host_->Connection(), kUuid, request);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(Describe(mismatched.error()),
            "reconciliation_descriptor_mismatch: resource resize request does not match its durable reconciliation "
            "descriptor");
  EXPECT_TRUE(NotApplied(mismatched.error()));

  // A plain background context carries no descriptor. Without one the operation could not be
  // reconciled later, so it is refused just like a mismatch.
  Result<ResizeResourcesResult> missing = ResizeResources(Background(), host_->Api(), host_->Connection(), kUuid, request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), "reconciliation_descriptor_missing");
  EXPECT_TRUE(NotApplied(missing.error()));
  EXPECT_TRUE(Untouched());
}

// The stop's own failures, with a short limit: a guest that ignores the
// power button, a refused request, a wait that cannot read the domain.
TEST_F(ResizeTest, AFailedStopIsUncertainAndNeverForcesOrRestarts) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    const char* code;
  } cases[] = {
      {"guest ignores the button", [] {}, "upgrade_shutdown_timeout"},
      {"request refused, guest keeps running",
       [this] { host_->FailCall("virDomainShutdownFlags", FakeError(VIR_ERR_OPERATION_FAILED)); },
       "upgrade_shutdown_request_failed"},
      {"activity unreadable while waiting",
       [this] { host_->FailCall("virDomainIsActive", FakeError(VIR_ERR_OPERATION_FAILED), 2); },
       "upgrade_shutdown_ambiguous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResetHost();
    // Set by hand and not through RunGuest(), whose hook would power the guest off at the request.
    VM().state = VIR_DOMAIN_RUNNING;
    c.arrange();
    // The stop is called directly so that the limit can be 1 s; a full Resize() would wait for up
    // to kResizeShutdownWait, which is 600 s.
    Domain domain = OwnDomain(host_->Api(), host_->Api().virDomainLookupByUUIDString(host_->Connection(), kUuid));
    bool started = false;
    Result<bool> stopped =
        StopForResourceResize(Background(), host_->Api(), domain.get(), 1s, [&started] { started = true; });
    domain.Reset();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(Code(stopped.error()), c.code);
    EXPECT_TRUE(operation::IsUncertain(stopped.error()));
    // True even where libvirt refused the request, because the mark is set before the call and a
    // refusal does not prove that the guest was never asked.
    EXPECT_TRUE(started);
    // The guest was never off, so there is nothing to restart, and forcing it is not an option:
    // neither call may appear.
    EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
    EXPECT_EQ(host_->CallCount("virDomainDestroyFlags"), 0);
    EXPECT_EQ(host_->CallCount("virDomainCreate"), 0);
  }
}

// The wait may last 600 s; an operation whose deadline comes first stops
// waiting at the deadline and leaves the result open.
TEST_F(ResizeTest, TheShutdownWaitEndsAtTheOperationsDeadline) {
  VM().state = VIR_DOMAIN_RUNNING;  // and ignores the power button
  // 1.5 s against the 600 s limit: the remaining time is the shorter of the two and becomes the
  // wait.
  auto [ctx, cancel] = WithTimeout(Background(), 1500ms);
  const auto begin = std::chrono::steady_clock::now();
  Result<ResizeResourcesResult> resized = Resize(ResizeRequest(), ctx);
  const auto waited = std::chrono::steady_clock::now() - begin;
  cancel();
  ASSERT_FALSE(resized);
  // Not upgrade_shutdown_timeout, which is kept for a guest that had the full wait and did not use
  // it.
  EXPECT_EQ(Describe(resized.error()),
            "upgrade_shutdown_ambiguous: automatic graceful shutdown result could not be confirmed; no force "
            "power-off was attempted");
  EXPECT_TRUE(operation::IsUncertain(resized.error()));
  // The deadline stays reachable as the cause beneath the public code, so a caller can tell it
  // from a lost connection.
  EXPECT_TRUE(Is(resized.error(), DeadlineExceeded()));
  // A loose bound that leaves room for a slow test machine but is still far below 600 s.
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(host_->CallCount("virDomainShutdownFlags"), 1);
  // The sum is zero only if each count is. No start is attempted either: the guest may still be
  // shutting down.
  EXPECT_EQ(host_->CallCount("virStorageVolResize") + host_->CallCount("virDomainDefineXML") +
                host_->CallCount("virDomainCreate"),
            0);
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
}

// Only a deadline bounds the wait: a cancelled operation without one still
// waits for the guest (here it powers off at the third look).
TEST_F(ResizeTest, CancellationAloneDoesNotCutTheShutdownWait) {
  VM().state = VIR_DOMAIN_RUNNING;
  // Counts activity reads. The first is the check before the request, so the guest is still on
  // when the wait begins.
  int looks = 0;
  host_->AfterCall("virDomainIsActive", [this, &looks] {
    if (++looks == 3) VM().state = VIR_DOMAIN_SHUTOFF;
  });
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the stop is even called, which is the strongest case: a stop that heeded the
  // cancellation would fail at once.
  cancel();
  Domain domain = OwnDomain(host_->Api(), host_->Api().virDomainLookupByUUIDString(host_->Connection(), kUuid));
  // The context has no deadline, so the whole limit of 5 s applies.
  Result<bool> stopped = StopForResourceResize(ctx, host_->Api(), domain.get(), 5s, [] {});
  domain.Reset();
  ASSERT_TRUE(stopped) << Describe(stopped.error());
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(VM().state, VIR_DOMAIN_SHUTOFF);
}

// A guest that powers off within the deadline is resized as usual.
TEST_F(ResizeTest, AGuestThatStopsBeforeTheDeadlineIsResized) {
  RunGuest();
  // Shorter than 600 s, so the wait is cut to the deadline here too; a guest that stops in time
  // must not be reported as cut short.
  auto [ctx, cancel] = WithTimeout(Background(), 30s);
  Result<ResizeResourcesResult> resized = Resize(ResizeRequest(), ctx);
  cancel();
  ASSERT_TRUE(resized) << Describe(resized.error());
  EXPECT_EQ(resized->status, "running");
}

// Refusals once a running machine was stopped: it is started again and the
// refusal is definite, unless that start fails.
TEST_F(ResizeTest, ARefusalAfterTheStopStartsTheMachineAgain) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string failure;
    // Set for the row whose restart fails. In the others the machine is back as it was, so the
    // refusal can be definite.
    bool uncertain;
  } cases[] = {
      {"autostart changed while stopping",
       [this] { host_->AfterCall("virDomainShutdownFlags", [this] { VM().autostart = true; }); },
       "resource_state_changed: domain autostart changed during resource resize preflight", false},
      {"snapshot entry added while stopping",
       [this] {
         host_->AfterCall("virDomainShutdownFlags",
                         [this] { VM().xml = ResizableDomainXml(managed_domain_testing::GoodMetadata()); });
       },
       "snapshots_present: resource resize is blocked while managed snapshots exist", false},
      {"definition changed while stopping",
       [this] {
         // The third vCPU appears only after the preflight has passed. Only a second reading of
         // the definition after the stop can notice it.
         host_->AfterCall("virDomainShutdownFlags", [this] {
           VM().xml = ResizableDomainXml(ResizableMetadata(), "<memory unit='KiB'>2097152</memory><vcpu>3</vcpu>");
         });
       },
       "resource_state_changed: host resources changed during resource resize preflight", false},
      {"root disk moved while stopping",
       [this] {
         host_->AfterCall("virDomainShutdownFlags", [this] {
           std::string xml = VM().xml;
           const std::string path = "/var/lib/zarn/managed/" + RootVolumeName(kUuid);
           // Changes the directory and keeps the file name, so a check of the name alone would
           // miss the move.
           xml.replace(xml.find(path), path.size(), "/srv/elsewhere/" + RootVolumeName(kUuid));
           VM().xml = xml;
         });
       },
       "resource_state_changed: managed system disk changed during resource resize preflight", false},
      {"started by someone before the resize",
       [this] {
         int reads = 0;
         // The counter is captured by value and the lambda is mutable, because the local variable
         // is gone once the arrangement returns. The second read comes after the stop, so the
         // machine starts in the short gap before the volume is touched.
         host_->AfterCall("virDomainGetAutostart", [this, reads]() mutable {
           if (++reads == 2) VM().state = VIR_DOMAIN_RUNNING;
         });
       },
       "vm_state_changed: virtual machine became active before resource resize", false},
      {"restart fails",
       [this] {
         // Causes the same refusal as the first row and also makes the restart fail, so the
         // machine stays off and the result becomes uncertain.
         host_->AfterCall("virDomainShutdownFlags", [this] { VM().autostart = true; });
         host_->FailCall("virDomainCreate", FakeError(VIR_ERR_OPERATION_FAILED));
       },
       "resource_state_changed: domain autostart changed during resource resize preflight", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResetHost();
    // Called before the arrangement; the hooks that a row adds to the shutdown call work beside
    // the one that powers the guest off.
    RunGuest();
    c.arrange();
    Result<ResizeResourcesResult> resized = Resize();
    ASSERT_FALSE(resized);
    // Compares only the start of the text, because the failure of the restart may be joined behind
    // the refusal.
    EXPECT_EQ(Describe(resized.error()).find(c.failure), 0u) << Describe(resized.error());
    EXPECT_EQ(operation::IsUncertain(resized.error()), c.uncertain);
    // Definite is not the same as not applied: the guest was shut down and started again, which is
    // more than nothing.
    EXPECT_FALSE(NotApplied(resized.error()));
    EXPECT_EQ(VM().state == VIR_DOMAIN_RUNNING, !c.uncertain);
    EXPECT_EQ(host_->CallCount("virStorageVolResize") + host_->CallCount("virDomainDefineXML"), 0);
    EXPECT_EQ(RootVolume().capacity, 20 * kGiB);
  }
}

TEST_F(ResizeTest, AFailedAutostartSetIsNoFailureWhenTheFlagReadsRight) {
  RunGuest();
  VM().autostart = true;
  // The flag was on before and is still on after the new definition, so the failed call changed
  // nothing that matters; the value read back decides.
  host_->FailCall("virDomainSetAutostart", FakeError(VIR_ERR_OPERATION_FAILED));
  Result<ResizeResourcesResult> resized = Resize();
  ASSERT_TRUE(resized) << Describe(resized.error());
  EXPECT_TRUE(VM().autostart);
}

TEST_F(ResizeTest, AnAutostartThatReadsWrongFailsUncertainAfterTheRestart) {
  RunGuest();
  VM().autostart = true;
  // Now the new definition loses the flag and the set that should restore it fails, so the value
  // read back is wrong.
  host_->AfterCall("virDomainDefineXML", [this] { VM().autostart = false; });
  host_->FailCall("virDomainSetAutostart", FakeError(VIR_ERR_OPERATION_FAILED));
  Result<ResizeResourcesResult> resized = Resize();
  ASSERT_FALSE(resized);
  EXPECT_EQ(Describe(resized.error()),
            "resource_resize_autostart_unconfirmed: new resources were committed but domain autostart preservation was "
            "not confirmed");
  EXPECT_TRUE(operation::IsUncertain(resized.error()));
  // The wrong flag does not keep the machine off: it is started again before the failure is
  // returned.
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);
  EXPECT_TRUE(DefinitionShows(kTargets));

  // Without a failed set, the cause names the mismatch.
  ResetHost();
  RunGuest();
  // The original flag is off here. The set succeeds and the flag then turns on, so there is no
  // libvirt error to give as the cause.
  host_->AfterCall("virDomainSetAutostart", [this] { VM().autostart = true; });
  Result<ResizeResourcesResult> flipped = Resize();
  ASSERT_FALSE(flipped);
  EXPECT_EQ(Code(flipped.error()), "resource_resize_autostart_unconfirmed");
  // Searches the causes below the public error. Returning nullopt moves on to the next node, and
  // the first value ends the search.
  const std::optional<bool> mismatch = FindAnswer(flipped.error(), [](const ErrorNode& node) -> std::optional<bool> {
    if (node.PublicCode() == std::optional<std::string>("resource_resize_autostart_mismatch")) return true;
    return std::nullopt;
  });
  EXPECT_TRUE(mismatch.value_or(false));
}

// From the commit on every failure is uncertain and nothing is undone.
TEST_F(ResizeTest, CommitFailuresAreUncertain) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string failure;
    // Shows how far the commit came: 20 GiB if the volume did not grow, 30 GiB if the failure came
    // after the growth. The 25 GiB row has a volume of neither size.
    unsigned long long capacity_after;
    bool started_again;
  } cases[] = {
      {"growth refused", [this] { host_->FailCall("virStorageVolResize", FakeError(VIR_ERR_OPERATION_FAILED)); },
       "libvirt_error: grow managed system disk failed", 20 * kGiB, false},
      {"growth lost the connection",
       [this] { host_->FailCall("virStorageVolResize", FakeError(VIR_ERR_NO_CONNECT)); },
       "libvirt_unavailable: libvirt is unavailable", 20 * kGiB, false},
      {"volume did not grow", [this] { host_->AfterCall("virStorageVolResize", [this] { RootVolume().capacity = 25 * kGiB; }); },
       "invalid_qcow2_volume: managed qcow2 volume capacity is invalid", 25 * kGiB, false},
      {"definition refused", [this] { host_->FailCall("virDomainDefineXML", FakeError(VIR_ERR_XML_ERROR)); },
       "libvirt_error: persist resized VM resources failed", 30 * kGiB, false},
      {"definition read back without the commit",
       [this] {
         // Puts the old document back after the define call has succeeded. Success of the call is
         // therefore not enough: the definition is read again and must carry the transition.
         host_->AfterCall("virDomainDefineXML", [this] { VM().xml = ResizableDomainXml(ResizableMetadata()); });
       },
       "resource_resize_observation_failed: resized resources did not expose the committed transition", 30 * kGiB,
       false},
      {"cold start refused", [this] { host_->FailCall("virDomainCreate", FakeError(VIR_ERR_OPERATION_FAILED)); },
       "upgrade_restart_unconfirmed: new resources were committed but the automatic cold start was not confirmed",
       30 * kGiB, false},
      {"cold start ends paused",
       [this] { host_->AfterCall("virDomainCreate", [this] { VM().state = VIR_DOMAIN_PAUSED; }); },
       "upgrade_restart_unconfirmed: new resources were committed but the domain did not reach a running state",
       30 * kGiB, true},
      {"cold start unconfirmable",
       [this] {
         // The inner failure is armed only when the start has been called, because the activity
         // reads before it must still succeed.
         host_->AfterCall("virDomainCreate",
                         [this] { host_->FailCall("virDomainIsActive", FakeError(VIR_ERR_OPERATION_FAILED)); });
       },
       "upgrade_restart_ambiguous: cold-start result could not be confirmed", 30 * kGiB, true},
      {"live definition still the old one",
       [this] { host_->AfterCall("virDomainCreate", [this] { VM().live_xml = ResizableDomainXml(ResizableMetadata()); }); },
       "resource_resize_live_observation_failed: cold-started domain did not expose the committed resources",
       30 * kGiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResetHost();
    RunGuest();
    c.arrange();
    Result<ResizeResourcesResult> resized = Resize();
    ASSERT_FALSE(resized);
    EXPECT_EQ(Describe(resized.error()), c.failure);
    // Holds even for a growth that libvirt refused outright: once the commit has begun no failure
    // is reported as definite.
    EXPECT_TRUE(operation::IsUncertain(resized.error()));
    EXPECT_EQ(RootVolume().capacity, c.capacity_after);
    // A paused domain counts as started again. The rows that fail before the cold start leave the
    // machine off, unlike the refusals in the earlier table.
    EXPECT_EQ(VM().state != VIR_DOMAIN_SHUTOFF, c.started_again);
  }
}

TEST_F(ResizeTest, AStoppedMachineThatStartsDuringTheResizeIsReported) {
  // The machine is off during the stop check and comes up right after the new definition, so the
  // restore finds it active. It is reported and not shut down again.
  host_->AfterCall("virDomainDefineXML", [this] { VM().state = VIR_DOMAIN_RUNNING; });
  Result<ResizeResourcesResult> resized = Resize();
  ASSERT_FALSE(resized);
  EXPECT_EQ(Describe(resized.error()),
            "vm_state_changed: virtual machine became active during the stopped resource resize");
  EXPECT_TRUE(operation::IsUncertain(resized.error()));
}

}  // namespace
}  // namespace zarn::hypervisor
