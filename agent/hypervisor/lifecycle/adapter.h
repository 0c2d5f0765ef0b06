// The VM lifecycle of the libvirt backend: the operations LibvirtBackend
// (backend/libvirt_backend.h) serves for managed machines. This group holds the
// read operations (capability report, listing, state, metadata, console)
// and the power mutation.
//
//   Result<VMState> state = PowerVM(ctx, api, conn, uuid, request);
//   if (!state) return Fail(state.error());   // operation::IsUncertain tells
//                                             // whether it may have acted
//
// Contract:
//   - Every function takes the call's context, the libvirt table and the
//     session's connection explicitly, so tests can run them against a
//     table of fakes. Every domain handle they obtain is released before
//     they return, on every path.
//   - A machine is looked up with DomainByUUID (domain/managed_domain.h): an
//     ended context, "invalid_uuid", "vm_not_found" and
//     "managed_metadata_missing" come from there unchanged.
//   - libvirt failures become hypervisor errors with TranslateLibvirtError
//     (libvirt/error_translation.h) and the step phrases named below.
//   - Nothing here keeps state between calls or takes a lock; concurrent
//     power actions on one machine are kept apart by the journal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/domain_records.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/lifecycle/capability_probes.h"
#include "agent/hypervisor/local_config.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// ---- state names ----

// The state name of a libvirt domain state code (virDomainState): 1
// "running", 2 "blocked", 3 "paused", 4 "shutdown", 5 "shutoff", 6
// "crashed", 7 "pmsuspended"; 0 and every other code "unknown".
std::string MapDomainState(int state);

// ---- capability report ----

// The capability report from the daemon's library version, the hypervisor's
// version (libvirt's encoding: 9002000 is "9.2.0") and what the host probes
// found: backend "libvirt"; the five power actions when `power` is set, else
// absent; the firmware list ["uefi"] when `uefi` is set, else absent; the
// probed network selectors, absent when there are none.
Capabilities BuildCapabilities(unsigned long libvirt_version, unsigned long qemu_version,
                               const RuntimeCapabilities& probed);

// The capability report of the host behind `conn`, whose liveness the
// caller has checked: reads the versions ("get libvirt version", "get QEMU
// version" on failure), checks the context again, then runs
// ProbeRuntimeCapabilities with `local` and the host's networks.
Result<Capabilities> ReportCapabilities(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                        const LocalConfig& local);

// ---- queries ----

// The metadata of every managed domain, in libvirt's listing order (active
// and inactive domains alike); unmanaged domains are skipped. Fails with
// the context's error, "list domains", "read domain XML", or the error of
// a domain document or managed element that does not hold together (one
// broken managed domain fails the whole listing).
Result<std::vector<VMMetadata>> ListManagedVMs(const Context& ctx, const LibvirtApi& api, virConnectPtr conn);

// The state of a managed domain: `uuid` as given, its name (empty when it
// cannot be read), the state name and libvirt's reason code; never
// command_accepted or effect_confirmed. Fails "get domain state".
Result<VMState> ReadVMState(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid);

// The metadata of a managed domain from its inactive XML (MetadataFromXML,
// whose error is returned unchanged). Fails "get domain XML".
Result<VMMetadata> ReadVMMetadata(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                  std::string_view uuid);

// ---- power ----

// Performs one power action on a managed domain:
//   "start"     virDomainCreate, then confirms the domain is "running"
//               or "blocked";
//   "destroy"   virDomainDestroyFlags, then confirms "shutoff";
//   "shutdown"  virDomainShutdownFlags with the ACPI power button;
//   "reboot"    virDomainReboot with the ACPI power button;
//   "reset"     virDomainReset.
// The last three return at once with command_accepted and the state libvirt
// reports at that moment ("unknown" without a reason when it cannot be
// read); "start" and "destroy" return effect_confirmed too, or fail with
// ErrConflict "power_state_unconfirmed".
//
// Failure classes (operation/failure.h): everything before the action is
// issued (lookup, an action outside the five: ErrInvalidRequest
// "invalid_power_action") is not applied, except an ended context, which
// stays uncertain; a failed action ("perform power action"), a failed
// confirmation read ("confirm power action") and an unconfirmed state are
// uncertain.
Result<VMState> PowerVM(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid,
                        const PowerRequest& request);

// ---- console ----

// The local VNC console of a running managed domain: protocol "vnc" and
// address "127.0.0.1:<port>". An inactive domain, or one without a VNC
// server on a port from 1 to 65535, gives ErrNotFound
// "console_not_available". libvirt failures: "check console domain
// activity", "get live console XML".
Result<ConsoleSession> FindVMConsole(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     std::string_view uuid);

// The console that a live domain document offers: the first <graphics> of
// type "vnc" under <devices> whose port is 1 to 65535 (other types and
// ports 0, -1 or above 65535 are skipped), or std::nullopt. The listen
// address is not read: managed domains listen on loopback only. Fails with
// the plain error "parse console XML: <cause>" for a document, or a port
// number, that does not parse.
Result<std::optional<ConsoleSession>> LocalVNCConsole(std::string_view live_domain_xml);

}  // namespace zarn::hypervisor
