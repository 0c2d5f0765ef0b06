/*
 * Decides whether the five directories of a storage request may be used, and hands them out role
 * by role. ValidateStorageDirectories checks the request's text first, then the Agent's allowed
 * roots, then each directory on disk, so a malformed request never touches the filesystem. Roles
 * and directories are paired by position: DirectoriesInRoleOrder has to keep the order of
 * StorageRoles(), or digests and configuration would go to the wrong role. ConfigureStorageRoles
 * does no validation of its own.
 */
#include "agent/hypervisor/storage/configuration.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <vector>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/storage_pools.h"
#include "base/crypto/sha256.h"
#include "base/files/path.h"
#include "base/files/system_error.h"
#include "base/text/space.h"
#include "base/text/utf8.h"

namespace zarn::hypervisor {
namespace {

// Counted in bytes, not characters; a path of exactly 4096 is still accepted.
constexpr size_t kMaxDirectoryBytes = 4096;

// Protected together with everything below them.
constexpr std::array<std::string_view, 14> kProtectedTrees{
    "/bin",
    "/boot",
    "/dev",
    "/etc",
    "/lib",
    "/lib64",
    "/proc",
    "/root",
    "/run",
    "/sbin",
    "/sys",
    "/usr",
    "/var/lib/zarn-agent",
    "/var/log",
};

// Protected themselves only; directories below them may be used.
constexpr std::array<std::string_view, 4> kProtectedExactly{
    "/var",
    "/var/lib",
    "/var/lib/libvirt",
    "/var/lib/libvirt/images",
};

Error InvalidConfiguration(std::string message) {
  return NewError(ErrInvalidRequest(), "invalid_storage_configuration", std::move(message));
}


bool StartsWithSpace(std::string_view text) { return !text.empty() && IsSpaceRune(DecodeRune(text, 0).rune); }

// Decodes the last one, two and three bytes in turn. For the tail E2 80 83 (U+2003), sizes 1 and 2
// begin on continuation bytes, and only size 3 decodes as one whole rune.
bool EndsWithSpace(std::string_view text) {
  if (text.empty()) return false;
  // A space rune is at most three bytes long.
  for (size_t size = 1; size <= 3 && size <= text.size(); ++size) {
    const size_t start = text.size() - size;
    const DecodedRune rune = DecodeRune(text, start);
    // The rune has to fill the tail completely. In "a b" the two-byte tail starts with a space,
    // but that rune is one byte long, so it does not count as trailing.
    if (rune.size == size && IsSpaceRune(rune.rune)) return true;
  }
  return false;
}

// Comparing with the clean form refuses spellings such as "/srv/a/" or "/srv/../a", which the
// textual comparisons elsewhere depend on. A NUL byte is refused because the system calls take a C
// string and would see just the part before it.
bool WellFormedDirectory(std::string_view directory) {
  return !directory.empty() && directory.size() <= kMaxDirectoryBytes && !StartsWithSpace(directory) &&
         !EndsWithSpace(directory) && directory.find('\0') == std::string_view::npos && directory.front() == '/' &&
         CleanPath(directory) == directory && directory != "/";
}

// Equal, or one lies below the other.
bool Overlap(std::string_view a, std::string_view b) {
  auto below = [](std::string_view inner, std::string_view outer) {
    // The slash test keeps siblings apart: "/srv/ab" is not below "/srv/a", but "/srv/a/b" is. The
    // size comparison comes first so that the index is valid.
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  return a == b || below(a, b) || below(b, a);
}

// Whether `directory` lies strictly below `root`, lexically: the relative
// path from root to directory is neither ".", "..", "../…" nor absolute.
// Both are absolute here, so that is a prefix test on the clean forms.
bool StrictlyBelow(std::string_view root, std::string_view directory) {
  const std::string clean_root = CleanPath(root);
  const std::string clean_directory = CleanPath(directory);
  if (clean_root.empty() || clean_root.front() != '/' || clean_directory.empty() || clean_directory.front() != '/') {
    return false;
  }
  // The root "/" already ends in its slash, so the general test would look at the wrong character:
  // for "/srv" it would find 's' at index 1.
  if (clean_root == "/") return clean_directory != "/";
  return clean_directory.size() > clean_root.size() && clean_directory.starts_with(clean_root) &&
         clean_directory[clean_root.size()] == '/';
}

// The request's directories in role order.
std::array<const std::string*, 5> DirectoriesInRoleOrder(const StorageConfigurationRequest& request) {
  // The pointers refer to the request's own strings, so the result must not outlive the request.
  return {&request.managed_directory, &request.template_directory, &request.seed_directory, &request.user_iso_directory,
          &request.rescue_directory};
}

// Problems with the roots are reported as unavailable rather than as an invalid request, since
// they lie in the Agent's settings. An empty list refuses every request instead of allowing all
// paths.
Result<void> ValidateRoots(std::span<const std::string> roots) {
  if (roots.empty()) {
    return Fail(
        NewError(ErrUnavailable(), "storage_path_roots_not_configured", "Agent storage path roots are not configured"));
  }
  for (const std::string& root : roots) {
    if (StoragePathIsDangerous(root)) {
      return Fail(NewError(ErrUnavailable(), "storage_path_root_unsafe",
                           "an Agent storage path root targets a protected system location"));
    }
    if (Result<struct stat> info = ValidateRealDirectory(root); !info) {
      return Fail(NewError(ErrUnavailable(), "storage_path_root_unavailable",
                           "an Agent storage path root is unavailable", info.error()));
    }
  }
  return {};
}

}  // namespace

// Looks at text only. All five paths are checked for form before the ten pairs are compared,
// because Overlap gives a right answer only for clean paths.
Result<void> ValidateStorageConfigurationRequest(const StorageConfigurationRequest& request) {
  const std::array<const std::string*, 5> directories = DirectoriesInRoleOrder(request);
  for (const std::string* directory : directories) {
    if (!WellFormedDirectory(*directory)) {
      return Fail(InvalidConfiguration("storage directories must be clean absolute non-root paths"));
    }
  }
  for (size_t i = 0; i < directories.size(); ++i) {
    for (size_t j = i + 1; j < directories.size(); ++j) {
      if (Overlap(*directories[i], *directories[j])) {
        return Fail(InvalidConfiguration("storage directories must be distinct and non-overlapping"));
      }
    }
  }
  return {};
}

Result<void> ValidateStorageDirectories(std::span<const std::string> storage_path_roots,
                                        const StorageConfigurationRequest& request) {
  if (Result<void> well_formed = ValidateStorageConfigurationRequest(request); !well_formed) return well_formed;
  if (Result<void> roots = ValidateRoots(storage_path_roots); !roots) return roots;

  // Device and inode of the directories accepted so far. They catch one directory reached under
  // two names, as with a bind mount, which neither the text comparison nor symlink resolution
  // would notice.
  std::vector<struct stat> earlier;
  for (const std::string* directory : DirectoriesInRoleOrder(request)) {
    if (StoragePathIsDangerous(*directory)) {
      return Fail(NewError(ErrInvalidRequest(), "storage_path_unsafe",
                           "a storage directory targets a protected system location"));
    }
    Result<struct stat> info = ValidateRealDirectory(*directory);
    if (!info) {
      return Fail(NewError(ErrInvalidRequest(), "storage_directory_invalid",
                           "a storage directory is missing, not a directory, or contains a symbolic link",
                           info.error()));
    }
    for (const struct stat& other : earlier) {
      if (other.st_dev == info->st_dev && other.st_ino == info->st_ino) {
        return Fail(InvalidConfiguration("storage directories must not resolve to the same filesystem object"));
      }
    }
    earlier.push_back(*info);
    bool allowed = false;
    // One matching root is enough, but the directory has to lie below it: with the root "/srv",
    // "/srv/a" is allowed and "/srv" itself is not.
    for (const std::string& root : storage_path_roots) allowed = allowed || StrictlyBelow(root, *directory);
    if (!allowed) {
      return Fail(NewError(ErrInvalidRequest(), "storage_path_not_allowed",
                           "a storage directory is outside the Agent allow-list"));
    }
  }
  return {};
}

// Compares text, so the path should be clean. "/etc" and "/etc/x" are refused but "/etcetera" is
// not; "/var/lib/libvirt/images" is refused while a directory inside it passes.
bool StoragePathIsDangerous(std::string_view path) {
  for (std::string_view tree : kProtectedTrees) {
    if (path == tree || (path.starts_with(tree) && path.size() > tree.size() && path[tree.size()] == '/')) {
      return true;
    }
  }
  for (std::string_view exact : kProtectedExactly) {
    if (path == exact) return true;
  }
  return false;
}

// Built once on the first call, so callers get the same error object each time and can match
// against it.
const Error& PathNotRealDirectory() {
  static const Error error = zarn::NewError("path is not a real directory");
  return error;
}

const Error& PathContainsSymbolicLink() {
  static const Error error = zarn::NewError("path contains a symbolic link");
  return error;
}

Result<struct stat> ValidateRealDirectory(const std::string& path) {
  struct stat info {};
  // lstat does not follow a link in the last component, so a link to a directory is refused by the
  // type test below.
  if (::lstat(path.c_str(), &info) != 0) return Fail(SystemCallFailure("lstat " + path, errno));
  if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) return Fail(PathNotRealDirectory());
  // With a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (resolved == nullptr) return Fail(SystemCallFailure("realpath " + path, errno));
  // Catches links in parent directories, which lstat follows. If "/a" links to "/b", then "/a/c"
  // resolves to "/b/c" and differs.
  if (path != resolved.get()) return Fail(PathContainsSymbolicLink());
  return info;
}

std::string StoragePathDigest(std::string_view path) { return Sha256Hex(path); }

std::map<std::string, std::string> StorageConfigurationPathDigests(const StorageConfigurationRequest& request) {
  std::map<std::string, std::string> digests;
  for (std::string_view role : StorageRoles()) {
    digests.emplace(role, StoragePathDigest(StorageDirectoryForRole(request, role)));
  }
  return digests;
}

// Returns a view into the request, valid as long as that string is, or an empty view for an
// unknown role.
std::string_view StorageDirectoryForRole(const StorageConfigurationRequest& request, std::string_view role) {
  const std::span<const std::string_view> roles = StorageRoles();
  const std::array<const std::string*, 5> directories = DirectoriesInRoleOrder(request);
  for (size_t i = 0; i < roles.size() && i < directories.size(); ++i) {
    if (roles[i] == role) return *directories[i];
  }
  return {};
}

// Stops at the first failure or once the context has ended, which is checked before each role.
// Roles configured by then stay as they are, so an error can mean a partly applied request.
Result<void> ConfigureStorageRoles(const Context& ctx, const ConfigureStorageRoleFunc& configure_role,
                                   const StorageConfigurationRequest& request) {
  for (std::string_view role : StorageRoles()) {
    if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
    if (Result<void> configured = configure_role(role, std::string(StorageDirectoryForRole(request, role)));
        !configured) {
      return configured;
    }
  }
  return {};
}

// Keeps the cause's message and holds the cause as a child, so the new type adds a mark without
// changing the text.
StorageConfigurationNotAppliedError::StorageConfigurationNotAppliedError(const Error& cause)
    : ErrorNode(cause.message(), {cause}) {}

Error StorageConfigurationNotApplied(const Error& cause) {
  return MakeError<StorageConfigurationNotAppliedError>(cause);
}

}  // namespace zarn::hypervisor
