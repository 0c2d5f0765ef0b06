// Capability probes: what this host can serve, asked afresh each time.
//
// ProbeRuntimeCapabilities checks the host and the local libvirt daemon for
// every prerequisite of a feature and answers with 14 named checks, the
// usable network selectors (domain/network_selector.h) and the FeatureSet derived
// from the checks:
//
//   check                      available when
//   firmware_loader            the file opens for reading and is a non-empty regular file
//   firmware_nvram_template    the same
//   nvram_directory            the path (links followed) is a directory
//   snapshot_storage_pool      the managed pool is a "dir", "fs" or "netfs" pool with an absolute target other than "/"
//   network_selectors          1 to 64 usable selectors
//   nwfilter_api               network filters can be listed and "clean-traffic" is a valid filter
//   q35_uefi                   the domain capabilities offer q35 UEFI with the configured loader
//   live_backup                the domain capabilities offer backups
//   <role>_storage_pool        the role's fixed pool is bound, ready, running and has free space
//   storage_configuration      all five role pools are available and their directories pass the policy
//
// A check that is not available carries a reason code ("not_configured",
// "not_readable", "invalid_resource", "unavailable", "unsupported",
// "inactive", "no_available_capacity", "no_network_selectors",
// "network_selector_unavailable").
//
// Contract: no probe returns an error, takes a lock, keeps a cache or
// changes anything; every failure (libvirt, file system, unparsable
// document) becomes a check that is not available. Every libvirt handle
// and file descriptor is released on every way out. Firmware files are
// opened without blocking, so a FIFO or a device at the configured path is
// reported instead of stalling the probe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/domain/network_selector.h"
#include "agent/hypervisor/domain_records.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/local_config.h"

namespace zarn::hypervisor {

// ---- the derived features ----

// The `available` values the features are derived from.
struct CapabilityPrerequisites {
  bool firmware_loader = false;
  bool firmware_nvram_template = false;
  bool nvram_directory = false;
  bool managed_pool = false;
  bool snapshot_pool = false;
  bool template_pool = false;
  bool seed_pool = false;
  bool user_iso_pool = false;
  bool rescue_pool = false;
  bool storage_configuration = false;
  bool network_selectors = false;
  bool nwfilter_api = false;
  bool q35_uefi = false;
  bool live_backup = false;

  // The flags, with "storage" for storage_configuration:
  //   uefi        firmware loader, variables template and directory, q35 UEFI
  //   create_vm   storage, uefi, managed, template and seed pools, network
  //               selectors, nwfilter API; reinstall the same
  //   delete_vm   storage, managed and seed pools
  //   resources   storage, managed pool
  //   settings    storage, seed pool
  //   network     storage, seed pool, network selectors, nwfilter API
  //   snapshots   storage, managed and snapshot pools, live backup
  //   firewall    nwfilter API
  //   rescue      storage, rescue and seed pools
  //   templates   storage, template pool
  //   user_iso    storage, user ISO pool
  //   power, metrics, console always; secure_boot never.
  FeatureSet Features() const;
};

// ---- file-system probes ----

// "not_configured" for a path that is blank after trimming white space;
// "not_readable" when opening or fstat fails; "invalid_resource" unless the
// opened file is a regular file of more than 0 bytes.
CapabilityCheck ProbeReadableRegularFile(const std::string& path);

// "not_configured" for a blank path; "unavailable" when stat fails;
// "invalid_resource" unless the path (links followed) is a directory.
CapabilityCheck ProbeExistingDirectory(const std::string& path);

// ---- document predicates ----

// A storage pool document of type "dir", "fs" or "netfs" whose target path,
// trimmed and cleaned, is absolute and not "/".
bool SnapshotStoragePoolXmlSupported(std::string_view pool_xml);

// A network filter document (root "filter") named "clean-traffic".
bool CleanTrafficFilterXmlValid(std::string_view filter_xml);

// The domain capabilities document offers a kvm x86_64 q35 machine whose
// firmware loader list holds `loader_path` exactly, with pflash, read-only
// and non-secure loaders, and the host-passthrough CPU mode.
bool DomainCapsSupportQ35Uefi(std::string_view domain_caps_xml, std::string_view loader_path);

// The domain capabilities document says features/backup is supported.
bool DomainCapsSupportLiveBackup(std::string_view domain_caps_xml);

// ---- libvirt probes ----

struct DomainCapabilityChecks {
  CapabilityCheck q35_uefi;
  CapabilityCheck live_backup;
};

// Reads the domain capabilities of the default emulator for x86_64, q35 and
// kvm; both checks are "unsupported" when that fails or when their
// predicate does not hold.
DomainCapabilityChecks ProbeDomainCapabilities(const LibvirtApi& api, virConnectPtr conn,
                                               std::string_view loader_path);

// "not_configured" for a blank name; "unavailable" when the lookup or the
// document read fails; "unsupported" unless SnapshotStoragePoolXmlSupported.
CapabilityCheck ProbeSnapshotStoragePool(const LibvirtApi& api, virConnectPtr conn, const std::string& pool_name);

// "unavailable" when listing filters, looking up "clean-traffic" or reading
// its document fails; "invalid_resource" unless CleanTrafficFilterXmlValid.
CapabilityCheck ProbeNWFilterApi(const LibvirtApi& api, virConnectPtr conn);

// One role pool's check, and the directory its binding reports (empty when
// the pool could not be bound).
struct RolePoolCheck {
  CapabilityCheck check;
  std::string directory;
};

// An open pool: "unavailable" when its readiness cannot be read;
// "inactive" when `directory` is not a real directory or the pool is not
// active and autostarted; "unavailable" when its information cannot be read
// or it is not running; "no_available_capacity" when nothing is free.
CapabilityCheck ProbeStoragePoolHandle(const LibvirtApi& api, virStoragePoolPtr pool, const std::string& directory);

// The role's fixed pool (storage_pools.h): "invalid_resource" when it
// cannot be bound, "not_configured" when it is not defined, else
// ProbeStoragePoolHandle.
RolePoolCheck ProbeConfiguredStoragePool(const LibvirtApi& api, virConnectPtr conn, std::string_view role);

// ---- the whole report ----

struct RuntimeCapabilities {
  std::map<std::string, CapabilityCheck> checks;  // the 14 checks by name
  std::vector<std::string> network_selectors;     // sorted; empty unless "network_selectors" is available
  FeatureSet features;
};

// Runs every probe against `conn`, the firmware and storage settings of
// `local` and the host networks seen by `networks`. Never fails.
RuntimeCapabilities ProbeRuntimeCapabilities(const LibvirtApi& api, virConnectPtr conn, const LocalConfig& local,
                                             const HostNetworkProbe& networks);

// The same with the host's own interfaces and /sys/class/net.
RuntimeCapabilities ProbeRuntimeCapabilities(const LibvirtApi& api, virConnectPtr conn, const LocalConfig& local);

}  // namespace zarn::hypervisor
