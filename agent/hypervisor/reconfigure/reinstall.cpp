/*
 * Replaces the root disk of a managed libvirt domain with a fresh clone of a template and rebuilds
 * its cloud-init seed with the existing network. Reinstall runs the phases in a fixed order: plan,
 * clone, prepare and switch, resume and observe, clean up. ReinstallPlan carries the open handles
 * and the old state through them, for the new definition as well as for a rollback. Redefining the
 * domain is the turning point: before it a failed step can be rolled back to the old disk, after
 * it the new root stays and failures concern only what is left to do.
 */
#include "agent/hypervisor/reconfigure/reinstall.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "agent/cloudinit/seed.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/patterns.h"
#include "agent/hypervisor/lifecycle/create.h"
#include "agent/hypervisor/reconfigure/rescue_layout.h"
#include "agent/hypervisor/reconfigure/seed_access.h"
#include "agent/hypervisor/reconfigure/seed_mutation.h"
#include "agent/hypervisor/snapshot/outcome.h"
#include "agent/hypervisor/snapshot/restore.h"
#include "agent/hypervisor/snapshot/root_context.h"
#include "agent/hypervisor/snapshot/root_switch.h"
#include "agent/hypervisor/storage/catalog_entry_store.h"
#include "agent/hypervisor/storage/references.h"
#include "agent/hypervisor/storage/stream.h"
#include "agent/hypervisor/storage/volumes.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

// For failed reads. libvirt keeps only the last error of a thread, so this has to run right after
// the failed call, before another libvirt call replaces it.
Error Translated(const LibvirtApi& api, std::string_view call, std::string_view step) {
  return TranslateLibvirtError(step, CaptureLibvirtError(api, call));
}

// The counterpart for calls that change the host; the same rule about calling it at once applies.
Error Mutation(const LibvirtApi& api, std::string_view call, std::string_view step) {
  return MutationLibvirtError(step, CaptureLibvirtError(api, call));
}

// A view without a copy, so the string has to live until the upload is done.
std::span<const char> Bytes(const std::string& text) { return {text.data(), text.size()}; }

// What the checks before the first change found.
struct ReinstallPlan {
  // The handle from before the switch; stopping, restarting in a rollback and checking after a
  // failed define all go through it.
  Domain domain;
  // The root volume, its pool, the definition and the metadata as they were before the change. The
  // new definition is derived from this XML, and the cleanup takes the old volume from here.
  ManagedRootContext root;
  bool autostart = false;
  ManagedSeed seed;      // the seed volume and its current image, written back by a rollback
  std::string new_seed;  // the rebuilt image
  TemplateVolumeHandles template_image;
  uint64_t capacity = 0;  // the current root's, so the new root's
  // Derived from the domain's UUID and the operation id, so repeating the same operation leads to
  // the same name and finds a volume left by the earlier attempt.
  std::string new_name;
};

// The request's own checks, before anything of the host is read.
Result<void> CheckRequest(const ReinstallRequest& request) {
  if (Result<void> valid = ValidateTemplateSnapshot(request.template_id, request.template_revision,
                                                    request.template_generation_token);
      !valid) {
    return valid;
  }
  // The whole id has to match the pattern, since it goes into the name of the new volume and into
  // the domain metadata as the transition id.
  if (!RE2::FullMatch(request.operation_id, Patterns().operation_id)) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_operation_id", "operation_id is required for safe reinstall"));
  }
  // The old system disk is deleted at the end, so a request to keep its data is refused and not
  // ignored.
  if (request.preserve_data) {
    return Fail(NewError(ErrInvalidRequest(), "preserve_data_not_allowed",
                         "a clean reinstall cannot preserve the system disk"));
  }
  return ValidateGuestCredentials(request.ssh_public_key, request.root_password);
}

// The seed of the reinstalled VM: the request's credentials, the network of
// the current seed, no startup script.
Result<std::string> RebuildSeed(const ReinstallRequest& request, std::string_view uuid, const ReinstallPlan& plan,
                                bool use_networkd) {
  // The plan must already hold the seed and the root context. A network that cannot be read from
  // the old seed is a conflict with the state of the host, while a failed image build below is
  // blamed on the request.
  Result<SeedNetworkValues> network = SeedNetwork(plan.seed.image);
  if (!network) {
    return Fail(NewError(ErrConflict(), "invalid_seed", "existing NoCloud network cannot be preserved",
                         network.error()));
  }
  cloudinit::SeedRequest seed;
  seed.UUID = std::string(uuid);
  // Falls back to "vm" when the metadata gives no name.
  seed.Name = MetadataName(plan.root.xml);
  seed.Hostname = plan.root.metadata.hostname;
  seed.SSHPublicKey = request.ssh_public_key;
  seed.RootPassword = request.root_password;
  seed.UseNetworkd = use_networkd;
  seed.MACAddress = network->mac;
  seed.PublicIPCIDR = network->address;
  seed.Gateway = network->gateway;
  seed.DNSServers = network->dns_servers;
  seed.InterfaceKey = "public0";
  Result<std::string> image = cloudinit::BuildISO(seed);
  if (!image) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_cloud_init", "reinstall credentials or network are invalid",
                         image.error()));
  }
  return std::move(*image);
}

