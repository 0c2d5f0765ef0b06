// VM creation: stages, the two volumes, the network identity check, the
// verification after the start, and the creation itself with its rollbacks.
#include "agent/hypervisor/lifecycle/create.h"

#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "agent/cloudinit/seed.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/lifecycle/creation_seed.h"
#include "agent/hypervisor/lifecycle/delete.h"
#include "agent/hypervisor/network_prefix.h"
#include "agent/hypervisor/storage/catalog_entry_store.h"
#include "agent/hypervisor/storage/evidence.h"
#include "agent/hypervisor/storage/references.h"
#include "agent/hypervisor/storage/stream.h"
#include "agent/hypervisor/storage/volumes.h"
#include "agent/operation/failure.h"
#include "base/json/binding.h"
#include "base/text/casefold.h"
#include "base/text/space.h"

namespace zarn::hypervisor {

// ---- stages ----

CreateVMStageError::CreateVMStageError(CreateVMFailureStage stage, Error cause)
    : ErrorNode(std::string(stage.message), {std::move(cause)}), stage_(stage) {}

// The stage message becomes the text of the new error and the cause stays below it as a child
// node, so callers can still reach the original failure while FindCreateVMStage recovers the
// stage.
Error WrapInStage(const CreateVMFailureStage& stage, const Error& cause) {
  return MakeError<CreateVMStageError>(stage, cause);
}

// Looks for the node that WrapInStage puts into an error. Failures returned without a stage, such
// as the generation token conflict or a network identity conflict, give std::nullopt, so a caller
// has to handle an error that names no stage.
std::optional<CreateVMFailureStage> FindCreateVMStage(const Error& error) {
  const CreateVMStageError* found = FindNode<CreateVMStageError>(error);
  if (found == nullptr) return std::nullopt;
  return found->stage();
}

// ---- small rules ----

bool IsDebian12Template(const ImageTemplate& entry) {
  // The family ignores letter case and both fields ignore surrounding blanks, but the version has
  // to be exactly "12": " 12 " matches and "12.5" does not. PlanCreation hands the answer to the
  // seed request.
  return EqualFold(TrimSpace(entry.os_family), "debian") && TrimSpace(entry.version) == "12";
}

// Only libvirt's "no domain" code proves that a failed define left nothing. A lookup that
// succeeded (no failure given) and a lookup that failed for another reason both count as "may
// exist", which makes RunCreation keep the volumes and the filter.
bool DomainMayExistAfterDefine(const std::optional<Error>& lookup_failure) {
  if (!lookup_failure) return true;
  return LibvirtErrorCode(*lookup_failure) != kLibvirtNoDomain;
}

// The creation failure is kept and the cleanup failure is joined to it, so neither hides the
// other. The outcome turns uncertain because a traffic baseline may remain for a machine that was
// not created.
Error MarkTrafficCleanupUncertain(const Error& result, const Error& removal_failure) {
  Error cleanup = NewError(ErrUnavailable(), "traffic_state_unavailable",
                           "unused VM traffic baseline could not be removed", removal_failure);
  return operation::MarkUncertain(Join({result, cleanup}));
}

namespace {

// An uncertain outcome around the join of the present members.
Error UncertainJoin(std::initializer_list<std::optional<Error>> members) {
  return operation::MarkUncertain(Join(members));
}

// The path libvirt reports for a volume; the failure is libvirt's.
Result<std::string> VolumePath(const LibvirtApi& api, virStorageVolPtr volume) {
  std::optional<std::string> path = TakeLibvirtString(api.virStorageVolGetPath(volume));
  if (!path) return Fail(CaptureLibvirtError(api, "virStorageVolGetPath"));
  return std::move(*path);
}

// Deletes a volume this creation made; the failure is libvirt's.
std::optional<Error> DeleteVolume(const LibvirtApi& api, virStorageVolPtr volume) {
  if (api.virStorageVolDelete(volume, 0) < 0) return CaptureLibvirtError(api, "virStorageVolDelete");
  return std::nullopt;
}

// The pool `name`, or the translation of `step`.
Result<StoragePool> LookupPool(const LibvirtApi& api, virConnectPtr conn, std::string_view name,
                               std::string_view step) {
  // The C API needs a null-terminated name, which a string_view does not promise, so the name is
  // copied first.
  const std::string pool_name(name);
  StoragePool pool = OwnStoragePool(api, api.virStoragePoolLookupByName(conn, pool_name.c_str()));
  if (!pool) return Fail(TranslateLibvirtError(step, CaptureLibvirtError(api, "virStoragePoolLookupByName")));
  return pool;
}

// The failure of making a deterministically named volume: uncertain unless
// the absence proof says the volume is not there.
Error VolumeCreateFailure(const LibvirtApi& api, virStoragePoolPtr pool, const std::string& name, std::string_view step,
                          const Error& create_failure) {
  // A create call can fail and still leave a volume behind, so the pool is asked about the name.
  // Absent gives "may exist" false; present gives true; a probe that itself failed also gives true
  // and passes its error along.
  Result<bool> absent = DirPoolVolumeAbsent(api, pool, name);
  std::optional<Error> probe_failure;
  if (!absent) probe_failure = absent.error();
  const bool proven_absent = absent && *absent;
  return DeterministicArtifactCreateFailure(step, create_failure, probe_failure, !proven_absent);
}

// The capacity of a volume in bytes; the failure is libvirt's.
Result<uint64_t> VolumeCapacity(const LibvirtApi& api, virStorageVolPtr volume) {
  // The capacity is the logical size the guest sees, not the space the volume takes up in the
  // pool, so a sparse qcow2 volume reports its full size here.
  virStorageVolInfo info{};
  if (api.virStorageVolGetInfo(volume, &info) < 0) return Fail(CaptureLibvirtError(api, "virStorageVolGetInfo"));
  return static_cast<uint64_t>(info.capacity);
}

// The error of a volume made by this creation that could not be used: the
// volume is deleted at once; a failed delete makes the outcome uncertain.
Error DiscardNewVolume(const LibvirtApi& api, StorageVolume volume, const CreateVMFailureStage& stage,
                       const Error& failure, std::string_view rollback_step) {
  // The delete needs the live handle, so it comes before the reset. Its error is also captured
  // inside DeleteVolume before the handle is released, as a later libvirt call may replace the
  // last error.
  std::optional<Error> delete_failure = DeleteVolume(api, volume.get());
  volume.Reset();
  if (!delete_failure) return WrapInStage(stage, failure);
  // Both failures go under the same stage, so the stage can be found whether or not the rollback
  // worked.
  return operation::MarkUncertain(
      WrapInStage(stage, *Join({failure, MutationLibvirtError(rollback_step, *delete_failure)})));
}

}  // namespace

// ---- the two volumes ----

std::optional<Error> BringCloneToCapacity(const LibvirtApi& api, virStorageVolPtr volume, uint64_t capacity) {
  // The size is read back from the volume instead of being assumed from the creation document.
  // With a request of 40 GiB, a clone that reports 10737418240 bytes is resized to 42949672960,
  // while one that already reports the latter skips the resize.
  Result<uint64_t> current = VolumeCapacity(api, volume);
  if (!current) return TranslateLibvirtError("read cloned root volume size", current.error());
  if (*current != capacity && api.virStorageVolResize(volume, capacity, 0) < 0) {
    return MutationLibvirtError("resize cloned root volume", CaptureLibvirtError(api, "virStorageVolResize"));
  }
  // The check runs even when no resize was needed. Its failure goes back to CloneRootVolume, which
  // then deletes the clone.
  if (Result<virStorageVolInfo> checked = ValidateQCOW2Volume(api, volume, capacity); !checked) {
    return checked.error();
  }
  return std::nullopt;
}

// Returns a handle to a clone that has the requested capacity and passed the volume check. The
// caller's rollback is not armed until this returns, so each failure after the clone exists has to
// be cleaned up in here.
Result<StorageVolume> CloneRootVolume(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                      const CreateVMRequest& request) {
  Result<ImageTemplate> entry = CatalogEntryStore(api, conn).LoadImageTemplate(ctx, request.template_id);
  if (!entry) return Fail(WrapInStage(kStageTemplateLookup, entry.error()));
  // PlanCreation has already compared this token, but the entry is loaded anew here. The second
  // comparison catches a template replaced in between, which would otherwise pair a seed built for
  // one generation with the disk of another.
  if (entry->generation_token != request.template_generation_token) {
    return Fail(NewError(ErrConflict(), "template_generation_changed", "template generation token no longer matches"));
  }

  Result<StoragePool> template_pool = LookupPool(api, conn, kTemplatePool, "lookup template storage pool");
  if (!template_pool) return Fail(WrapInStage(kStageTemplateLookup, template_pool.error()));
  const std::string template_name = TemplateVolumeName(request.template_id);
  StorageVolume template_volume =
      OwnStorageVolume(api, api.virStorageVolLookupByName(template_pool->get(), template_name.c_str()));
  if (!template_volume) {
    return Fail(WrapInStage(
        kStageTemplateLookup,
        TranslateLibvirtError("lookup template volume", CaptureLibvirtError(api, "virStorageVolLookupByName"))));
  }
  Result<uint64_t> template_capacity = VolumeCapacity(api, template_volume.get());
  if (!template_capacity) {
    return Fail(WrapInStage(kStageTemplateCapacity,
                            TranslateLibvirtError("read template volume size", template_capacity.error())));
  }
  // Converts GiB to bytes: 20 becomes 20 * 1073741824 = 21474836480.
  const uint64_t disk_bytes = request.disk_gib << 30;
  // An equal size is accepted, so a 20 GiB request fits a 20 GiB template. A smaller one is
  // refused before anything is made, as the clone carries the template's whole contents.
  if (disk_bytes < *template_capacity) {
    return Fail(WrapInStage(kStageTemplateCapacity, NewError(ErrInvalidRequest(), "disk_smaller_than_template",
                                                             "disk_gib is smaller than the selected template")));
  }

  Result<StoragePool> managed_pool = LookupPool(api, conn, kManagedPool, "lookup managed storage pool");
  if (!managed_pool) return Fail(WrapInStage(kStageStorageClone, managed_pool.error()));
  const std::string root_name = RootVolumeName(request.uuid);
  Result<std::string> document = StorageVolumeXML(root_name, disk_bytes, "qcow2");
  if (!document) return Fail(WrapInStage(kStageStorageClone, Wrap("marshal root volume XML", document.error())));

  StorageVolume root = OwnStorageVolume(
      api, api.virStorageVolCreateXMLFrom(managed_pool->get(), document->c_str(), template_volume.get(), 0));
  if (!root) {
    // The error is captured before VolumeCreateFailure runs, because its absence probe makes
    // further libvirt calls that can replace the last error.
    Error failure = CaptureLibvirtError(api, "virStorageVolCreateXMLFrom");
    return Fail(WrapInStage(kStageStorageClone, VolumeCreateFailure(api, managed_pool->get(), root_name,
                                                                    "clone template volume", failure)));
  }
  // The clone exists from here on but the caller does not know of it yet, so a failure hands the
  // handle over to be deleted on the spot.
  if (std::optional<Error> resized = BringCloneToCapacity(api, root.get(), disk_bytes)) {
    return Fail(DiscardNewVolume(api, std::move(root), kStageStorageClone, *resized, "roll back cloned root volume"));
  }
  return root;
}

// Makes a raw volume of exactly the image's size in the seed pool and then fills it. As in
// CloneRootVolume, the caller owns the returned handle, and failures after the volume is made are
// dealt with here because no rollback is armed yet.
Result<StorageVolume> CreateSeedVolume(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                       std::string_view uuid, std::string_view image) {
  Result<StoragePool> seed_pool = LookupPool(api, conn, kSeedPool, "lookup seed storage pool");
  if (!seed_pool) return Fail(WrapInStage(kStageSeedCreate, seed_pool.error()));
  const std::string seed_name = SeedVolumeName(uuid);
  Result<std::string> document = StorageVolumeXML(seed_name, image.size(), "raw");
  if (!document) return Fail(WrapInStage(kStageSeedCreate, Wrap("marshal seed volume XML", document.error())));

  StorageVolume seed = OwnStorageVolume(api, api.virStorageVolCreateXML(seed_pool->get(), document->c_str(), 0));
  if (!seed) {
    Error failure = CaptureLibvirtError(api, "virStorageVolCreateXML");
    return Fail(WrapInStage(kStageSeedCreate,
                            VolumeCreateFailure(api, seed_pool->get(), seed_name, "create NoCloud volume", failure)));
  }

  // The volume has no contents until the upload succeeds, so its handle is returned only after
  // that.
  Result<void> uploaded = UploadStorageVolume(ctx, api, conn, seed.get(), std::span<const char>(image));
  if (!uploaded) {
    Error staged = WrapInStage(kStageSeedUpload, uploaded.error());
    // An upload with an uncertain outcome leaves the volume in place: it is not deleted here, and
    // the exit sequence does not know of it either. The mark is set again on the staged error so
    // that the uncertainty shows on the outermost one.
    if (operation::IsUncertain(uploaded.error())) return Fail(operation::MarkUncertain(staged));
    // The upload failed for certain, so the volume is removed at once. The plain staged error is
    // returned only if that delete worked; otherwise a volume may remain and the outcome is
    // uncertain.
    std::optional<Error> delete_failure = DeleteVolume(api, seed.get());
    if (!delete_failure) return Fail(staged);
    return Fail(UncertainJoin({staged, MutationLibvirtError("roll back NoCloud seed volume", *delete_failure)}));
  }
  return seed;
}

// ---- network identity ----

namespace {

// The <uuid> of a parsed domain document ("" when there is none).
std::string DocumentUUID(const xml::Document& document) {
  std::optional<xml::Element> uuid = document.Root().FirstChild("uuid");
  return uuid ? std::string(TrimSpace(uuid->Text())) : std::string();
}

// Unlike the UUID, the name is not trimmed, so VerifyCreatedDomain compares it exactly as it
// stands in the document.
std::string DocumentName(const xml::Document& document) {
  std::optional<xml::Element> name = document.Root().FirstChild("name");
  return name ? name->Text() : std::string();
}

// The <interface> elements under <devices>, or std::nullopt when the
// document has no <devices>.
std::optional<std::vector<xml::Element>> DocumentInterfaces(const xml::Document& document) {
  std::optional<xml::Element> devices = document.Root().FirstChild("devices");
  if (!devices) return std::nullopt;
  return devices->Children("interface");
}

// A missing <mac> or address gives an empty string, which must not count as a shared address.
// DomainHoldsIdentity therefore tests for empty before it compares.
std::string InterfaceMAC(const xml::Element& interface) {
  std::optional<xml::Element> mac = interface.FirstChild("mac");
  return mac ? mac->AttributeOr("address") : std::string();
}

// Compares family, address and zone but not the prefix length, so the same host address written
// with /24 and with /32 counts as one identity.
bool SameAddress(const NetworkPrefix& a, const NetworkPrefix& b) {
  return a.is_ipv4 == b.is_ipv4 && a.address == b.address && a.zone == b.zone;
}

// Whether one listed domain other than the new machine's holds the identity.
Result<bool> DomainHoldsIdentity(const LibvirtApi& api, virDomainPtr domain, std::string_view uuid,
                                 std::string_view mac, const NetworkPrefix& address) {
  // The inactive flag asks for the persistent configuration, so a machine that is shut off still
  // keeps its addresses reserved.
  std::optional<std::string> xml = TakeLibvirtString(api.virDomainGetXMLDesc(domain, VIR_DOMAIN_XML_INACTIVE));
  if (!xml) {
    return Fail(TranslateLibvirtError("read domain network identity", CaptureLibvirtError(api, "virDomainGetXMLDesc")));
  }
  Result<InspectedDomain> inspected = InspectManagedDomain(*xml);
  // A domain that cannot be inspected ends the whole check with an error instead of being taken as
  // free of conflict.
  if (!inspected) return Fail(inspected.error());
  // Domains not managed here are passed over. So is one with the new machine's own UUID, in either
  // letter case, so that a machine does not conflict with itself.
  if (!inspected->managed() || EqualFold(DocumentUUID(inspected->document), uuid)) return false;

  // A peer address that does not parse is no match and no error; the MAC comparison below still
  // decides about that domain.
  if (Result<NetworkPrefix> peer = NetworkPrefix::Parse(inspected->metadata->public_ip_cidr);
      peer && SameAddress(*peer, address)) {
    return true;
  }
  for (const xml::Element& interface : DocumentInterfaces(inspected->document).value_or(std::vector<xml::Element>{})) {
    const std::string peer_mac = InterfaceMAC(interface);
    if (!peer_mac.empty() && EqualFold(peer_mac, mac)) return true;
  }
  return false;
}

}  // namespace

// Goes through the listed domains and stops at the first that holds the address or the MAC. The
// requested address is parsed once, before the listing, so a malformed one is reported as an
// invalid request without asking libvirt.
Result<bool> NetworkIdentityConflict(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     std::string_view uuid, std::string_view mac, std::string_view public_ip_cidr) {
  Result<NetworkPrefix> address = NetworkPrefix::Parse(public_ip_cidr);
  if (!address) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_public_ip", "public_ip_cidr is invalid", address.error()));
  }
  Result<std::vector<Domain>> listed_domains =
      ListAllDomains(api, conn, "list domains for network identity validation");
  if (!listed_domains) return Fail(listed_domains.error());
  std::vector<Domain> domains = std::move(*listed_domains);
  for (Domain& domain : domains) {
    // Checked before each domain, as the loop makes a libvirt call per domain and can take long on
    // a full host.
    if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
    Result<bool> holds = DomainHoldsIdentity(api, domain.get(), uuid, mac, *address);
    // Each handle is released as soon as its domain is done, so the number held shrinks as the
    // loop proceeds. The answer in `holds` does not depend on the handle.
    domain.Reset();
    if (!holds && IsNoDomain(holds.error())) continue;  // gone since the listing
    if (!holds) return Fail(holds.error());
    if (*holds) return true;
  }
  return false;
}

