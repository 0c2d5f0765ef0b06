// Small helpers for whole storage volumes: reading a small volume whole and
// writing the definition document of a new volume.
//
//   Result<std::string> document = StorageVolumeXML("zarn-template-debian-12.json", bytes.size(), "raw");
//   ... the caller creates the volume from *document with libvirt ...
//   Result<std::string> read = DownloadSmallVolume(ctx, api, conn, volume.get(), kLimit);
//   if (!read) return Fail(read.error());   // "invalid_volume_size", "libvirt_error", ...
//
// Contract:
//   - DownloadSmallVolume checks the volume's size before any transfer; the
//     transfer is a storage stream (storage/stream.h). The handles stay
//     owned by the caller.
//   - StorageVolumeXML writes text only; it never calls libvirt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// Reads a whole small volume: its capacity must be 1 to `limit` bytes
// (else ErrConflict "invalid_volume_size", nothing downloaded); the bytes
// come over a non-blocking stream on `conn`. libvirt failures are
// translated with "read storage volume size" and "download storage volume".
Result<std::string> DownloadSmallVolume(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                        virStorageVolPtr volume, uint64_t limit);

// A libvirt storage volume definition: <volume> with <name>, <capacity
// unit="bytes"> and <target><format type="..."/></target>; no allocation,
// key or path.
Result<std::string> StorageVolumeXML(std::string_view name, uint64_t capacity_bytes, std::string_view format);

}  // namespace zarn::hypervisor
