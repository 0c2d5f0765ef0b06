/*
 * Each read makes one libvirt call and, on that call's failure value, returns libvirt's last error
 * worded with the step the caller passed in. The failure value differs by call: a negative number,
 * a non-zero number or a null string.
 */
#include "agent/hypervisor/reconfigure/rescue_reads.h"

#include <optional>

#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {

Error TranslatedLibvirtFailure(const LibvirtApi& api, std::string_view call, std::string_view step) {
  return TranslateLibvirtError(step, CaptureLibvirtError(api, call));
}

// A failure that passes through here twice keeps a single mark, because one that is already
// uncertain comes back as it is.
Error UncertainFailure(const Error& error) {
  return operation::IsUncertain(error) ? error : operation::MarkUncertain(error);
}

Result<bool> DomainActive(const LibvirtApi& api, virDomainPtr domain, std::string_view step) {
  const int active = api.virDomainIsActive(domain);
  if (active < 0) return Fail(TranslatedLibvirtFailure(api, "virDomainIsActive", step));
  // Negative answers have returned above, so 0 is the inactive answer left here.
  return active == 1;
}

Result<bool> DomainAutostart(const LibvirtApi& api, virDomainPtr domain, std::string_view step) {
  int autostart = 0;
  if (api.virDomainGetAutostart(domain, &autostart) != 0) {
    return Fail(TranslatedLibvirtFailure(api, "virDomainGetAutostart", step));
  }
  return autostart != 0;
}

Result<std::string> StorageVolumePath(const LibvirtApi& api, virStorageVolPtr volume, std::string_view step) {
  std::optional<std::string> path = TakeLibvirtString(api.virStorageVolGetPath(volume));
  if (!path) return Fail(TranslatedLibvirtFailure(api, "virStorageVolGetPath", step));
  return *path;
}

}  // namespace zarn::hypervisor
