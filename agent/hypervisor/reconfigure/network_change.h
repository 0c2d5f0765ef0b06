// The public network change of a managed machine (action
// "change-network"): its single public interface moves to another host
// network and gets another public address, default gateway and name
// servers. The guest learns them from its NoCloud seed at its next boot,
// so a running guest is shut down through ACPI, gets the new seed and the
// new definition (interface source, filter binding address, managed
// metadata), and is started again.
//
//   Result<VMMetadata> moved = ChangeNetwork(ctx, api, conn, probe, uuid, request);
//
// In this order: confirm_restart; the public network intent
// (ValidatePublicNetworkIntent); the request against the operation's
// durable descriptor (kind "change-network"); the selector resolved on this
// host (`probe`) and equal to the descriptor's source; the managed,
// persistent domain without snapshots or managed-save image; its definition
// with exactly one interface ("network_layout_changed") bound to the VM's
// filter at the recorded address ("network_filter_binding_changed"); the
// seed read and rewritten (seed_mutation.h); then the first change: the
// stop, the stopped definition read again, the network edit (below) and
// ReplaceSeedAndDefinition (seed_replace.h).
//
// The network edit of the stopped definition: still one interface, whose
// MAC equals the seed's ignoring case ("network_identity_changed"); the
// filter binding moves to the new address; the <source> is replaced by one
// of the resolved type and the interface's type follows it; the metadata
// takes the request's pool, address, gateway, name servers and selector,
// and network-transition-id.
//
// Contract: as for UpdateSettings (settings_change.h), with network_changed
// true in the result.
#pragma once

#include <string_view>

#include "agent/hypervisor/domain/network_selector.h"
#include "agent/hypervisor/domain_records.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

Result<VMMetadata> ChangeNetwork(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                 const NetworkSourceProbe& probe, std::string_view uuid,
                                 const ChangeNetworkRequest& request);

}  // namespace zarn::hypervisor
