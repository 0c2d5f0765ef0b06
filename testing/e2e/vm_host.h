// Host pieces for end-to-end runs with real guests, on top of AgentSystem
// (agent_system.h): a transient libvirt network for the guests, a blank
// template with its catalog entry in the templates pool, a creation request
// for a blank guest, and the removal of whatever a guest left behind.
//
//   Result<std::unique_ptr<TransientNetwork>> network = TransientNetwork::Create(suffix, dir);
//   Result<hypervisor::ImageTemplate> entry = PlaceBlankTemplate(*system, "blank-" + suffix, 1 << 30);
//   hypervisor::CreateVMRequest request = BlankGuestCreation(*entry, (*network)->selector(), ...);
//   ...
//   RemoveGuestArtifacts(uuid);
//
// Everything here talks to "qemu:///system" through virsh or the libvirt
// table; nothing is cached. The template needs the fixed pools, which the
// agent defines when it configures storage (AgentSystem::ConfigureStorage).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/hypervisor/records.h"
#include "base/error.h"
#include "testing/e2e/agent_system.h"

namespace zarn::testing {

// A started transient libvirt network with a bridge of its own and no
// addresses (no DHCP server), named "zarn-e2e-<suffix>" with the bridge
// "zve<suffix>" (keep the suffix at most 12 characters). Destroyed by the
// destructor.
class TransientNetwork {
 public:
  // `directory` holds the network's XML file while it is created.
  static Result<std::unique_ptr<TransientNetwork>> Create(const std::string& suffix, const std::string& directory);
  ~TransientNetwork();

  TransientNetwork(const TransientNetwork&) = delete;
  TransientNetwork& operator=(const TransientNetwork&) = delete;

  const std::string& name() const { return name_; }
  const std::string& bridge() const { return bridge_; }
  // "network:<name>", the guest's network selector.
  std::string selector() const { return "network:" + name_; }

 private:
  TransientNetwork(std::string name, std::string bridge) : name_(std::move(name)), bridge_(std::move(bridge)) {}

  std::string name_;
  std::string bridge_;
};

// Makes a blank qcow2 of `virtual_bytes` (metadata preallocated, so the
// file is as large as an image's) as template `id` in the system's template
// directory, refreshes the templates pool and writes the template's catalog
// entry beside it (os "debian" "12", revision 1, generation token
// "generation-<id>"). The entry as written.
Result<hypervisor::ImageTemplate> PlaceBlankTemplate(const AgentSystem& system, const std::string& id,
                                                     uint64_t virtual_bytes);

// A creation request for a blank guest from `entry` that every check of the
// request API and the seed builder accepts: no uuid and no operation id
// (the operation id travels in the actor header and the agent derives the
// uuid from it), 1 vCPU, 256 MiB, a root password, the public address
// `public_ip_cidr` inside 45.67.89.0/24, and a platform policy that blocks
// SMTP.
hypervisor::CreateVMRequest BlankGuestCreation(const hypervisor::ImageTemplate& entry, const std::string& network,
                                               const std::string& name, uint64_t disk_gib,
                                               const std::string& public_ip_cidr);

// Why libvirt does not start guest `uuid`: asks it to start the defined
// domain once more and returns libvirt's error text ("" when it started
// this time, or when the domain runs already). The agent's answer for a
// failed start carries only its fixed public message; this shows the
// host's reason (a missing kernel feature, a file QEMU cannot read).
std::string StartFailureReason(const std::string& uuid);

// Removes whatever is left of guest `uuid` (lower case): the domain with its
// firmware variables, its filter, its root and seed volumes. Ignores what
// is absent.
void RemoveGuestArtifacts(const std::string& uuid);

}  // namespace zarn::testing
