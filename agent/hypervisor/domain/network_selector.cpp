/*
 * Parses network selectors and decides which of them the host can serve at this moment. Candidates
 * come from the kernel's interface list and from libvirt's active networks; each is parsed, then
 * put to a probe that looks the bridge or network up again. Building the offered set and resolving
 * a single selector both take the probe as a function, so they do not depend on the host directly.
 * Failures while probing turn into a "not usable" answer, while parsing and resolving return
 * errors.
 */
#include "agent/hypervisor/domain/network_selector.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/patterns.h"
#include "base/files/fd.h"
#include "base/files/system_error.h"

namespace zarn::hypervisor {
namespace {

// IFNAMSIZ is 16 and counts the terminating zero, which leaves 15 bytes for the name.
constexpr size_t kMaxBridgeNameBytes = 15;

Error InvalidNetworkSelector() {
  return NewError(ErrInvalidRequest(), "invalid_network", "network selector is invalid");
}

CapabilityCheck Usable() { return CapabilityCheck{.available = true, .reason = ""}; }

CapabilityCheck NotUsable(std::string_view reason) {
  return CapabilityCheck{.available = false, .reason = std::string(reason)};
}

// The up flag of the interface `name`, read with SIOCGIFFLAGS.
Result<bool> InterfaceIsUp(const std::string& name) {
  // ifr_name has IFNAMSIZ bytes, so at most 15 may be copied into it. The request starts zeroed,
  // which leaves the terminator in place after the memcpy.
  if (name.empty() || name.size() >= IFNAMSIZ) return Fail(NewError("interface name is not a kernel name"));
  // The socket only gives the ioctl something to act on; nothing is sent through it.
  UniqueFd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return Fail(SystemCallFailure("socket", errno));
  struct ifreq request {};
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(socket_fd.get(), SIOCGIFFLAGS, &request) < 0) return Fail(SystemCallFailure("read interface flags", errno));
  // IFF_UP is the administrative state, so an interface that is up without a carrier still counts
  // as up.
  return (request.ifr_flags & IFF_UP) != 0;
}

class KernelInterfaces : public HostInterfaces {
 public:
  Result<std::vector<HostInterface>> List() const override {
    struct if_nameindex* table = ::if_nameindex();
    if (table == nullptr) return Fail(SystemCallFailure("list network interfaces", errno));
    std::vector<HostInterface> interfaces;
    // The table ends with an entry whose index is 0 and whose name is null. Names are copied out
    // because the table is freed before returning.
    for (struct if_nameindex* entry = table; entry->if_index != 0 && entry->if_name != nullptr; ++entry) {
      std::string name(entry->if_name);
      // An interface that vanished since the listing counts as down.
      Result<bool> up = InterfaceIsUp(name);
      interfaces.push_back(HostInterface{std::move(name), up.value_or(false)});
    }
    ::if_freenameindex(table);
    return interfaces;
  }

  // Unlike List, a flag that cannot be read is an error here and not a down interface, so a
  // missing name is reported as such.
  Result<HostInterface> Lookup(const std::string& name) const override {
    Result<bool> up = InterfaceIsUp(name);
    if (!up) return Fail(up.error());
    return HostInterface{name, *up};
  }
};

}  // namespace

// Splits at the first colon: "bridge:br0" has it at 6, giving kind "bridge" and name "br0". A
// further colon stays in the name, where the pattern refuses it.
Result<NetworkSelector> ParseNetworkSelector(std::string_view selector) {
  const size_t colon = selector.find(':');
  if (colon == std::string_view::npos) return Fail(InvalidNetworkSelector());
  const std::string_view kind = selector.substr(0, colon);
  const std::string_view name = selector.substr(colon + 1);
  if (!RE2::FullMatch(name, Patterns().network_selector_name)) return Fail(InvalidNetworkSelector());
  if (kind != "bridge" && kind != "network") return Fail(InvalidNetworkSelector());
  // The pattern allows names up to 64 characters, which suits libvirt networks, so bridges need
  // this tighter check.
  if (kind == "bridge" && name.size() > kMaxBridgeNameBytes) return Fail(InvalidNetworkSelector());
  return NetworkSelector{std::string(kind), std::string(name)};
}

// Built on the first call and kept until the program ends, so probes may hold the reference.
const HostInterfaces& SystemHostInterfaces() {
  static const KernelInterfaces interfaces;
  return interfaces;
}

