// The settings change of a managed machine (action "update-settings"): a
// new host name, a new or removed root password and a new or removed SSH
// key. The guest learns them from its NoCloud seed at its next boot, so a
// running guest is shut down through ACPI, gets the new seed and the new
// definition, and is started again.
//
//   Result<VMMetadata> changed = UpdateSettings(ctx, api, conn, uuid, request);
//   if (!changed) ...   // operation::IsUncertain: the host may have changed
//
// In this order: confirm_restart must be true; at least one setting; the
// request must match the operation's durable descriptor (kind
// "update-settings" in the context); the managed, persistent domain without
// snapshots or managed-save image; the seed volume (ErrConflict
// "seed_not_found") read whole; the new seed (seed_mutation.h); then the
// first change: the stop, the stopped definition read again, the managed
// metadata edit (settings-transition-id, and hostname when one was asked
// for), and ReplaceSeedAndDefinition (seed_replace.h).
//
// Contract:
//   - Before the stop every failure that is not uncertain is marked not
//     applied. After it, failures come back unchanged: definite ones with
//     the machine as it was (the old definition and seed, started again
//     when it was running), uncertain ones as they are.
//   - The result is the new definition's description with status "running"
//     when the domain was running before (and was started again), else
//     "shutoff", and settings_changed true. Autostart is not touched.
//   - Every handle obtained is released on every way out.
#pragma once

#include <string_view>

#include "agent/hypervisor/domain_records.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

Result<VMMetadata> UpdateSettings(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                                  const SettingsRequest& request);

}  // namespace zarn::hypervisor
