/*
 * Swaps a stopped domain's seed and libvirt definition as one change and tries to put both back
 * when a step fails. Control runs from stopping the domain, through reading and editing its XML,
 * to writing the seed, defining the new XML and starting the domain again if it was running. The
 * old seed and XML travel with the new ones, so a rollback needs no further read. Errors carry an
 * uncertain mark that also steers control: once it is set, the outer failure handling leaves the
 * domain as it is instead of restarting it.
 */
#include "agent/hypervisor/reconfigure/seed_replace.h"

#include <optional>
#include <span>

#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/storage/stream.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

// For calls that only read state. Call it straight after the failing libvirt call, since a later
// call can replace the thread's last error.
Error Translated(const LibvirtApi& api, std::string_view call, std::string_view step) {
  return TranslateLibvirtError(step, CaptureLibvirtError(api, call));
}

Error Mutation(const LibvirtApi& api, std::string_view call, std::string_view step) {
  return MutationLibvirtError(step, CaptureLibvirtError(api, call));
}

// Leaves an error that already has the mark untouched, so callers can apply this at several
// levels.
Error Uncertain(const Error& error) {
  return operation::IsUncertain(error) ? error : operation::MarkUncertain(error);
}

// A view without a copy: the string must outlive the span. The length comes from size(), so zero
// bytes inside the seed are kept.
std::span<const char> Bytes(const std::string& text) { return {text.data(), text.size()}; }

// Writes `seed` into the volume under a context the operation's end does
// not cancel.
Result<void> UploadRollbackSeed(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                virStorageVolPtr seed_volume, const std::string& seed) {
  CancelableContext rollback = StorageRollbackContext(ctx);
  Result<void> uploaded = UploadStorageVolume(rollback.context, api, conn, seed_volume, Bytes(seed));
  rollback.cancel();
  return uploaded;
}

// After a failed growth or upload of the new seed: the old seed back and
// the old definition running again when it was; the failure stays
// uncertain, joined with whatever of that failed.
Error RestoreOldSeed(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain,
                     virStorageVolPtr seed_volume, const SeedAndDefinition& change, bool was_running,
                     const Error& failure) {
  // The restart is tried even when the seed could not be restored, so each error is held
  // separately until the join.
  std::optional<Error> restore_error;
  if (Result<void> restored = UploadRollbackSeed(ctx, api, conn, seed_volume, change.old_seed); !restored) {
    restore_error = MutationLibvirtError("restore NoCloud seed", restored.error());
  }
  std::optional<Error> restart_error;
  if (Result<void> restarted = RestartStoppedDomain(api, domain, was_running); !restarted) {
    restart_error = restarted.error();
  }
  return Uncertain(*Join({failure, restore_error, restart_error}));
}

// Puts the old definition and seed back and starts the domain again when
// it was running; the first failure, if any.
std::optional<Error> RollBackDefinition(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                        virStorageVolPtr seed_volume, const SeedAndDefinition& change,
                                        bool was_running) {
  // The definition goes back first; if that fails, the seed is not uploaded and the domain is not
  // started. The handle from this define is the one started below.
  Domain restored = OwnDomain(api, api.virDomainDefineXML(conn, change.old_xml.c_str()));
  if (!restored) return CaptureLibvirtError(api, "virDomainDefineXML");
  if (Result<void> uploaded = UploadRollbackSeed(ctx, api, conn, seed_volume, change.old_seed); !uploaded) {
    return uploaded.error();
  }
  if (was_running && api.virDomainCreate(restored.get()) != 0) return CaptureLibvirtError(api, "virDomainCreate");
  return std::nullopt;
}

// Writes the new seed: growth to its length when needed, then the upload.
Result<void> WriteNewSeed(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain,
                          virStorageVolPtr seed_volume, const SeedAndDefinition& change, bool was_running) {
  virStorageVolInfo info{};
  // A failure here comes before any write, so it needs no restore and is not forced to uncertain.
  if (api.virStorageVolGetInfo(seed_volume, &info) != 0) {
    return Fail(Translated(api, "virStorageVolGetInfo", "read NoCloud volume capacity"));
  }
  // Grows only: with capacity 1024, a 1500-byte seed resizes the volume to 1500, while a 1000-byte
  // seed skips the resize. Restoring the old seed does not shrink the volume again.
  if (info.capacity < change.new_seed.size() && api.virStorageVolResize(seed_volume, change.new_seed.size(), 0) != 0) {
    const Error failure = Uncertain(Mutation(api, "virStorageVolResize", "grow NoCloud volume"));
    return Fail(RestoreOldSeed(ctx, api, conn, domain, seed_volume, change, was_running, failure));
  }
  if (Result<void> uploaded = UploadStorageVolume(ctx, api, conn, seed_volume, Bytes(change.new_seed)); !uploaded) {
    return Fail(RestoreOldSeed(ctx, api, conn, domain, seed_volume, change, was_running, Uncertain(uploaded.error())));
  }
  return {};
}

}  // namespace