// The capacity of `volume`, translated with `step`.
Result<uint64_t> Capacity(const LibvirtApi& api, virStorageVolPtr volume, std::string_view step) {
  virStorageVolInfo info{};
  if (api.virStorageVolGetInfo(volume, &info) != 0) return Fail(Translated(api, "virStorageVolGetInfo", step));
  return static_cast<uint64_t>(info.capacity);
}

// Steps that change nothing; their failures are returned unmarked.
Result<ReinstallPlan> PlanReinstall(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                    std::string_view uuid, const ReinstallRequest& request) {
  if (Result<void> checked = CheckRequest(request); !checked) return Fail(checked.error());
  const CatalogEntryStore catalog(api, conn);
  Result<ImageTemplate> entry = catalog.LoadImageTemplate(ctx, request.template_id);
  if (!entry) return Fail(entry.error());
  // The template id alone could name an entry that has since been replaced; comparing the token
  // ties the request to the generation it was made for.
  if (entry->generation_token != request.template_generation_token) {
    return Fail(NewError(ErrConflict(), "template_generation_changed", "template generation token no longer matches"));
  }

  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  Result<ManagedRootContext> root = OpenManagedRootContext(api, conn, domain->get());
  if (!root) return Fail(root.error());
  // The domain handle moves into the plan only after the root context was opened with it; from
  // here on it must be reached through the plan.
  ReinstallPlan plan{.domain = std::move(*domain), .root = std::move(*root)};
  int autostart = 0;
  // Read before the switch, because ResumeAndObserve needs the old setting to apply it to the
  // redefined domain.
  if (api.virDomainGetAutostart(plan.domain.get(), &autostart) != 0) {
    return Fail(Translated(api, "virDomainGetAutostart", "read reinstall domain autostart"));
  }
  plan.autostart = autostart != 0;
  if (!plan.root.metadata.snapshots.empty()) {
    return Fail(NewError(ErrConflict(), "snapshots_present", "reinstall is blocked while managed snapshots exist"));
  }

  // Has to come before RebuildSeed, which takes the network from this image. The image is also
  // kept in the plan so that RollBack can write it back.
  Result<ManagedSeed> seed = ReadManagedSeed(ctx, api, conn, uuid);
  if (!seed) return Fail(seed.error());
  plan.seed = std::move(*seed);
  Result<std::string> new_seed = RebuildSeed(request, uuid, plan, IsDebian12Template(*entry));
  if (!new_seed) return Fail(new_seed.error());
  plan.new_seed = std::move(*new_seed);

  Result<TemplateVolumeHandles> image = catalog.TemplateVolume(request.template_id);
  if (!image) return Fail(image.error());
  plan.template_image = std::move(*image);
  Result<uint64_t> current = Capacity(api, plan.root.root_volume.get(), "read current root capacity");
  if (!current) return Fail(current.error());
  Result<uint64_t> template_capacity =
      Capacity(api, plan.template_image.volume.get(), "read reinstall template capacity");
  if (!template_capacity) return Fail(template_capacity.error());
  // The new root gets the capacity of the current one, so the template has to fit into it. A 20
  // GiB root with a 10 GiB template passes and stays at 20 GiB, equal sizes pass too, and a 30 GiB
  // template is refused.
  if (*current < *template_capacity) {
    return Fail(NewError(ErrConflict(), "disk_smaller_than_template",
                         "existing root capacity is smaller than the selected template"));
  }
  plan.capacity = *current;

  plan.new_name = ReinstallVolumeName(uuid, request.operation_id);
  Result<StorageVolume> earlier = LookupOptionalManagedVolume(api, conn, std::string(kManagedPool), plan.new_name);
  if (!earlier) return Fail(earlier.error());
  // A missing volume is an empty handle and not an error. One that exists may stem from an earlier
  // attempt of the same operation, so it is neither reused nor deleted, and the result is
  // uncertain.
  if (*earlier) {
    return Fail(operation::MarkUncertain(
        NewError(ErrConflict(), "reinstall_volume_exists", "deterministic reinstall volume already exists")));
  }
  return plan;
}