// ---- verification ----

namespace {

// The translator's answer for a check that failed without a libvirt error.
Error CheckFailedWithoutLibvirtError(std::string_view step) {
  return NewError(ErrUnavailable(), "libvirt_error", std::string(step) + " failed");
}

Error FirewallMismatch(std::string message, std::optional<Error> cause = std::nullopt) {
  return NewError(ErrConflict(), "firewall_observation_mismatch", std::move(message), std::move(cause));
}

// A plain text search that accepts either quote style. For prefix "comment" and value "r1" it
// looks for comment='r1' and comment="r1"; the closing quote keeps "r1" from matching a rule named
// "r10".
bool ContainsQuoted(std::string_view document, std::string_view prefix, std::string_view value) {
  const std::string single = std::string(prefix) + "='" + std::string(value) + "'";
  const std::string dual = std::string(prefix) + "=\"" + std::string(value) + "\"";
  return document.find(single) != std::string_view::npos || document.find(dual) != std::string_view::npos;
}

}  // namespace

// Reads the filter back from libvirt instead of relying on the document that was sent. It looks
// for the reference to the clean-traffic filter and for the id of each rule in a comment
// attribute; what a rule allows or denies is not compared.
Result<void> VerifyManagedFilter(const LibvirtApi& api, virConnectPtr conn, std::string_view filter_name,
                                 const PlatformNetworkPolicySnapshot& snapshot) {
  const std::string name(filter_name);
  NetworkFilter filter = OwnNetworkFilter(api, api.virNWFilterLookupByName(conn, name.c_str()));
  if (!filter) {
    return Fail(TranslateLibvirtError("verify VM network filter", CaptureLibvirtError(api, "virNWFilterLookupByName")));
  }
  std::optional<std::string> document = TakeLibvirtString(api.virNWFilterGetXMLDesc(filter.get(), 0));
  if (!document) {
    return Fail(TranslateLibvirtError("verify VM network policy", CaptureLibvirtError(api, "virNWFilterGetXMLDesc")));
  }
  if (!ContainsQuoted(*document, "filter", "clean-traffic")) {
    return Fail(FirewallMismatch("new VM filter is missing the platform clean-traffic baseline"));
  }
  // The rule list is optional. Without one, only the clean-traffic reference is required.
  if (snapshot.rules) {
    for (const PlatformNetworkPolicyRule& rule : *snapshot.rules) {
      if (!ContainsQuoted(*document, "comment", rule.id)) {
        return Fail(FirewallMismatch("new VM filter is missing a platform policy rule"));
      }
    }
  }
  return {};
}

