/*
 * Plans the cleanup of what a VM leaves behind: it lists the steps to take and records evidence of
 * the state each was based on, but carries none of them out. For a deletion,
 * InspectDeleteCleanupSteps starts with the domain, then passes one PlanBuilder through the
 * volumes, seed, network filter, firmware variables and traffic state, in that order. Failures and
 * shared resources stop that inspection with an error, while a busy or active domain gives an
 * empty one. The snapshot and disk transition inspections report no errors: whatever they cannot
 * confirm also gives an empty result.
 */
#include "agent/hypervisor/inspection/cleanup_plan.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/lifecycle/delete.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/storage/references.h"
#include "base/crypto/sha256.h"
#include "base/files/path.h"
#include "base/files/system_error.h"

namespace zarn::hypervisor {
namespace {

// Collects one deletion plan in order: steps as found, evidence unsorted.
struct PlanBuilder {
  // Still empty when no part has found anything to remove, which AddTrafficState relies on.
  std::vector<std::string> steps;
  std::vector<std::string> evidence;
};

// The phrase describes the caller's task and goes into the translated error, so the same failed
// call can be told apart by where it was made.
Result<std::string> VolumePath(const LibvirtApi& api, virStorageVolPtr volume, std::string_view phrase) {
  std::optional<std::string> path = TakeLibvirtString(api.virStorageVolGetPath(volume));
  if (!path) return Fail(TranslateLibvirtError(phrase, CaptureLibvirtError(api, "virStorageVolGetPath")));
  return *path;
}

// The domain part: its idle evidence, its deletion evidence and, when it is
// inactive, the undefine step. std::nullopt: active or busy, no plan.
Result<std::optional<PlanBuilder>> InspectDomainPart(const Context& ctx, const InspectionHost& host,
                                                     std::string_view uuid, virDomainPtr domain) {
  LibvirtCleanupJobDomain job_domain(host.api, domain);
  std::optional<std::vector<std::string>> idle = InspectCleanupJobEvidence(job_domain);
  if (!idle) return std::optional<PlanBuilder>();
  PlanBuilder plan;
  plan.evidence = std::move(*idle);
  Result<std::vector<std::string>> deletion =
      InspectDeleteDomainEvidence(ctx, host.api, host.conn, host.local.nvram_directory, uuid, domain);
  if (!deletion) return Fail(deletion.error());
  plan.evidence.insert(plan.evidence.end(), deletion->begin(), deletion->end());
  // libvirt answers 1 for active, 0 for inactive and -1 for failure, so the negative case must be
  // handled before the value is read as a yes or no.
  const int active = host.api.virDomainIsActive(domain);
  if (active < 0) {
    return Fail(TranslateLibvirtError("inspect delete domain activity",
                                      CaptureLibvirtError(host.api, "virDomainIsActive")));
  }
  // Activity is read after the other evidence is gathered. A running domain discards that
  // evidence, so no partial plan gets out.
  if (active == 1) return std::optional<PlanBuilder>();
  plan.evidence.push_back("domain:" + std::string(uuid) + ":inactive");
  plan.steps.emplace_back("undefine_domain");
  return std::optional<PlanBuilder>(std::move(plan));
}

// Adds one evidence entry per managed volume but a single step for them together: two volumes give
// two entries and one delete_managed_volumes. One volume that is invalid, unreadable or shared
// fails the whole inspection instead of being left out of the plan.
Result<void> AddManagedVolumes(const Context& ctx, const InspectionHost& host, std::string_view uuid,
                               const ManagedMetadata* metadata, std::string_view excluded_uuid, PlanBuilder& plan) {
  const LibvirtApi& api = host.api;
  // A pool that cannot be looked up is an error here, whatever the reason, because without it the
  // VM's volumes cannot be listed.
  StoragePool pool = OwnStoragePool(api, api.virStoragePoolLookupByName(host.conn, std::string(kManagedPool).c_str()));
  if (!pool) {
    return Fail(TranslateLibvirtError("inspect managed storage pool",
                                      CaptureLibvirtError(api, "virStoragePoolLookupByName")));
  }
  Result<std::vector<std::string>> listed = ListAllVolumeNames(api, pool.get(), "inspect managed volumes");
  if (!listed) return Fail(listed.error());
  // Names are picked from what the pool really holds, using the uuid and the metadata, which may
  // be null.
  Result<std::vector<std::string>> names = CollectVMManagedVolumeNames(uuid, metadata, *listed);
  if (!names) return Fail(names.error());
  bool added = false;
  for (const std::string& name : *names) {
    // Checked before each volume, so a cancelled or expired context ends a long list early.
    if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
    StorageVolume volume = OwnStorageVolume(api, api.virStorageVolLookupByName(pool.get(), name.c_str()));
    if (!volume) {
      // The error is captured straight after the failed call, since libvirt keeps just the last
      // error of a thread and a later call could replace it.
      const Error failure = CaptureLibvirtError(api, "virStorageVolLookupByName");
      if (IsNoStorageVolume(failure)) continue;  // gone since the listing
      return Fail(TranslateLibvirtError("inspect managed cleanup volume", failure));
    }
    if (Result<virStorageVolInfo> qcow2 = ValidateQCOW2Volume(api, volume.get(), 0); !qcow2) {
      return Fail(qcow2.error());
    }
    Result<std::string> digest = StorageVolumeInspectionDigest(api, volume.get());
    if (!digest) return Fail(digest.error());
    Result<std::string> path = VolumePath(api, volume.get(), "inspect managed cleanup volume");
    if (!path) return Fail(path.error());
    // The VM's own domain is excluded when it exists, because its reference to the disk is
    // expected and must not count as sharing.
    Result<bool> used = OtherDomainUsesStorage(api, host.conn, *path, kManagedPool, name, excluded_uuid);
    if (!used) return Fail(used.error());
    if (*used) {
      return Fail(NewError(ErrConflict(), "managed_disk_shared",
                           "managed cleanup volume is referenced by another domain"));
    }
    plan.evidence.push_back("managed-volume:" + name + ":" + *digest);
    added = true;
  }
  // Stays out of the plan when no volume was found or each had vanished since the listing.
  if (added) plan.steps.emplace_back("delete_managed_volumes");
  return {};
}

// Unlike the managed volumes, the seed has one fixed name derived from the uuid, so it is looked
// up directly and no listing is needed.
Result<void> AddSeedVolume(const InspectionHost& host, std::string_view uuid, std::string_view excluded_uuid,
                           PlanBuilder& plan) {
  const std::string name = SeedVolumeName(uuid);
  Result<StorageVolume> seed = LookupOptionalManagedVolume(host.api, host.conn, std::string(kSeedPool), name);
  if (!seed) return Fail(seed.error());
  // The lookup succeeded but holds no volume: the VM has no seed, which is a normal case and adds
  // nothing.
  if (!*seed) return {};
  Result<std::string> digest = StorageVolumeInspectionDigest(host.api, seed->get());
  if (!digest) return Fail(digest.error());
  Result<std::string> path = VolumePath(host.api, seed->get(), "inspect managed seed cleanup volume");
  if (!path) return Fail(path.error());
  Result<bool> used = OtherDomainUsesStorage(host.api, host.conn, *path, kSeedPool, name, excluded_uuid);
  if (!used) return Fail(used.error());
  if (*used) {
    return Fail(
        NewError(ErrConflict(), "managed_disk_shared", "managed seed cleanup volume is referenced by another domain"));
  }
  plan.steps.emplace_back("delete_seed_volume");
  plan.evidence.push_back("seed-volume:" + name + ":" + *digest);
  return {};
}

// Plans the removal of the VM's filter after two checks: its document must be recognised as
// managed under the expected name, and no other domain may refer to it. A matching name alone is
// not enough to have it removed.
Result<void> AddNetworkFilter(const InspectionHost& host, std::string_view uuid, std::string_view excluded_uuid,
                              PlanBuilder& plan) {
  const std::string name = NetworkFilterName(uuid);
  Result<NetworkFilter> filter = LookupOptionalNetworkFilter(host.api, host.conn, name);
  if (!filter) return Fail(filter.error());
  if (!*filter) return {};
  std::optional<std::string> xml = TakeLibvirtString(host.api.virNWFilterGetXMLDesc(filter->get(), 0));
  // The null test comes first, so the document is examined only when there is one.
  if (!xml || !ManagedFilterDocument(*xml, name)) {
    std::optional<Error> cause;
    // A cause is attached only when reading the XML failed. A document that was read but not
    // recognised has no libvirt error behind it, and capturing one would report something
    // unrelated.
    if (!xml) cause = CaptureLibvirtError(host.api, "virNWFilterGetXMLDesc");
    return Fail(NewError(ErrConflict(), "managed_filter_invalid", "network filter cannot be confirmed as panel managed",
                         cause));
  }
  Result<bool> used = OtherDomainUsesFilter(host.api, host.conn, name, excluded_uuid);
  if (!used) return Fail(used.error());
  if (*used) {
    return Fail(
        NewError(ErrConflict(), "managed_filter_shared", "managed VM network filter is referenced by another domain"));
  }
  plan.steps.emplace_back("undefine_network_filter");
  // The digest covers the filter's whole XML, so a change to its rules gives different evidence.
  plan.evidence.push_back("network-filter:" + name + ":" + Sha256Hex(*xml));
  return {};
}

// Firmware files are examined directly on the file system, not through a storage pool. As with the
// volumes, several files share one delete_nvram step.
Result<void> AddFirmwareVariables(const InspectionHost& host, std::string_view uuid, std::string_view excluded_uuid,
                                  PlanBuilder& plan) {
  bool added = false;
  for (const std::string& name : ManagedNVRAMArtifactNames(uuid)) {
    const std::string path = CleanPath(host.local.nvram_directory + "/" + name);
    struct stat attributes {};
    // lstat does not follow symbolic links, so a link under a managed name is seen as a link and
    // rejected by the regular file test below, whatever it points to.
    if (::lstat(path.c_str(), &attributes) != 0) {
      // A missing file is normal, since the VM need not have each possible artifact. Other errors
      // stop the inspection because the file's state is then unknown.
      if (errno == ENOENT) continue;
      return Fail(NewError(ErrUnavailable(), "nvram_state_unavailable", "managed firmware state could not be inspected",
                           SystemCallFailure("lstat " + path, errno)));
    }
    if (!S_ISREG(attributes.st_mode)) {
      return Fail(NewError(ErrConflict(), "managed_nvram_invalid", "managed firmware cleanup target is invalid"));
    }
    // The pool and volume names are empty because this is a plain file, identified by its path.
    Result<bool> used = OtherDomainUsesStorage(host.api, host.conn, path, "", "", excluded_uuid);
    if (!used) return Fail(used.error());
    if (*used) {
      return Fail(
          NewError(ErrConflict(), "managed_nvram_shared", "managed firmware state is referenced by another domain"));
    }
    // Seconds are widened to 64 bits before the multiplication. For example, 2 seconds and 5
    // nanoseconds give 2000000005.
    const int64_t mtime_ns = int64_t{attributes.st_mtim.tv_sec} * 1'000'000'000 + attributes.st_mtim.tv_nsec;
    // Size and modification time stand in for the content, which is not read. A file of 540 bytes
    // with the time above ends its entry in 540:2000000005.
    plan.evidence.push_back("nvram:" + name + ":" + std::to_string(attributes.st_size) + ":" +
                            std::to_string(mtime_ns));
    added = true;
  }
  if (added) plan.steps.emplace_back("delete_nvram");
  return {};
}

// The digest of a volume no domain uses (the VM's own included), or
// std::nullopt when it is not qcow2, cannot be read or is in use.
std::optional<std::string> UnusedQcow2VolumeDigest(const InspectionHost& host, virStorageVolPtr volume,
                                                   std::string_view volume_name) {
  if (!ValidateQCOW2Volume(host.api, volume, 0)) return std::nullopt;
  Result<std::string> digest = StorageVolumeInspectionDigest(host.api, volume);
  if (!digest) return std::nullopt;
  Result<std::string> path = VolumePath(host.api, volume, "inspect snapshot cleanup volume");
  if (!path) return std::nullopt;
  Result<bool> used = OtherDomainUsesStorage(host.api, host.conn, *path, kManagedPool, volume_name, "");
  // A failed usage check is treated like a volume in use: without a definite "unused" there is no
  // digest, and so no deletion step.
  if (!used || *used) return std::nullopt;
  return std::move(*digest);
}

// The <uuid> of a domain document; empty when it does not parse.
std::string DomainUuidOf(std::string_view domain_xml) {
  Result<xml::Document> document = xml::Document::Parse(domain_xml);
  if (!document) return "";
  // A document that parses but has no uuid child also gives an empty string, so callers need one
  // test for both.
  std::optional<xml::Element> uuid = document->Root().FirstChild("uuid");
  return uuid ? uuid->Text() : "";
}

// Must run after the other parts, because it looks at the steps they added. With no entry and no
// other step it adds nothing; with no entry but other steps it still plans the removal, marked
// rewrite. An entry on its own is enough to plan the step, marked present.
void AddTrafficState(const InspectionHost& host, std::string_view uuid, PlanBuilder& plan) {
  const bool present = TrafficEntryPresent(host, uuid);
  if (!present && plan.steps.empty()) return;
  plan.steps.emplace_back("remove_traffic_state");
  plan.evidence.push_back("traffic-state:" + std::string(uuid) + (present ? ":present" : ":rewrite"));
}

}  // namespace

bool TrafficEntryPresent(const InspectionHost& host, std::string_view uuid) {
  // Without a traffic store the answer is unknown and counts as present, so the removal is planned
  // and not skipped.
  return host.traffic == nullptr || host.traffic->Contains(uuid);
}

// Cuts out the first atime element, tags included. Text without a complete element comes back
// unchanged.
std::string WithoutAccessTime(std::string volume_xml) {
  const size_t open = volume_xml.find("<atime>");
  if (open == std::string::npos) return volume_xml;
  const std::string_view close_tag = "</atime>";
  const size_t close = volume_xml.find(close_tag, open);
  if (close == std::string::npos) return volume_xml;
  // The length runs from the opening tag to the end of the closing one. With the tags at 10 and 20
  // and a closing tag of 8 characters, 20 + 8 - 10 = 18 characters go.
  volume_xml.erase(open, close + close_tag.size() - open);
  return volume_xml;
}

Result<std::string> StorageVolumeInspectionDigest(const LibvirtApi& api, virStorageVolPtr volume) {
  std::optional<std::string> xml = TakeLibvirtString(api.virStorageVolGetXMLDesc(volume, 0));
  if (!xml) {
    return Fail(TranslateLibvirtError("read cleanup volume XML", CaptureLibvirtError(api, "virStorageVolGetXMLDesc")));
  }
  // The access time can move when a volume is merely read, so leaving it in would change the
  // digest of a volume that nobody modified.
  return Sha256Hex(WithoutAccessTime(std::move(*xml)));
}

// A null domain means that the domain is already gone. The remaining parts are still inspected, so
// leftovers of an earlier, incomplete deletion can be planned.
Result<CleanupInspection> InspectDeleteCleanupSteps(const Context& ctx, const InspectionHost& host,
                                                    std::string_view uuid, virDomainPtr domain,
                                                    const ManagedMetadata* metadata) {
  PlanBuilder plan;
  // Without a domain, every domain counts as another user.
  const std::string_view excluded_uuid = domain != nullptr ? uuid : std::string_view();
  if (domain != nullptr) {
    Result<std::optional<PlanBuilder>> domain_part = InspectDomainPart(ctx, host, uuid, domain);
    if (!domain_part) return Fail(domain_part.error());
    // An active or busy domain ends the inspection before its storage is looked at. This is a
    // success with an empty result, not an error.
    if (!*domain_part) return CleanupInspection{};
    // This replaces the whole builder, so the domain part has to come before the parts that append
    // to it.
    plan = std::move(**domain_part);
  }
  if (Result<void> done = AddManagedVolumes(ctx, host, uuid, metadata, excluded_uuid, plan); !done) {
    return Fail(done.error());
  }
  if (Result<void> done = AddSeedVolume(host, uuid, excluded_uuid, plan); !done) return Fail(done.error());
  if (Result<void> done = AddNetworkFilter(host, uuid, excluded_uuid, plan); !done) return Fail(done.error());
  if (Result<void> done = AddFirmwareVariables(host, uuid, excluded_uuid, plan); !done) return Fail(done.error());
  AddTrafficState(host, uuid, plan);
  return NewOperationCleanupInspection(std::move(plan.steps), std::move(plan.evidence));
}

// Adds a domain's idle evidence to steps and evidence the caller has already worked out. If the
// domain is not idle, the caller's steps are dropped as well.
CleanupInspection CleanupInspectionWithIdleDomain(CleanupJobDomain& domain, std::vector<std::string> steps,
                                                  std::vector<std::string> evidence) {
  std::optional<std::vector<std::string>> idle = InspectCleanupJobEvidence(domain);
  if (!idle) return {};
  evidence.insert(evidence.end(), idle->begin(), idle->end());
  return NewOperationCleanupInspection(std::move(steps), std::move(evidence));
}

}  // namespace zarn::hypervisor

