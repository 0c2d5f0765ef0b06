// The one place where a libvirt failure becomes a hypervisor error.
//
// TranslateLibvirtError(step, failure) looks for a LibvirtError anywhere in
// `failure`'s chain and maps its error number to a kind, a public code and
// a public message; the step phrase ("lookup domain by UUID", "define
// domain") goes into the messages that name a step. The cause is always
// `failure` itself, so libvirt's own error stays reachable.
//
//   number                       kind               code
//   5, 6, 45                     ErrUnavailable     libvirt_unavailable
//   8                            ErrInvalidRequest  invalid_libvirt_request
//   28, 29, 55, 90               ErrConflict        libvirt_conflict
//   42                           ErrNotFound        vm_not_found
//   49                           ErrUnavailable     storage_pool_unavailable
//   50                           ErrNotFound        storage_volume_not_found
//   62                           ErrNotFound        firewall_filter_not_found
//   72                           ErrNotFound        snapshot_not_found
//   84                           ErrUnsupported     unsupported
//   anything else, or none       ErrUnavailable     libvirt_error ("<step> failed")
//
// For a step that changes the host, the connection-level numbers 5, 6, 38,
// 39 and 68 leave the step's effect unknown: MutationLibvirtError() reports
// them as an uncertain outcome (operation::MarkUncertain) around the
// translation, and every other failure as the translation itself.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace zarn::hypervisor {

// Libvirt error numbers this package looks at (virErrorNumber).
inline constexpr int kLibvirtNoConnect = 5;              // VIR_ERR_NO_CONNECT
inline constexpr int kLibvirtInvalidConn = 6;            // VIR_ERR_INVALID_CONN
inline constexpr int kLibvirtInvalidArg = 8;             // VIR_ERR_INVALID_ARG
inline constexpr int kLibvirtDomainExists = 28;          // VIR_ERR_DOM_EXIST
inline constexpr int kLibvirtOperationDenied = 29;       // VIR_ERR_OPERATION_DENIED
inline constexpr int kLibvirtSystemError = 38;           // VIR_ERR_SYSTEM_ERROR
inline constexpr int kLibvirtRpc = 39;                   // VIR_ERR_RPC
inline constexpr int kLibvirtNoDomain = 42;              // VIR_ERR_NO_DOMAIN
inline constexpr int kLibvirtAuthFailed = 45;            // VIR_ERR_AUTH_FAILED
inline constexpr int kLibvirtNoStoragePool = 49;         // VIR_ERR_NO_STORAGE_POOL
inline constexpr int kLibvirtNoStorageVolume = 50;       // VIR_ERR_NO_STORAGE_VOL
inline constexpr int kLibvirtOperationInvalid = 55;      // VIR_ERR_OPERATION_INVALID
inline constexpr int kLibvirtNoNetworkFilter = 62;       // VIR_ERR_NO_NWFILTER
inline constexpr int kLibvirtOperationTimeout = 68;      // VIR_ERR_OPERATION_TIMEOUT
inline constexpr int kLibvirtNoDomainSnapshot = 72;      // VIR_ERR_NO_DOMAIN_SNAPSHOT
inline constexpr int kLibvirtOperationUnsupported = 84;  // VIR_ERR_OPERATION_UNSUPPORTED
inline constexpr int kLibvirtStorageVolumeExists = 90;   // VIR_ERR_STORAGE_VOL_EXIST

// The hypervisor error for the failure of `step` (table above).
Error TranslateLibvirtError(std::string_view step, const Error& failure);

// std::nullopt for no failure, else TranslateLibvirtError.
std::optional<Error> TranslateOptionalLibvirtError(std::string_view step, const std::optional<Error>& failure);

// True when `failure` carries libvirt error 50 (no storage volume).
bool IsNoStorageVolume(const Error& failure);

// True when `failure` carries libvirt error 42 (no such domain). A walk over
// listed domains skips a domain whose read fails so: it went away after the
// listing (another deletion finished) and refers to nothing any more.
bool IsNoDomain(const Error& failure);

// True when `failure` carries libvirt error 62 (no such network filter): a
// walk over listed filters skips a filter undefined since the listing.
bool IsNoNetworkFilter(const Error& failure);

// True when `failure` carries libvirt error 55 (operation invalid): libvirt
// refused the call because the object is not in a state the call applies to
// (a start of a running domain, a shutdown or destroy of a stopped one). It
// checks that before it acts, so such a refusal changed nothing.
bool LibvirtRefusedForState(const Error& failure);

// True when `failure` carries a libvirt error that says the connection, the
// system or the remote call failed or timed out (5, 6, 38, 39, 68): a step
// that changes the host may or may not have taken effect.
bool LibvirtMutationUncertain(const Error& failure);

// The error of a failed step that changes the host: an uncertain outcome
// around TranslateLibvirtError(step, failure) when LibvirtMutationUncertain,
// else that translation. The translation inside keeps its own code (a
// timed-out "define domain" is uncertain around "libvirt_error").
Error MutationLibvirtError(std::string_view step, const Error& failure);

// std::nullopt for no failure, else MutationLibvirtError.
std::optional<Error> OptionalMutationLibvirtError(std::string_view step, const std::optional<Error>& failure);

}  // namespace zarn::hypervisor
