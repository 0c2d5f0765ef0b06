/*
 * Deletes a libvirt guest together with the host objects named after its UUID, either by an ACPI
 * shutdown or by forcing it off. Both entry points run read-only checks, drive the domain to
 * absence, remove volumes, seed, network filter, firmware files and traffic entry, and then look
 * everything up again before they report success. A domain that is already missing goes straight
 * to the removal. The order matters: the early reference checks exclude the VM's own UUID, while
 * the removals exclude nobody and so need the domain gone first. Errors also carry the outcome,
 * such as not applied before the first change or uncertain when the host's state could not be
 * confirmed.
 */
#include "agent/hypervisor/lifecycle/delete.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/lifecycle/operation_admin.h"
#include "agent/hypervisor/patterns.h"
#include "agent/hypervisor/storage/evidence.h"
#include "agent/hypervisor/storage/references.h"
#include "agent/operation/failure.h"
#include "base/crypto/sha256.h"
#include "base/files/path.h"
#include "base/json/binding.h"
#include "base/sync/release.h"
#include "base/text/ascii.h"

namespace zarn::hypervisor {
namespace {

using operation::IsUncertain;
using operation::MarkNotApplied;
using operation::MarkUncertain;

// Shared by the shutdown timeout and by the activity check before an undefine. Callers branch on
// the error code force_required that goes with it, not on this text.
constexpr const char* kForceRequiredMessage =
    "guest did not stop after the graceful shutdown request; explicit force delete is required";

// ---- small helpers ----

bool CanonicalUuid(std::string_view uuid) { return RE2::FullMatch(uuid, Patterns().uuid); }

Error InvalidUuid() { return NewError(ErrInvalidRequest(), "invalid_uuid", "uuid must be canonical"); }

// An error in which FindHypervisorError finds nothing matches no code. The drive functions rely on
// this to tell force_required, which they handle specially, from other failures, which they pass
// on.
bool HasCode(const Error& error, std::string_view code) {
  const HypervisorError* found = FindHypervisorError(error);
  return found != nullptr && found->code() == code;
}

// Marks uncertain unless the chain already is.
Error Uncertain(const Error& error) { return IsUncertain(error) ? error : MarkUncertain(error); }

// Members may be empty: callers pass the first failure and, if the follow-up lookup failed too,
// that second one. Both causes then travel in one uncertain error.
Error UncertainJoin(std::initializer_list<std::optional<Error>> members) { return MarkUncertain(Join(members)); }

// The VM's firmware variables file `name` in the configured directory.
std::string NVRAMPath(std::string_view directory, std::string_view name) {
  // Joining an empty directory with the slash would place the name directly under the root, so the
  // name is cleaned on its own instead.
  if (directory.empty()) return CleanPath(name);
  return CleanPath(std::string(directory) + "/" + std::string(name));
}

Result<StoragePool> LookupPool(const LibvirtApi& api, virConnectPtr conn, std::string_view pool_name,
                               std::string_view phrase) {
  // The name is copied into a std::string because a string_view need not end in a null byte. On
  // failure the error is captured at once, since libvirt keeps only the last error of the thread
  // and a later call may replace it.
  StoragePool pool = OwnStoragePool(api, api.virStoragePoolLookupByName(conn, std::string(pool_name).c_str()));
  if (!pool) return Fail(TranslateLibvirtError(phrase, CaptureLibvirtError(api, "virStoragePoolLookupByName")));
  return pool;
}

// The names of every volume in `pool`.
Result<std::vector<std::string>> PoolVolumeNames(const LibvirtApi& api, virStoragePoolPtr pool,
                                                 std::string_view phrase) {
  virStorageVolPtr* array = nullptr;
  // libvirt allocates the array and one handle per volume, and returns their number or a negative
  // value on failure. A pool without volumes gives 0 and therefore an empty list of names, not an
  // error.
  const int count = api.virStoragePoolListAllVolumes(pool, &array, 0);
  if (count < 0) return Fail(TranslateLibvirtError(phrase, CaptureLibvirtError(api, "virStoragePoolListAllVolumes")));
  // OwnList takes over the array and its handles, so the early return in the loop below does not
  // leak the volumes that were not reached yet.
  std::vector<StorageVolume> volumes = OwnList(array, count, api.virStorageVolFree);
  std::vector<std::string> names;
  for (const StorageVolume& volume : volumes) {
    const char* name = api.virStorageVolGetName(volume.get());
    if (name == nullptr) return Fail(TranslateLibvirtError(phrase, CaptureLibvirtError(api, "virStorageVolGetName")));
    // The text belongs to the volume handle and would dangle once the handle is freed, so it is
    // copied into the result.
    names.emplace_back(name);
  }
  return names;
}

Result<std::string> VolumePath(const LibvirtApi& api, virStorageVolPtr volume, std::string_view phrase) {
  // libvirt hands over a string that the caller must free. TakeLibvirtString takes it in, and an
  // empty optional stands for the failed call.
  std::optional<std::string> path = TakeLibvirtString(api.virStorageVolGetPath(volume));
  if (!path) return Fail(TranslateLibvirtError(phrase, CaptureLibvirtError(api, "virStorageVolGetPath")));
  return *path;
}

// A domain XML of `flags`, translated with `phrase` on failure.
Result<std::string> DomainXML(const LibvirtApi& api, virDomainPtr domain, unsigned int flags, std::string_view phrase) {
  std::optional<std::string> xml = TakeLibvirtString(api.virDomainGetXMLDesc(domain, flags));
  if (!xml) return Fail(TranslateLibvirtError(phrase, CaptureLibvirtError(api, "virDomainGetXMLDesc")));
  return *xml;
}

// Parses a document that must have the root element `root_name`.
Result<xml::Document> ParseRooted(std::string_view text, std::string_view root_name) {
  Result<xml::Document> document = xml::Document::Parse(text);
  if (!document) return Fail(document.error());
  if (!document->Root().Is(root_name)) {
    return Fail(NewError("XML document root is not <" + std::string(root_name) + ">"));
  }
  return document;
}

// A missing child and an empty child both give an empty string. The evidence lines use this for
// snapshot and checkpoint names, so a document without a name still yields a line, told apart by
// its hash.
std::string ChildText(const xml::Element& element, std::string_view child) {
  std::optional<xml::Element> found = element.FirstChild(child);
  return found ? found->Text() : "";
}

// One code covers two cases: the filter's XML could not be read, which comes with a cause, and the
// XML was read but did not match, which comes without one. In both cases the filter must not be
// removed.
Error ManagedFilterInvalid(std::optional<Error> cause) {
  return NewError(ErrConflict(), "managed_filter_invalid", "network filter cannot be confirmed as panel managed",
                  std::move(cause));
}

// Reads the filter's XML and checks that it is the VM's managed filter.
Result<void> RequireManagedFilter(const LibvirtApi& api, virNWFilterPtr filter, const std::string& filter_name) {
  std::optional<std::string> xml = TakeLibvirtString(api.virNWFilterGetXMLDesc(filter, 0));
  if (!xml) return Fail(ManagedFilterInvalid(CaptureLibvirtError(api, "virNWFilterGetXMLDesc")));
  if (!ManagedFilterDocument(*xml, filter_name)) return Fail(ManagedFilterInvalid(std::nullopt));
  return {};
}

// The shared answer of the removals of a deterministically named volume:
// gone after all counts as removed; otherwise uncertain.
Result<void> DeleteVolumeOrProveGone(const LibvirtApi& api, virConnectPtr conn, virStorageVolPtr volume,
                                     std::string_view pool_name, const std::string& name, std::string_view phrase) {
  if (api.virStorageVolDelete(volume, 0) == 0) return {};
  // Captured before the second lookup, which could overwrite the thread's last libvirt error and
  // lose the reason the delete failed.
  const Error failure = CaptureLibvirtError(api, "virStorageVolDelete");
  Result<StorageVolume> again = LookupOptionalManagedVolume(api, conn, std::string(pool_name), name);
  // The lookup has three outcomes. A value with an empty handle proves the volume gone, for
  // example because something else removed it first. A value with a handle means it is still
  // there, and an error means nothing is known; both of these end as uncertain.
  if (again && !*again) return {};
  std::optional<Error> lookup_failure;
  if (!again) lookup_failure = again.error();
  return Fail(UncertainJoin({MutationLibvirtError(phrase, failure), lookup_failure}));
}

// Stat evidence of one firmware variables path.
Result<std::string> NVRAMEvidence(const std::string& path) {
  struct stat info {};
  // lstat looks at the path itself and does not follow a symbolic link, so a link fails the
  // regular-file test below even if it points to a regular file. A file that does not exist is a
  // valid state and gets its own evidence text; other stat errors stop the inspection.
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return "domain-nvram:" + path + ":absent";
    const Error cause = NewError("inspect " + path + ": " + std::strerror(errno));
    return Fail(
        NewError(ErrUnavailable(), "nvram_state_unavailable", "managed firmware state could not be inspected", cause));
  }
  if (!S_ISREG(info.st_mode)) {
    return Fail(NewError(ErrConflict(), "managed_nvram_invalid", "managed firmware cleanup target is invalid"));
  }
  // The seconds are widened to 64 bits before the multiplication. For example, a file of 100 bytes
  // modified at 1700000000 s and 5 ns gives the entry "domain-nvram:", the path, then
  // ":100:1700000000000000005", so a rewrite that changes size or time changes the evidence.
  const int64_t modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return "domain-nvram:" + path + ":" + std::to_string(info.st_size) + ":" + std::to_string(modified_ns);
}

}  // namespace

