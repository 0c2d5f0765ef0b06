// Small libvirt calls that every feature of the backend uses: opening a
// connection, reading the library version, the two optional lookups whose
// "absent" answer is not an error, and the listings. The lookup of a
// managed domain (DomainByUUID) is in domain/managed_domain.h.
//
// All take the table and, where needed, the connection explicitly, so tests
// can run them against a table of fakes. Returned handles are owned by the
// caller; every intermediate handle is released on every way out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// Opens a read-write connection to `uri`. A failure is the LibvirtError
// captured from virConnectOpen (untranslated: the caller names the step).
Result<Connection> OpenLibvirtConnection(const LibvirtApi& api, const std::string& uri);

// The name of every volume of `pool`, as one listing taken at one moment
// (virStoragePoolListAllVolumes sizes its answer to the pool, so no name is
// cut off however many volumes the pool holds or gains meanwhile). Callers
// that take a missing name as evidence of absence list through here. A
// failed listing is translated with `step`.
Result<std::vector<std::string>> ListAllVolumeNames(const LibvirtApi& api, virStoragePoolPtr pool,
                                                    std::string_view step);

// The first `max_names` volume names of `pool` in libvirt's order
// (virStoragePoolListVolumes with room for that many): a pool with more
// volumes is seen cut off. For listings that are bounded on purpose (the
// catalog); absence evidence lists through ListAllVolumeNames. A failed
// listing is translated with `step`.
Result<std::vector<std::string>> ListFirstVolumeNames(const LibvirtApi& api, virStoragePoolPtr pool, int max_names,
                                                      std::string_view step);

// A libvirt version number split as libvirt encodes it
// (major * 1,000,000 + minor * 1,000 + release).
struct LibvirtVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t release = 0;

  static LibvirtVersion FromNumber(unsigned long number);
  // "major.minor.release"
  std::string ToString() const;
};

// The version of the libvirt library the daemon behind `conn` runs
// (virConnectGetLibVersion). A failure is the captured LibvirtError.
Result<LibvirtVersion> ConnectionLibraryVersion(const LibvirtApi& api, virConnectPtr conn);

// Looks the volume `volume_name` up in the pool `pool_name`. A missing
// pool fails ("lookup managed storage pool", so "storage_pool_unavailable");
// a missing volume (libvirt error 50) gives an empty handle and no error;
// any other failure is translated with "lookup managed storage volume".
Result<StorageVolume> LookupOptionalManagedVolume(const LibvirtApi& api, virConnectPtr conn,
                                                  const std::string& pool_name, const std::string& volume_name);

// Looks a network filter up by name. A missing filter (libvirt error 62)
// gives an empty handle and no error; any other failure is translated with
// "lookup VM network filter".
Result<NetworkFilter> LookupOptionalNetworkFilter(const LibvirtApi& api, virConnectPtr conn,
                                                  const std::string& filter_name);

// Every domain or network filter of the connection, and every snapshot or
// checkpoint of a domain, in libvirt's order; the handles are the caller's.
// A failed listing is translated with `step` (TranslateLibvirtError).
Result<std::vector<Domain>> ListAllDomains(const LibvirtApi& api, virConnectPtr conn, std::string_view step);
Result<std::vector<NetworkFilter>> ListAllNetworkFilters(const LibvirtApi& api, virConnectPtr conn,
                                                         std::string_view step);
Result<std::vector<DomainSnapshot>> ListAllSnapshots(const LibvirtApi& api, virDomainPtr domain,
                                                     std::string_view step);
Result<std::vector<DomainCheckpoint>> ListAllCheckpoints(const LibvirtApi& api, virDomainPtr domain,
                                                         std::string_view step);

}  // namespace zarn::hypervisor
