// The small libvirt reads the rescue mutations and their state share, each
// translated with the step text its caller names (TranslateLibvirtError),
// and the uncertain wrapping of their later failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "base/error.h"

namespace zarn::hypervisor {

// libvirt's last error after `call` failed, translated with `step`.
Error TranslatedLibvirtFailure(const LibvirtApi& api, std::string_view call, std::string_view step);

// `error` as an uncertain outcome, wrapped only when it is not one already.
Error UncertainFailure(const Error& error);

// The error of a failed result; nothing for a success.
template <class T>
std::optional<Error> FailureOf(const Result<T>& result) {
  return result ? std::nullopt : std::optional<Error>(result.error());
}

// virDomainIsActive / virDomainGetAutostart / virStorageVolGetPath.
Result<bool> DomainActive(const LibvirtApi& api, virDomainPtr domain, std::string_view step);
Result<bool> DomainAutostart(const LibvirtApi& api, virDomainPtr domain, std::string_view step);
Result<std::string> StorageVolumePath(const LibvirtApi& api, virStorageVolPtr volume, std::string_view step);

}  // namespace zarn::hypervisor