// ---- domain controls ----

Result<bool> LibvirtDomainControl::IsActive() {
  // libvirt answers 1 for active, 0 for inactive and a negative value on failure. The error is
  // returned untranslated because the callers add the phrase that says at which step the check was
  // made.
  const int active = api_.virDomainIsActive(domain_);
  if (active < 0) return Fail(CaptureLibvirtError(api_, "virDomainIsActive"));
  return active == 1;
}

// Success means only that the request was issued. The guest may take its time or ignore it, which
// is why the callers go on to poll IsActive.
Result<void> LibvirtDomainControl::ShutdownFlags(unsigned int flags) {
  if (api_.virDomainShutdownFlags(domain_, flags) < 0) return Fail(CaptureLibvirtError(api_, "virDomainShutdownFlags"));
  return {};
}

// Stops the guest without its cooperation. The force path does not decide by this result alone but
// asks IsActive afterwards.
Result<void> LibvirtDomainControl::DestroyFlags(unsigned int flags) {
  if (api_.virDomainDestroyFlags(domain_, flags) < 0) return Fail(CaptureLibvirtError(api_, "virDomainDestroyFlags"));
  return {};
}

Result<void> LibvirtDomainControl::UndefineFlags(unsigned int flags) {
  if (api_.virDomainUndefineFlags(domain_, flags) < 0) return Fail(CaptureLibvirtError(api_, "virDomainUndefineFlags"));
  return {};
}

// ---- graceful power-off ----

Result<void> WaitForGracefulDomainShutoff(GracefulShutdownDomainControl& domain,
                                          std::chrono::steady_clock::duration timeout) {
  // A zero or negative timeout selects the default wait; it does not mean a single check without
  // waiting.
  if (timeout <= std::chrono::steady_clock::duration::zero()) timeout = kDefaultGracefulShutdownWait;
  const auto start = std::chrono::steady_clock::now();
  const auto timer = start + timeout;
  // Ticks are counted from the start, not from the end of the previous check, so slow checks do
  // not stretch the schedule. Suppose the interval were 2 s and the timeout 5 s: the loop checks
  // at 0, 2 and 4 s, sees that the next tick at 6 s lies past the end, and leaves for one last
  // check at 5 s.
  auto next_tick = start + kGracefulShutdownPollInterval;
  while (true) {
    Result<bool> active = domain.IsActive();
    // The wait runs after a shutdown request was sent, so an unreadable state leaves open whether
    // the guest has stopped. That is why the error is marked uncertain here, unlike the first
    // check in RequestGracefulDomainShutoff.
    if (!active) return Fail(MarkUncertain(TranslateLibvirtError("wait for graceful domain shutdown", active.error())));
    if (!*active) return {};
    // A tick that falls exactly on the deadline also leaves the loop, so the domain is not asked
    // twice at the same moment.
    if (next_tick >= timer) break;
    std::this_thread::sleep_until(next_tick);
    next_tick += kGracefulShutdownPollInterval;
  }
  std::this_thread::sleep_until(timer);
  // Credits a guest that stopped between the last tick and the deadline. Only if it still runs at
  // this point does the wait end in force_required, which is a definite answer and so is not
  // marked uncertain.
  Result<bool> active = domain.IsActive();
  if (!active) {
    return Fail(MarkUncertain(TranslateLibvirtError("confirm graceful domain shutdown timeout", active.error())));
  }
  if (*active) return Fail(NewError(ErrConflict(), "force_required", kForceRequiredMessage));
  return {};
}

// Asks whether the domain runs, sends the ACPI power button and waits. A domain that is already
// off succeeds without a request. If the request itself reports an error, the domain is still
// observed, because the error does not prove that the guest never got the signal.
Result<void> RequestGracefulDomainShutoff(const Context& /*ctx*/, GracefulShutdownDomainControl& domain,
                                          std::chrono::steady_clock::duration timeout) {
  Result<bool> active = domain.IsActive();
  if (!active) {
    return Fail(TranslateLibvirtError("check domain activity before graceful shutdown", active.error()));
  }
  if (!*active) return {};

  Result<void> requested = domain.ShutdownFlags(VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN);
  if (requested) return WaitForGracefulDomainShutoff(domain, timeout);

  // Kept for the rest of the method: each failure below carries this refusal as a cause, so the
  // first problem is not hidden by what was observed later.
  const Error refusal = MutationLibvirtError("request graceful domain shutdown", requested.error());
  // Used when the request failed and the later state could not be read either. With both unknown,
  // the error joins the two causes and is marked uncertain.
  auto ambiguous = [&](const Error& second) {
    return MarkUncertain(NewError(ErrUnavailable(), "graceful_shutdown_ambiguous",
                                  "graceful shutdown result could not be confirmed", Join({refusal, second})));
  };
  Result<bool> still_active = domain.IsActive();
  if (!still_active) {
    return Fail(ambiguous(TranslateLibvirtError("confirm graceful domain shutdown request", still_active.error())));
  }
  // The domain is off although the request reported an error, and since being off is the goal,
  // this counts as success.
  if (!*still_active) return {};
  // The request may still reach the guest.
  Result<void> waited = WaitForGracefulDomainShutoff(domain, timeout);
  if (waited) return {};
  // A timeout here does not show that the guest ignored the shutdown, because the request may
  // never have arrived. The code is therefore changed from force_required to one that asks for
  // another graceful attempt, so the caller is not pointed to a force delete on weak grounds.
  if (HasCode(waited.error(), "force_required")) {
    return Fail(NewError(ErrConflict(), "graceful_shutdown_request_failed",
                         "graceful shutdown request was not confirmed; retry graceful shutdown before force delete",
                         refusal));
  }
  return Fail(ambiguous(waited.error()));
}

// ---- driving the domain to absence ----

Result<void> DriveInactiveDeleteDomainToAbsent(DeleteDomainControl& domain, const DomainAbsenceCheck& absent) {
  Result<bool> active = domain.IsActive();
  if (!active) return Fail(TranslateLibvirtError("check domain activity before undefine", active.error()));
  // Undefining a running domain would leave it running as a transient one, so an active domain is
  // refused before anything is changed. Both drive functions look for this code to notice a domain
  // that started again.
  if (*active) return Fail(NewError(ErrConflict(), "force_required", kForceRequiredMessage));

  Result<void> undefined = domain.UndefineFlags(kDeleteUndefineFlags);
  // The absence check runs whether or not the undefine reported success, so that a failure can be
  // described with what was seen afterwards.
  Result<bool> gone = absent();
  // Success needs both the undefine call to succeed and the domain to be proven absent. If the
  // call succeeded but the domain is still found, the error is delete_domain_still_defined; if the
  // call failed, its own error comes first. Either way the outcome is uncertain.
  if (undefined && gone && *gone) return {};
  const Error first =
      undefined ? NewError(ErrConflict(), "delete_domain_still_defined", "domain remained present after undefine")
                : MutationLibvirtError("undefine domain", undefined.error());
  std::optional<Error> absence_failure;
  if (!gone) absence_failure = gone.error();
  return Fail(UncertainJoin({first, absence_failure}));
}

