/*
 * Copies a create request field by field into the cloud-init seed request, deriving the MAC
 * address from the UUID and fixing the interface key.
 */
#include "agent/hypervisor/lifecycle/creation_seed.h"

#include "agent/hypervisor/admission.h"

namespace zarn::hypervisor {

cloudinit::SeedRequest CreationSeedRequest(const CreateVMRequest& request, bool use_networkd) {
  cloudinit::SeedRequest seed;
  seed.UUID = request.uuid;
  seed.Name = request.name;
  seed.Hostname = request.hostname;
  seed.SSHPublicKey = request.guest_ssh_public_key;
  seed.RootPassword = request.root_password;
  seed.StartupScript = request.startup_script;
  seed.UseNetworkd = use_networkd;
  seed.MACAddress = VMMACAddress(request.uuid);
  seed.PublicIPCIDR = request.public_ip_cidr;
  seed.Gateway = request.gateway;
  // An omitted DNS list becomes an empty one, so the builder gets a list either way.
  seed.DNSServers = request.dns_servers.value_or(std::vector<std::string>{});
  seed.InterfaceKey = "public0";
  return seed;
}

}  // namespace zarn::hypervisor