// Compares what libvirt reports with what was asked for, from the cheap state checks to the
// documents. It changes nothing: the machine is already running, and RunCreation reports a failure
// from here as uncertain instead of rolling back.
Result<void> VerifyCreatedDomain(const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain,
                                 std::string_view filter_name, std::string_view mac, const CreateVMRequest& request) {
  int autostart = 0;
  if (api.virDomainGetAutostart(domain, &autostart) < 0) {
    return Fail(MutationLibvirtError("verify domain autostart", CaptureLibvirtError(api, "virDomainGetAutostart")));
  }
  // The call succeeded but the setting is off, so there is no libvirt error to capture and a
  // general one is made instead.
  if (autostart == 0) return Fail(CheckFailedWithoutLibvirtError("verify domain autostart"));
  const int active = api.virDomainIsActive(domain);
  if (active < 0) {
    return Fail(
        MutationLibvirtError("verify newly created domain state", CaptureLibvirtError(api, "virDomainIsActive")));
  }
  if (active == 0) return Fail(CheckFailedWithoutLibvirtError("verify newly created domain state"));

  // Flags of 0 give the live document only for a running domain, which is why the activity check
  // comes first.
  std::optional<std::string> live = TakeLibvirtString(api.virDomainGetXMLDesc(domain, 0));
  if (!live) {
    return Fail(TranslateLibvirtError("verify live domain XML", CaptureLibvirtError(api, "virDomainGetXMLDesc")));
  }
  Result<ManagedDomainDocument> parsed = ParseManagedDomain(*live);
  if (!parsed) return Fail(parsed.error());
  const ManagedMetadata& metadata = parsed->metadata;

  std::optional<std::vector<xml::Element>> interfaces = DocumentInterfaces(parsed->document);
  // The UUID is compared without regard to case because libvirt may print it in another case than
  // the request; names and network metadata have to match exactly. Requiring exactly one interface
  // also makes the front() call further down valid.
  const bool identity_matches =
      EqualFold(DocumentUUID(parsed->document), request.uuid) &&
      DocumentName(parsed->document) == request.domain_name && metadata.display_name == request.name &&
      metadata.public_pool_key == request.public_pool_key && metadata.public_ip_cidr == request.public_ip_cidr &&
      interfaces && interfaces->size() == 1;
  if (!identity_matches) {
    return Fail(NewError(ErrConflict(), "create_observation_mismatch",
                         "new domain identity or network metadata did not match the requested intent"));
  }

  PlatformNetworkPolicySnapshot observed;
  if (Result<void> decoded = json::DecodeLenient(metadata.platform_policy_json, observed); !decoded) {
    return Fail(
        FirewallMismatch("new domain platform policy metadata did not match the requested snapshot", decoded.error()));
  }
  // The digest stands for the whole snapshot, so the individual fields are not compared. After
  // this test `observed` can take the place of the requested snapshot in the filter check.
  if (observed.digest != request.platform_network_policy_snapshot.digest) {
    return Fail(FirewallMismatch("new domain platform policy metadata did not match the requested snapshot"));
  }

  const xml::Element& interface = interfaces->front();
  if (!EqualFold(InterfaceMAC(interface), mac) ||
      !ManagedInterfaceFilterIPMatches(interface, filter_name, request.public_ip_cidr)) {
    return Fail(FirewallMismatch("new domain did not attach the expected network filter"));
  }
  // The rules come from the domain's own metadata, so this ties together what the domain records
  // and what the filter contains.
  return VerifyManagedFilter(api, conn, filter_name, observed);
}

