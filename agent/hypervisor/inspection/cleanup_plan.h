// Cleanup plans: what an interrupted deletion, snapshot operation or
// root-disk switch left behind on the host, described as a
// CleanupInspection (token.h) whose plan id changes whenever any object it
// would touch changes. The deletion plan is detailed below; the snapshot
// and root-switch plans are at their functions.
//
//   Result<CleanupInspection> plan =
//       InspectDeleteCleanupSteps(ctx, {api, conn, local, traffic}, uuid, domain_or_null, metadata_or_null);
//
// Steps, in plan order: "undefine_domain", "delete_managed_volumes",
// "delete_seed_volume", "undefine_network_filter", "delete_nvram",
// "remove_traffic_state". Evidence strings (sorted in the plan):
//   "domain:<uuid>:inactive"
//   "managed-volume:<name>:<digest of the volume XML>"
//   "seed-volume:<lower uuid>-seed.iso:<digest>"
//   "network-filter:zarn-<lower uuid>:<digest of the filter XML>"
//   "nvram:<file name>:<size>:<mtime ns>"
//   "traffic-state:<uuid>:present" or ":rewrite"
// and, with a domain, its idle evidence (InspectCleanupJobEvidence) and its
// deletion evidence (InspectDeleteDomainEvidence).
//
// Contract:
//   - Reads only; every handle obtained is released on every path.
//   - A plan is never offered for an object another domain uses: in a
//     deletion such an object fails the whole inspection (the conflicts
//     below); the snapshot and root-switch plans are empty instead. A domain that
//     is active or busy gives an empty plan without failure.
//   - A digest is the lower-case hexadecimal SHA-256 of the XML exactly as
//     libvirt returned it, but for a volume's access time (WithoutAccessTime).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/domain/managed_metadata.h"
#include "agent/hypervisor/inspection/token.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/lifecycle/operation_admin.h"
#include "agent/hypervisor/local_config.h"
#include "agent/hypervisor/storage/traffic_store.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// What the host-reading parts of the inspection read through.
struct InspectionHost {
  const LibvirtApi& api;
  virConnectPtr conn;
  const LocalConfig& local;
  TrafficStore* traffic;  // may be null: then every VM counts as having an entry
};

// Whether the traffic store holds an entry for `uuid` (true when unreadable
// or when there is no store).
bool TrafficEntryPresent(const InspectionHost& host, std::string_view uuid);

// The volume XML without its <atime> element. libvirt reads a file volume
// (to probe its format) when it describes it, and the first such read after
// a write moves the access time: hashed with it, an inspection would change
// the plan id it just computed. Modification and change times stay.
std::string WithoutAccessTime(std::string volume_xml);

// The SHA-256 of WithoutAccessTime of the volume's XML; a failed read is
// translated with "read cleanup volume XML".
Result<std::string> StorageVolumeInspectionDigest(const LibvirtApi& api, virStorageVolPtr volume);

// The remaining cleanup of a deletion of `uuid`. `domain` (with its managed
// `metadata`) is given when the domain still exists; without it every
// domain counts as another user of the VM's objects.
// Failures: the conflicts "managed_disk_shared" ("managed cleanup volume is
// referenced by another domain", "managed seed cleanup volume is referenced
// by another domain"), "managed_filter_invalid", "managed_filter_shared",
// "managed_nvram_invalid", "managed_nvram_shared", the unavailable
// "nvram_state_unavailable", the translated reads ("inspect managed storage
// pool", "inspect managed volumes", "inspect managed cleanup volume",
// "inspect managed seed cleanup volume", "inspect delete domain activity")
// and the failures of the helpers it uses, unchanged.
Result<CleanupInspection> InspectDeleteCleanupSteps(const Context& ctx, const InspectionHost& host,
                                                    std::string_view uuid, virDomainPtr domain,
                                                    const ManagedMetadata* metadata);

// The plan of `steps` over `evidence` followed by the domain's idle
// evidence, or an empty plan when the domain is not idle.
CleanupInspection CleanupInspectionWithIdleDomain(CleanupJobDomain& domain, std::vector<std::string> steps,
                                                  std::vector<std::string> evidence);

// The plan of the one `step` over "<evidence_prefix>:<digest>" and the
// domain's idle evidence for a leftover snapshot volume. Empty (never a
// failure) without a volume, with a busy domain, a volume that is not
// qcow2, an unreadable digest or path, or any domain (the VM's own
// included) that uses the volume.
CleanupInspection SnapshotVolumeCleanupInspection(const InspectionHost& host, virDomainPtr domain,
                                                  virStorageVolPtr volume, std::string_view volume_name,
                                                  std::string_view step, std::string_view evidence_prefix);

// What a root-disk switch (reinstall or snapshot restore) left: the idle
// evidence, "pending-root:<pending>", "active-root:<root>" and either
// "pending-root-state:absent" (step "persist_cleanup_metadata") or
// "pending-root-state:present:<digest>" (steps "delete_previous_root",
// "persist_cleanup_metadata"). Empty (never a failure) without a pending
// volume, when it is not a root volume of the domain's UUID (read from
// `domain_xml`) or is the current root, when the domain is busy, and when
// any read fails or a domain uses the pending volume.
CleanupInspection InspectDiskTransitionCleanupSteps(const InspectionHost& host, virDomainPtr domain,
                                                    std::string_view domain_xml, const ManagedMetadata& metadata);

}  // namespace zarn::hypervisor