bool ProbeBridgeInterface(const HostInterface& interface, const std::string& sys_class_net) {
  if (!interface.up) return false;
  const std::string bridge_directory = sys_class_net + "/" + interface.name + "/bridge";
  struct stat info {};
  // stat is used and not lstat because the entries in /sys/class/net are symbolic links. An
  // ordinary interface has no bridge directory and fails here.
  if (::stat(bridge_directory.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode);
}

// ---- HostNetworkProbe ----

HostNetworkProbe::HostNetworkProbe(const LibvirtApi& api, virConnectPtr conn, const HostInterfaces& interfaces,
                                   std::string sys_class_net)
    : api_(api), conn_(conn), interfaces_(interfaces), sys_class_net_(std::move(sys_class_net)) {}

std::vector<std::string> HostNetworkProbe::Candidates() const {
  std::vector<std::string> candidates;
  if (Result<std::vector<HostInterface>> interfaces = interfaces_.List(); interfaces) {
    // Each interface becomes a bridge candidate, even one that is down or no bridge at all. The
    // probe sorts these out later and reads the up flag again.
    for (const HostInterface& interface : *interfaces) candidates.push_back("bridge:" + interface.name);
  }
  virNetworkPtr* array = nullptr;
  // libvirt returns -1 on failure; otherwise the caller owns the array and each network in it.
  const int count = api_.virConnectListAllNetworks(conn_, &array, VIR_CONNECT_LIST_NETWORKS_ACTIVE);
  std::vector<Network> networks = OwnList(array, count, api_.virNetworkFree);
  for (const Network& network : networks) {
    // The name belongs to the network handle, so it is copied while the handle is still held.
    const char* name = api_.virNetworkGetName(network.get());
    if (name == nullptr) continue;
    candidates.push_back("network:" + std::string(name));
  }
  return candidates;
}

CapabilityCheck HostNetworkProbe::ProbeSource(const NetworkSelector& selector) const {
  if (selector.kind == "bridge") return ProbeBridge(selector.name);
  if (selector.kind == "network") return ProbeLibvirtNetwork(selector.name);
  // The parser yields only the two kinds above, but a NetworkSelector can also be built by hand.
  return NotUsable(kNetworkSelectorUnavailable);
}

NetworkSourceProbe HostNetworkProbe::AsProbe() const {
  return [this](const NetworkSelector& selector) { return ProbeSource(selector); };
}

// A missing interface, one that is down and one that is not a bridge give the same reason, so
// callers cannot tell them apart.
CapabilityCheck HostNetworkProbe::ProbeBridge(const std::string& name) const {
  Result<HostInterface> interface = interfaces_.Lookup(name);
  if (!interface || !ProbeBridgeInterface(*interface, sys_class_net_)) return NotUsable(kNetworkSelectorUnavailable);
  return Usable();
}

CapabilityCheck HostNetworkProbe::ProbeLibvirtNetwork(const std::string& name) const {
  Network network = OwnNetwork(api_, api_.virNetworkLookupByName(conn_, name.c_str()));
  if (!network) return NotUsable(kNetworkSelectorUnavailable);
  // The call returns 1 for active, 0 for inactive and -1 on error. Comparing with 1 makes an error
  // count as not usable.
  if (api_.virNetworkIsActive(network.get()) != 1) return NotUsable(kNetworkSelectorUnavailable);
  return Usable();
}

// ---- selector sets and resolution ----

NetworkSelectorSet ProbeNetworkSelectorSet(std::span<const std::string> candidates, const NetworkSourceProbe& probe) {
  if (candidates.empty()) return NetworkSelectorSet{NotUsable("no_network_selectors"), {}};
  // The set both drops repeats and yields the sorted order of the result.
  std::set<std::string> accepted;
  for (const std::string& candidate : candidates) {
    Result<NetworkSelector> selector = ParseNetworkSelector(candidate);
    // Testing for a repeat before probing spares a second host lookup for accepted text. A repeat
    // of an unusable candidate is probed again.
    if (!selector || accepted.contains(candidate)) continue;
    if (!probe(*selector).available) continue;
    accepted.insert(candidate);
    // One over the limit already decides the answer.
    if (accepted.size() > kMaxNetworkSelectors) return NetworkSelectorSet{NotUsable("invalid_resource"), {}};
  }
  if (accepted.empty()) return NetworkSelectorSet{NotUsable(kNetworkSelectorUnavailable), {}};
  // std::set orders std::string by byte value.
  return NetworkSelectorSet{Usable(), std::vector<std::string>(accepted.begin(), accepted.end())};
}

NetworkSelectorSet ProbeHostNetworks(const HostNetworkProbe& host) {
  const std::vector<std::string> candidates = host.Candidates();
  return ProbeNetworkSelectorSet(candidates, host.AsProbe());
}

// The answer holds for the moment of the probe only. Nothing is reserved, so the source can go
// down before the domain definition uses it.
Result<LocalNetworkSource> ResolveNetworkSelector(const Context& ctx, std::string_view selector,
                                                  const NetworkSourceProbe& probe) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  Result<NetworkSelector> parsed = ParseNetworkSelector(selector);
  if (!parsed) return Fail(parsed.error());
  if (!probe(*parsed).available) {
    return Fail(NewError(ErrUnavailable(), "network_unavailable", "host network selector is not active"));
  }
  return LocalNetworkSource{parsed->kind, parsed->name};
}

}  // namespace zarn::hypervisor
