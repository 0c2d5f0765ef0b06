// Deleting a managed virtual machine: the graceful and the forced deletion,
// the graceful power-off they share with the reconfigurations, the read-only
// safety checks that run before anything changes, and the clean-up of the
// VM's artifacts with the proof that they are gone.
//
//   Result<DeleteVMResult> done = DeleteVM(ctx, api, conn, local, traffic, uuid, request);
//   if (!done) ...   // operation::IsUncertain: the host may have changed
//
// A deletion runs in two phases. Until its started flag is set (request
// checks, lookup, artifact and domain evidence checks, job check) it changes
// nothing, and every failure is marked not applied. Then it powers the
// domain off, undefines it with its firmware variables, managed-save image
// and snapshot and checkpoint metadata, removes the VM's volumes, seed
// image, network filter, firmware variables files and traffic entry, and
// succeeds only when the domain, every artifact and the traffic entry are
// proven absent. A domain that is already gone is not an error: the call
// then only cleans up and proves absence, so an interrupted or repeated
// deletion can be finished.
//
// Contract:
//   - Functions take the call's context, the libvirt table and the
//     session's connection explicitly, so tests can run them against fakes.
//     Every libvirt handle they obtain is released on every path.
//   - libvirt failures become hypervisor errors (TranslateLibvirtError, or
//     MutationLibvirtError for steps that change the host) with the step
//     phrases named below.
//   - Evidence texts are hashed by the operation inspection: their order and
//     form never change.
//   - Nothing here takes a lock of its own except the traffic store's
//     per-VM sample lock, held for the whole clean-up. Other operations on
//     the same VM are kept out by the journal's admission locks.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/domain/managed_metadata.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/local_config.h"
#include "agent/hypervisor/operation_evidence.h"
#include "agent/hypervisor/records.h"
#include "agent/hypervisor/storage/traffic_store.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// How long DeleteVM waits for the guest to power off after the ACPI request.
inline constexpr std::chrono::seconds kGracefulDeleteWait{30};
// The wait of a caller that passes a zero or negative time-out.
inline constexpr std::chrono::seconds kDefaultGracefulShutdownWait{30};
// How often the wait reads the domain's activity.
inline constexpr std::chrono::milliseconds kGracefulShutdownPollInterval{500};
// VIR_DOMAIN_UNDEFINE_MANAGED_SAVE | SNAPSHOTS_METADATA | NVRAM |
// CHECKPOINTS_METADATA.
inline constexpr unsigned int kDeleteUndefineFlags = 23;

// ---- the two deletions ----

// The graceful deletion (action "delete-vm"): `remove_managed_disks` must be
// true ("managed_disk_cleanup_required"). Asks the guest to power off
// through ACPI and waits kGracefulDeleteWait; a guest that does not stop
// ends with the plain conflict "force_required" and stays defined. Once it
// has begun changing the host it runs on a context without the caller's
// cancellation.
Result<DeleteVMResult> DeleteVM(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, const LocalConfig& local,
                                TrafficStore* traffic, std::string_view uuid, const DeleteVMRequest& request);

// The forced deletion (action "force-delete-vm"): `remove_managed_disks`,
// then `ack_data_loss` ("data_loss_ack_required") must be true and
// `prior_operation_id` not empty ("invalid_prior_operation_id"). Powers
// the domain off at once. Runs on the caller's context throughout.
Result<DeleteVMResult> ForceDeleteVM(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     const LocalConfig& local, TrafficStore* traffic, std::string_view uuid,
                                     const ForceDeleteVMRequest& request);

// ---- domain controls ----

// What the graceful power-off needs of a domain. Calls return libvirt's own
// (untranslated) failure.
class GracefulShutdownDomainControl {
 public:
  virtual ~GracefulShutdownDomainControl() = default;
  virtual Result<bool> IsActive() = 0;
  virtual Result<void> ShutdownFlags(unsigned int flags) = 0;
};

// What the deletion needs of a domain.
class DeleteDomainControl : public GracefulShutdownDomainControl {
 public:
  virtual Result<void> DestroyFlags(unsigned int flags) = 0;
  virtual Result<void> UndefineFlags(unsigned int flags) = 0;
};

// The controls over a libvirt domain handle, which stays the caller's.
class LibvirtDomainControl : public DeleteDomainControl {
 public:
  LibvirtDomainControl(const LibvirtApi& api, virDomainPtr domain) : api_(api), domain_(domain) {}

  Result<bool> IsActive() override;
  Result<void> ShutdownFlags(unsigned int flags) override;
  Result<void> DestroyFlags(unsigned int flags) override;
  Result<void> UndefineFlags(unsigned int flags) override;

 private:
  const LibvirtApi& api_;
  virDomainPtr domain_;
};