// ---- creation ----

Result<NetworkAttachment> ResolvePublicNetwork(const Context& ctx, const VMCreationHost& host,
                                               const CreateVMRequest& request) {
  // The request's network values are validated before the selector is resolved, so a bad request
  // fails without probing the host.
  if (Result<void> valid =
          ValidatePublicNetworkIntent(request.network, request.public_pool_key, request.public_pool_cidr,
                                      request.public_ip_cidr, request.gateway, request.dns_servers);
      !valid) {
    return Fail(valid.error());
  }
  Result<LocalNetworkSource> source = ResolveNetworkSelector(ctx, request.network, host.network_probe);
  if (!source) return Fail(source.error());
  NetworkAttachment attachment;
  // Exactly one of bridge and network is filled in, depending on the source type. The MAC is left
  // empty here; PlanCreation sets it once the identity is known to be free.
  if (source->type == "bridge") {
    attachment.bridge = source->source;
  } else if (source->type == "network") {
    attachment.network = source->source;
  } else {
    return Fail(NewError(ErrUnavailable(), "invalid_host_network_config", "host network source type is invalid"));
  }
  return attachment;
}

namespace {

// The firmware variables file of a machine: the configured directory joined
// with the UUID as given (its letter case kept) and "_VARS.fd".
std::string FirmwareVariablesPath(const LocalConfig& local, std::string_view uuid) {
  // The normal form is computed on the text alone, without touching the disk: directory
  // "/a/b/../c" and UUID "U" give "/a/c/U_VARS.fd".
  std::filesystem::path path = std::filesystem::path(local.nvram_directory) / (std::string(uuid) + "_VARS.fd");
  return path.lexically_normal().string();
}

// What creation has made so far, and which of it the exit sequence rolls
// back. Each flag is armed right after its artifact exists.
struct CreationArtifacts {
  // Has no flag of its own, as the exit sequence only releases this handle. Undoing a definition
  // is the work of EnableAutostart.
  Domain domain;
  bool traffic_armed = false;
  // Taken before the traffic baseline is initialized and called in the exit sequence, after a
  // possible removal of that baseline.
  ReleaseFunc sample_unlock;
  NetworkFilter filter;
  bool filter_armed = false;
  StorageVolume seed;
  bool seed_armed = false;
  StorageVolume root;
  bool root_armed = false;

