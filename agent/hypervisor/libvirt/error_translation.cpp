/*
 * Maps a libvirt failure to a hypervisor error by the number found in its chain, and separately
 * decides whether a failed host change may still have happened. Translation and the yes/no checks
 * both read that number through LibvirtErrorCode, so wrapping a failure does not alter their
 * answers. MutationLibvirtError combines the two: it translates first, then marks the result
 * uncertain if the original failure calls for it.
 */
#include "agent/hypervisor/libvirt/error_translation.h"

#include <libvirt/virterror.h>

#include <string>

#include <fmt/format.h>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {

// The numbers above are libvirt's own.
static_assert(kLibvirtNoConnect == VIR_ERR_NO_CONNECT);
// A difference between a constant and libvirt's header stops the build here, before a failure
// could reach the wrong case below.
static_assert(kLibvirtInvalidConn == VIR_ERR_INVALID_CONN);
static_assert(kLibvirtInvalidArg == VIR_ERR_INVALID_ARG);
static_assert(kLibvirtDomainExists == VIR_ERR_DOM_EXIST);
static_assert(kLibvirtOperationDenied == VIR_ERR_OPERATION_DENIED);
static_assert(kLibvirtSystemError == VIR_ERR_SYSTEM_ERROR);
static_assert(kLibvirtRpc == VIR_ERR_RPC);
static_assert(kLibvirtNoDomain == VIR_ERR_NO_DOMAIN);
static_assert(kLibvirtAuthFailed == VIR_ERR_AUTH_FAILED);
static_assert(kLibvirtNoStoragePool == VIR_ERR_NO_STORAGE_POOL);
static_assert(kLibvirtNoStorageVolume == VIR_ERR_NO_STORAGE_VOL);
static_assert(kLibvirtOperationInvalid == VIR_ERR_OPERATION_INVALID);
static_assert(kLibvirtNoNetworkFilter == VIR_ERR_NO_NWFILTER);
static_assert(kLibvirtOperationTimeout == VIR_ERR_OPERATION_TIMEOUT);
static_assert(kLibvirtNoDomainSnapshot == VIR_ERR_NO_DOMAIN_SNAPSHOT);
static_assert(kLibvirtOperationUnsupported == VIR_ERR_OPERATION_UNSUPPORTED);
static_assert(kLibvirtStorageVolumeExists == VIR_ERR_STORAGE_VOL_EXIST);

Error TranslateLibvirtError(std::string_view step, const Error& failure) {
  const std::optional<int> code = LibvirtErrorCode(failure);
  // A failure without a LibvirtError becomes -1, which matches no case and so ends in the default.
  switch (code.value_or(-1)) {
    case kLibvirtNoConnect:
    case kLibvirtInvalidConn:
    case kLibvirtAuthFailed:
      return NewError(ErrUnavailable(), "libvirt_unavailable", "libvirt is unavailable", failure);
    case kLibvirtInvalidArg:
      return NewError(ErrInvalidRequest(), "invalid_libvirt_request", fmt::format("{} was rejected as invalid", step),
                      failure);
    case kLibvirtDomainExists:
    case kLibvirtOperationDenied:
    case kLibvirtOperationInvalid:
    case kLibvirtStorageVolumeExists:
      return NewError(ErrConflict(), "libvirt_conflict",
                      fmt::format("{} conflicts with current hypervisor state", step), failure);
    case kLibvirtNoDomain:
      return NewError(ErrNotFound(), "vm_not_found", "virtual machine was not found", failure);
    // A missing pool counts as unavailable, not as not found like the volume below: the pool comes
    // from configuration, as the message says.
    case kLibvirtNoStoragePool:
      return NewError(ErrUnavailable(), "storage_pool_unavailable", "configured storage pool was not found", failure);
    case kLibvirtNoStorageVolume:
      return NewError(ErrNotFound(), "storage_volume_not_found", "storage volume was not found", failure);
    case kLibvirtNoNetworkFilter:
      return NewError(ErrNotFound(), "firewall_filter_not_found", "network filter was not found", failure);
    case kLibvirtNoDomainSnapshot:
      return NewError(ErrNotFound(), "snapshot_not_found", "virtual machine snapshot was not found", failure);
    case kLibvirtOperationUnsupported:
      return NewError(ErrUnsupported(), "unsupported", fmt::format("{} is not supported", step), failure);
    // System, RPC and time-out errors (38, 39, 68) also end here, so the code alone does not tell
    // them from other unlisted numbers; LibvirtMutationUncertain does.
    default:
      return NewError(ErrUnavailable(), "libvirt_error", fmt::format("{} failed", step), failure);
  }
}

std::optional<Error> TranslateOptionalLibvirtError(std::string_view step, const std::optional<Error>& failure) {
  if (!failure) return std::nullopt;
  return TranslateLibvirtError(step, *failure);
}

// An empty optional never equals a number, so a failure without a LibvirtError gives false here
// and in the three checks below.
bool IsNoStorageVolume(const Error& failure) { return LibvirtErrorCode(failure) == kLibvirtNoStorageVolume; }

bool IsNoDomain(const Error& failure) { return LibvirtErrorCode(failure) == kLibvirtNoDomain; }

bool IsNoNetworkFilter(const Error& failure) { return LibvirtErrorCode(failure) == kLibvirtNoNetworkFilter; }

bool LibvirtRefusedForState(const Error& failure) { return LibvirtErrorCode(failure) == kLibvirtOperationInvalid; }

// This set differs from the unavailable cases above: 45 (authentication failed) translates to
// libvirt_unavailable but is not uncertain, while 38, 39 and 68 are uncertain but translate to
// libvirt_error.
bool LibvirtMutationUncertain(const Error& failure) {
  switch (LibvirtErrorCode(failure).value_or(-1)) {
    case kLibvirtNoConnect:
    case kLibvirtInvalidConn:
    case kLibvirtSystemError:
    case kLibvirtRpc:
    case kLibvirtOperationTimeout:
      return true;
    default:
      return false;
  }
}

// For example, 5 gives an uncertain outcome around libvirt_unavailable, while 42 gives plain
// vm_not_found.
Error MutationLibvirtError(std::string_view step, const Error& failure) {
  Error translated = TranslateLibvirtError(step, failure);
  if (!LibvirtMutationUncertain(failure)) return translated;
  return operation::MarkUncertain(translated);
}

std::optional<Error> OptionalMutationLibvirtError(std::string_view step, const std::optional<Error>& failure) {
  if (!failure) return std::nullopt;
  return MutationLibvirtError(step, *failure);
}

}  // namespace zarn::hypervisor