// Clones the template into the new root volume. A failed clone is looked
// for again: when it may exist after all the failure is uncertain.
Result<StorageVolume> CloneTemplate(const LibvirtApi& api, virConnectPtr conn, const ReinstallPlan& plan) {
  Result<std::string> document = StorageVolumeXML(plan.new_name, plan.capacity, "qcow2");
  // Marked here because Reinstall passes clone errors on unchanged; at this point no volume has
  // been requested yet.
  if (!document) return Fail(AsNotApplied(document.error()));
  return CloneDeterministicVolume(api, conn, plan.root.pool.get(), *document, plan.template_image.volume.get(),
                                  plan.new_name, "clone reinstall system disk");
}

// `failure` after the clone was deleted again; uncertain when the delete
// failed too.
Error DiscardClone(const LibvirtApi& api, virStorageVolPtr clone, const Error& failure) {
  // Meant for the time before the domain is touched, when deleting the clone is the whole undo. If
  // that works, the failure keeps its own marking.
  if (api.virStorageVolDelete(clone, 0) != 0) {
    return operation::MarkUncertain(
        Join({failure, Mutation(api, "virStorageVolDelete", "roll back reinstall volume")}));
  }
  return failure;
}

// Undoes a reinstall before its switch: the old seed back, the domain
// started again when it had been running, the clone deleted. The step's
// error comes back as it is when all three succeed.
Error RollBack(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, const ReinstallPlan& plan,
               virStorageVolPtr clone, const Error& step_error, bool was_running) {
  // The three steps are independent: each one is tried even if an earlier one failed, and their
  // errors are collected. Callers must be sure that the definition still names the old root,
  // because the clone is deleted.
  std::optional<Error> seed_error;
  // The restoring upload runs under a context of its own, which is cancelled as soon as the upload
  // has ended.
  CancelableContext rollback = StorageRollbackContext(ctx);
  if (Result<void> restored = UploadStorageVolume(rollback.context, api, conn, plan.seed.volume.get(),
                                                  Bytes(plan.seed.image));
      !restored) {
    seed_error = Wrap("restore previous NoCloud seed", restored.error());
  }
  rollback.cancel();
  std::optional<Error> restart_error;
  // Comes after the seed so that a restarted guest finds its previous seed again.
  if (Result<void> restarted = RestartOriginalDomain(api, plan.domain.get(), was_running); !restarted) {
    restart_error = restarted.error();
  }
  std::optional<Error> delete_error;
  if (api.virStorageVolDelete(clone, 0) != 0) {
    delete_error = Mutation(api, "virStorageVolDelete", "roll back reinstall volume");
  }
  // If something could not be undone, the step's error is joined with the rollback errors, and the
  // state of the host counts as uncertain.
  if (!seed_error && !restart_error && !delete_error) return step_error;
  return operation::MarkUncertain(Join({step_error, seed_error, restart_error, delete_error}));
}

// The definition of the switched domain: the root disk's source is the
// clone's file, the metadata carries the transition markers and the new
// template, and a rescue layout is gone with its markers.
Result<std::string> SwitchedDefinition(const ReinstallPlan& plan, const std::string& clone_path,
                                       const ReinstallRequest& request, bool was_running) {
  // Starts from the definition read during planning and changes document and metadata together, so
  // the disk source and the recorded root volume agree.
  return MutateDomainDocument(plan.root.xml, [&](xml::Document& document, ManagedMetadata& metadata) -> Result<void> {
    Result<xml::Element> disk = ManagedRootDisk(document);
    if (!disk) return Fail(disk.error());
    // Clears the existing sources first, so the disk ends up with exactly one, the clone's file.
    for (xml::Element& source : disk->Children("source")) source.Remove();
    disk->AppendChild("source").SetAttribute("file", clone_path);
    // The old name has to be saved before the next line overwrites it. With root volume A and
    // clone B the metadata ends with pending cleanup A and root B, which tells later steps what is
    // in use and what is left to delete.
    metadata.pending_cleanup_volume = metadata.root_volume;
    metadata.root_volume = plan.new_name;
    metadata.disk_transition_kind = std::string(kReinstallTransitionKind);
    metadata.disk_transition_id = request.operation_id;
    metadata.disk_transition_was_running = was_running;
    metadata.template_id = request.template_id;
    // A VM in rescue (staged or active) comes back to its normal boot: a
    // definition without rescue markers carries no rescue layout.
    if (!metadata.rescue_template_id.empty()) return RestoreNormalBootLayout(document, metadata);
    return {};
  });
}

