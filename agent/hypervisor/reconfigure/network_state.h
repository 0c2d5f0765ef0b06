// Network suspension and resumption of a managed machine (actions
// "network-suspend" and "network-resume"): every interface of the domain
// gets its link set down or up, in the persistent definition and, when the
// domain runs, live. The guest keeps running.
//
//   Result<void> done = SetNetworkState(ctx, api, conn, uuid, /*enabled=*/false, request);
//
// Contract:
//   - The run's expected state (kind "network-state") must carry the same
//     direction ("reconciliation_descriptor_mismatch" otherwise); it is
//     what the reconciliation compares with the link states later.
//   - Until the first device update every failure is not applied
//     (operation::MarkNotApplied, unless already uncertain); a failed update
//     is uncertain, and interfaces updated before it stay updated.
//   - Only persistent domains without an active libvirt job are changed.
//   - No marker of its own: the link states are the evidence.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The flags of the persistent and of the live device update.
inline constexpr unsigned int kLinkUpdateConfig = VIR_DOMAIN_AFFECT_CONFIG;
inline constexpr unsigned int kLinkUpdateLive = VIR_DOMAIN_AFFECT_LIVE;

// Sets the link of every interface of the managed domain `uuid` up
// (`enabled`) or down. Errors: the expected state's ("reconciliation_
// descriptor_missing" / "_mismatch"), DomainByUUID's, "persistent_vm_
// required", the job check's ("domain_job_active", "live_snapshot_
// unsupported"), "network_layout_changed", the translated reads "check
// domain persistence", "read inactive domain XML", "check domain activity"
// (all not applied); "persist interface link state" and "apply live
// interface link state" (uncertain).
Result<void> SetNetworkState(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                             bool enabled, const NetworkStateRequest& request);

// One standalone <interface> document per interface of `domain_xml`, in
// definition order: the whole element copied, its <link> replaced by
// <link state="up"/> or state "down". A document that does not parse, or
// has no interface, fails with ErrConflict "network_layout_changed"
// ("domain has no managed network interfaces").
Result<std::vector<std::string>> NetworkInterfaceLinkDocuments(std::string_view domain_xml, bool enabled);

// True when `domain_xml` parses, has at least one interface and every
// interface's link is up (`link_up`) or down. An interface without <link>,
// or with an empty state or "up", is up; any other state is down.
bool DomainNetworkLinksMatch(std::string_view domain_xml, bool link_up);

}  // namespace zarn::hypervisor
