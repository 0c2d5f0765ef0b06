// The reconciliation of the rescue actions ("enter-rescue",
// "force-start-rescue", "exit-rescue:connected", "exit-rescue:suspended";
// reconfigure/rescue.h, reconfigure/rescue_exit.h): whether an interrupted
// or failed rescue mutation took effect, read from the host only.
//
//   OperationEvidence evidence = ReconcileRescue(ctx, api, conn, domain, record);
//
// Contract, on the rescue state (ReadRescueState) of the domain:
//   enter        active or staged: success; neither: "rescue_not_committed"
//   force start  active: success; staged only: "rescue_force_start_incomplete";
//                neither: inconclusive
//   exit         active or staged: "rescue_exit_incomplete"; neither: success
//                when the persistent links are down exactly for ":suspended",
//                the domain is active and every live link is up (":connected")
//                or down (":suspended"); anything else inconclusive
// A success carries the RescueState as read (for an exit with
// network_suspended set after the action); a document that cannot be
// written leaves the result empty. Every read failure leaves the evidence
// inconclusive: this never fails. Nothing on the host changes; the domain
// handle stays the caller's.
#pragma once

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/operation_evidence.h"
#include "agent/operation/record.h"
#include "base/context/context.h"

namespace zarn::hypervisor {

OperationEvidence ReconcileRescue(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain,
                                  const operation::Record& record);

}  // namespace zarn::hypervisor
