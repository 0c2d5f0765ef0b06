// The resource resize of a managed machine (action "resize-vm"): more
// vCPUs, memory, root disk and interface bandwidth, never less. The
// definition changes only while the domain is shut off: a running domain
// is stopped with one ACPI power-button request (never forced), its root
// volume grown, its persistent definition replaced and the domain started
// again; a shut-off (or crashed) domain stays off.
//
//   Result<ResizeResourcesResult> resized = ResizeResources(ctx, api, conn, uuid, request);
//   if (!resized) ...   // operation::IsUncertain: the host may have changed
//
// In this order: ValidateResizeResources; the operation's durable
// descriptor (kind "resize-resources" in the context), whose eight values
// the request must repeat ("reconciliation_descriptor_mismatch"); the
// managed domain and its root context (snapshot/root_context.h); no
// snapshot entry ("snapshots_present"), pending disk clean-up
// ("disk_cleanup_pending") or rescue ("rescue_active"); the root volume of
// exactly the from size; the definition showing the from values
// ("resource_state_changed"); the autostart flag; the resize document
// (resize_document.h) built once as a check. Then the stop
// (resize_power.h, up to kResizeShutdownWait and never past the context's
// deadline), everything read again with the domain stopped, and the
// commit: the root volume grown when the disk grows, the new definition
// defined with the resize markers, the autostart flag set back, the commit
// observed in the new definition, the power restored and, for a domain
// that was running, the targets observed in its live definition.
//
// Contract:
//   - Until the first change (the shutdown request of a running domain, or
//     the commit of a stopped one) every failure that is not uncertain is
//     marked not applied. A running domain refused between its stop and
//     the commit is started again and the refusal returned unchanged
//     (uncertain, both causes joined, when that start fails). From the
//     commit on every failure is uncertain; no restart is attempted after
//     a failed commit step.
//   - The new definition carries resources-transition-id (the operation
//     id), resources-transition-original-power and
//     resources-transition-original-autostart, which stay after success;
//     the reconciliation (inspection/reconcile_resize.h) reads them.
//   - Success: the descriptor's values, applied values equal to the
//     targets, the state reached ("running" or "blocked", or "shutoff"),
//     originally_running, power_state_restored and resources_resized.
//   - Every handle obtained is released on every way out.
#pragma once

#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

Result<ResizeResourcesResult> ResizeResources(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                              std::string_view uuid, const ResizeResourcesRequest& request);

}  // namespace zarn::hypervisor