// ---- graceful power-off ----

// Success means the domain is inactive. An inactive domain succeeds at
// once; otherwise sends the ACPI power button and waits
// (WaitForGracefulDomainShutoff). A refused request is followed by one more
// activity check: inactive succeeds, active waits all the same and, when
// the guest still runs, fails with the plain conflict
// "graceful_shutdown_request_failed"; an unanswerable check or another wait
// failure is the uncertain "graceful_shutdown_ambiguous". Nothing here
// observes `ctx`'s cancellation or deadline.
Result<void> RequestGracefulDomainShutoff(const Context& ctx, GracefulShutdownDomainControl& domain,
                                          std::chrono::steady_clock::duration timeout);

// Reads the domain's activity at once and every kGracefulShutdownPollInterval
// until it is inactive (success) or `timeout` (kDefaultGracefulShutdownWait
// when zero or negative) passes; then reads once more: still active is the
// plain conflict "force_required". Failed reads are uncertain ("wait for
// graceful domain shutdown", "confirm graceful domain shutdown timeout").
Result<void> WaitForGracefulDomainShutoff(GracefulShutdownDomainControl& domain,
                                          std::chrono::steady_clock::duration timeout);

// ---- driving the domain to absence ----

// Run just before the undefine: refuses a state that makes it unsafe.
using DeleteRecheck = std::function<Result<void>()>;
// True when the domain is gone.
using DomainAbsenceCheck = std::function<Result<bool>()>;

// Graceful power-off, re-check, undefine; a domain that became active again
// after it was seen stopped gets one more pass, then fails with the
// uncertain "graceful_delete_domain_reactivated".
Result<void> DriveGracefulDeleteDomainToAbsent(const Context& ctx, DeleteDomainControl& domain,
                                               std::chrono::steady_clock::duration timeout,
                                               const DeleteRecheck& recheck, const DomainAbsenceCheck& absent);

// Forced power-off (uncertain "force_delete_domain_still_active" when the
// domain keeps running), re-check, undefine ("force_delete_domain_reactivated"
// when it started again). Failures after the power-off are uncertain.
Result<void> DriveForceDeleteDomainToAbsent(DeleteDomainControl& domain, const DeleteRecheck& recheck,
                                            const DomainAbsenceCheck& absent);

// Undefines an inactive domain with kDeleteUndefineFlags and proves it gone.
// An active domain is the plain conflict "force_required" (nothing done); a
// failed undefine, a domain still present ("delete_domain_still_defined")
// or a failed absence check is uncertain.
Result<void> DriveInactiveDeleteDomainToAbsent(DeleteDomainControl& domain, const DomainAbsenceCheck& absent);

// ---- completion ----

// The steps that finish a deletion once the domain is undefined (or was
// already gone).
struct DeleteCompletionSteps {
  std::function<Result<void>()> cleanup_artifacts;
  std::function<Result<bool>()> domain_absent;
  std::function<Result<bool>()> artifacts_absent;
  // Whether the traffic store still holds the VM (true when unreadable).
  std::function<bool()> traffic_present;
};

// Runs the steps in order. Success ({deleted, managed_artifacts_absent,
// forced}) only when the domain and the artifacts are absent and no
// traffic entry is left; otherwise the uncertain conflict
// "delete_cleanup_incomplete". A failed step is returned marked uncertain.
Result<DeleteVMResult> CompleteDeletedVMWith(const DeleteCompletionSteps& steps, bool forced);

// CompleteDeletedVMWith over the host: CleanupDeletedVMArtifacts,
// DeleteDomainAbsent, DeleteArtifactsAbsent and the traffic store.
Result<DeleteVMResult> CompleteDeletedVM(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                         const LocalConfig& local, TrafficStore* traffic, std::string_view uuid,
                                         bool forced);

// When `lookup_error` is of kind not found, the result of `complete` (the
// deletion of a domain that is already gone); std::nullopt otherwise.
std::optional<Result<DeleteVMResult>> CompleteDeleteForMissingDomain(
    const Error& lookup_error, const std::function<Result<DeleteVMResult>()>& complete);

// The evidence of a finished deletion for the operation inspection:
// concluded, succeeded, result {"deleted":..,"managed_artifacts_absent":..,"forced":..}.
OperationEvidence ResolvedDeleteSuccess(bool deleted, bool managed_artifacts_absent, bool forced);

// ---- safety evidence before deletion ----

// The managed-pool volume names that belong to the VM, sorted and distinct:
// each of `pool_volume_names` that IsVMOwnedManagedVolumeName accepts, and,
// with metadata, its root volume, pending clean-up volume and snapshot
// volumes (each must be owned by the VM: ErrConflict
// "managed_metadata_invalid"), present in the pool or not. A UUID that is
// not canonical is ErrInvalidRequest "invalid_uuid".
Result<std::vector<std::string>> CollectVMManagedVolumeNames(std::string_view uuid, const ManagedMetadata* metadata,
                                                             const std::vector<std::string>& pool_volume_names);

