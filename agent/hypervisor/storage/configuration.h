// The storage directory policy: which host directories may hold the five
// storage roles (see storage_pools.h), checked before any storage pool is
// touched.
//
//   if (Result<void> ok = ValidateStorageDirectories(roots, request); !ok) {
//     return Fail(StorageConfigurationNotApplied(ok.error()));
//   }
//
// A storage configuration request names one directory per role. It passes
// when:
//   - every directory is a clean absolute path other than "/", 1 to 4096
//     bytes, without surrounding white space or NUL, and no two overlap
//     (ValidateStorageConfigurationRequest, also run before dispatch);
//   - storage path roots are configured, and each root is a real directory
//     outside the protected system locations;
//   - every directory is outside the protected system locations, is a real
//     directory reached without symbolic links, is not the same file-system
//     object (device and inode) as an earlier role's directory, and lies
//     strictly below at least one root.
// The first failure ends the check. Refusals are hypervisor Errors
// (hypervisor_error.h); the checks only read the file system.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The request's well-formedness alone: ErrInvalidRequest
// "invalid_storage_configuration" with "storage directories must be clean
// absolute non-root paths" or "storage directories must be distinct and
// non-overlapping". Neither names the offending role.
Result<void> ValidateStorageConfigurationRequest(const StorageConfigurationRequest& request);

// The whole policy against the configured storage path roots (in their
// configured order). Root failures are ErrUnavailable
// ("storage_path_roots_not_configured", "storage_path_root_unsafe",
// "storage_path_root_unavailable"); directory failures ErrInvalidRequest
// ("storage_path_unsafe", "storage_directory_invalid",
// "invalid_storage_configuration", "storage_path_not_allowed").
Result<void> ValidateStorageDirectories(std::span<const std::string> storage_path_roots,
                                        const StorageConfigurationRequest& request);

// True for a protected system location: "/bin", "/boot", "/dev", "/etc",
// "/lib", "/lib64", "/proc", "/root", "/run", "/sbin", "/sys", "/usr",
// "/var/lib/zarn-agent", "/var/log" and everything below them, and exactly
// "/var", "/var/lib", "/var/lib/libvirt" and "/var/lib/libvirt/images".
// Compares the text as given; links are not resolved.
bool StoragePathIsDangerous(std::string_view path);

// The file information (lstat) of `path` when it is a real directory: not a
// symbolic link, a directory, and equal to its own fully resolved form (so
// no link on the way and no unclean spelling). Otherwise the lstat or
// resolution failure, or one of the two plain errors below.
Result<struct stat> ValidateRealDirectory(const std::string& path);

// The two plain errors of ValidateRealDirectory, which only travel as the
// cause of "storage_path_root_unavailable" or "storage_directory_invalid".
const Error& PathNotRealDirectory();      // "path is not a real directory"
const Error& PathContainsSymbolicLink();  // "path contains a symbolic link"

// Lower-case hex SHA-256 of the path's bytes exactly as given.
std::string StoragePathDigest(std::string_view path);

// The path digest of each role's directory, keyed by role name ("managed",
// "template", "seed", "user_iso", "rescue").
std::map<std::string, std::string> StorageConfigurationPathDigests(const StorageConfigurationRequest& request);

// The request's directory for `role`; empty for an unknown role.
std::string_view StorageDirectoryForRole(const StorageConfigurationRequest& request, std::string_view role);

using ConfigureStorageRoleFunc = std::function<Result<void>(std::string_view role, const std::string& directory)>;

// Calls `configure_role` for each role in role order with its directory.
// Before each role it checks `ctx`: an ended context returns its error and
// no later role is touched. The first error of `configure_role` is returned
// unchanged.
Result<void> ConfigureStorageRoles(const Context& ctx, const ConfigureStorageRoleFunc& configure_role,
                                   const StorageConfigurationRequest& request);

// Marks a storage configuration failure as not applied and safe to
// resubmit. Its text is the cause's text; the public code and message still
// come from the hypervisor Error inside the cause.
class StorageConfigurationNotAppliedError : public ErrorNode {
 public:
  explicit StorageConfigurationNotAppliedError(const Error& cause);

  const Error& cause() const { return causes().front(); }

  std::optional<FailureSemantics> Semantics() const override {
    return FailureSemantics{.effect_may_have_applied = false, .safe_to_resubmit = true};
  }
};

Error StorageConfigurationNotApplied(const Error& cause);

}  // namespace zarn::hypervisor
