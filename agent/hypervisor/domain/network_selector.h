// Network selectors: their grammar, and resolving them against the host.
//
// A selector names the host network a machine attaches to: "bridge:<name>"
// for a host bridge or "network:<name>" for a libvirt network. The kind is
// case sensitive; the name is 1 to 64 characters, the first a letter or
// digit, the rest letters, digits, "_", "." or "-"; a bridge name is at
// most 15 bytes (the kernel's interface name limit).
//
// ParseNetworkSelector checks only the form. Whether the named source is
// usable is a question for the host, asked through a NetworkSourceProbe:
//   - a bridge is usable when the host interface exists, is up, and
//     "<sys>/class/net/<name>/bridge" is a directory (links followed);
//   - a libvirt network is usable when it exists and is active.
// HostNetworkProbe answers it for one libvirt connection and the host's
// interfaces. ResolveNetworkSelector turns a selector into the source a
// domain definition uses; ProbeNetworkSelectorSet picks the usable
// selectors the capability report offers (at most 64, sorted).
//
// Probing changes nothing on the host and keeps no state.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/domain_records.h"
#include "agent/hypervisor/libvirt/api.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

struct NetworkSelector {
  std::string kind;  // "bridge" or "network"
  std::string name;
};

// Every malformed selector gives the same refusal: kind ErrInvalidRequest,
// code "invalid_network", message "network selector is invalid", no cause.
Result<NetworkSelector> ParseNetworkSelector(std::string_view selector);

// The reason every unusable network source gives.
inline constexpr std::string_view kNetworkSelectorUnavailable = "network_selector_unavailable";

// The most selectors a host may offer.
inline constexpr size_t kMaxNetworkSelectors = 64;

// Whether a parsed selector's source is usable on this host: available, or
// not with reason kNetworkSelectorUnavailable.
using NetworkSourceProbe = std::function<CapabilityCheck(const NetworkSelector& selector)>;

// ---- host network interfaces ----

struct HostInterface {
  std::string name;
  bool up = false;
};

// The host's network interfaces; tests stand in for the kernel.
class HostInterfaces {
 public:
  virtual ~HostInterfaces() = default;
  // Every interface, in the order the kernel lists them.
  virtual Result<std::vector<HostInterface>> List() const = 0;
  // The interface of that name; an error when there is none.
  virtual Result<HostInterface> Lookup(const std::string& name) const = 0;
};

// The kernel's interfaces (if_nameindex, and SIOCGIFFLAGS for the up flag).
const HostInterfaces& SystemHostInterfaces();

// True when `interface` is up and "<sys_class_net>/<name>/bridge" is a
// directory (links followed).
bool ProbeBridgeInterface(const HostInterface& interface, const std::string& sys_class_net);

// ---- probing one host ----

class HostNetworkProbe {
 public:
  // `api`, `conn` and `interfaces` must outlive the probe.
  HostNetworkProbe(const LibvirtApi& api, virConnectPtr conn, const HostInterfaces& interfaces = SystemHostInterfaces(),
                   std::string sys_class_net = "/sys/class/net");

  // The selectors to consider: "bridge:" + every host interface in the
  // kernel's order, then "network:" + every active libvirt network. A
  // listing that fails only leaves its candidates out; a network whose name
  // cannot be read is skipped.
  std::vector<std::string> Candidates() const;

  // Whether the selector's source is usable (see the top of this file).
  // Any kind but "bridge" and "network" is not usable.
  CapabilityCheck ProbeSource(const NetworkSelector& selector) const;

  // ProbeSource as a NetworkSourceProbe bound to this object; valid while
  // this object lives.
  NetworkSourceProbe AsProbe() const;

 private:
  CapabilityCheck ProbeBridge(const std::string& name) const;
  CapabilityCheck ProbeLibvirtNetwork(const std::string& name) const;

  const LibvirtApi& api_;
  virConnectPtr conn_;
  const HostInterfaces& interfaces_;
  std::string sys_class_net_;
};

// ---- selector sets and resolution ----

struct NetworkSelectorSet {
  CapabilityCheck check;               // the "network_selectors" check
  std::vector<std::string> selectors;  // usable selectors in byte order; empty unless available
};

// Probes the candidates in order, skipping those that do not parse or
// repeat an accepted text, and accepts the usable ones. Not available with
//   "no_network_selectors"           when there are no candidates,
//   "invalid_resource"               when more than kMaxNetworkSelectors are usable,
//   "network_selector_unavailable"   when none is usable.
NetworkSelectorSet ProbeNetworkSelectorSet(std::span<const std::string> candidates, const NetworkSourceProbe& probe);

// The host's usable selectors: ProbeNetworkSelectorSet over Candidates().
NetworkSelectorSet ProbeHostNetworks(const HostNetworkProbe& host);

// Resolves `selector` to the interface source of a domain definition. An
// ended context returns its error before anything is parsed or probed;
// then the refusal of ParseNetworkSelector; a source the probe finds
// unusable gives ErrUnavailable "network_unavailable" ("host network
// selector is not active").
Result<LocalNetworkSource> ResolveNetworkSelector(const Context& ctx, std::string_view selector,
                                                  const NetworkSourceProbe& probe);

}  // namespace zarn::hypervisor
