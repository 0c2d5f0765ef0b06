/*
 * Opens a libvirt connection, reads the daemon's library version and finds volumes and network
 * filters by name. Returned pointers go straight into owning handles, so early returns release
 * them. The two optional lookups have three outcomes: a filled handle, an empty handle when the
 * object does not exist, or an error.
 */
#include "agent/hypervisor/libvirt_lookups.h"

#include <fmt/format.h>

#include "agent/hypervisor/libvirt_error.h"
#include "agent/hypervisor/libvirt_error_translation.h"

namespace zarn::hypervisor {

Result<Connection> OpenLibvirtConnection(const LibvirtApi& api, const std::string& uri) {
  Connection conn = OwnConnection(api, api.virConnectOpen(uri.c_str()));
  if (!conn) return Fail(CaptureLibvirtError(api, "virConnectOpen"));
  return conn;
}

LibvirtVersion LibvirtVersion::FromNumber(unsigned long number) {
  // Splits libvirt's packed number: 10005003 gives major 10, minor 10005 % 1000 = 5 and release 3.
  return LibvirtVersion{.major = number / 1000000, .minor = (number / 1000) % 1000, .release = number % 1000};
}

std::string LibvirtVersion::ToString() const { return fmt::format("{}.{}.{}", major, minor, release); }

Result<LibvirtVersion> ConnectionLibraryVersion(const LibvirtApi& api, virConnectPtr conn) {
  unsigned long number = 0;
  if (api.virConnectGetLibVersion(conn, &number) < 0) {
    return Fail(CaptureLibvirtError(api, "virConnectGetLibVersion"));
  }
  return LibvirtVersion::FromNumber(number);
}

Result<StorageVolume> LookupOptionalManagedVolume(const LibvirtApi& api, virConnectPtr conn,
                                                  const std::string& pool_name, const std::string& volume_name) {
  StoragePool pool = OwnStoragePool(api, api.virStoragePoolLookupByName(conn, pool_name.c_str()));
  if (!pool) {
    // A missing pool is an error here; only a missing volume counts as an ordinary absence.
    return Fail(
        TranslateLibvirtError("lookup managed storage pool", CaptureLibvirtError(api, "virStoragePoolLookupByName")));
  }
  StorageVolume volume = OwnStorageVolume(api, api.virStorageVolLookupByName(pool.get(), volume_name.c_str()));
  if (!volume) {
    // Captured before the pool handle is released on return, since another libvirt call can
    // replace the thread's last error.
    const Error failure = CaptureLibvirtError(api, "virStorageVolLookupByName");
    // Success with an empty handle: callers must test the handle as well as the result.
    if (IsNoStorageVolume(failure)) return StorageVolume();
    return Fail(TranslateLibvirtError("lookup managed storage volume", failure));
  }
  return volume;
}

Result<NetworkFilter> LookupOptionalNetworkFilter(const LibvirtApi& api, virConnectPtr conn,
                                                  const std::string& filter_name) {
  NetworkFilter filter = OwnNetworkFilter(api, api.virNWFilterLookupByName(conn, filter_name.c_str()));
  if (!filter) {
    const Error failure = CaptureLibvirtError(api, "virNWFilterLookupByName");
    if (LibvirtErrorCode(failure) == kLibvirtNoNetworkFilter) return NetworkFilter();
    return Fail(TranslateLibvirtError("lookup VM network filter", failure));
  }
  return filter;
}

}  // namespace zarn::hypervisor