  // Stops the rollbacks but releases nothing; the handles and the lock are still let go in
  // FinishCreation.
  void DisarmAll() { traffic_armed = filter_armed = seed_armed = root_armed = false; }
};

// The exit sequence of CreateVM: releases every handle and lock and, for
// a failed creation, runs the armed rollbacks, folding their failures into
// `result`. A successful creation has disarmed them all.
std::optional<Error> FinishCreation(const VMCreationHost& host, const std::string& uuid, CreationArtifacts& made,
                                    std::optional<Error> result) {
  const LibvirtApi& api = host.api;
  // With no failure there is nothing to undo. This also guarantees that `result` holds an error
  // wherever an armed branch below reads it.
  if (!result) made.DisarmAll();
  made.domain.Reset();
  if (made.traffic_armed) {
    // Runs while the sample lock is still held, so the baseline is removed under the same lock
    // that covered its creation.
    if (Result<void> removed = host.traffic.Remove(uuid); !removed) {
      result = MarkTrafficCleanupUncertain(*result, removed.error());
    }
  }
  // The exchange empties the member before the function is called, so the lock cannot be released
  // a second time through it.
  if (made.sample_unlock) std::exchange(made.sample_unlock, ReleaseFunc())();
  // Joins each rollback failure to what is already in `result` and marks the whole uncertain. A
  // failed step does not stop the later ones, so one stuck artifact does not keep the others from
  // being removed.
  auto fold = [&](std::string_view step, const Error& failure) {
    result = UncertainJoin({result, MutationLibvirtError(step, failure)});
  };
  // The filter, the seed and the root disk are undone in the reverse of the order they were made.
  // Each handle is reset only after its rollback, which needs it.
  if (made.filter_armed && api.virNWFilterUndefine(made.filter.get()) < 0) {
    fold("roll back VM network filter", CaptureLibvirtError(api, "virNWFilterUndefine"));
  }
  made.filter.Reset();
  if (made.seed_armed) {
    if (std::optional<Error> failed = DeleteVolume(api, made.seed.get()))
      fold("roll back NoCloud seed volume", *failed);
  }
  made.seed.Reset();
  if (made.root_armed) {
    if (std::optional<Error> failed = DeleteVolume(api, made.root.get())) fold("roll back cloned root volume", *failed);
  }
  made.root.Reset();
  return result;
}

// The path of a volume creation has just made; on failure the volume is
// deleted at once (see DiscardNewVolume).
Result<std::string> NewVolumePath(const LibvirtApi& api, StorageVolume& volume, const CreateVMFailureStage& stage,
                                  std::string_view resolve_step, std::string_view rollback_step) {
  // Called before the rollback flag of the volume is set. On failure the handle is moved out and
  // the volume deleted here, and as the flag is still false the exit sequence does not try to
  // delete it again.
  Result<std::string> path = VolumePath(api, volume.get());
  if (path) return path;
  return Fail(
      DiscardNewVolume(api, std::move(volume), stage, MutationLibvirtError(resolve_step, path.error()), rollback_step));
}

DomainDefinition DefinitionFor(const VMCreationHost& host, const CreateVMRequest& request,
                               const NetworkAttachment& attachment, const std::string& root_path,
                               const std::string& seed_path, const std::string& filter_name) {
  DomainDefinition definition;
  definition.uuid = request.uuid;
  definition.domain_name = request.domain_name;
  definition.display_name = request.name;
  definition.description = request.description;
  definition.vcpus = request.vcpu;
  definition.memory_mib = request.memory_mib;
  definition.disk_gib = request.disk_gib;
  definition.bandwidth_mbps = request.bandwidth_mbps;
  definition.hostname = request.hostname;
  definition.public_ip_cidr = request.public_ip_cidr;
  definition.public_pool_key = request.public_pool_key;
  definition.public_pool_cidr = request.public_pool_cidr;
  definition.gateway = request.gateway;
  // An absent DNS list becomes an empty one, so the definition does not tell the two apart.
  definition.dns_servers = request.dns_servers.value_or(std::vector<std::string>{});
  definition.network_selector = request.network;
  definition.template_id = request.template_id;
  definition.root_disk_path = root_path;
  // Comes from the same function as the name in CloneRootVolume, so the definition names the
  // volume that was really made.
  definition.root_volume_name = RootVolumeName(request.uuid);
  definition.root_disk_format = "qcow2";
  definition.seed_disk_path = seed_path;
  definition.firmware = "uefi";
  definition.firmware_loader = host.local.firmware_loader;
  definition.firmware_nvram_template = host.local.firmware_nvram_template;
  definition.nvram_path = FirmwareVariablesPath(host.local, request.uuid);
  definition.secure_boot = false;
  // One attachment only, which matches the single interface that VerifyCreatedDomain insists on.
  definition.networks = {attachment};
  definition.filter_name = filter_name;
  definition.platform_network_policy = request.platform_network_policy_snapshot;
  return definition;
}

// Steps 1 to 8 of creation: checks and the seed image; nothing is made.
struct CreationPlan {
  NetworkAttachment attachment;
  std::string mac;
  std::string seed_image;
};

// Works from cheap to costly: context and request first, then the host network, the scan of
// domains, the template entry and last the seed image. A failure here needs no rollback, so
// CreateVM returns it directly.
Result<CreationPlan> PlanCreation(const Context& ctx, const VMCreationHost& host, const CreateVMRequest& request) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  if (Result<void> valid = ValidateCreateVM(request); !valid) return Fail(valid.error());
  Result<NetworkAttachment> attachment = ResolvePublicNetwork(ctx, host, request);
  if (!attachment) return Fail(attachment.error());
  // The MAC is derived from the UUID alone, so the same UUID gives the same MAC, and the conflict
  // check, the definition and the final verification all use this one value.
  CreationPlan plan{.attachment = std::move(*attachment), .mac = VMMACAddress(request.uuid), .seed_image = {}};

