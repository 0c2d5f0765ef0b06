/*
 * Changes a VM's CPUs, memory, system disk size and bandwidth by rewriting its persistent
 * definition while it is stopped. ResizeResources first plans without touching the domain, then
 * stops it, reads everything again and only then commits. A refusal between the stop and the
 * commit brings back the original power state; once CommitResize runs, each failure is reported as
 * uncertain instead. The ResizePlan carries the handles, the expected values and the first
 * autostart reading through all these steps.
 */
#include "agent/hypervisor/reconfigure/resize.h"

#include <optional>
#include <string>
#include <utility>

#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/reconfigure/resize_document.h"
#include "agent/hypervisor/reconfigure/resize_power.h"
#include "agent/hypervisor/reconfigure/seed_replace.h"
#include "agent/hypervisor/resource_resize.h"
#include "agent/hypervisor/snapshot/root_context.h"
#include "agent/hypervisor/storage/references.h"
#include "agent/operation/failure.h"
#include "base/files/path.h"

namespace zarn::hypervisor {
namespace {

constexpr std::string_view kResizeKind = "resize-resources";

Error Translated(const LibvirtApi& api, std::string_view call, std::string_view step) {
  return TranslateLibvirtError(step, CaptureLibvirtError(api, call));
}

// Marks a failure once only: an error that is uncertain already is passed on unchanged.
Error Uncertain(const Error& error) {
  return operation::IsUncertain(error) ? error : operation::MarkUncertain(error);
}

// The cause is optional, because most callers find a plain difference between values and have no
// underlying error to attach.
Error StateChanged(const char* message, std::optional<Error> cause = std::nullopt) {
  return NewError(ErrConflict(), "resource_state_changed", message, std::move(cause));
}

// Compares source and target values alike. The later steps work from the expected state and not
// from the request, so a difference let through here would resize the VM to values the caller did
// not ask for.
bool RequestMatchesExpected(const ResizeResourcesRequest& request, const operation::ExpectedState& expected) {
  return request.from_vcpu == expected.from_vcpus && request.target_vcpu == expected.target_vcpus &&
         request.from_memory_mib == expected.from_memory_mib &&
         request.target_memory_mib == expected.target_memory_mib &&
         request.from_disk_gib == expected.from_disk_gib && request.target_disk_gib == expected.target_disk_gib &&
         request.from_bandwidth_mbps == expected.from_bandwidth_mbps &&
         request.target_bandwidth_mbps == expected.target_bandwidth_mbps;
}

// What blocks a resize in the managed metadata.
Result<void> CheckBlockers(const ManagedMetadata& metadata) {
  // The first blocker found is the one reported. The check runs in the plan and again after the
  // stop, since a snapshot, a pending cleanup or a rescue can appear in between.
  if (!metadata.snapshots.empty()) {
    return Fail(NewError(ErrConflict(), "snapshots_present", "resource resize is blocked while managed snapshots exist"));
  }
  if (!metadata.pending_cleanup_volume.empty()) {
    return Fail(NewError(ErrConflict(), "disk_cleanup_pending",
                         "resource resize is blocked while system disk cleanup is pending"));
  }
  if (!metadata.rescue_template_id.empty()) {
    return Fail(NewError(ErrConflict(), "rescue_active",
                         "resource resize is blocked while rescue boot is staged or active"));
  }
  return {};
}

Result<bool> ReadAutostart(const LibvirtApi& api, virDomainPtr domain, std::string_view step) {
  int autostart = 0;
  if (api.virDomainGetAutostart(domain, &autostart) < 0) return Fail(Translated(api, "virDomainGetAutostart", step));
  return autostart == 1;
}

// For example, 20 GiB becomes 21474836480 bytes. The product fits 64 bits for sizes below 2^34
// GiB.
uint64_t GiBBytes(uint64_t gib) { return gib * kBytesPerGiB; }

// Everything read before the first change.
struct ResizePlan {
  // Source of the transition id and of all old and new sizes that the later steps use.
  operation::ExpectedState expected;
  // The plan keeps the domain and root volume handles alive; the later steps only borrow the raw
  // pointers, so the plan has to outlive them.
  Domain domain;
  ManagedRootContext root;
  // Read before the stop. It is both the value RecheckStopped compares with and the one
  // PreserveAutostart sets on the new definition.
  bool autostart = false;
};

// Steps before the domain is touched; failures are returned as they are.
Result<ResizePlan> PlanResize(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                              const ResizeResourcesRequest& request) {
  // The request and the expected state are checked before the domain is looked up, so a bad
  // request costs no libvirt call.
  if (Result<void> valid = ValidateResizeResources(request); !valid) return Fail(valid.error());
  Result<operation::ExpectedState> expected = ExpectedMutationState(ctx, kResizeKind);
  if (!expected) return Fail(expected.error());
  if (!RequestMatchesExpected(request, *expected)) {
    return Fail(NewError(ErrConflict(), "reconciliation_descriptor_mismatch",
                         "resource resize request does not match its durable reconciliation descriptor"));
  }
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  Result<ManagedRootContext> root = OpenManagedRootContext(api, conn, domain->get());
  if (!root) return Fail(root.error());
  if (Result<void> free = CheckBlockers(root->metadata); !free) return Fail(free.error());
  Result<virStorageVolInfo> volume =
      ValidateQCOW2Volume(api, root->root_volume.get(), GiBBytes(expected->from_disk_gib));
  if (!volume) return Fail(volume.error());
  // A layout the resize cannot edit never matches; its own refusal says why.
  if (Result<void> layout = CheckResourceLayout(root->document); !layout) return Fail(layout.error());
  // Compares the host with the source values, using the capacity libvirt reports for the volume.
  // If the host has already moved on, applying the targets would start from a wrong base.
  if (!ManagedDefinitionMatchesResources(root->document, root->metadata, volume->capacity,
                                         SourceResources(*expected))) {
    return Fail(StateChanged("host resources no longer match the requested source values"));
  }
  Result<bool> autostart = ReadAutostart(api, domain->get(), "read resource resize domain autostart");
  if (!autostart) return Fail(autostart.error());
  // The document is built here only so that a layout the resize cannot
  // edit is refused before the domain is stopped.
  if (Result<std::string> document = ResizeManagedDomainDocument(root->xml, TargetResources(*expected),
                                                                 expected->transition_id, false, *autostart);
      !document) {
    // Only the success of the build counts and its text is dropped. It was built with false for
    // the earlier power state, which is known only after the stop; RecheckStopped builds the
    // document that gets defined.
    return Fail(document.error());
  }
  return ResizePlan{.expected = std::move(*expected),
                    .domain = std::move(*domain),
                    .root = std::move(*root),
                    .autostart = *autostart};
}

// The root disk's file source names the root volume's path.
Result<void> CheckRootDiskSource(const LibvirtApi& api, const xml::Document& document, virStorageVolPtr volume) {
  Result<xml::Element> disk = ManagedRootDisk(document);
  if (!disk) return Fail(disk.error());
  std::optional<xml::Element> source = disk->FirstChild("source");
  // A disk without a <source> or without a file attribute leaves this empty, which ends in the
  // same refusal as a different path.
  const std::optional<std::string> file = source ? source->Attribute("file") : std::nullopt;
  std::optional<Error> path_error;
  std::optional<std::string> path = TakeLibvirtString(api.virStorageVolGetPath(volume));
  // Captured right after the failed call, because libvirt keeps only the last error and a further
  // call can replace it.
  if (!path) path_error = CaptureLibvirtError(api, "virStorageVolGetPath");
  if (path && file && CleanPath(*file) == CleanPath(*path)) return {};
  // When both paths were read and simply differ, path_error is empty and the refusal has no cause.
  // It carries one only when libvirt could not give the volume's path.
  return Fail(StateChanged("managed system disk changed during resource resize preflight", path_error));
}

// Everything read again once the domain is stopped; the resize document of
// the fresh definition.
Result<std::string> RecheckStopped(const LibvirtApi& api, const ResizePlan& plan, bool was_running) {
  virDomainPtr domain = plan.domain.get();
  if (Result<void> plain = RequirePersistentWithoutSnapshots(api, domain); !plain) return Fail(plain.error());
  Result<ManagedDomain> fresh = RequireManagedDomain(api, domain);
  if (!fresh) return Fail(fresh.error());
  Result<ManagedDomainDocument> parsed = ParseManagedDomain(fresh->xml);
  if (!parsed) return Fail(parsed.error());
  if (Result<void> free = CheckBlockers(parsed->metadata); !free) return Fail(free.error());
  // A different transition id means that another resize was committed since the plan was made, and
  // a different root volume that the system disk was exchanged. The plan's values and its volume
  // handle would then belong to an older state.
  if (parsed->metadata.root_volume != plan.root.metadata.root_volume ||
      parsed->metadata.resources_transition_id != plan.root.metadata.resources_transition_id) {
    return Fail(StateChanged("managed resource identity changed during resource resize preflight"));
  }
  Result<bool> autostart = ReadAutostart(api, domain, "recheck resource resize domain autostart");
  if (!autostart) return Fail(autostart.error());
  if (*autostart != plan.autostart) return Fail(StateChanged("domain autostart changed during resource resize preflight"));
  if (Result<void> source = CheckRootDiskSource(api, parsed->document, plan.root.root_volume.get()); !source) {
    return Fail(source.error());
  }
  Result<virStorageVolInfo> volume =
      ValidateQCOW2Volume(api, plan.root.root_volume.get(), GiBBytes(plan.expected.from_disk_gib));
  if (!volume) return Fail(volume.error());
  if (Result<void> layout = CheckResourceLayout(parsed->document); !layout) return Fail(layout.error());
  if (!ManagedDefinitionMatchesResources(parsed->document, parsed->metadata, volume->capacity,
                                         SourceResources(plan.expected))) {
    return Fail(StateChanged("host resources changed during resource resize preflight"));
  }
  // Built from the fresh XML and not from the plan's, so changes made in between that pass the
  // checks above are kept. This time the real power state goes into the document.
  Result<std::string> document = ResizeManagedDomainDocument(fresh->xml, TargetResources(plan.expected),
                                                             plan.expected.transition_id, was_running, plan.autostart);
  if (!document) return Fail(document.error());
  // Comes last, to leave as little time as possible between this check and the first change. A
  // guest started meanwhile would be using the disk that is about to grow.
  const int active = api.virDomainIsActive(domain);
  if (active < 0) return Fail(Translated(api, "virDomainIsActive", "confirm stopped domain before resource resize"));
  if (active != 0) {
    return Fail(NewError(ErrConflict(), "vm_state_changed", "virtual machine became active before resource resize"));
  }
  return std::move(*document);
}

// The autostart flag set back on the new definition; the failure to return
// at the end of the run when it cannot be confirmed.
std::optional<Error> PreserveAutostart(const LibvirtApi& api, virDomainPtr domain, bool autostart) {
  // The value read back decides, not the answer of the set call. If setting fails but the flag
  // already reads as wanted, the result is nullopt and the error is dropped.
  std::optional<Error> set_error;
  if (api.virDomainSetAutostart(domain, autostart ? 1 : 0) < 0) {
    set_error = CaptureLibvirtError(api, "virDomainSetAutostart");
  }
  int now = 0;
  std::optional<Error> read_error;
  if (api.virDomainGetAutostart(domain, &now) < 0) read_error = CaptureLibvirtError(api, "virDomainGetAutostart");
  if (!read_error && (now == 1) == autostart) return std::nullopt;
  // Empty when both calls worked and the value is still wrong, for instance true wanted and 0
  // read. The mismatch error below then serves as the cause, so the returned failure always has
  // one.
  std::optional<Error> cause = Join({set_error, read_error});
  if (!cause) {
    cause = NewError(ErrConflict(), "resource_resize_autostart_mismatch",
                     "resized domain autostart did not match its original value");
  }
  return NewError(ErrUnavailable(), "resource_resize_autostart_unconfirmed",
                  "new resources were committed but domain autostart preservation was not confirmed", cause);
}

// The new definition shows the committed transition and the targets.
Result<void> ObserveCommit(const LibvirtApi& api, virDomainPtr domain, const ResizePlan& plan, bool was_running) {
  Result<ManagedDomain> managed = RequireManagedDomain(api, domain);
  if (!managed) return Fail(managed.error());
  Result<ManagedDomainDocument> parsed = ParseManagedDomain(managed->xml);
  if (!parsed) return Fail(parsed.error());
  // The target size is required even when the disk did not have to grow.
  const uint64_t capacity = GiBBytes(plan.expected.target_disk_gib);
  Result<virStorageVolInfo> volume = ValidateQCOW2Volume(api, plan.root.root_volume.get(), capacity);
  if (!volume) return Fail(volume.error());
  const ManagedMetadata& metadata = parsed->metadata;
  // The id, both markers for the earlier state and the resource values must all be visible in the
  // definition libvirt now returns. An accepted define alone does not show that it was stored this
  // way.
  if (metadata.resources_transition_id != plan.expected.transition_id ||
      metadata.resources_transition_original_power != OriginalPowerMarker(was_running) ||
      metadata.resources_transition_original_autostart != OriginalAutostartMarker(plan.autostart) ||
      !ManagedDefinitionMatchesResources(parsed->document, metadata, volume->capacity,
                                         TargetResources(plan.expected))) {
    return Fail(NewError(ErrConflict(), "resource_resize_observation_failed",
                         "resized resources did not expose the committed transition"));
  }
  return {};
}

// The live definition of the cold-started domain shows the targets.
Result<void> ObserveLive(const LibvirtApi& api, virDomainPtr domain, const ResizePlan& plan) {
  // Flags of 0 give the running definition of an active domain. The persistent one, which
  // ObserveCommit has checked, would need the inactive flag.
  std::optional<std::string> live = TakeLibvirtString(api.virDomainGetXMLDesc(domain, 0));
  if (!live) return Fail(Translated(api, "virDomainGetXMLDesc", "read live resized domain definition"));
  // The literal true says that the VM was running before, which holds because CommitResize calls
  // this only in that case.
  Result<bool> matches = ResizeLiveDocumentMatchesExpected(*live, plan.expected, GiBBytes(plan.expected.target_disk_gib),
                                                           true, plan.autostart);
  if (!matches) return Fail(matches.error());
  if (!*matches) {
    return Fail(NewError(ErrConflict(), "resource_resize_live_observation_failed",
                         "cold-started domain did not expose the committed resources"));
  }
  return {};
}

// From the first change of a stopped domain on: growth, definition,
// autostart, observation, power restore. Every failure is uncertain.
Result<std::string> CommitResize(const LibvirtApi& api, virConnectPtr conn, const ResizePlan& plan,
                                 const std::string& document, bool was_running) {
  const operation::ExpectedState& expected = plan.expected;
  virStorageVolPtr volume = plan.root.root_volume.get();
  // The disk grows before the define, and a failed growth returns at once. So a definition with
  // the new transition id is not stored over a volume that is still too small.
  if (expected.target_disk_gib > expected.from_disk_gib) {
    // The size is the new total and not an increase, since the delta flag is not set.
    if (api.virStorageVolResize(volume, GiBBytes(expected.target_disk_gib), 0) != 0) {
      return Fail(Uncertain(MutationLibvirtError("grow managed system disk",
                                                 CaptureLibvirtError(api, "virStorageVolResize"))));
    }
    // Reads the volume again, so that the definition is written only after the new size has been
    // seen and not merely accepted.
    if (Result<virStorageVolInfo> grown = ValidateQCOW2Volume(api, volume, GiBBytes(expected.target_disk_gib));
        !grown) {
      return Fail(Uncertain(grown.error()));
    }
  }
  Domain defined = OwnDomain(api, api.virDomainDefineXML(conn, document.c_str()));
  if (!defined) {
    return Fail(Uncertain(MutationLibvirtError("persist resized VM resources",
                                               CaptureLibvirtError(api, "virDomainDefineXML"))));
  }
  // Kept for later instead of returned at once: a wrong autostart flag is no reason to leave a VM
  // switched off that was running before. The commit check and the power restore still have to
  // happen.
  const std::optional<Error> autostart_failure = PreserveAutostart(api, defined.get(), plan.autostart);
  if (Result<void> committed = ObserveCommit(api, defined.get(), plan, was_running); !committed) {
    return Fail(Uncertain(committed.error()));
  }
  Result<std::string> state = RestoreAfterResourceResize(api, defined.get(), was_running);
  if (!state) return Fail(Uncertain(state.error()));
  // A VM that was stopped before stays stopped and has no running definition to compare.
  if (was_running) {
    if (Result<void> live = ObserveLive(api, defined.get(), plan); !live) return Fail(Uncertain(live.error()));
  }
  // Reported last, and it still makes the run a failure: resources and power are right by now, but
  // the caller has to learn that autostart may have changed.
  if (autostart_failure) return Fail(Uncertain(*autostart_failure));
  return std::move(*state);
}

}  // namespace

Result<ResizeResourcesResult> ResizeResources(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                              std::string_view uuid, const ResizeResourcesRequest& request) {
  Result<ResizePlan> plan = PlanResize(ctx, api, conn, uuid, request);
  // The false says that the plan has changed nothing yet.
  if (!plan) return Fail(ClassifyReconfigurationFailure(plan.error(), false));
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);

