// VM creation in the libvirt backend: a new managed machine from an image
// template, with its NoCloud seed, platform network filter and traffic
// baseline, autostarted, started and verified.
//
//   VMCreationHost host{.api = api, .conn = conn, .local = local, .traffic = traffic,
//                       .network_probe = HostNetworkProbe(api, conn).AsProbe()};
//   Result<VMMetadata> created = CreateVM(ctx, host, request);
//   if (!created) return Fail(created.error());   // stage code, or uncertain
//
// Creation makes, in this order: the root disk (a qcow2 clone of the
// template in "zarn-cloud-managed"), the seed volume (a raw volume in
// "zarn-cloud-seeds"), the network filter "zarn-<uuid>", the traffic entry
// and the persistent domain. Names use the lower-cased UUID; the firmware
// variables file keeps the UUID's letter case.
//
// Contract:
//   - Failures of the template lookup and of each step that makes an
//     artifact are reported under one of nine fixed stages (below): the
//     stage error answers the stage's public code and message and keeps the
//     failure as its cause.
//   - Each artifact is rolled back when a later step fails definitely. As
//     soon as the domain may exist, nothing is rolled back and the failure
//     is an uncertain outcome (operation::IsUncertain), so creation never
//     removes an artifact that a defined domain could refer to. A rollback
//     that fails makes the outcome uncertain too; the stage's code stays the
//     first public code of the chain.
//   - No failure is marked not applied: the journal records every failed
//     creation as possibly applied.
//   - The libvirt calls do not watch the context; it is looked at on entry
//     and by the helpers that take it (network resolution, identity scan,
//     template read, seed upload).
//   - Every libvirt handle is released on every way out, except the volume
//     handles CloneRootVolume and CreateSeedVolume hand to their caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/hypervisor/domain/definition.h"
#include "agent/hypervisor/domain/network_selector.h"
#include "agent/hypervisor/domain_records.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/local_config.h"
#include "agent/hypervisor/records.h"
#include "agent/hypervisor/storage/traffic_store.h"
#include "base/context/context.h"
#include "base/error.h"
#include "base/time/time.h"

namespace zarn::hypervisor {

// ---- stages ----

// One fixed stage of creation: the public code and message the panel sees
// when the stage fails.
struct CreateVMFailureStage {
  std::string_view code;
  std::string_view message;
};

inline constexpr CreateVMFailureStage kStageTemplateLookup{"template_lookup_failed",
                                                           "template metadata or volume could not be located"};
inline constexpr CreateVMFailureStage kStageTemplateCapacity{"template_capacity_failed",
                                                             "template capacity could not satisfy the requested disk"};
inline constexpr CreateVMFailureStage kStageStorageClone{"storage_clone_failed",
                                                         "system disk could not be cloned from the template"};
inline constexpr CreateVMFailureStage kStageSeedCreate{"seed_create_failed",
                                                       "cloud-init seed volume could not be created"};
inline constexpr CreateVMFailureStage kStageSeedUpload{"seed_upload_failed",
                                                       "cloud-init seed data could not be uploaded"};
inline constexpr CreateVMFailureStage kStageFilterDefine{"nwfilter_define_failed",
                                                         "virtual machine network filter could not be defined"};
inline constexpr CreateVMFailureStage kStageDomainDefine{"domain_define_failed",
                                                         "virtual machine definition could not be created"};
inline constexpr CreateVMFailureStage kStageDomainAutostart{"domain_autostart_failed",
                                                            "virtual machine autostart could not be enabled"};
inline constexpr CreateVMFailureStage kStageDomainStart{"domain_start_failed", "virtual machine could not be started"};

// The failure of a stage. Its text is the stage's message alone; it
// answers PublicCode and PublicMessage with the stage's, nothing else, and
// its one cause is the failure, so the failure's own code stays reachable
// but hidden from the journal.
class CreateVMStageError : public ErrorNode {
 public:
  CreateVMStageError(CreateVMFailureStage stage, Error cause);

  const CreateVMFailureStage& stage() const { return stage_; }
  std::optional<std::string> PublicCode() const override { return std::string(stage_.code); }
  std::optional<std::string> PublicMessage() const override { return std::string(stage_.message); }

