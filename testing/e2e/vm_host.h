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
// BlankGuestHost puts those together for a test that needs running guests:
//
//   if (std::string why = BlankGuestHostUnavailable(); !why.empty()) GTEST_SKIP() << why;
//   Result<std::unique_ptr<BlankGuestHost>> host = BlankGuestHost::Start(system_options, suffix);
//   Result<std::string> uuid = (*host)->CreateRunningGuest(request, actor);
//   Result<std::string> booted = (*host)->CreateRunningTestGuest("name", "45.67.89.140/24", actor, 90);
//
// Everything here talks to "qemu:///system" through virsh or the libvirt
// table; nothing is cached. The template needs the fixed pools, which the
// agent defines when it configures storage (AgentSystem::ConfigureStorage).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Why this host cannot run blank guests for a test, "" when it can: the
// test is not root, the libvirt daemon is not reachable, there is no KVM,
// or someone else has defined the fixed pools (a test defines them itself
// and leaves others' alone).
std::string BlankGuestHostUnavailable();

// The whole system ready for blank guests: the AgentSystem, a
// TransientNetwork, the storage configured (the five fixed pools over the
// system's directories) and a blank template of 1 GiB, all named after
// `suffix` (at most 12 characters, fresh for each run). The destructor
// removes the artifacts of every guest created here or handed to
// RemoveGuestAtEnd, the fixed pools under the system's directory and the
// network, then stops the system (which removes its directory); a Start
// that fails part way removes what it made.
class BlankGuestHost {
 public:
  static Result<std::unique_ptr<BlankGuestHost>> Start(const AgentSystemOptions& options, const std::string& suffix);
  ~BlankGuestHost();

  BlankGuestHost(const BlankGuestHost&) = delete;
  BlankGuestHost& operator=(const BlankGuestHost&) = delete;

  AgentSystem& system() { return *system_; }
  const TransientNetwork& network() const { return *network_; }
  const hypervisor::ImageTemplate& blank_template() const { return template_; }

  // Has the destructor remove guest `uuid` (lower case) as well.
  void RemoveGuestAtEnd(const std::string& uuid);

  // POST /v1/vms with `request` as `actor` (whose operation id names the
  // creation) and waits up to 5 minutes for its completion to be
  // acknowledged; the guest's uuid once it succeeded. A creation that
  // failed is an error with the completion, libvirt's reason for not
  // starting the guest and the agent's log.
  Result<std::string> CreateRunningGuest(const hypervisor::CreateVMRequest& request, const auth::Actor& actor);

  // The real test guest (testing/guest) booted: its template placed on the
  // first call ("guest-<suffix>"), a VM `name` with 1 GiB at
  // `public_ip_cidr` created from it as CreateRunningGuest does, run under
  // software emulation (software_emulation.h), and waited for until its
  // guest agent answers, at most `guest_agent_wait_seconds`. Its uuid.
  Result<std::string> CreateRunningTestGuest(const std::string& name, const std::string& public_ip_cidr,
                                             const auth::Actor& actor, double guest_agent_wait_seconds);

 private:
  BlankGuestHost() = default;
  Result<void> StartAll(const AgentSystemOptions& options, const std::string& suffix);

  std::unique_ptr<AgentSystem> system_;
  std::unique_ptr<TransientNetwork> network_;
  bool pools_defined_ = false;
  std::string suffix_;
  hypervisor::ImageTemplate template_;
  std::optional<hypervisor::ImageTemplate> test_guest_template_;  // once placed
  std::vector<std::string> guests_;
};

}  // namespace zarn::testing
