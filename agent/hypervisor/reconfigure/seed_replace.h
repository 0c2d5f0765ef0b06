// The step the settings and the public network changes share once the
// domain is stopped: write the new seed into the seed volume and define the
// new persistent definition, putting the old ones back when that fails; and
// the rules that leave a machine as it was after a definite failure.
//
//   Result<VMMetadata> changed = StopAndReplaceSeedAndDefinition(ctx, api, conn, domain, seed, new_seed,
//       [&](const std::string& stopped_xml) { return MutateManagedMetadata(stopped_xml, edit); });
//
// Contract:
//   - The seed volume grows to the new image's exact length when it is
//     smaller and never shrinks; the image is written from offset 0.
//   - A failed capacity read changes nothing (definite). A failed growth or
//     upload may leave part of the new image in the volume: the old seed is
//     written back (under StorageRollbackContext, so a cancelled operation
//     still restores it) and a domain that was running is started again on
//     its old definition; the failure stays uncertain.
//   - A refused definition puts the old definition and seed back and starts
//     the domain again when it was running: definite when all of that
//     succeeded (uncertain for a lost connection), uncertain otherwise. A
//     start of the new definition that fails while the domain stays inactive
//     rolls back the same way, and is uncertain even then; one whose domain
//     is (or may be) active is not rolled back.
//   - Every handle obtained is released on every way out; `domain` and
//     `seed_volume` stay the caller's.
#pragma once

#include <functional>
#include <string>

#include "agent/hypervisor/domain_records.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/reconfigure/seed_access.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The old and new seed images and persistent definitions.
struct SeedAndDefinition {
  std::string old_seed;
  std::string old_xml;
  std::string new_seed;
  std::string new_xml;
};

Result<void> ReplaceSeedAndDefinition(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                      virDomainPtr domain, virStorageVolPtr seed_volume,
                                      const SeedAndDefinition& change, bool was_running);

// The new persistent definition made from the stopped one.
using StoppedDefinitionEdit = std::function<Result<std::string>(const std::string& stopped_xml)>;

// A change from its first step on: StopForDefinitionChange, the stopped
// definition read again (ReadStoppedDefinition), `edit`, and
// ReplaceSeedAndDefinition of `seed` by `new_seed`; then the new
// definition's description with status "running" when the domain was
// running before (and was started again), else "shutoff". Failures after
// the stop go through AfterStopFailure; a description that cannot be built
// is uncertain.
Result<VMMetadata> StopAndReplaceSeedAndDefinition(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                                   virDomainPtr domain, ManagedSeed& seed, std::string new_seed,
                                                   const StoppedDefinitionEdit& edit);

// Starts a domain that was running before the change and is found
// inactive. Failures: the translation of "inspect domain before restart",
// MutationLibvirtError of "restart domain after failed change".
Result<void> RestartStoppedDomain(const LibvirtApi& api, virDomainPtr domain, bool was_running);

// A failure after the stop: a definite one leaves the machine as it was, so
// a domain that was running is started again (a failed restart joins the
// failure and makes it uncertain); an uncertain one comes back unchanged.
Error AfterStopFailure(const LibvirtApi& api, virDomainPtr domain, const Error& failure, bool was_running);

// The class of a failure of a reconfiguration: before its started flag a
// failure that is not uncertain is marked not applied; from the flag on it
// comes back unchanged.
Error ClassifyReconfigurationFailure(const Error& failure, bool started);

}  // namespace zarn::hypervisor