Result<void> DriveGracefulDeleteDomainToAbsent(const Context& ctx, DeleteDomainControl& domain,
                                               std::chrono::steady_clock::duration timeout,
                                               const DeleteRecheck& recheck, const DomainAbsenceCheck& absent) {
  // Makes at most two passes of shutdown, recheck and undefine. If the domain starts again between
  // shutdown and undefine in the first pass, the second pass shuts it down once more. If it
  // happens again, the loop gives up with an uncertain error instead of chasing a domain that
  // something keeps starting.
  for (int pass = 1;; ++pass) {
    if (Result<void> stopped = RequestGracefulDomainShutoff(ctx, domain, timeout); !stopped) return stopped;
    // The shutdown wait can be long, and snapshots, jobs or references may have changed meanwhile.
    // The checks are repeated just before the undefine so that it does not act on an outdated
    // picture.
    if (Result<void> checked = recheck(); !checked) return checked;
    Result<void> undefined = DriveInactiveDeleteDomainToAbsent(domain, absent);
    // Only force_required leads to another pass, and it is raised before the undefine is called.
    // Success and other failures are returned as they are.
    if (undefined || !HasCode(undefined.error(), "force_required")) return undefined;
    // The domain was seen stopped and then ran again.
    if (pass == 2) {
      return Fail(
          MarkUncertain(NewError(ErrConflict(), "graceful_delete_domain_reactivated",
                                 "domain became active again after a confirmed graceful shutdown", undefined.error())));
    }
  }
}

// Powers the domain off if it runs, repeats the safety checks and undefines it. Unlike the
// graceful drive it makes one pass only: a domain that comes back after the power-off ends the
// deletion.
Result<void> DriveForceDeleteDomainToAbsent(DeleteDomainControl& domain, const DeleteRecheck& recheck,
                                            const DomainAbsenceCheck& absent) {
  Result<bool> active = domain.IsActive();
  if (!active) return Fail(TranslateLibvirtError("check domain activity", active.error()));

  bool powered_off = false;
  if (*active) {
    // Set before the call, since even a failing power-off may have taken effect. From here on
    // failures are reported as uncertain; for a domain that was already off, the later checks can
    // still fail with their plain error.
    powered_off = true;
    Result<void> destroyed = domain.DestroyFlags(0);
    Result<bool> again = domain.IsActive();
    // The observed state decides, not the result of the power-off. The step fails if the domain is
    // still active or its state cannot be read, and the first cause is then either the power-off
    // error or, if that call succeeded, force_delete_domain_still_active.
    if (!again || *again) {
      const Error first = destroyed ? NewError(ErrConflict(), "force_delete_domain_still_active",
                                               "domain remained active after force delete")
                                    : MutationLibvirtError("force domain off before delete", destroyed.error());
      std::optional<Error> recheck_failure;
      if (!again) {
        recheck_failure = TranslateLibvirtError("recheck domain activity after force delete", again.error());
      }
      return Fail(UncertainJoin({first, recheck_failure}));
    }
    // A failed power-off after which the domain is inactive did its job.
  }

  if (Result<void> checked = recheck(); !checked) {
    // For a domain that was already off, nothing has been changed when this recheck fails, so the
    // error is passed on without the uncertain mark. After a power-off the same failure leaves a
    // stopped domain behind.
    return Fail(powered_off ? Uncertain(checked.error()) : checked.error());
  }
  Result<void> undefined = DriveInactiveDeleteDomainToAbsent(domain, absent);
  if (undefined) return {};
  // Translated so that the caller does not see force_required in answer to a force delete. It is
  // uncertain even if no power-off was needed, because the domain was seen inactive and then
  // active again.
  if (HasCode(undefined.error(), "force_required")) {
    return Fail(
        MarkUncertain(NewError(ErrConflict(), "force_delete_domain_reactivated",
                               "domain became active again during the explicit force delete", undefined.error())));
  }
  return Fail(powered_off ? Uncertain(undefined.error()) : undefined.error());
}

// ---- completion ----

Result<DeleteVMResult> CompleteDeletedVMWith(const DeleteCompletionSteps& steps, bool forced) {
  // Removal comes first and the three proofs follow, so the proofs describe the state after the
  // clean-up. Each failure is at least uncertain here, since the domain is already gone and some
  // of its objects may be too.
  if (Result<void> cleaned = steps.cleanup_artifacts(); !cleaned) return Fail(Uncertain(cleaned.error()));
  Result<bool> domain_absent = steps.domain_absent();
  if (!domain_absent) return Fail(Uncertain(domain_absent.error()));
  Result<bool> artifacts_absent = steps.artifacts_absent();
  if (!artifacts_absent) return Fail(Uncertain(artifacts_absent.error()));
  const bool traffic_present = steps.traffic_present();
  // A clean-up that reported success is not enough. If the domain, an artifact or the traffic
  // entry is still found, the result is delete_cleanup_incomplete, and the true values below are
  // set only when all three are absent.
  if (!*domain_absent || !*artifacts_absent || traffic_present) {
    return Fail(MarkUncertain(NewError(ErrConflict(), "delete_cleanup_incomplete",
                                       "deleted VM resources could not all be confirmed absent")));
  }
  DeleteVMResult result;
  result.deleted = true;
  result.managed_artifacts_absent = true;
  result.forced = forced;
  return result;
}

Result<DeleteVMResult> CompleteDeletedVM(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                         const LocalConfig& local, TrafficStore* traffic, std::string_view uuid,
                                         bool forced) {
  DeleteCompletionSteps steps;
  // The callbacks capture the parameters by reference. This holds because CompleteDeletedVMWith
  // calls them before this function returns and does not keep them.
  steps.cleanup_artifacts = [&] { return CleanupDeletedVMArtifacts(ctx, api, conn, local, traffic, uuid); };
  steps.domain_absent = [&] { return DeleteDomainAbsent(ctx, api, conn, uuid); };
  steps.artifacts_absent = [&] { return DeleteArtifactsAbsent(api, conn, local, uuid); };
  // Without a store nothing proves the entry gone.
  steps.traffic_present = [&] { return traffic == nullptr || traffic->Contains(uuid); };
  return CompleteDeletedVMWith(steps, forced);
}

std::optional<Result<DeleteVMResult>> CompleteDeleteForMissingDomain(
    const Error& lookup_error, const std::function<Result<DeleteVMResult>()>& complete) {
  // An empty optional means that the lookup failed for another reason, so the caller must report
  // that error. Not found means that an earlier attempt may have removed the domain but left
  // artifacts, so the completion runs and a repeated deletion can finish the work.
  if (!Is(lookup_error, ErrNotFound())) return std::nullopt;
  return complete();
}

OperationEvidence ResolvedDeleteSuccess(bool deleted, bool managed_artifacts_absent, bool forced) {
  DeleteVMResult result;
  result.deleted = deleted;
  result.managed_artifacts_absent = managed_artifacts_absent;
  result.forced = forced;
  Result<std::string> document = json::Encode(result);
  // An encoding failure still yields success evidence, with an empty document, because whether the
  // deletion succeeded does not depend on being able to write its result as JSON.
  return OperationEvidence::Succeeded(document ? *document : std::string());
}

// ---- the two deletions ----