// After a failed define: when the definition still names the previous root
// the switch did not happen and is rolled back; otherwise (or unreadable)
// it may have happened, and nothing is undone.
Error SwitchFailure(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, const ReinstallPlan& plan,
                    virStorageVolPtr clone, const Error& define_error, bool was_running) {
  const Error failure = MutationLibvirtError("switch reinstalled system disk", define_error);
  // A failed define call does not prove that nothing was stored, so the host is asked again which
  // root volume the domain has.
  Result<ManagedDomain> current = RequireManagedDomain(api, plan.domain.get());
  if (!current) return operation::MarkUncertain(Join({failure, current.error()}));
  // Deleting the clone would be wrong here, since the stored definition may already depend on it.
  if (current->metadata.root_volume != plan.root.metadata.root_volume) return AsUncertain(failure);
  return RollBack(ctx, api, conn, plan, clone, failure, was_running);
}

// The handle returned by the define call, together with the power state found when the domain was
// stopped.
struct Switched {
  Domain domain;
  bool was_running = false;
};

// Steps after the clone up to the switch; each failure undoes what came
// before it.
Result<Switched> PrepareAndSwitch(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                  const ReinstallPlan& plan, virStorageVolPtr clone,
                                  const ReinstallRequest& request) {
  // An error comes back only on failure; an empty result means that the clone has the planned
  // capacity.
  if (std::optional<Error> sized = BringCloneToCapacity(api, clone, plan.capacity)) {
    return Fail(DiscardClone(api, clone, *sized));
  }
  // Resolved before the domain is stopped, because the new definition needs the path as the source
  // of its root disk.
  std::optional<std::string> clone_path = TakeLibvirtString(api.virStorageVolGetPath(clone));
  if (!clone_path) return Fail(AsUncertain(Translated(api, "virStorageVolGetPath", "resolve reinstall volume path")));

  // The domain has to be down before its seed is overwritten and its root exchanged. The outcome
  // also tells whether it had been running, which rollback, metadata and resume all rely on.
  StopOutcome stop = StopForDefinitionChange(ctx, api, plan.domain.get());
  if (stop.error) return Fail(DiscardClone(api, clone, *stop.error));
  if (Result<void> uploaded = UploadStorageVolume(ctx, api, conn, plan.seed.volume.get(), Bytes(plan.new_seed));
      !uploaded) {
    // After an uncertain upload nothing is undone: seed, clone and the stopped domain stay as they
    // are. Other upload errors go through the full rollback.
    if (operation::IsUncertain(uploaded.error())) return Fail(uploaded.error());
    return Fail(RollBack(ctx, api, conn, plan, clone, uploaded.error(), stop.was_running));
  }
  Result<std::string> definition = SwitchedDefinition(plan, *clone_path, request, stop.was_running);
  // Building the text changes nothing by itself, but the domain is stopped and the new seed
  // already written, so a failure still needs the full rollback.
  if (!definition) return Fail(RollBack(ctx, api, conn, plan, clone, definition.error(), stop.was_running));

  Domain redefined = OwnDomain(api, api.virDomainDefineXML(conn, definition->c_str()));
  if (!redefined) {
    // Captured before SwitchFailure reads the domain again, since that read could replace
    // libvirt's last error.
    const Error define_error = CaptureLibvirtError(api, "virDomainDefineXML");
    return Fail(SwitchFailure(ctx, api, conn, plan, clone, define_error, stop.was_running));
  }
  return Switched{std::move(redefined), stop.was_running};
}

// Autostart and power as before the reinstall, then the committed markers
// read back from the host.
Result<ManagedDomain> ResumeAndObserve(const LibvirtApi& api, const ReinstallPlan& plan, const Switched& switched,
                                       std::string_view operation_id) {
  // Works on the handle of the redefined domain. The step names given here show up in the errors,
  // so a failed autostart can be told from a failed start.
  if (Result<void> resumed = ResumeSwitchedDomain(
          api, switched.domain.get(), plan.autostart, switched.was_running,
          {.autostart = "preserve reinstalled domain autostart", .start = "start reinstalled domain"});
      !resumed) {
    return Fail(resumed.error());
  }
  Result<ManagedDomain> observed = RequireManagedDomain(api, switched.domain.get());
  // Root volume, transition kind and operation id must all match; the right volume with another
  // operation's id is still a failure. The switch has been made by now, so the error is uncertain
  // and nothing is rolled back.
  if (!observed || observed->metadata.root_volume != plan.new_name ||
      observed->metadata.disk_transition_kind != kReinstallTransitionKind ||
      observed->metadata.disk_transition_id != operation_id) {
    // Stays empty when the domain could be read but its markers differ, so the joined error names
    // a cause only if there is one.
    std::optional<Error> read_error;
    if (!observed) read_error = observed.error();
    return Fail(operation::MarkUncertain(Join({NewError(ErrConflict(), "reinstall_observation_failed",
                                                        "reinstalled domain did not expose the committed disk transition"),
                                               read_error})));
  }
  return observed;
}