  Result<bool> conflict =
      NetworkIdentityConflict(ctx, host.api, host.conn, request.uuid, plan.mac, request.public_ip_cidr);
  if (!conflict) return Fail(conflict.error());
  if (*conflict) {
    return Fail(NewError(ErrConflict(), "network_identity_conflict", "VM network identity is already in use"));
  }
  plan.attachment.mac = plan.mac;

  Result<ImageTemplate> entry = CatalogEntryStore(host.api, host.conn).LoadImageTemplate(ctx, request.template_id);
  if (!entry) return Fail(WrapInStage(kStageTemplateLookup, entry.error()));
  // The image below depends on the template's system, so a stale token is refused before the image
  // is built. This conflict carries no stage.
  if (entry->generation_token != request.template_generation_token) {
    return Fail(NewError(ErrConflict(), "template_generation_changed", "template generation token no longer matches"));
  }
  Result<std::string> image = cloudinit::BuildISO(CreationSeedRequest(request, IsDebian12Template(*entry)));
  if (!image) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_cloud_init", "cloud-init request is invalid", image.error()));
  }
  plan.seed_image = std::move(*image);
  return plan;
}

// Step 16: the filter definition, with the lookup that tells whether a
// failed define left a filter behind.
Result<NetworkFilter> DefineFilter(const LibvirtApi& api, virConnectPtr conn, const std::string& filter_name,
                                   const std::string& document) {
  NetworkFilter filter = OwnNetworkFilter(api, api.virNWFilterDefineXML(conn, document.c_str()));
  if (filter) return filter;
  Error failure = CaptureLibvirtError(api, "virNWFilterDefineXML");
  // Asks by name whether a filter is there after the failed define. Found gives may_exist true;
  // not found gives false with no lookup failure; a failed lookup also gives false, but hands its
  // error over beside it.
  Result<NetworkFilter> found = LookupOptionalNetworkFilter(api, conn, filter_name);
  std::optional<Error> lookup_failure;
  if (!found) lookup_failure = found.error();
  const bool may_exist = found && static_cast<bool>(*found);
  return Fail(WrapInStage(kStageFilterDefine, DeterministicArtifactCreateFailure("define VM network filter", failure,
                                                                                 lookup_failure, may_exist)));
}

