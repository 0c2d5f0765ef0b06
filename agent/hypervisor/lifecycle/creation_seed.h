// CreationSeedRequest: the NoCloud seed a VM creation builds, taken from
// the create request. The request API validates the same seed before it
// dispatches a creation, so a request the seed builder would refuse never
// reaches the journal.
#pragma once

#include "agent/cloudinit/seed.h"
#include "agent/hypervisor/records.h"

namespace zarn::hypervisor {

// The UUID as sent (letter case kept), name, hostname, guest SSH key, root
// password, startup script, the VM's MAC address (VMMACAddress of the
// UUID), public address, gateway, DNS servers and the interface "public0".
// `use_networkd` comes from the template's catalog entry (a Debian 12
// template); it does not change what the builder accepts.
cloudinit::SeedRequest CreationSeedRequest(const CreateVMRequest& request, bool use_networkd);

}  // namespace zarn::hypervisor
