// The libvirt documents a snapshot writes: the fully allocated volume that
// receives the copy, and the push backup of the root disk into it.
//
//   Result<std::string> volume = StorageVolumeXMLAllocated(name, capacity, "qcow2");
//   Result<std::string> backup = PushBackupXML("/var/lib/zarn/managed/vsnap-....qcow2");
//
// Contract:
//   - Only what is listed is written; everything else is left to libvirt.
//   - The volume's allocation equals its capacity, so a full pool fails
//     when the volume is reserved, before any data is copied.
//   - The backup copies the disk "vda" only, without checkpoint or
//     incremental base, into an existing qcow2 file.
//   - The only failure is the serialisation's (xml::Document::Serialize).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::hypervisor {

// <volume><name/><capacity unit="bytes"/><allocation unit="bytes"/>
// <target><format type=.../></target></volume>
Result<std::string> StorageVolumeXMLAllocated(std::string_view name, uint64_t size_bytes, std::string_view format);

// <domainbackup mode="push"><disks><disk name="vda" backup="yes"
// type="file"><driver type="qcow2"/><target file=.../></disk></disks>
// </domainbackup>
Result<std::string> PushBackupXML(std::string_view target_path);

}  // namespace zarn::hypervisor
