/*
 * Works out from the host whether a reinstall took effect, and returns concluded evidence, a
 * cleanup plan or neither. The new root volume's name is derived from the VM and operation ids;
 * its absence can prove a failure, while its presence leads on to the marker, the power state and
 * the pending cleanup. Whatever cannot be read ends in an empty answer, so a verdict rests only on
 * facts that were seen.
 */
#include "agent/hypervisor/inspection/reinstall_evidence.h"

#include <optional>
#include <string>
#include <utility>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/inspection/cleanup_plan.h"
#include "agent/hypervisor/inspection/snapshot_evidence.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/lifecycle/adapter.h"
#include "agent/hypervisor/reconfigure/reinstall.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {

EvidenceWithCleanup InspectReinstallOperation(const InspectionHost& host, virDomainPtr domain,
                                              const operation::Record& record) {
  Result<ManagedDomain> managed = RequireManagedDomain(host.api, domain);
  if (!managed) return {};
  const ManagedMetadata& metadata = managed->metadata;
  const std::string& operation_id = record.operation_id;
  const std::string new_root = ReinstallVolumeName(record.resource_id, operation_id);
  Result<StorageVolume> volume = LookupOptionalManagedVolume(host.api, host.conn, std::string(kManagedPool), new_root);
  // An error here means the lookup failed, while an empty handle means the volume is absent.
  // Mixing them up would turn an unreadable pool into "not committed".
  if (!volume) return {};
  const bool new_root_present = static_cast<bool>(*volume);
  volume->Reset();

  if (!new_root_present) {
    if (metadata.disk_transition_id == operation_id) return {};
    return {.evidence = OperationEvidence::Failed("reinstall_not_committed",
                                                  "host evidence confirms the reinstall did not switch the root volume"),
            .cleanup = {}};
  }
  // The volume can exist before the switch, so the metadata must also name it as root and carry
  // this operation's marker.
  const bool switched = metadata.root_volume == new_root &&
                        DiskTransitionMarkerMatches(metadata, kReinstallTransitionKind, operation_id);
  if (!switched) return {};
  std::optional<int> state = DomainStateCode(host.api, domain);
  // A VM that was running before but is now shut off, for example, is not committed yet.
  if (!state || !DiskTransitionCommitted(metadata, kReinstallTransitionKind, operation_id, *state)) return {};
  if (!metadata.pending_cleanup_volume.empty()) {
    return {.evidence = {}, .cleanup = InspectDiskTransitionCleanupSteps(host, domain, managed->xml, metadata)};
  }

  Result<VMMetadata> described = MetadataFromXML(managed->xml);
  if (!described) return {};
  // The status comes from the power state just read, not from the definition.
  described->status = MapDomainState(*state);
  described->reinstall_committed = true;
  described->cleanup_pending = false;
  Result<std::string> result = json::Encode(*described);
  if (!result) return {};
  return {.evidence = OperationEvidence::Succeeded(std::move(*result)), .cleanup = {}};
}

}  // namespace zarn::hypervisor
