// DomainDefinition: everything the agent writes into the libvirt
// definition of a machine it creates, and the small rules of that
// definition: the libvirt domain name, the public address bound to the
// network filter and libvirt's memory units.
//
// The name of a managed domain is "<owner id>:vm-<first 12 hex digits of
// the lower-cased UUID without dashes>", e.g. owner 42 and UUID
// 0F8FAD5B-D9CB-469F-A165-70867728950E give "42:vm-0f8fad5bd9cb".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/domain_records.h"
#include "base/error.h"

namespace zarn::hypervisor {

// One network interface of a definition; exactly one of bridge and
// network is set.
struct NetworkAttachment {
  std::string bridge;   // host bridge name
  std::string network;  // libvirt network name
  std::string mac;      // hardware address, any case; empty: libvirt picks one
};

struct DomainDefinition {
  std::string uuid;          // canonical, any case; written lower-cased
  std::string domain_name;   // as LibvirtDomainName makes it
  std::string display_name;  // the user's name for the machine
  std::string description;   // may be empty
  uint64_t vcpus = 0;
  uint64_t memory_mib = 0;
  uint64_t disk_gib = 0;        // metadata only
  uint64_t bandwidth_mbps = 0;  // 0: no bandwidth limit
  std::string hostname;         // metadata only
  std::string public_ip_cidr;
  std::string public_pool_key;           // metadata only
  std::string public_pool_cidr;          // metadata only
  std::string gateway;                   // metadata only
  std::vector<std::string> dns_servers;  // metadata only
  std::string network_selector;          // metadata only
  std::string template_id;               // metadata only
  std::string root_disk_path;
  std::string root_volume_name;  // the last element of root_disk_path
  std::string root_disk_format;  // "qcow2" or "raw"; empty means "qcow2"
  std::string seed_disk_path;    // empty: no seed CD-ROM
  std::string firmware;          // must be "uefi"
  std::string firmware_loader;
  std::string firmware_nvram_template;
  std::string nvram_path;
  bool secure_boot = false;  // must be false
  std::vector<NetworkAttachment> networks;
  std::string filter_name;  // bound to every interface; empty: none
  PlatformNetworkPolicySnapshot platform_network_policy;
};

// The libvirt domain name of a machine. Fails with "invalid_owner_id" for
// an owner id not above 0 and "invalid_uuid" for a UUID that is not
// canonical (kind ErrInvalidRequest).
Result<std::string> LibvirtDomainName(int64_t owner_id, std::string_view uuid);

// Checks that `domain_name` is the name LibvirtDomainName gives for some
// positive owner id (written without sign or leading zeros) and `uuid`.
// Fails with "invalid_uuid" or "invalid_domain_name".
Result<void> ValidateLibvirtDomainName(std::string_view domain_name, std::string_view uuid);

// The address of an IPv4 prefix ("198.51.100.7/24" gives "198.51.100.7").
// Fails with "invalid_public_ip" (the parse error as cause) for text that
// is not a prefix or not IPv4 (an IPv4-mapped IPv6 prefix is not IPv4).
Result<std::string> PublicIPv4Address(std::string_view public_ip_cidr);

// An amount of memory in libvirt's `unit` converted to MiB, truncated. The
// unit is compared lower-cased: "", "kb", "kib" (KiB); "b", "bytes";
// "mb", "mib"; "gb", "gib" (decimal units count as binary ones); any
// other unit gives 0.
uint64_t MemoryToMiB(uint64_t amount, std::string_view unit);

}  // namespace zarn::hypervisor
