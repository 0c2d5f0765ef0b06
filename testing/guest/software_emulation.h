// Test support (tests only): runs a VM the system created under QEMU's
// software emulation, for hosts whose KVM cannot boot a Linux kernel (see
// scripts/guest-image-check). The system itself always writes a KVM domain
// with a host-passthrough CPU; only the tests change that, here.
//
//   Result<void> converted = ConvertToSoftwareEmulation(api, conn, uuid);
//
// Contract:
//   - Creation starts the domain itself; on such a host the kernel never
//     boots (the domain pauses or spins). The conversion therefore stops
//     that first run (destroy, when the domain is active), edits libvirt's
//     persistent definition, defines it again and starts the domain anew.
//   - The definition is read inactive and secure (so that secrets such as a
//     console password survive the redefinition) and edited in place
//     through the system's XML layer: only the domain's type attribute
//     becomes "qemu" and the <cpu> element becomes
//     <cpu mode="custom" match="exact"><model fallback="allow">qemu64</model>
//     </cpu> (its <topology>, if any, is kept). The managed metadata and
//     every other element stay as libvirt returned them.
//   - An operation of the system that writes a whole new definition (a
//     reinstall, a resize) brings the KVM document back: a test converts
//     again before it starts the domain after such an operation.
//   - On a stock host whose KVM boots the guest the conversion is not
//     needed; it still works there.
#pragma once

#include <string>

#include "agent/hypervisor/libvirt/api.h"
#include "base/error.h"

namespace zarn::testing {

// The document `domain_xml` with the software-emulation type and CPU; the
// rest as given.
Result<std::string> SoftwareEmulatedDocument(const std::string& domain_xml);

// Stops domain `uuid` when it runs, redefines it as SoftwareEmulatedDocument
// of its persistent definition and starts it.
Result<void> ConvertToSoftwareEmulation(const hypervisor::LibvirtApi& api, virConnectPtr conn,
                                        const std::string& uuid);

}  // namespace zarn::testing