namespace zarn::hypervisor {

// Plans a single step for one snapshot volume, with the step name and evidence prefix chosen by
// the caller. The domain must be idle and the volume must be unused by every domain, this VM's own
// included.
CleanupInspection SnapshotVolumeCleanupInspection(const InspectionHost& host, virDomainPtr domain,
                                                  virStorageVolPtr volume, std::string_view volume_name,
                                                  std::string_view step, std::string_view evidence_prefix) {
  if (volume == nullptr) return {};
  LibvirtCleanupJobDomain job_domain(host.api, domain);
  std::optional<std::vector<std::string>> idle = InspectCleanupJobEvidence(job_domain);
  if (!idle) return {};
  std::optional<std::string> digest = UnusedQcow2VolumeDigest(host, volume, volume_name);
  if (!digest) return {};
  std::vector<std::string> evidence{std::string(evidence_prefix) + ":" + *digest};
  evidence.insert(evidence.end(), idle->begin(), idle->end());
  return NewOperationCleanupInspection({std::string(step)}, std::move(evidence));
}

// Finishes a root disk change in which the metadata still names the previous root as pending
// cleanup. The pending volume is deleted if it still exists, and the metadata is then saved.
CleanupInspection InspectDiskTransitionCleanupSteps(const InspectionHost& host, virDomainPtr domain,
                                                    std::string_view domain_xml, const ManagedMetadata& metadata) {
  const std::string& pending = metadata.pending_cleanup_volume;
  if (pending.empty()) return {};
  const std::string uuid = DomainUuidOf(domain_xml);
  // The uuid comes from the domain's own XML, and the pending name must belong to that VM.
  // Metadata naming another VM's volume therefore gives no plan.
  if (uuid.empty() || !IsVMOwnedRootVolumeName(uuid, pending)) return {};
  // If both names are equal, the pending volume is the current root, and deleting it would destroy
  // the disk in use.
  if (pending == metadata.root_volume) return {};
  LibvirtCleanupJobDomain job_domain(host.api, domain);
  std::optional<std::vector<std::string>> idle = InspectCleanupJobEvidence(job_domain);
  if (!idle) return {};
  std::vector<std::string> evidence = std::move(*idle);
  evidence.push_back("pending-root:" + pending);
  evidence.push_back("active-root:" + metadata.root_volume);
  Result<StorageVolume> volume = LookupOptionalManagedVolume(host.api, host.conn, std::string(kManagedPool), pending);
  // A failed lookup does not show that the volume is gone, so it must not be taken for the absent
  // case below.
  if (!volume) return {};
  if (!*volume) {
    evidence.emplace_back("pending-root-state:absent");
    // With the volume already gone, only the metadata is left to update.
    return NewOperationCleanupInspection({"persist_cleanup_metadata"}, std::move(evidence));
  }
  std::optional<std::string> digest = UnusedQcow2VolumeDigest(host, volume->get(), pending);
  if (!digest) return {};
  evidence.push_back("pending-root-state:present:" + *digest);
  // Deletion is listed before the metadata update. If work stops between the two, the metadata
  // still names the volume, and the next inspection takes the absent branch above.
  return NewOperationCleanupInspection({"delete_previous_root", "persist_cleanup_metadata"}, std::move(evidence));
}

}  // namespace zarn::hypervisor