namespace {

// The failure of a deletion: not applied while nothing has been changed.
Error DeleteFailure(bool started, const Error& error) { return started ? error : *MarkNotApplied(error); }

// The read-only checks before the deletion changes anything (also the
// re-check before the undefine, with the evidence list discarded).
Result<void> CheckDomainBeforeUndefine(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                       const LocalConfig& local, std::string_view uuid, virDomainPtr domain) {
  // Reads the definition, firmware, snapshots, checkpoints and filter use for the sake of their
  // errors. It is shared by the first check and the recheck, so both apply the same rules.
  Result<std::vector<std::string>> evidence =
      InspectDeleteDomainEvidence(ctx, api, conn, local.nvram_directory, uuid, domain);
  if (!evidence) return Fail(evidence.error());
  LibvirtCleanupJobDomain jobs(api, domain);
  return EnsureNoCleanupBlockingJobs(jobs);
}

// Step 4 of both deletions: the read-only checks of the managed domain.
Result<void> CheckDomainBeforeDelete(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     const LocalConfig& local, std::string_view uuid, virDomainPtr domain) {
  // The managed metadata is needed first, because the artifact check takes the root, pending
  // clean-up and snapshot volumes from it. This part runs only once, before any change; the later
  // recheck repeats only the domain checks below.
  Result<ManagedDomain> managed = RequireManagedDomain(api, domain);
  if (!managed) return Fail(managed.error());
  if (Result<void> artifacts = ValidateDeleteVMArtifacts(ctx, api, conn, uuid, managed->metadata); !artifacts) {
    return artifacts;
  }
  return CheckDomainBeforeUndefine(ctx, api, conn, local, uuid, domain);
}

}  // namespace

Result<DeleteVMResult> DeleteVM(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, const LocalConfig& local,
                                TrafficStore* traffic, std::string_view uuid, const DeleteVMRequest& request) {
  // Tells DeleteFailure whether an error may be marked as not applied. It stays false through the
  // request check, the lookup and the read-only checks, and turns true just before the shutdown.
  bool started = false;
  if (!request.remove_managed_disks) {
    return Fail(DeleteFailure(
        started, NewError(ErrInvalidRequest(), "managed_disk_cleanup_required", "remove_managed_disks must be true")));
  }
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) {
    // A missing domain does not end the deletion: its volumes, filter or firmware files may
    // remain, so they are removed and proven absent. The callback sets started because this
    // already changes the host.
    std::optional<Result<DeleteVMResult>> missing = CompleteDeleteForMissingDomain(domain.error(), [&] {
      started = true;
      return CompleteDeletedVM(ctx, api, conn, local, traffic, uuid, /*forced=*/false);
    });
    if (missing) return *missing;
    return Fail(DeleteFailure(started, domain.error()));
  }
  if (Result<void> checked = CheckDomainBeforeDelete(ctx, api, conn, local, uuid, domain->get()); !checked) {
    return Fail(DeleteFailure(started, checked.error()));
  }

  // Once the host changes, the caller can no longer cut the deletion short.
  const Context detached = WithoutCancel(ctx);
  started = true;
  // The control borrows the handle held by domain, as do the callbacks below, so domain must stay
  // alive until the drive is finished.
  LibvirtDomainControl control(api, domain->get());
  const DeleteRecheck recheck = [&] {
    return CheckDomainBeforeUndefine(detached, api, conn, local, uuid, domain->get());
  };
  const DomainAbsenceCheck absent = [&] { return DeleteDomainAbsent(detached, api, conn, uuid); };
  // The error is returned as the drive built it. A guest that ignored the shutdown therefore
  // reaches the caller as force_required, without a mark of not applied, since the request has
  // been sent.
  if (Result<void> gone = DriveGracefulDeleteDomainToAbsent(detached, control, kGracefulDeleteWait, recheck, absent);
      !gone) {
    return Fail(gone.error());
  }
  return CompleteDeletedVM(detached, api, conn, local, traffic, uuid, /*forced=*/false);
}

Result<DeleteVMResult> ForceDeleteVM(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     const LocalConfig& local, TrafficStore* traffic, std::string_view uuid,
                                     const ForceDeleteVMRequest& request) {
  bool started = false;
  // The conditions are tried in a fixed order and only the first one that fails is reported: disk
  // removal, then the data loss acknowledgement, then the prior operation. That identifier is only
  // checked for being non-empty here. No libvirt call is made before all three pass.
  std::optional<Error> refusal;
  if (!request.remove_managed_disks) {
    refusal = NewError(ErrInvalidRequest(), "managed_disk_cleanup_required", "remove_managed_disks must be true");
  } else if (!request.ack_data_loss) {
    refusal = NewError(ErrInvalidRequest(), "data_loss_ack_required", "ack_data_loss must be true");
  } else if (request.prior_operation_id.empty()) {
    refusal = NewError(ErrInvalidRequest(), "invalid_prior_operation_id", "prior_operation_id is required");
  }
  if (refusal) return Fail(DeleteFailure(started, *refusal));

  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) {
    std::optional<Result<DeleteVMResult>> missing = CompleteDeleteForMissingDomain(domain.error(), [&] {
      started = true;
      return CompleteDeletedVM(ctx, api, conn, local, traffic, uuid, /*forced=*/true);
    });
    if (missing) return *missing;
    return Fail(DeleteFailure(started, domain.error()));
  }
  if (Result<void> checked = CheckDomainBeforeDelete(ctx, api, conn, local, uuid, domain->get()); !checked) {
    return Fail(DeleteFailure(started, checked.error()));
  }

  started = true;
  LibvirtDomainControl control(api, domain->get());
  const DeleteRecheck recheck = [&] { return CheckDomainBeforeUndefine(ctx, api, conn, local, uuid, domain->get()); };
  const DomainAbsenceCheck absent = [&] { return DeleteDomainAbsent(ctx, api, conn, uuid); };
  // On success the domain has been proven absent, which the completion below needs, because its
  // reference checks no longer exclude this VM.
  if (Result<void> gone = DriveForceDeleteDomainToAbsent(control, recheck, absent); !gone) return Fail(gone.error());
  return CompleteDeletedVM(ctx, api, conn, local, traffic, uuid, /*forced=*/true);
}

// ---- safety evidence before deletion ----