 private:
  CreateVMFailureStage stage_;
};

// `cause` as the failure of `stage`.
Error WrapInStage(const CreateVMFailureStage& stage, const Error& cause);

// The stage of the first stage error in `error`'s chain, or std::nullopt.
std::optional<CreateVMFailureStage> FindCreateVMStage(const Error& error);

// ---- small rules ----

// True exactly when the template's os_family, trimmed, equals "debian"
// ignoring case, and its version, trimmed, is exactly "12". Such a seed
// configures the network for systemd-networkd.
bool IsDebian12Template(const ImageTemplate& entry);

// Whether a domain may exist after its define failed, judged by the lookup
// made afterwards: false only when the lookup failed with libvirt's
// VIR_ERR_NO_DOMAIN (42) as the first libvirt error of its chain; true when
// the lookup found the domain (no failure) and for any other failure.
bool DomainMayExistAfterDefine(const std::optional<Error>& lookup_failure);

// An uncertain outcome around the join of `result` and ErrUnavailable
// "traffic_state_unavailable" ("unused VM traffic baseline could not be
// removed") whose cause is `removal_failure`.
Error MarkTrafficCleanupUncertain(const Error& result, const Error& removal_failure);

// ---- network identity and verification (read-only) ----

// True when another managed domain of the host (active or not) already
// uses the public address of `public_ip_cidr` (addresses compared, prefix
// lengths ignored; a peer's unparsable address is passed over) or has an
// interface with `mac` (ignoring case). Domains without the managed
// element, and the domain whose UUID equals `uuid` ignoring case, are
// skipped. Fails with ErrInvalidRequest "invalid_public_ip", the
// translations of "list domains for network identity validation" and "read
// domain network identity", the context's error between domains, and a
// managed domain's inspection error unchanged (one broken managed domain
// stops every creation).
Result<bool> NetworkIdentityConflict(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     std::string_view uuid, std::string_view mac, std::string_view public_ip_cidr);

// Checks what libvirt shows of a newly started domain against its request,
// in this order, returning the first mismatch: autostart on and domain
// active ("libvirt_error" "verify domain autostart failed" / "verify newly
// created domain state failed" when merely off or inactive); the live
// document parses as a managed domain; UUID (ignoring case), domain name,
// display name, public pool key and public IP CIDR (exact texts) and
// exactly one interface (ErrConflict "create_observation_mismatch"); the
// platform policy digest ("firewall_observation_mismatch"); the interface's
// MAC and filter binding to the public address
// ("firewall_observation_mismatch"); then VerifyManagedFilter. The caller
// keeps the domain handle.
Result<void> VerifyCreatedDomain(const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain,
                                 std::string_view filter_name, std::string_view mac, const CreateVMRequest& request);

// Checks that the filter `filter_name` refers to "clean-traffic" and holds
// a comment naming each rule id of `snapshot` (single or double quotes; a
// plain text search). Fails with the translations of "verify VM network
// filter" (a missing filter is "firewall_filter_not_found") and "verify VM
// network policy", or ErrConflict "firewall_observation_mismatch".
Result<void> VerifyManagedFilter(const LibvirtApi& api, virConnectPtr conn, std::string_view filter_name,
                                 const PlatformNetworkPolicySnapshot& snapshot);

// ---- the two volumes ----

// Clones the template "template-<id>.qcow2" into the new root volume
// "<uuid>-root.qcow2" of disk_gib GiB, after reading the template's catalog
// entry again and comparing its generation token (ErrConflict
// "template_generation_changed", no stage). A clone keeps its template's
// size on some libvirt versions, so the new volume is resized to the
// requested size and its exact capacity checked; a volume that cannot be
// brought to that size is deleted again ("storage_clone_failed", uncertain
// when the delete fails). A failed clone whose volume is not proven absent
// is uncertain, and that volume is left alone. Failures are under stages
// 1 to 3.
Result<StorageVolume> CloneRootVolume(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                      const CreateVMRequest& request);

// Creates the raw seed volume "<uuid>-seed.iso" of exactly the image's size
// and uploads the image into it. Failures are under stages 4 and 5: a
// failed create is uncertain unless the volume is proven absent; a
// definite upload failure deletes the volume again (uncertain when that
// fails); an uncertain one leaves it in place.
Result<StorageVolume> CreateSeedVolume(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                       std::string_view uuid, std::string_view image);

// Brings a fresh clone to exactly `capacity` bytes and checks it: libvirt's
// clone keeps the template's virtual size on some versions whatever the
// volume document asks for. A volume of another capacity is resized
// (MutationLibvirtError of "resize cloned root volume"); a failed size read
// is translated with "read cloned root volume size"; then
// ValidateQCOW2Volume against `capacity`, its error unchanged. The volume
// stays the caller's, whatever the outcome.
std::optional<Error> BringCloneToCapacity(const LibvirtApi& api, virStorageVolPtr volume, uint64_t capacity);

// ---- creation ----

// What creation works with on the host.
struct VMCreationHost {
  const LibvirtApi& api;
  virConnectPtr conn;
  const LocalConfig& local;
  TrafficStore& traffic;
  // Whether the source of a network selector is usable on this host.
  NetworkSourceProbe network_probe;
  const Clock& clock = SystemClock();
};

// The interface source of the request's network selector, after
// ValidatePublicNetworkIntent; its MAC is left empty. A source type other
// than "bridge" or "network" is ErrUnavailable
// "invalid_host_network_config".
Result<NetworkAttachment> ResolvePublicNetwork(const Context& ctx, const VMCreationHost& host,
                                               const CreateVMRequest& request);

// Creates the machine (see the file comment). The result is the metadata
// of the defined document with status "running" and the request's
// disk_gib, bandwidth_mbps, hostname, public_ip_cidr and template_id.
Result<VMMetadata> CreateVM(const Context& ctx, const VMCreationHost& host, const CreateVMRequest& request);

}  // namespace zarn::hypervisor
