// LocalConfig: the host-local settings of the libvirt backend, filled by the
// process entry point and the worker mode from the agent configuration; the
// backend and the operations it runs only read them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn::hypervisor {

struct LocalConfig {
  std::vector<std::string> storage_path_roots;
  std::string storage_configuration_lock_path;  // journal path + ".storage-config.lock"
  std::string firmware_loader;
  std::string firmware_nvram_template;
  std::string nvram_directory;
  std::string traffic_state_path;  // journal path + ".traffic.json"
  int64_t guest_agent_timeout_seconds = 0;
};

}  // namespace zarn::hypervisor