  bool started = false;
  // The callback sets started from within the stop, so a failure on the way can be classified by
  // whether the domain has been touched by then.
  Result<bool> was_running = StopForResourceResize(ctx, api, plan->domain.get(), kResizeShutdownWait,
                                                   [&started] { started = true; });
  if (!was_running) return Fail(ClassifyReconfigurationFailure(was_running.error(), started));

  // Until the commit a refusal starts a domain that was running again.
  auto refused = [&](const Error& failure) {
    // Turns the refusal into the error to return after dealing with the original power state.
    // was_running tells whether there is a guest to bring back.
    const Error restored =
        RestoreOriginalPowerAfterPreResizeFailure(api, plan->domain.get(), *was_running, false, failure);
    return Fail(ClassifyReconfigurationFailure(restored, started));
  };
  // The last look at the context. CommitResize does not receive it, so a cancellation cannot break
  // off the run between growing the disk and restoring the power.
  if (std::optional<Error> ended = ctx.Err()) return refused(*ended);
  Result<std::string> document = RecheckStopped(api, *plan, *was_running);
  if (!document) return refused(document.error());

  Result<std::string> state = CommitResize(api, conn, *plan, *document, *was_running);
  // Goes back without refused() and without another classification. The definition may be the new
  // one by now, and the error is already marked uncertain.
  if (!state) return Fail(state.error());
  return ResizedResourcesResult(uuid, plan->expected, std::move(*state), *was_running);
}

}  // namespace zarn::hypervisor
