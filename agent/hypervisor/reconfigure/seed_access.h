// Reading a managed machine's seed volume and its stopped definition, as
// the seed-changing reconfigurations and their reconciliation need them.
//
//   Result<ManagedSeed> seed = ReadManagedSeed(ctx, api, conn, uuid);   // seed->image, seed->volume
//
// Contract:
//   - The seed volume is "<lower-case uuid>-seed.iso" in the pool
//     "zarn-cloud-seeds", read whole when its capacity is 1 to
//     kSeedImageBytes (else ErrConflict "invalid_volume_size").
//   - Lookup failures are LookupOptionalManagedVolume's, transfer failures
//     DownloadSmallVolume's; the returned volume handle is the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

struct ManagedSeed {
  StorageVolume volume;
  std::string image;
};

// The seed volume and its bytes; std::nullopt when the volume is absent.
Result<std::optional<ManagedSeed>> DownloadManagedSeed(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                                       std::string_view uuid);

// DownloadManagedSeed, where an absent volume is ErrConflict
// "seed_not_found" ("managed NoCloud seed volume was not found").
Result<ManagedSeed> ReadManagedSeed(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                    std::string_view uuid);

// The persistent definition of a domain just stopped for a change; a failed
// read is translated with "read stopped domain XML" and uncertain.
Result<std::string> ReadStoppedDefinition(const LibvirtApi& api, virDomainPtr domain);

}  // namespace zarn::hypervisor
