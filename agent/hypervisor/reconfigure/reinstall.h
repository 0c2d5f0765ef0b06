// Reinstalling a managed VM: a clean root disk cloned from an image template
// and a rebuilt NoCloud seed, while the VM keeps its domain, UUID, name,
// hostname, network, resources and autostart flag.
//
//   Result<VMMetadata> done = Reinstall(ctx, api, conn, uuid, request);
//   if (!done) ...   // operation::IsUncertain: the host may have changed
//
// The new root volume's name comes from the VM UUID and the operation id
// (ReinstallVolumeName), so a repeated run of the same operation finds its
// own earlier clone and stops there, uncertain ("reinstall_volume_exists").
//
// As the host sees it, a reinstall goes through these states: cloned (the
// new volume exists, resized to the current root's capacity), stopped,
// seed rewritten (the new credentials, the old network), switched (the
// definition names the new volume as root-volume, with the disk-transition
// markers, the previous root as pending-cleanup-volume, the new template id,
// no rescue markers and the normal boot layout), running again (autostart
// and power as before), cleaned (the previous root volume is gone) and
// done (pending-cleanup-volume removed; the disk-transition markers stay as
// the evidence of the committed reinstall).
//
// Contract:
//   - Request checks come first: nothing of the host is read for a request
//     that asks to preserve data or has no valid operation id.
//   - Before the clone nothing changes and every failure is marked not
//     applied, unless it is uncertain already.
//   - Until the switch every failure rolls back: the old seed is written
//     back (under StorageRollbackContext), the domain is started again when
//     it had been running, and the clone is deleted; a failed rollback step
//     makes the failure uncertain.
//   - From the switch on nothing is undone and every failure is uncertain.
//   - The shutdown wait of a running VM is bounded only by `ctx`.
//   - Every libvirt handle is released on every way out.
#pragma once

#include <string>
#include <string_view>

#include "agent/hypervisor/domain_records.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The transition kind the reinstall writes into disk-transition-kind.
inline constexpr std::string_view kReinstallTransitionKind = "reinstall";

Result<VMMetadata> Reinstall(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                             const ReinstallRequest& request);

// The VM's name as MetadataFromXML reports it (display name, else domain
// name), or "vm" when that is empty or the text does not parse.
std::string MetadataName(std::string_view domain_xml);

}  // namespace zarn::hypervisor