// Step 23: autostart, and the undo of the definition when it fails.
std::optional<Error> EnableAutostart(const Context& ctx, const VMCreationHost& host, const std::string& uuid,
                                     CreationArtifacts& made) {
  const LibvirtApi& api = host.api;
  if (api.virDomainSetAutostart(made.domain.get(), 1) == 0) return std::nullopt;
  // Captured before the undefine below, which can replace libvirt's last error.
  Error failure = MutationLibvirtError("enable domain autostart", CaptureLibvirtError(api, "virDomainSetAutostart"));
  std::optional<Error> undefine_failure;
  // libvirt refuses to undefine a domain that has a firmware variables file unless told what to do
  // with it; this flag removes the file together with the definition.
  if (api.virDomainUndefineFlags(made.domain.get(), VIR_DOMAIN_UNDEFINE_NVRAM) < 0) {
    undefine_failure =
        MutationLibvirtError("roll back domain definition", CaptureLibvirtError(api, "virDomainUndefineFlags"));
  }
  // The absence is looked up on its own instead of being inferred from the undefine call, which
  // can report a failure although the domain is gone, or the reverse.
  Result<bool> absent = DeleteDomainAbsent(ctx, api, host.conn, uuid);
  // The domain is proven gone, so the flags stay armed and the exit sequence removes the volumes,
  // the filter and the baseline. If the undefine call reported an error all the same, the outcome
  // is still marked uncertain.
  if (absent && *absent) {
    if (!undefine_failure) return WrapInStage(kStageDomainAutostart, failure);
    return operation::MarkUncertain(WrapInStage(kStageDomainAutostart, *Join({failure, undefine_failure})));
  }
  // The domain may still be defined and refer to the disks and the filter, so nothing is rolled
  // back: deleting them would leave a machine without its storage.
  made.DisarmAll();
  std::optional<Error> proof_failure;
  if (!absent) proof_failure = absent.error();
  return operation::MarkUncertain(
      WrapInStage(kStageDomainAutostart, *Join({failure, undefine_failure, proof_failure})));
}