// Deletes the previous root volume unless a domain still references it,
// then clears pending-cleanup-volume; gives the definition written last.
Result<std::string> CleanUpPreviousRoot(const LibvirtApi& api, virConnectPtr conn, const ReinstallPlan& plan,
                                        const ManagedDomain& observed) {
  // The plan still holds the handle and metadata from before the switch, so this is the old root
  // and not the clone.
  virStorageVolPtr previous = plan.root.root_volume.get();
  std::optional<std::string> path = TakeLibvirtString(api.virStorageVolGetPath(previous));
  if (!path) return Fail(AsUncertain(Translated(api, "virStorageVolGetPath", "resolve previous reinstall root")));
  Result<bool> used = OtherDomainUsesStorage(api, conn, *path, kManagedPool, plan.root.metadata.root_volume, "");
  // A failed check is treated like a reference: the volume is deleted only after a clear answer
  // that no one uses it.
  if (!used || *used) {
    std::optional<Error> check_error;
    if (!used) check_error = used.error();
    return Fail(operation::MarkUncertain(
        Join({check_error, NewError(ErrConflict(), "reinstall_cleanup_pending",
                                    "reinstall committed but the old root is still referenced")})));
  }
  // If the delete fails, the reinstall itself stands. The pending-cleanup entry is not cleared and
  // keeps naming the volume that is left.
  if (api.virStorageVolDelete(previous, 0) != 0) {
    return Fail(operation::MarkUncertain(NewError(ErrUnavailable(), "reinstall_cleanup_pending",
                                                  "reinstall committed but old root cleanup failed",
                                                  CaptureLibvirtError(api, "virStorageVolDelete"))));
  }
  // Clearing comes after the delete, so the metadata does not lose track of the old volume while
  // it still exists. It builds on the definition just observed, which carries the new root and
  // markers.
  return ClearPendingCleanupVolume(api, conn, observed.xml, "clear reinstall transition metadata");
}

}  // namespace

// Unreadable metadata and an empty name both give "vm", so callers always get a usable name and no
// error.
std::string MetadataName(std::string_view domain_xml) {
  Result<VMMetadata> metadata = MetadataFromXML(domain_xml);
  if (!metadata || metadata->name.empty()) return "vm";
  return metadata->name;
}

Result<VMMetadata> Reinstall(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                             const ReinstallRequest& request) {
  Result<ReinstallPlan> plan = PlanReinstall(ctx, api, conn, uuid, request);
  // Planning changes nothing on the host, so its errors are marked as not applied in this one
  // place.
  if (!plan) return Fail(AsNotApplied(plan.error()));
  // From here on the host changes, and each phase has already marked its errors by what it left
  // behind; they are passed on as they are.
  Result<StorageVolume> clone = CloneTemplate(api, conn, *plan);
  if (!clone) return Fail(clone.error());
  Result<Switched> switched = PrepareAndSwitch(ctx, api, conn, *plan, clone->get(), request);
  if (!switched) return Fail(switched.error());
  Result<ManagedDomain> observed = ResumeAndObserve(api, *plan, *switched, request.operation_id);
  if (!observed) return Fail(observed.error());
  Result<std::string> final_xml = CleanUpPreviousRoot(api, conn, *plan, *observed);
  if (!final_xml) return Fail(final_xml.error());

  Result<VMMetadata> result = MetadataFromXML(*final_xml);
  // The old root is gone by now, so even a failure to parse the result cannot count as not
  // applied.
  if (!result) return Fail(AsUncertain(result.error()));
  // Derived from the power state before the reinstall, which ResumeAndObserve was given to
  // restore; the host is not asked again.
  result->status = switched->was_running ? "running" : "shutoff";
  result->reinstall_committed = true;
  return result;
}

}  // namespace zarn::hypervisor