Result<std::vector<std::string>> CollectVMManagedVolumeNames(std::string_view uuid, const ManagedMetadata* metadata,
                                                             const std::vector<std::string>& pool_volume_names) {
  if (!CanonicalUuid(uuid)) return Fail(InvalidUuid());
  // A set, because the listing and the metadata usually name the same volumes. If the pool lists
  // the root volume and the metadata names it too, it appears once. The result is also sorted, so
  // the volumes are visited in a stable order.
  std::set<std::string> names;
  for (const std::string& name : pool_volume_names) {
    // Names in the pool that do not belong to the VM are normal and are skipped. A foreign name in
    // the metadata below is an error instead, because it means the metadata cannot be relied on
    // for a deletion.
    if (IsVMOwnedManagedVolumeName(uuid, name)) names.insert(name);
  }
  // The check before the deletion passes metadata, which can add volumes that the pool does not
  // list. Clean-up and absence proof pass null because the domain that held the metadata is gone,
  // and they work from the listing alone.
  if (metadata != nullptr) {
    auto not_owned = [](const char* message) { return NewError(ErrConflict(), "managed_metadata_invalid", message); };
    if (!IsVMOwnedRootVolumeName(uuid, metadata->root_volume)) {
      return Fail(not_owned("managed root volume is not owned by the VM UUID"));
    }
    names.insert(metadata->root_volume);
    // An empty name means that no replaced volume is waiting for clean-up. A name that is present
    // must follow the ownership rule for root volumes, as the root volume itself does.
    if (!metadata->pending_cleanup_volume.empty()) {
      if (!IsVMOwnedRootVolumeName(uuid, metadata->pending_cleanup_volume)) {
        return Fail(not_owned("pending cleanup volume is not owned by the VM UUID"));
      }
      names.insert(metadata->pending_cleanup_volume);
    }
    for (const SnapshotMetadata& snapshot : metadata->snapshots) {
      const std::string name = SnapshotVolumeName(uuid, snapshot.key);
      // The name is built from the stored key, so it is tested as well: a key that does not fit
      // would produce a name outside the VM's own set.
      if (!IsVMOwnedManagedVolumeName(uuid, name)) {
        return Fail(not_owned("snapshot volume is not owned by the VM UUID"));
      }
      names.insert(name);
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// The read-only counterpart of the clean-up: it looks for the obstacles that would stop a removal
// later, such as a shared disk or a foreign filter, while the domain is still intact. Volumes,
// seed and filter are checked in the same order as they are removed.
Result<void> ValidateDeleteVMArtifacts(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                       std::string_view uuid, const ManagedMetadata& metadata) {
  Result<StoragePool> pool = LookupPool(api, conn, kManagedPool, "lookup managed storage pool");
  if (!pool) return Fail(pool.error());
  Result<std::vector<std::string>> listed = PoolVolumeNames(api, pool->get(), "list managed volumes for VM deletion");
  if (!listed) return Fail(listed.error());
  Result<std::vector<std::string>> names = CollectVMManagedVolumeNames(uuid, &metadata, *listed);
  if (!names) return Fail(names.error());

  for (const std::string& name : *names) {
    if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
    StorageVolume volume = OwnStorageVolume(api, api.virStorageVolLookupByName(pool->get(), name.c_str()));
    if (!volume) {
      const Error failure = CaptureLibvirtError(api, "virStorageVolLookupByName");
      // Metadata may name a volume that is no longer in the pool, and one may vanish after the
      // listing. There is nothing to delete then, so it is not an obstacle.
      if (IsNoStorageVolume(failure)) continue;
      return Fail(TranslateLibvirtError("lookup managed VM volume", failure));
    }
    if (Result<virStorageVolInfo> qcow2 = ValidateQCOW2Volume(api, volume.get(), 0); !qcow2) {
      return Fail(qcow2.error());
    }
    Result<std::string> path = VolumePath(api, volume.get(), "resolve managed VM volume");
    if (!path) return Fail(path.error());
    // The VM's own domain still exists and normally refers to this volume, so its UUID is
    // excluded. Without that, an ordinary deletion would be refused as shared.
    Result<bool> used = OtherDomainUsesStorage(api, conn, *path, kManagedPool, name, uuid);
    if (!used) return Fail(used.error());
    if (*used) {
      return Fail(NewError(ErrConflict(), "managed_disk_shared", "managed VM volume is referenced by another domain"));
    }
  }

  const std::string seed_name = SeedVolumeName(uuid);
  Result<StorageVolume> seed = LookupOptionalManagedVolume(api, conn, std::string(kSeedPool), seed_name);
  if (!seed) return Fail(seed.error());
  // An empty handle means that the VM has no seed volume, which is allowed; a failed lookup has
  // already been returned above.
  if (*seed) {
    Result<std::string> path = VolumePath(api, seed->get(), "resolve managed NoCloud seed volume");
    if (!path) return Fail(path.error());
    Result<bool> used = OtherDomainUsesStorage(api, conn, *path, kSeedPool, seed_name, uuid);
    if (!used) return Fail(used.error());
    if (*used) {
      return Fail(NewError(ErrConflict(), "managed_disk_shared",
                           "managed NoCloud seed volume is referenced by another domain"));
    }
  }

  const std::string filter_name = NetworkFilterName(uuid);
  Result<NetworkFilter> filter = LookupOptionalNetworkFilter(api, conn, filter_name);
  if (!filter) return Fail(filter.error());
  if (*filter) {
    // Ownership is confirmed before use is checked, because a filter that merely has the expected
    // name must not be removed even if nothing refers to it.
    if (Result<void> managed = RequireManagedFilter(api, filter->get(), filter_name); !managed) {
      return Fail(managed.error());
    }
    Result<bool> used = OtherDomainUsesFilter(api, conn, filter_name, uuid);
    if (!used) return Fail(used.error());
    if (*used) {
      return Fail(NewError(ErrConflict(), "managed_filter_shared",
                           "managed VM network filter is referenced by another domain"));
    }
  }
  return {};
}

Result<std::vector<std::string>> ValidateManagedDomainNVRAMPaths(const xml::Element& domain,
                                                                 std::string_view nvram_directory,
                                                                 std::string_view uuid) {
  // The path can appear in three places: the text of nvram, the file attribute of its source
  // child, and the path attribute of varstore. They are cleaned before they enter the set, so the
  // same path found twice counts once, and different paths are each checked.
  std::set<std::string> gathered;
  auto gather = [&](const std::string& path) {
    if (!path.empty()) gathered.insert(CleanPath(path));
  };
  if (std::optional<xml::Element> os = domain.FirstChild("os")) {
    if (std::optional<xml::Element> nvram = os->FirstChild("nvram")) {
      gather(nvram->Text());
      if (std::optional<xml::Element> source = nvram->FirstChild("source")) gather(source->AttributeOr("file"));
    }
    if (std::optional<xml::Element> varstore = os->FirstChild("varstore")) gather(varstore->AttributeOr("path"));
  }
  // A managed domain is expected to name its firmware file. Without a path nothing can be
  // verified, so the deletion is refused rather than treated as having no firmware state.
  if (gathered.empty()) {
    return Fail(NewError(ErrConflict(), "managed_nvram_invalid", "managed domain NVRAM path is missing"));
  }
  std::set<std::string> allowed;
  for (const std::string& name : ManagedNVRAMArtifactNames(uuid)) allowed.insert(NVRAMPath(nvram_directory, name));
  for (const std::string& path : gathered) {
    // Tested before the comparison because, with no directory configured, the allowed entries are
    // bare names and a relative path could match one of them.
    if (!path.starts_with("/")) {
      return Fail(NewError(ErrConflict(), "managed_nvram_invalid", "managed domain NVRAM path is invalid"));
    }
    // The whole path must equal one of the names built from the UUID; lying in the right directory
    // is not enough. Another VM's file beside it is therefore refused.
    if (!allowed.contains(path)) {
      return Fail(NewError(ErrConflict(), "managed_nvram_path_mismatch",
                           "managed domain NVRAM path is outside the UUID-owned location"));
    }
  }
  return std::vector<std::string>(gathered.begin(), gathered.end());
}

Result<std::vector<std::string>> InspectDeleteDomainEvidence(const Context& ctx, const LibvirtApi& api,
                                                             virConnectPtr conn, std::string_view nvram_directory,
                                                             std::string_view uuid, virDomainPtr domain) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  // Asks for the persistent definition, which is what the undefine removes. For a running guest
  // the live definition may differ from it.
  Result<std::string> xml = DomainXML(api, domain, VIR_DOMAIN_XML_INACTIVE, "read persistent domain delete evidence");
  if (!xml) return Fail(xml.error());
  Result<xml::Document> definition = ParseRooted(*xml, "domain");
  if (!definition) {
    return Fail(
        NewError(ErrConflict(), "managed_domain_xml_invalid", "managed domain XML is invalid", definition.error()));
  }
  // The hash covers the exact text, so a change to the definition between two inspections gives a
  // different evidence line.
  std::vector<std::string> evidence{"delete-domain-xml:" + Sha256Hex(*xml)};

  Result<std::vector<std::string>> nvram_paths =
      ValidateManagedDomainNVRAMPaths(definition->Root(), nvram_directory, uuid);
  if (!nvram_paths) return Fail(nvram_paths.error());
  for (const std::string& path : *nvram_paths) {
    // A firmware file is identified by its path, so no pool or volume name is given. The VM's own
    // UUID is excluded because its definition names the file.
    Result<bool> used = OtherDomainUsesStorage(api, conn, path, "", "", uuid);
    if (!used) return Fail(used.error());
    if (*used) {
      return Fail(
          NewError(ErrConflict(), "managed_nvram_shared", "managed firmware state is referenced by another domain"));
    }
    Result<std::string> entry = NVRAMEvidence(path);
    if (!entry) return Fail(entry.error());
    evidence.push_back(*entry);
  }

  const int managed_save = api.virDomainHasManagedSaveImage(domain, 0);
  if (managed_save < 0) {
    return Fail(TranslateLibvirtError("inspect domain managed save image",
                                      CaptureLibvirtError(api, "virDomainHasManagedSaveImage")));
  }
  // A saved memory image is recorded but does not block the deletion. Only a failed query, with a
  // negative answer, stops the inspection.
  evidence.push_back(std::string("managed-save:") + (managed_save == 1 ? "true" : "false"));

  Result<std::vector<DomainSnapshot>> listed_snapshots = ListAllSnapshots(api, domain, "list domain snapshot metadata");
  if (!listed_snapshots) return Fail(listed_snapshots.error());
  std::vector<DomainSnapshot> snapshots = std::move(*listed_snapshots);
  for (const DomainSnapshot& snapshot : snapshots) {
    if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
    // The name is read from the document libvirt returns (its <name>).
    std::optional<std::string> snapshot_xml = TakeLibvirtString(api.virDomainSnapshotGetXMLDesc(snapshot.get(), 0));
    if (!snapshot_xml) {
      return Fail(TranslateLibvirtError("read domain snapshot metadata",
                                        CaptureLibvirtError(api, "virDomainSnapshotGetXMLDesc")));
    }
    // Checked for each snapshot before it is added to the evidence, so one snapshot that fails
    // this test stops the deletion.
    if (Result<void> safe = ValidateNativeSnapshotDeleteSafety(*snapshot_xml); !safe) {
      return Fail(MarkUncertain(safe.error()));
    }
    Result<xml::Document> parsed = ParseRooted(*snapshot_xml, "domainsnapshot");
    if (!parsed) {
      return Fail(MarkUncertain(NewError(ErrConflict(), "domain_snapshot_xml_invalid",
                                         "native snapshot XML could not be inspected before delete", parsed.error())));
    }
    evidence.push_back("domain-snapshot:" + ChildText(parsed->Root(), "name") + ":" + Sha256Hex(*snapshot_xml));
  }
  // The count is written even for zero, so "domain-snapshot-count:0" states that the list was read
  // and was empty. The checkpoints below are recorded in the same way.
  evidence.push_back("domain-snapshot-count:" + std::to_string(snapshots.size()));

  Result<std::vector<DomainCheckpoint>> listed_checkpoints =
      ListAllCheckpoints(api, domain, "list domain checkpoint metadata");
  if (!listed_checkpoints) return Fail(listed_checkpoints.error());
  std::vector<DomainCheckpoint> checkpoints = std::move(*listed_checkpoints);
  for (const DomainCheckpoint& checkpoint : checkpoints) {
    if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
    std::optional<std::string> checkpoint_xml =
        TakeLibvirtString(api.virDomainCheckpointGetXMLDesc(checkpoint.get(), 0));
    if (!checkpoint_xml) {
      return Fail(TranslateLibvirtError("read domain checkpoint metadata",
                                        CaptureLibvirtError(api, "virDomainCheckpointGetXMLDesc")));
    }
    Result<xml::Document> parsed = ParseRooted(*checkpoint_xml, "domaincheckpoint");
    if (!parsed) {
      return Fail(NewError(ErrConflict(), "domain_checkpoint_xml_invalid",
                           "native checkpoint XML could not be inspected before delete", parsed.error()));
    }
    evidence.push_back("domain-checkpoint:" + ChildText(parsed->Root(), "name") + ":" + Sha256Hex(*checkpoint_xml));
  }
  evidence.push_back("domain-checkpoint-count:" + std::to_string(checkpoints.size()));

  const std::string filter_name = NetworkFilterName(uuid);
  Result<bool> used = OtherDomainUsesFilter(api, conn, filter_name, uuid);
  if (!used) return Fail(used.error());
  if (*used) {
    return Fail(
        NewError(ErrConflict(), "managed_filter_shared", "managed VM network filter is referenced by another domain"));
  }
  // Added only after the check above found no other user, so this line records a fact that was
  // tested and not just the filter's name.
  evidence.push_back("network-filter-exclusive:" + filter_name);
  return evidence;
}

bool DomainInterfacesReferenceFilter(const std::optional<xml::Element>& domain, std::string_view filter_name) {
  // An empty optional means that the surrounding document has no such definition and so no
  // reference. The snapshot and checkpoint callers pass the result of FirstChild directly and
  // depend on this.
  if (!domain) return false;
  std::optional<xml::Element> devices = domain->FirstChild("devices");
  if (!devices) return false;
  for (const xml::Element& interface : devices->Children("interface")) {
    std::optional<xml::Element> reference = interface.FirstChild("filterref");
    // The comparison is between optionals, so an interface whose filterref has no filter attribute
    // does not match, even if filter_name is empty.
    if (reference && reference->Attribute("filter") == std::optional<std::string>(std::string(filter_name))) {
      return true;
    }
  }
  return false;
}

bool DomainSnapshotReferencesFilter(const std::optional<xml::Element>& snapshot, std::string_view filter_name) {
  if (!snapshot) return false;
  // A snapshot can hold two definitions, the running one and the persistent one, and they may use
  // different filters. A reference in either is enough.
  return DomainInterfacesReferenceFilter(snapshot->FirstChild("domain"), filter_name) ||
         DomainInterfacesReferenceFilter(snapshot->FirstChild("inactiveDomain"), filter_name);
}

// Filters can include one another, so a filter may be in use although no domain interface names
// it. Any filter that cannot be read or parsed makes the check fail, because the answer no would
// not be proven.
Result<bool> OtherFilterReferencesFilter(const LibvirtApi& api, virConnectPtr conn, std::string_view filter_name) {
  Result<std::vector<NetworkFilter>> listed_filters =
      ListAllNetworkFilters(api, conn, "list network filters for dependency check");
  if (!listed_filters) return Fail(listed_filters.error());
  std::vector<NetworkFilter> filters = std::move(*listed_filters);
  for (const NetworkFilter& filter : filters) {
    const char* name = api.virNWFilterGetName(filter.get());
    if (name == nullptr) {
      return Fail(TranslateLibvirtError("read network filter name for dependency check",
                                        CaptureLibvirtError(api, "virNWFilterGetName")));
    }
    if (std::string_view(name) == filter_name) continue;
    std::optional<std::string> xml = TakeLibvirtString(api.virNWFilterGetXMLDesc(filter.get(), 0));
    if (!xml) {
      return Fail(TranslateLibvirtError("read network filter dependency XML",
                                        CaptureLibvirtError(api, "virNWFilterGetXMLDesc")));
    }
    Result<xml::Document> document = ParseRooted(*xml, "filter");
    if (!document) {
      return Fail(NewError(ErrConflict(), "network_filter_xml_invalid",
                           "network filter dependencies could not be inspected", document.error()));
    }
    // An empty name can match nothing, but this test comes after the parsing, so unreadable
    // filters are still reported.
    if (filter_name.empty()) continue;
    for (const xml::Element& reference : document->Root().Children("filterref")) {
      if (reference.Attribute("filter") == std::optional<std::string>(std::string(filter_name))) return true;
    }
  }
  return false;
}

// Covers definitions that are stored but not in effect: the managed save image, the snapshots and
// the checkpoints. Going back to a saved state or snapshot needs the filter that its interfaces
// name, so a reference there counts as use. The search stops at the first match.
Result<bool> DomainHistoryReferencesFilter(const LibvirtApi& api, virDomainPtr domain, std::string_view filter_name) {
  Result<std::optional<xml::Document>> saved = ManagedSaveDomainDefinition(api, domain);
  if (!saved) return Fail(saved.error());
  // A domain without a managed save image gives an empty optional, and the search moves on to the
  // snapshots.
  if (*saved && DomainInterfacesReferenceFilter((*saved)->Root(), filter_name)) return true;

  Result<std::vector<DomainSnapshot>> listed_snapshots =
      ListAllSnapshots(api, domain, "list domain snapshots for network filter reference check");
  if (!listed_snapshots) return Fail(listed_snapshots.error());
  std::vector<DomainSnapshot> snapshots = std::move(*listed_snapshots);
  for (const DomainSnapshot& snapshot : snapshots) {
    std::optional<std::string> xml = TakeLibvirtString(api.virDomainSnapshotGetXMLDesc(snapshot.get(), 0));
    if (!xml) {
      return Fail(TranslateLibvirtError("read domain snapshot XML for network filter reference",
                                        CaptureLibvirtError(api, "virDomainSnapshotGetXMLDesc")));
    }
    Result<xml::Document> document = ParseRooted(*xml, "domainsnapshot");
    if (!document) {
      return Fail(NewError(ErrConflict(), "domain_snapshot_xml_invalid",
                           "domain snapshot XML could not be inspected for network filter references",
                           document.error()));
    }
    if (DomainSnapshotReferencesFilter(document->Root(), filter_name)) return true;
  }

  Result<std::vector<DomainCheckpoint>> listed_checkpoints =
      ListAllCheckpoints(api, domain, "list domain checkpoints for network filter reference check");
  if (!listed_checkpoints) return Fail(listed_checkpoints.error());
  std::vector<DomainCheckpoint> checkpoints = std::move(*listed_checkpoints);
  for (const DomainCheckpoint& checkpoint : checkpoints) {
    std::optional<std::string> xml = TakeLibvirtString(api.virDomainCheckpointGetXMLDesc(checkpoint.get(), 0));
    if (!xml) {
      return Fail(TranslateLibvirtError("read domain checkpoint XML for network filter reference",
                                        CaptureLibvirtError(api, "virDomainCheckpointGetXMLDesc")));
    }
    Result<xml::Document> document = ParseRooted(*xml, "domaincheckpoint");
    if (!document) {
      return Fail(NewError(ErrConflict(), "domain_checkpoint_xml_invalid",
                           "domain checkpoint XML could not be inspected for network filter references",
                           document.error()));
    }
    if (DomainInterfacesReferenceFilter(document->Root().FirstChild("domain"), filter_name)) return true;
  }
  return false;
}

Result<bool> OtherDomainUsesFilter(const LibvirtApi& api, virConnectPtr conn, std::string_view filter_name,
                                   std::string_view excluded_uuid) {
  Result<bool> filters = OtherFilterReferencesFilter(api, conn, filter_name);
  // A failure and a match both end the search, and both are already in the form the caller
  // expects. Only a proven no goes on to the domains.
  if (!filters || *filters) return filters;

  Result<std::vector<Domain>> listed_domains =
      ListAllDomains(api, conn, "list domains for network filter reference check");
  if (!listed_domains) return Fail(listed_domains.error());
  std::vector<Domain> domains = std::move(*listed_domains);
  for (const Domain& domain : domains) {
    char uuid[VIR_UUID_STRING_BUFLEN] = {};
    if (api.virDomainGetUUIDString(domain.get(), uuid) < 0) {
      return Fail(TranslateLibvirtError("read domain UUID for network filter reference",
                                        CaptureLibvirtError(api, "virDomainGetUUIDString")));
    }
    // Letters are compared without regard to case because libvirt writes the UUID in lower case
    // while the caller's may differ. An empty excluded_uuid skips no domain, which is what the
    // clean-up uses once the VM is gone.
    if (!excluded_uuid.empty() && EqualsAsciiIgnoreCase(uuid, excluded_uuid)) continue;

    const int persistent = api.virDomainIsPersistent(domain.get());
    if (persistent < 0) {
      return Fail(TranslateLibvirtError("inspect domain persistence for network filter reference",
                                        CaptureLibvirtError(api, "virDomainIsPersistent")));
    }
    // Flag 0 reads the current definition, and a persistent domain is read a second time for its
    // stored one. A filter removed from the running guest may still be named for the next start,
    // so one reading is not enough. A transient domain has no stored definition.
    std::vector<unsigned int> flag_sets{0};
    if (persistent == 1) flag_sets.push_back(VIR_DOMAIN_XML_INACTIVE);
    for (unsigned int flags : flag_sets) {
      Result<std::string> xml = DomainXML(api, domain.get(), flags, "read domain XML for network filter reference");
      if (!xml) return Fail(xml.error());
      Result<xml::Document> document = ParseRooted(*xml, "domain");
      if (!document) {
        return Fail(NewError(ErrConflict(), "domain_xml_invalid",
                             "domain XML could not be inspected for network filter references", document.error()));
      }
      if (DomainInterfacesReferenceFilter(document->Root(), filter_name)) return true;
    }
    Result<bool> history = DomainHistoryReferencesFilter(api, domain.get(), filter_name);
    // Returns at once on an error or a match; otherwise the next domain is examined, and only
    // after the last one is the answer no.
    if (!history || *history) return history;
  }
  return false;
}

Result<bool> DeleteDomainAbsent(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  if (!CanonicalUuid(uuid)) return Fail(InvalidUuid());
  Domain domain = OwnDomain(api, api.virDomainLookupByUUIDString(conn, std::string(uuid).c_str()));
  if (domain) return false;
  const Error failure = CaptureLibvirtError(api, "virDomainLookupByUUIDString");
  // Only the libvirt code for no such domain proves absence. Other failures, such as a lost
  // connection, say nothing about the domain and are returned as errors, never as true.
  if (LibvirtErrorCode(failure) == kLibvirtNoDomain) return true;
  return Fail(TranslateLibvirtError("confirm deleted domain absence", failure));
}

// ---- clean-up and absence proof ----

namespace {

Result<void> CleanupManagedVolumes(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                   std::string_view uuid) {
  Result<StoragePool> pool = LookupPool(api, conn, kManagedPool, "lookup managed storage pool");
  if (!pool) return Fail(pool.error());
  Result<std::vector<std::string>> listed = PoolVolumeNames(api, pool->get(), "list managed volumes for VM cleanup");
  if (!listed) return Fail(listed.error());
  // The domain and its metadata are gone, so the volumes are found by their names alone. Snapshot
  // and replaced root volumes are included as long as their names carry the VM's ownership.
  Result<std::vector<std::string>> names = CollectVMManagedVolumeNames(uuid, nullptr, *listed);
  if (!names) return Fail(names.error());

  for (const std::string& name : *names) {
    if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
    StorageVolume volume = OwnStorageVolume(api, api.virStorageVolLookupByName(pool->get(), name.c_str()));
    if (!volume) {
      const Error failure = CaptureLibvirtError(api, "virStorageVolLookupByName");
      // The volume disappeared between the listing and this lookup, which is the result wanted, so
      // the loop continues.
      if (IsNoStorageVolume(failure)) continue;
      return Fail(TranslateLibvirtError("lookup managed VM cleanup volume", failure));
    }
    if (Result<virStorageVolInfo> qcow2 = ValidateQCOW2Volume(api, volume.get(), 0); !qcow2) {
      return Fail(qcow2.error());
    }
    Result<std::string> path = VolumePath(api, volume.get(), "resolve managed VM cleanup volume");
    if (!path) return Fail(path.error());
    // No UUID is excluded: after the undefine no domain should refer to the volume, so any
    // reference found blocks the removal. The check stands directly before the delete of the same
    // volume to keep the gap between them short.
    Result<bool> used = OtherDomainUsesStorage(api, conn, *path, kManagedPool, name, "");
    if (!used) return Fail(used.error());
    if (*used) {
      return Fail(
          NewError(ErrConflict(), "managed_disk_shared", "managed VM cleanup volume is referenced by a domain"));
    }
    // The first failure ends the loop and leaves the remaining volumes in place. A repeated
    // deletion lists the pool afresh and continues with what is left.
    if (Result<void> deleted = DeleteVolumeOrProveGone(api, conn, volume.get(), kManagedPool, name,
                                                       "delete managed VM cleanup volume " + name);
        !deleted) {
      return deleted;
    }
  }
  return {};
}

Result<void> CleanupSeedVolume(const LibvirtApi& api, virConnectPtr conn, std::string_view uuid) {
  const std::string seed_name = SeedVolumeName(uuid);
  Result<StorageVolume> seed = LookupOptionalManagedVolume(api, conn, std::string(kSeedPool), seed_name);
  if (!seed) return Fail(seed.error());
  // No seed counts as done, so a repeated clean-up passes this step after an earlier one removed
  // the volume.
  if (!*seed) return {};
  Result<std::string> path = VolumePath(api, seed->get(), "resolve managed NoCloud cleanup volume");
  if (!path) return Fail(path.error());
  Result<bool> used = OtherDomainUsesStorage(api, conn, *path, kSeedPool, seed_name, "");
  if (!used) return Fail(used.error());
  if (*used) {
    return Fail(
        NewError(ErrConflict(), "managed_disk_shared", "managed NoCloud cleanup volume is referenced by a domain"));
  }
  return DeleteVolumeOrProveGone(api, conn, seed->get(), kSeedPool, seed_name, "delete NoCloud cleanup volume");
}

Result<void> CleanupNetworkFilter(const LibvirtApi& api, virConnectPtr conn, std::string_view uuid) {
  const std::string filter_name = NetworkFilterName(uuid);
  Result<NetworkFilter> filter = LookupOptionalNetworkFilter(api, conn, filter_name);
  if (!filter) return Fail(filter.error());
  if (!*filter) return {};
  // The filter is read and confirmed again, because it may have been replaced under the same name
  // since the check before the deletion.
  if (Result<void> managed = RequireManagedFilter(api, filter->get(), filter_name); !managed) return managed;
  Result<bool> used = OtherDomainUsesFilter(api, conn, filter_name, "");
  if (!used) return Fail(used.error());
  if (*used) {
    return Fail(
        NewError(ErrConflict(), "managed_filter_shared", "managed VM network filter is referenced by a domain"));
  }
  if (api.virNWFilterUndefine(filter->get()) == 0) return {};
  const Error failure = CaptureLibvirtError(api, "virNWFilterUndefine");
  Result<NetworkFilter> again = LookupOptionalNetworkFilter(api, conn, filter_name);
  // As with the volumes, a failed undefine is accepted if the filter is then proven absent.
  // Otherwise the undefine error and a possible lookup error are joined as uncertain.
  if (again && !*again) return {};
  std::optional<Error> lookup_failure;
  if (!again) lookup_failure = again.error();
  return Fail(UncertainJoin({MutationLibvirtError("undefine VM cleanup network filter", failure), lookup_failure}));
}

Result<void> CleanupNVRAMFiles(const LibvirtApi& api, virConnectPtr conn, std::string_view nvram_directory,
                               std::string_view uuid) {
  // Every file is checked before any is removed.
  for (const std::string& name : ManagedNVRAMArtifactNames(uuid)) {
    // The paths are built from the UUID, since no definition is left to read them from, and are
    // checked even if a file does not exist. The empty UUID excludes no domain.
    Result<bool> used = OtherDomainUsesStorage(api, conn, NVRAMPath(nvram_directory, name), "", "", "");
    if (!used) return Fail(used.error());
    if (*used) {
      return Fail(
          NewError(ErrConflict(), "managed_nvram_shared", "managed VM firmware state is referenced by another domain"));
    }
  }
  // The error code says that removal is pending rather than refused: the ownership and use checks
  // have passed, and a later attempt can take up the files that remain.
  if (Result<void> removed = RemoveManagedNVRAMArtifacts(nvram_directory, uuid); !removed) {
    return Fail(NewError(ErrUnavailable(), "nvram_cleanup_pending", "managed VM firmware cleanup is incomplete",
                         removed.error()));
  }
  return {};
}

Error TrafficRemovalFailed(std::optional<Error> cause) {
  return NewError(ErrUnavailable(), "traffic_state_unavailable", "deleted VM traffic state could not be removed",
                  std::move(cause));
}

}  // namespace

Result<void> CleanupDeletedVMArtifacts(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                       const LocalConfig& local, TrafficStore* traffic, std::string_view uuid) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  std::optional<ScopedRelease> sample_lock;
  // The lock is kept in the optional until the function returns, so it covers every step from the
  // first volume to the removal of the traffic entry. Taking it only around the last step would
  // allow other holders of the lock in between.
  if (traffic != nullptr) sample_lock.emplace(traffic->LockSample(uuid));

  // Each step returns its error at once, so later artifacts stay untouched after a failure. Steps
  // whose objects are already gone succeed, which lets a repeated call move on to the one that
  // failed.
  if (Result<void> volumes = CleanupManagedVolumes(ctx, api, conn, uuid); !volumes) return volumes;
  if (Result<void> seed = CleanupSeedVolume(api, conn, uuid); !seed) return seed;
  if (Result<void> filter = CleanupNetworkFilter(api, conn, uuid); !filter) return filter;
  if (Result<void> nvram = CleanupNVRAMFiles(api, conn, local.nvram_directory, uuid); !nvram) return nvram;
  // Reported only after the other artifacts are removed, so a store that is not open does not keep
  // the disks in place. The deletion as a whole still fails, because the entry cannot be removed.
  if (traffic == nullptr) return Fail(TrafficRemovalFailed(NewError("traffic store is not open")));
  if (Result<void> removed = traffic->Remove(uuid); !removed) return Fail(TrafficRemovalFailed(removed.error()));
  return {};
}

// Proves absence without relying on the clean-up's results. It answers false at the first artifact
// found and returns an error when a state cannot be read, so true means that every check passed.
// The traffic entry is not covered here; CompleteDeletedVM checks it separately.
Result<bool> DeleteArtifactsAbsent(const LibvirtApi& api, virConnectPtr conn, const LocalConfig& local,
                                   std::string_view uuid) {
  if (!CanonicalUuid(uuid)) return Fail(InvalidUuid());

  Result<StoragePool> managed = LookupPool(api, conn, kManagedPool, "lookup managed storage pool");
  if (!managed) return Fail(managed.error());
  Result<bool> root_absent = DirPoolVolumeAbsent(api, managed->get(), RootVolumeName(uuid));
  // Passes on an error as well as the answer false; only a proven absence of the root volume lets
  // the check continue.
  if (!root_absent || !*root_absent) return root_absent;
  Result<std::vector<std::string>> listed =
      PoolVolumeNames(api, managed->get(), "list managed volumes for reconciliation");
  if (!listed) return Fail(listed.error());
  // The root volume was tested by its exact name above. This listing also catches the VM's other
  // volumes, such as those of snapshots, and a single owned name is enough for the answer false.
  Result<std::vector<std::string>> owned = CollectVMManagedVolumeNames(uuid, nullptr, *listed);
  if (!owned) return Fail(owned.error());
  if (!owned->empty()) return false;

  Result<StoragePool> seeds = LookupPool(api, conn, kSeedPool, "lookup seed storage pool");
  if (!seeds) return Fail(seeds.error());
  Result<bool> seed_absent = DirPoolVolumeAbsent(api, seeds->get(), SeedVolumeName(uuid));
  if (!seed_absent || !*seed_absent) return seed_absent;

  Result<NetworkFilter> filter = LookupOptionalNetworkFilter(api, conn, NetworkFilterName(uuid));
  if (!filter) return Fail(filter.error());
  if (*filter) return false;

  // Comes last, so the answer for the firmware files is also the answer for the whole set. A
  // failed inspection becomes an error and is not taken as absence.
  Result<bool> nvram_absent = ManagedNVRAMArtifactAbsent(local.nvram_directory, uuid);
  if (!nvram_absent) {
    return Fail(NewError(ErrUnavailable(), "nvram_state_unavailable",
                         "managed VM firmware state could not be inspected", nvram_absent.error()));
  }
  return *nvram_absent;
}

}  // namespace zarn::hypervisor

namespace zarn::hypervisor {

// Makes the listing helper available outside this file, where the original cannot be reached
// because it lives in an unnamed namespace. The caller keeps ownership of the pool and supplies
// the phrase for its errors.
Result<std::vector<std::string>> ListPoolVolumeNames(const LibvirtApi& api, virStoragePoolPtr pool,
                                                     std::string_view phrase) {
  return PoolVolumeNames(api, pool, phrase);
}

}  // namespace zarn::hypervisor