// Steps 9 to 26; `made` collects what the exit sequence has to undo.
Result<VMMetadata> RunCreation(const Context& ctx, const VMCreationHost& host, const CreateVMRequest& request,
                               CreationPlan& plan, CreationArtifacts& made) {
  // The disks and the filter come before the domain because its definition holds their paths and
  // name. Whatever this returns, `made` has to go through FinishCreation, which releases the
  // handles and the lock and runs the armed rollbacks.
  const LibvirtApi& api = host.api;

  Result<StorageVolume> root = CloneRootVolume(ctx, api, host.conn, request);
  if (!root) return Fail(root.error());
  made.root = std::move(*root);
  Result<std::string> root_path = NewVolumePath(api, made.root, kStageStorageClone, "resolve cloned root volume path",
                                                "roll back cloned root volume");
  if (!root_path) return Fail(root_path.error());
  // Armed only once the path is known, since NewVolumePath deletes the volume itself when it
  // fails.
  made.root_armed = true;

  Result<StorageVolume> seed = CreateSeedVolume(ctx, api, host.conn, request.uuid, plan.seed_image);
  if (!seed) return Fail(seed.error());
  made.seed = std::move(*seed);
  Result<std::string> seed_path =
      NewVolumePath(api, made.seed, kStageSeedCreate, "resolve NoCloud volume path", "roll back NoCloud seed volume");
  if (!seed_path) return Fail(seed_path.error());
  made.seed_armed = true;

  const std::string filter_name = NetworkFilterName(request.uuid);
  Result<std::string> filter_document = BuildPlatformFilterXML(filter_name, request.platform_network_policy_snapshot);
  if (!filter_document) return Fail(WrapInStage(kStageFilterDefine, filter_document.error()));
  Result<NetworkFilter> filter = DefineFilter(api, host.conn, filter_name, *filter_document);
  if (!filter) return Fail(filter.error());
  made.filter = std::move(*filter);
  made.filter_armed = true;

  // The document is built before the traffic lock is taken, so a failure to build it leaves only
  // the volumes and the filter to undo.
  Result<std::string> domain_document =
      BuildDomainXML(DefinitionFor(host, request, plan.attachment, *root_path, *seed_path, filter_name));
  if (!domain_document) return Fail(WrapInStage(kStageDomainDefine, domain_document.error()));

  // The lock is held from here through define, start and verification until the exit sequence
  // releases it.
  made.sample_unlock = host.traffic.LockSample(request.uuid);
  Result<bool> initialized = host.traffic.Initialize(request.uuid, host.clock.Now());
  if (!initialized) {
    return Fail(NewError(ErrUnavailable(), "traffic_state_unavailable",
                         "new VM traffic baseline could not be initialized", initialized.error()));
  }
  // Armed only when Initialize answers true. On false the creation goes on, but a later failure
  // leaves the traffic state in place.
  made.traffic_armed = *initialized;

  made.domain = OwnDomain(api, api.virDomainDefineXML(host.conn, domain_document->c_str()));
  if (!made.domain) {
    // The define error is captured before the lookup below, which can replace libvirt's last
    // error.
    Error define_failure = MutationLibvirtError("define domain", CaptureLibvirtError(api, "virDomainDefineXML"));
    Domain found = OwnDomain(api, api.virDomainLookupByUUIDString(host.conn, request.uuid.c_str()));
    std::optional<Error> lookup_failure;
    if (!found) lookup_failure = CaptureLibvirtError(api, "virDomainLookupByUUIDString");
    found.Reset();
    // Proven absent: the flags stay armed, so the exit sequence removes the disks, the filter and
    // the baseline, and the failure is a certain one.
    if (!DomainMayExistAfterDefine(lookup_failure)) return Fail(WrapInStage(kStageDomainDefine, define_failure));
    // The domain may exist in spite of the failed call, so its disks and filter are kept and the
    // outcome is reported as uncertain, together with the lookup's own failure if it had one.
    made.DisarmAll();
    return Fail(operation::MarkUncertain(WrapInStage(
        kStageDomainDefine, *Join({define_failure, TranslateOptionalLibvirtError("inspect domain after define failure",
                                                                                 lookup_failure)}))));
  }

  if (std::optional<Error> failed = EnableAutostart(ctx, host, request.uuid, made)) return Fail(*failed);

  // Disarmed before the start, not after it: the definition now stands and refers to these
  // artifacts, and it stays in place when the start or a later check fails. Such failures are
  // reported as uncertain and undo nothing.
  made.DisarmAll();
  if (api.virDomainCreate(made.domain.get()) < 0) {
    return Fail(operation::MarkUncertain(
        WrapInStage(kStageDomainStart,
                    MutationLibvirtError("start newly defined domain", CaptureLibvirtError(api, "virDomainCreate")))));
  }
  if (Result<void> verified = VerifyCreatedDomain(api, host.conn, made.domain.get(), filter_name, plan.mac, request);
      !verified) {
    return Fail(operation::MarkUncertain(verified.error()));
  }
  // Read from the document that was sent for definition, not from the live one. The status and
  // several request values are then set on top of it. A failure is uncertain because the machine
  // is already running.
  Result<VMMetadata> metadata = MetadataFromXML(*domain_document);
  if (!metadata) return Fail(operation::MarkUncertain(metadata.error()));
  metadata->status = "running";
  metadata->disk_gib = request.disk_gib;
  metadata->bandwidth_mbps = request.bandwidth_mbps;
  metadata->hostname = request.hostname;
  metadata->public_ip_cidr = request.public_ip_cidr;
  metadata->template_id = request.template_id;
  return metadata;
}

}  // namespace

Result<VMMetadata> CreateVM(const Context& ctx, const VMCreationHost& host, const CreateVMRequest& request) {
  Result<CreationPlan> plan = PlanCreation(ctx, host, request);
  if (!plan) return Fail(plan.error());
  CreationArtifacts made;
  Result<VMMetadata> created = RunCreation(ctx, host, request, *plan, made);
  std::optional<Error> failure;
  if (!created) failure = created.error();
  // Runs on success too, as that is where the handles and the lock are released. It returns an
  // error exactly when it was given one, possibly with rollback failures joined, so `created`
  // holds a value once this line is passed.
  if (std::optional<Error> final_error = FinishCreation(host, request.uuid, made, failure)) return Fail(*final_error);
  return created;
}

}  // namespace zarn::hypervisor