Result<void> ReplaceSeedAndDefinition(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                      virDomainPtr domain, virStorageVolPtr seed_volume,
                                      const SeedAndDefinition& change, bool was_running) {
  if (Result<void> written = WriteNewSeed(ctx, api, conn, domain, seed_volume, change, was_running); !written) {
    return written;
  }
  Domain defined = OwnDomain(api, api.virDomainDefineXML(conn, change.new_xml.c_str()));
  if (!defined) {
    // Captured before the rollback, whose own libvirt calls could overwrite this error.
    const Error define_error = CaptureLibvirtError(api, "virDomainDefineXML");
    if (std::optional<Error> rollback = RollBackDefinition(ctx, api, conn, seed_volume, change, was_running)) {
      return Fail(Uncertain(*Join({MutationLibvirtError("apply VM definition", define_error),
                                   MutationLibvirtError("roll back VM definition", *rollback)})));
    }
    return Fail(MutationLibvirtError("apply VM definition", define_error));
  }
  if (!was_running || api.virDomainCreate(defined.get()) == 0) return {};

  const Error start_error = CaptureLibvirtError(api, "virDomainCreate");
  const int active = api.virDomainIsActive(defined.get());
  // virDomainIsActive gives 1 for running, 0 for stopped and -1 for a failed query. On 1 or -1 the
  // domain may be running on the new seed, so nothing is rolled back under it; only 0 goes on to
  // the rollback.
  if (active != 0) {
    std::optional<Error> check_error;
    if (active < 0) check_error = Translated(api, "virDomainIsActive", "inspect updated domain after start failure");
    return Fail(Uncertain(*Join({MutationLibvirtError("start updated domain", start_error), check_error})));
  }
  std::optional<Error> rollback = RollBackDefinition(ctx, api, conn, seed_volume, change, was_running);
  std::optional<Error> rollback_failure;
  if (rollback) rollback_failure = MutationLibvirtError("roll back VM definition", *rollback);
  // Marked uncertain even when the rollback succeeded.
  return Fail(Uncertain(*Join({MutationLibvirtError("apply VM definition", start_error), rollback_failure})));
}

Result<VMMetadata> StopAndReplaceSeedAndDefinition(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                                   virDomainPtr domain, ManagedSeed& seed, std::string new_seed,
                                                   const StoppedDefinitionEdit& edit) {
  StopOutcome stop = StopForDefinitionChange(ctx, api, domain);
  if (stop.error) return Fail(*stop.error);
  Result<std::string> old_xml = ReadStoppedDefinition(api, domain);
  if (!old_xml) return Fail(old_xml.error());
  Result<std::string> new_xml = edit(*old_xml);
  // Nothing has been written yet, so the domain only needs starting again if it was running.
  if (!new_xml) return Fail(AfterStopFailure(api, domain, new_xml.error(), stop.was_running));
  // The moves empty seed.image and old_xml, so neither may be read afterwards, even on failure.
  // new_xml is copied because the metadata is parsed from it below.
  const SeedAndDefinition change{.old_seed = std::move(seed.image),
                                 .old_xml = std::move(*old_xml),
                                 .new_seed = std::move(new_seed),
                                 .new_xml = *new_xml};
  if (Result<void> replaced =
          ReplaceSeedAndDefinition(ctx, api, conn, domain, seed.volume.get(), change, stop.was_running);
      !replaced) {
    return Fail(AfterStopFailure(api, domain, replaced.error(), stop.was_running));
  }
  Result<VMMetadata> metadata = MetadataFromXML(*new_xml);
  // The new seed and definition are already in place here, so a parse failure cannot count as an
  // unchanged domain.
  if (!metadata) return Fail(operation::MarkUncertain(metadata.error()));
  // Reaching this point with was_running set means the start succeeded, so the status follows
  // without another query.
  metadata->status = stop.was_running ? "running" : "shutoff";
  return metadata;
}

// Checks for an active domain first because a rollback may have started it already, and
// virDomainCreate fails on a running domain.
Result<void> RestartStoppedDomain(const LibvirtApi& api, virDomainPtr domain, bool was_running) {
  if (!was_running) return {};
  const int active = api.virDomainIsActive(domain);
  if (active < 0) return Fail(Translated(api, "virDomainIsActive", "inspect domain before restart"));
  if (active == 1) return {};
  if (api.virDomainCreate(domain) != 0) {
    return Fail(Mutation(api, "virDomainCreate", "restart domain after failed change"));
  }
  return {};
}

// An uncertain failure returns at once with no restart attempt. Otherwise the domain is restarted,
// and a failed restart turns the plain failure into an uncertain one holding both errors.
Error AfterStopFailure(const LibvirtApi& api, virDomainPtr domain, const Error& failure, bool was_running) {
  if (operation::IsUncertain(failure)) return failure;
  if (Result<void> restarted = RestartStoppedDomain(api, domain, was_running); !restarted) {
    return operation::MarkUncertain(*Join({failure, restarted.error()}));
  }
  return failure;
}

// With started false the failure is tagged as not applied; with true it passes through unchanged,
// keeping any uncertain mark.
Error ClassifyReconfigurationFailure(const Error& failure, bool started) {
  if (started) return failure;
  return *operation::MarkNotApplied(failure);
}

}  // namespace zarn::hypervisor
