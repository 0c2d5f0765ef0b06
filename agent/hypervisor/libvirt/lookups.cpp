/*
 * Wraps single libvirt calls so that callers get owned handles or copied strings in a Result
 * instead of raw pointers and return codes. Each function makes its call, checks for a null
 * pointer or negative count, and on failure captures libvirt's last error before calling libvirt
 * again. Opening a connection and reading its version return that captured error as it is; lookups
 * and listings translate it with a step name. The two optional lookups first test the captured
 * error for "not found" and turn that into success with an empty handle.
 */
#include "agent/hypervisor/libvirt/lookups.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/patterns.h"

namespace zarn::hypervisor {

Result<Connection> OpenLibvirtConnection(const LibvirtApi& api, const std::string& uri) {
  // The handle takes the pointer before the null check; a null one is harmless, as the handle's
  // destructor skips it.
  Connection conn = OwnConnection(api, api.virConnectOpen(uri.c_str()));
  if (!conn) return Fail(CaptureLibvirtError(api, "virConnectOpen"));
  return conn;
}

LibvirtVersion LibvirtVersion::FromNumber(unsigned long number) {
  // Integer division drops the lower parts and the remainder drops the higher ones: 9004002 gives
  // 9, then 9004 % 1000 = 4, then 2, so "9.4.2".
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

// Callers have to check twice: the Result tells whether the lookup worked, the handle inside it
// whether the volume exists.
Result<StorageVolume> LookupOptionalManagedVolume(const LibvirtApi& api, virConnectPtr conn,
                                                  const std::string& pool_name, const std::string& volume_name) {
  // The pool is needed only to find the volume; its handle releases it on every return below,
  // while the volume's handle moves out to the caller.
  StoragePool pool = OwnStoragePool(api, api.virStoragePoolLookupByName(conn, pool_name.c_str()));
  if (!pool) {
    return Fail(
        TranslateLibvirtError("lookup managed storage pool", CaptureLibvirtError(api, "virStoragePoolLookupByName")));
  }
  StorageVolume volume = OwnStorageVolume(api, api.virStorageVolLookupByName(pool.get(), volume_name.c_str()));
  if (!volume) {
    const Error failure = CaptureLibvirtError(api, "virStorageVolLookupByName");
    // Tested on the captured error, before translation, so that only libvirt's own "no such
    // volume" counts as absence. Any other failure must stay an error, or the caller would take an
    // unreadable volume for a missing one.
    if (IsNoStorageVolume(failure)) return StorageVolume();
    return Fail(TranslateLibvirtError("lookup managed storage volume", failure));
  }
  return volume;
}

Result<NetworkFilter> LookupOptionalNetworkFilter(const LibvirtApi& api, virConnectPtr conn,
                                                  const std::string& filter_name) {
  // Works like the volume lookup, but in one stage, since filters are looked up on the connection
  // itself.
  NetworkFilter filter = OwnNetworkFilter(api, api.virNWFilterLookupByName(conn, filter_name.c_str()));
  if (!filter) {
    const Error failure = CaptureLibvirtError(api, "virNWFilterLookupByName");
    if (IsNoNetworkFilter(failure)) return NetworkFilter();
    return Fail(TranslateLibvirtError("lookup VM network filter", failure));
  }
  return filter;
}

Result<std::vector<std::string>> ListAllVolumeNames(const LibvirtApi& api, virStoragePoolPtr pool,
                                                    std::string_view step) {
  virStorageVolPtr* array = nullptr;
  const int count = api.virStoragePoolListAllVolumes(pool, &array, 0);
  // Has to come before OwnList, which turns a negative count into an empty list: a failed listing
  // would then look like an empty pool.
  if (count < 0) return Fail(TranslateLibvirtError(step, CaptureLibvirtError(api, "virStoragePoolListAllVolumes")));
  // Holds every volume until the function returns, so all are released even when reading one name
  // fails midway.
  const std::vector<StorageVolume> volumes = OwnList(array, count, api.virStorageVolFree);
  std::vector<std::string> names;
  names.reserve(volumes.size());
  for (const StorageVolume& volume : volumes) {
    const char* name = api.virStorageVolGetName(volume.get());
    // One unreadable name fails the whole listing, because leaving it out would make an existing
    // volume look absent.
    if (name == nullptr) return Fail(TranslateLibvirtError(step, CaptureLibvirtError(api, "virStorageVolGetName")));
    // The name belongs to the volume object, so it is copied while `volumes` still holds that
    // object.
    names.emplace_back(name);
  }
  return names;
}

Result<std::vector<std::string>> ListFirstVolumeNames(const LibvirtApi& api, virStoragePoolPtr pool, int max_names,
                                                      std::string_view step) {
  // libvirt fills this array with strings the caller must free. The clamp keeps a negative
  // `max_names` from becoming a huge size when converted to size_t.
  std::vector<char*> buffer(static_cast<size_t>(std::max(max_names, 0)), nullptr);
  const int count = api.virStoragePoolListVolumes(pool, buffer.data(), max_names);
  if (count < 0) return Fail(TranslateLibvirtError(step, CaptureLibvirtError(api, "virStoragePoolListVolumes")));
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  // The second bound keeps the index inside `buffer`, whatever count is returned.
  for (int i = 0; i < count && i < max_names; ++i) {
    // A null entry becomes an empty string, so the result keeps one element per returned entry;
    // freeing null afterwards does nothing.
    names.emplace_back(buffer[static_cast<size_t>(i)] != nullptr ? buffer[static_cast<size_t>(i)] : "");
    std::free(buffer[static_cast<size_t>(i)]);
  }
  return names;
}

// Flags of 0 set no filter, so running and stopped domains are both listed. As in the other handle
// listings, the count is checked before OwnList, which would hide a failure as an empty list.
Result<std::vector<Domain>> ListAllDomains(const LibvirtApi& api, virConnectPtr conn, std::string_view step) {
  virDomainPtr* array = nullptr;
  const int count = api.virConnectListAllDomains(conn, &array, 0);
  if (count < 0) return Fail(TranslateLibvirtError(step, CaptureLibvirtError(api, "virConnectListAllDomains")));
  // OwnList frees the array itself and gives each domain its own handle, so a caller can keep one
  // and drop the others.
  return OwnList(array, count, api.virDomainFree);
}

Result<std::vector<NetworkFilter>> ListAllNetworkFilters(const LibvirtApi& api, virConnectPtr conn,
                                                         std::string_view step) {
  virNWFilterPtr* array = nullptr;
  const int count = api.virConnectListAllNWFilters(conn, &array, 0);
  if (count < 0) return Fail(TranslateLibvirtError(step, CaptureLibvirtError(api, "virConnectListAllNWFilters")));
  // The release function has to match the element type, as each handle later calls it on its own
  // pointer.
  return OwnList(array, count, api.virNWFilterFree);
}

// Starts from a domain rather than a connection; `domain` is only borrowed and stays the caller's
// to release.
Result<std::vector<DomainSnapshot>> ListAllSnapshots(const LibvirtApi& api, virDomainPtr domain,
                                                     std::string_view step) {
  virDomainSnapshotPtr* array = nullptr;
  const int count = api.virDomainListAllSnapshots(domain, &array, 0);
  if (count < 0) return Fail(TranslateLibvirtError(step, CaptureLibvirtError(api, "virDomainListAllSnapshots")));
  return OwnList(array, count, api.virDomainSnapshotFree);
}

Result<std::vector<DomainCheckpoint>> ListAllCheckpoints(const LibvirtApi& api, virDomainPtr domain,
                                                         std::string_view step) {
  virDomainCheckpointPtr* array = nullptr;
  const int count = api.virDomainListAllCheckpoints(domain, &array, 0);
  if (count < 0) return Fail(TranslateLibvirtError(step, CaptureLibvirtError(api, "virDomainListAllCheckpoints")));
  // Checkpoints are a libvirt type separate from snapshots, with their own listing and release
  // functions, hence the near-identical twin above.
  return OwnList(array, count, api.virDomainCheckpointFree);
}

}  // namespace zarn::hypervisor
