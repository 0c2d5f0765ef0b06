/*
 * Carries out the libvirt calls around a root-disk switch and sorts their failures by what may
 * already have changed on the host. The functions share no state: handles, step texts and the
 * domain XML come from the caller. Cloning comes before the switch, resuming and clearing the
 * pending cleanup after it.
 */
#include "agent/hypervisor/snapshot/root_switch.h"

#include <optional>
#include <utility>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/snapshot/outcome.h"
#include "agent/hypervisor/storage/references.h"

namespace zarn::hypervisor {

Result<StorageVolume> CloneDeterministicVolume(const LibvirtApi& api, virConnectPtr conn, virStoragePoolPtr pool,
                                               const std::string& document, virStorageVolPtr source,
                                               const std::string& name, std::string_view step) {
  StorageVolume clone = OwnStorageVolume(api, api.virStorageVolCreateXMLFrom(pool, document.c_str(), source, 0));
  if (clone) return clone;
  // Captured before the probe, whose own libvirt calls could overwrite the thread's last error.
  const Error failure = CaptureLibvirtError(api, "virStorageVolCreateXMLFrom");
  Result<StorageVolume> probe = LookupOptionalManagedVolume(api, conn, std::string(kManagedPool), name);
  std::optional<Error> probe_error;
  if (!probe) probe_error = probe.error();
  // Only a probe that succeeds and finds nothing rules the volume out. A failed probe counts as
  // may exist, just like a found volume.
  const bool may_exist = !probe || static_cast<bool>(*probe);
  return Fail(DeterministicArtifactCreateFailure(step, failure, probe_error, may_exist));
}

Result<void> ResumeSwitchedDomain(const LibvirtApi& api, virDomainPtr domain, bool autostart, bool was_running,
                                  const ResumeSteps& steps) {
  // Autostart goes first, so if this write fails the function returns without starting the domain.
  if (api.virDomainSetAutostart(domain, autostart ? 1 : 0) != 0) {
    return Fail(AsUncertain(MutationLibvirtError(steps.autostart, CaptureLibvirtError(api, "virDomainSetAutostart"))));
  }
  if (was_running && api.virDomainCreate(domain) != 0) {
    return Fail(AsUncertain(MutationLibvirtError(steps.start, CaptureLibvirtError(api, "virDomainCreate"))));
  }
  return {};
}

Result<std::string> ClearPendingCleanupVolume(const LibvirtApi& api, virConnectPtr conn,
                                              std::string_view domain_xml, std::string_view step) {
  Result<std::string> cleared = MutateManagedMetadata(domain_xml, [](ManagedMetadata& metadata) -> Result<void> {
    metadata.pending_cleanup_volume.clear();
    return {};
  });
  // Uncertain although nothing has been written here yet, because the switch itself already took
  // effect.
  if (!cleared) return Fail(AsUncertain(cleared.error()));
  Domain defined = OwnDomain(api, api.virDomainDefineXML(conn, cleared->c_str()));
  if (!defined) return Fail(AsUncertain(MutationLibvirtError(step, CaptureLibvirtError(api, "virDomainDefineXML"))));
  // Returns the text handed to libvirt, not a definition read back from it.
  return std::move(*cleared);
}

}  // namespace zarn::hypervisor