// Refuses the deletion when a VM-owned volume (which must be qcow2), the
// seed image or the network filter is used by another domain
// ("managed_disk_shared", "managed_filter_shared"), or the filter is not
// the VM's managed filter document ("managed_filter_invalid"). Reads only.
Result<void> ValidateDeleteVMArtifacts(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                       std::string_view uuid, const ManagedMetadata& metadata);

// The firmware variables paths a domain definition (root <domain>) names in
// os/nvram (text and source file) and os/varstore (path), cleaned, distinct
// and sorted; each must be absolute and one of the VM's files in
// `nvram_directory`. Refusals: "managed_nvram_invalid" (none named, or not
// absolute), "managed_nvram_path_mismatch".
Result<std::vector<std::string>> ValidateManagedDomainNVRAMPaths(const xml::Element& domain,
                                                                 std::string_view nvram_directory,
                                                                 std::string_view uuid);

// The evidence list of the domain before deletion, in this order:
//   "delete-domain-xml:<digest>"
//   "domain-nvram:<path>:absent" or "domain-nvram:<path>:<size>:<mtime ns>"
//   "managed-save:true|false"
//   "domain-snapshot:<name>:<digest>" ..., "domain-snapshot-count:<n>"
//   "domain-checkpoint:<name>:<digest>" ..., "domain-checkpoint-count:<n>"
//   "network-filter-exclusive:<filter name>"
// or the refusal of any unsafe state. A snapshot that must not be deleted
// with the VM is refused marked uncertain. Reads only.
Result<std::vector<std::string>> InspectDeleteDomainEvidence(const Context& ctx, const LibvirtApi& api,
                                                             virConnectPtr conn, std::string_view nvram_directory,
                                                             std::string_view uuid, virDomainPtr domain);

// True when another network filter, or any domain other than the one with
// UUID `excluded_uuid` (ignoring case; empty: none), refers to the filter
// `filter_name` in a definition, managed-save image, snapshot or checkpoint.
Result<bool> OtherDomainUsesFilter(const LibvirtApi& api, virConnectPtr conn, std::string_view filter_name,
                                   std::string_view excluded_uuid);

// True when a network filter other than `filter_name` itself holds a
// <filterref> to it.
Result<bool> OtherFilterReferencesFilter(const LibvirtApi& api, virConnectPtr conn, std::string_view filter_name);

// True when the domain's managed-save definition, a snapshot or a
// checkpoint has an interface bound to the filter.
Result<bool> DomainHistoryReferencesFilter(const LibvirtApi& api, virDomainPtr domain, std::string_view filter_name);

// True when an interface of the snapshot's <domain> or <inactiveDomain>
// is bound to the filter; false for no document.
bool DomainSnapshotReferencesFilter(const std::optional<xml::Element>& snapshot, std::string_view filter_name);

// True when a devices/interface of the domain definition has a <filterref>
// naming the filter (byte for byte); false for no definition.
bool DomainInterfacesReferenceFilter(const std::optional<xml::Element>& domain, std::string_view filter_name);

// True when libvirt has no domain with this UUID (looked up as given),
// false when it has one. Fails with the context's error, "invalid_uuid", or
// the translation of "confirm deleted domain absence".
Result<bool> DeleteDomainAbsent(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid);

// The names of every volume of `pool` (all of them, however many); a failed
// listing is translated with `phrase`. Shared with the operation inspection.
Result<std::vector<std::string>> ListPoolVolumeNames(const LibvirtApi& api, virStoragePoolPtr pool,
                                                     std::string_view phrase);

// ---- clean-up and absence proof ----

// Removes, in this order and each after a fresh check that no domain uses
// it, the VM's managed-pool volumes, its seed image, its network filter,
// its firmware variables files and its traffic entry, holding the traffic
// store's sample lock for the VM throughout. Artifacts already gone are
// skipped; the first failure stops the clean-up. A removal that failed
// while its target may still exist is uncertain.
Result<void> CleanupDeletedVMArtifacts(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                       const LocalConfig& local, TrafficStore* traffic, std::string_view uuid);

// True when the root volume, every other VM-owned managed volume, the seed
// image, the network filter and the firmware variables files are all
// absent; false at the first one present. Changes nothing in libvirt but a
// refresh of the two pools.
Result<bool> DeleteArtifactsAbsent(const LibvirtApi& api, virConnectPtr conn, const LocalConfig& local,
                                   std::string_view uuid);

}  // namespace zarn::hypervisor
