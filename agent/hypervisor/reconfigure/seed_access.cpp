/*
 * Finds a machine's seed volume by the name derived from its UUID, downloads its bytes, and
 * separately reads a domain's inactive XML. An absent volume travels as an empty optional inside a
 * successful Result, which ReadManagedSeed turns into a conflict error. Lookup and transfer errors
 * are passed on to the caller.
 */
#include "agent/hypervisor/reconfigure/seed_access.h"

#include <utility>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/reconfigure/seed_image.h"
#include "agent/hypervisor/storage/volumes.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {

Result<std::optional<ManagedSeed>> DownloadManagedSeed(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                                       std::string_view uuid) {
  Result<StorageVolume> volume = LookupOptionalManagedVolume(api, conn, std::string(kSeedPool), SeedVolumeName(uuid));
  if (!volume) return Fail(volume.error());
  // The outer Result reports whether the lookup worked; an empty handle inside it means no such
  // volume, so this is success, not failure.
  if (!*volume) return std::optional<ManagedSeed>();
  Result<std::string> image = DownloadSmallVolume(ctx, api, conn, volume->get(), kSeedImageBytes);
  if (!image) return Fail(image.error());
  return std::optional<ManagedSeed>(ManagedSeed{.volume = std::move(*volume), .image = std::move(*image)});
}

Result<ManagedSeed> ReadManagedSeed(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                    std::string_view uuid) {
  Result<std::optional<ManagedSeed>> seed = DownloadManagedSeed(ctx, api, conn, uuid);
  if (!seed) return Fail(seed.error());
  if (!*seed) return Fail(NewError(ErrConflict(), "seed_not_found", "managed NoCloud seed volume was not found"));
  return std::move(**seed);
}

Result<std::string> ReadStoppedDefinition(const LibvirtApi& api, virDomainPtr domain) {
  std::optional<std::string> xml = TakeLibvirtString(api.virDomainGetXMLDesc(domain, VIR_DOMAIN_XML_INACTIVE));
  // The error is captured before any further libvirt call, since libvirt keeps only the last error
  // per thread and a later call can reset it.
  if (!xml) {
    return Fail(operation::MarkUncertain(
        TranslateLibvirtError("read stopped domain XML", CaptureLibvirtError(api, "virDomainGetXMLDesc"))));
  }
  return std::move(*xml);
}

}  // namespace zarn::hypervisor
