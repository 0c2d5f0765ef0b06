// The steps a root-disk switch shares (a snapshot restore, a reinstall):
// making its deterministically named new root volume, giving the switched
// domain its autostart flag and power back, and forgetting the previous
// root once it is deleted.
//
//   Result<StorageVolume> made = CloneDeterministicVolume(api, conn, pool, document, source, name, "clone ...");
//   Result<void> resumed = ResumeSwitchedDomain(api, domain, autostart, was_running, texts);
//   Result<std::string> cleared = ClearPendingCleanupVolume(api, conn, observed_xml, "clear ...");
//
// Contract:
//   - Each step's libvirt failure is MutationLibvirtError of the step text
//     the caller gives; from ResumeSwitchedDomain and
//     ClearPendingCleanupVolume on the switch has taken effect, so their
//     failures are uncertain.
//   - A failed clone is looked for again in the managed pool: when the
//     volume may exist after all the failure is uncertain
//     (DeterministicArtifactCreateFailure), and nothing is deleted.
//   - The handles given stay the caller's; a made volume is handed over.
#pragma once

#include <string>
#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "base/error.h"

namespace zarn::hypervisor {

// Clones `source` into the volume `document` describes, named `name`, in
// the managed pool `pool` (virStorageVolCreateXMLFrom, flags 0).
Result<StorageVolume> CloneDeterministicVolume(const LibvirtApi& api, virConnectPtr conn, virStoragePoolPtr pool,
                                               const std::string& document, virStorageVolPtr source,
                                               const std::string& name, std::string_view step);

// The step texts of ResumeSwitchedDomain.
struct ResumeSteps {
  std::string_view autostart;  // the autostart write
  std::string_view start;      // the start of a domain that was running
};

// Sets the autostart flag the domain had before the switch, then starts it
// when it was running.
Result<void> ResumeSwitchedDomain(const LibvirtApi& api, virDomainPtr domain, bool autostart, bool was_running,
                                  const ResumeSteps& steps);

// Removes pending-cleanup-volume from the managed element of `domain_xml`
// and defines the result; the definition written.
Result<std::string> ClearPendingCleanupVolume(const LibvirtApi& api, virConnectPtr conn,
                                              std::string_view domain_xml, std::string_view step);

}  // namespace zarn::hypervisor
