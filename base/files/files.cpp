/*
 * Wraps POSIX file calls so that failures come back as Result errors carrying the operation and
 * errno. The longest path is PublishFile: it opens the directory once, and creating, linking,
 * renaming and unlinking are all relative to that descriptor, so they act on one directory even if
 * its path is moved meanwhile. The contents are synced before the final name appears and the
 * directory is synced afterwards; durability depends on that order. Early returns rely on
 * destructors to close descriptors and remove the temporary name.
 */
#include "base/files/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"

namespace zarn {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kTempNameAttempts = 16;

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  // Adds a separator only where one is missing: "/tmp" and "/tmp/" joined with "f" both give
  // "/tmp/f".
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// A single element of a path: no "/", not empty, not "." or "..".
bool IsPlainName(std::string_view name) {
  // A NUL is refused because the name is later passed as a C string, where "a\0b" would be cut to
  // "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<void> WriteAll(int fd, std::string_view data, std::string_view path) {
  // write may take fewer bytes than offered: if 60 of 100 are accepted, the next call offers the
  // remaining 40. Empty data makes no call and succeeds.
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemCallFailure("write " + std::string(path), errno));
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

Result<UniqueFd> OpenDirectory(const std::string& path) {
  // O_DIRECTORY makes the open fail on anything but a directory, so later calls relative to the
  // descriptor can count on it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemCallFailure("open " + path, errno));
  return UniqueFd(fd);
}

// A temporary file in a directory, unlinked when this goes out of scope.
class TempFile {
 public:
  TempFile(int directory_fd, std::string name) : directory_fd_(directory_fd), name_(std::move(name)) {}
  ~TempFile() {
    if (!name_.empty()) ::unlinkat(directory_fd_, name_.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& name() const { return name_; }

  // The name is gone already (renamed away): do not unlink it.
  void Dismiss() { name_.clear(); }

 private:
  // Borrowed, not closed here. PublishFile declares the owning UniqueFd before the TempFile, so
  // the descriptor is still open when the destructor unlinks.
  int directory_fd_;
  // Empty means there is nothing left to unlink.
  std::string name_;
};

// Creates `<prefix><random>.tmp` in the directory with mode 0600 and
// records its name in `temp`, which removes it again.
Result<UniqueFd> CreateTempFile(int directory_fd, const std::string& directory, std::string_view prefix,
                                std::optional<TempFile>& temp) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    Result<std::string> random = RandomBytes(8);
    if (!random) return Fail(Wrap("temporary name", random.error()));
    // Eight random bytes become 16 hex digits, so the prefix "tmp-" gives "tmp-", 16 digits and
    // ".tmp".
    std::string name = std::string(prefix) + HexLower(*random) + ".tmp";
    // O_EXCL refuses a name that exists, even as a symbolic link, so another writer's file is
    // never opened or truncated.
    const int fd = ::openat(directory_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Registered only once the file has been created here; a name that collided belongs to
      // someone else and must not be unlinked.
      temp.emplace(directory_fd, std::move(name));
      return UniqueFd(fd);
    }
    // Only a name collision is worth another random name. Other errors, such as a full disk, would
    // repeat, so they end the loop.
    if (errno != EEXIST) return Fail(SystemCallFailure("create " + JoinPath(directory, name), errno));
  }
  return Fail(SystemCallFailure("create temporary file in " + directory, EEXIST));
}

// Gives `file` mode 0600, writes all of `contents`, syncs and closes it.
Result<void> WriteAndClose(UniqueFd file, std::string_view contents, const std::string& path) {
  // The umask may have narrowed the mode; the owner needs exactly 0600.
  if (::fchmod(file.get(), 0600) != 0) return Fail(SystemCallFailure("chmod " + path, errno));
  if (Result<void> written = WriteAll(file.get(), contents, path); !written) return written;
  // Must come before the final name exists: otherwise a crash could leave that name on a file
  // whose data never reached the disk.
  if (::fsync(file.get()) != 0) return Fail(SystemCallFailure("fsync " + path, errno));
  // A failing close after a successful fsync would still be worth knowing.
  if (::close(file.release()) != 0 && errno != EINTR) return Fail(SystemCallFailure("close " + path, errno));
  return {};
}

}  // namespace

Result<UniqueFd> OpenForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SystemCallFailure("open " + path, errno));
  return UniqueFd(fd);
}

namespace {

std::string TooLargeText(size_t limit) { return "file exceeds " + std::to_string(limit) + " bytes"; }

}  // namespace

FileTooLargeError::FileTooLargeError(size_t limit) : ErrorNode(TooLargeText(limit)), limit_(limit) {}

Result<std::string> ReadAllBounded(int fd, size_t limit) {
  // One byte past the limit is enough to know the file is too large.
  const size_t wanted = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  std::string data;
  while (data.size() < wanted) {
    // With a limit of 200000, wanted is 200001: three full chunks of 65536 bytes leave at most
    // 3393 for the last read.
    const size_t chunk = std::min(kReadChunk, wanted - data.size());
    const size_t old_size = data.size();
    data.resize(old_size + chunk);
    const ssize_t got = ::read(fd, data.data() + old_size, chunk);
    if (got < 0) {
      // Drops the zero-filled tail added for this read; left in place, it would count as file data
      // after a retry.
      data.resize(old_size);
      if (errno == EINTR) continue;
      return Fail(SystemCallFailure("read", errno));
    }
    data.resize(old_size + static_cast<size_t>(got));
    // Only a read of zero bytes means the end. Short reads, common on pipes, just go round again.
    if (got == 0) break;
  }
  if (data.size() > limit) return Fail(MakeError<FileTooLargeError>(limit));
  return data;
}

const Error& FileAlreadyExists() {
  // Built once on first use, so PublishFile and its callers refer to the same object.
  static const Error error = NewError("file already exists");
  return error;
}

Result<void> PublishFile(const std::string& directory, const std::string& final_name, std::string_view contents,
                         std::string_view temp_prefix, PublishMode mode) {
  const std::string final_path = JoinPath(directory, final_name);
  // Both names are checked before anything on disk is touched.
  if (!IsPlainName(final_name)) return Fail(NewError("publish: invalid file name"));
  if (temp_prefix.find('/') != std::string_view::npos || temp_prefix.find('\0') != std::string_view::npos) {
    return Fail(NewError("publish: invalid temporary file prefix"));
  }
  Result<UniqueFd> directory_fd = OpenDirectory(directory);
  if (!directory_fd) return Fail(directory_fd.error());

  std::optional<TempFile> temp;  // removes the temporary name on every return
  Result<UniqueFd> file = CreateTempFile(directory_fd->get(), directory, temp_prefix, temp);
  if (!file) return Fail(file.error());
  if (Result<void> written = WriteAndClose(std::move(*file), contents, JoinPath(directory, temp->name()));
      !written) {
    return written;
  }
  // Points into the string held by temp, so it must not be used after Dismiss or reset.
  const char* temp_name = temp->name().c_str();
  if (mode == PublishMode::kLinkNoReplace) {
    if (::linkat(directory_fd->get(), temp_name, directory_fd->get(), final_name.c_str(), 0) != 0) {
      // This one errno becomes the fixed error, so callers can tell a taken name from other link
      // failures.
      if (errno == EEXIST) return Fail(Wrap("link " + final_path, FileAlreadyExists()));
      return Fail(SystemCallFailure("link " + final_path, errno));
    }
  } else {
    if (::renameat(directory_fd->get(), temp_name, directory_fd->get(), final_name.c_str()) != 0) {
      return Fail(SystemCallFailure("rename to " + final_path, errno));
    }
    // The rename used up the temporary name; unlinking it now could hit a file created since under
    // the same name.
    temp->Dismiss();
  }
  temp.reset();  // unlink the temporary name before the directory is synced
  // A failure here does not undo the publish: the final name is already visible to readers.
  if (::fsync(directory_fd->get()) != 0) return Fail(SystemCallFailure("fsync " + directory, errno));
  return {};
}

Result<void> SyncDirectory(const std::string& path) {
  Result<UniqueFd> directory = OpenDirectory(path);
  if (!directory) return Fail(directory.error());
  if (::fsync(directory->get()) != 0) return Fail(SystemCallFailure("fsync " + path, errno));
  return {};
}

namespace {

bool IsDirectory(const std::string& path) {
  struct stat info;
  // stat follows symbolic links, so a link to a directory counts as one.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Result<void> MakeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(NewError("mkdir: empty path"));
  if (IsDirectory(path)) return {};
  // Create each missing prefix in turn, from the root down.
  size_t end = 0;
  while (end != std::string::npos) {
    // The search starts one past the last slash, and npos makes substr take the whole path: "/a/b"
    // yields "/a", then "/a/b". For "a/b/" the last prefix is "a/b/" itself, which is skipped
    // because "a/b" was already made.
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    if (prefix.empty() || prefix.back() == '/') continue;  // "//" or the root
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int error = errno;
    // Also covers another process creating the same directory between the checks.
    if (error == EEXIST && IsDirectory(prefix)) continue;
    // EEXIST on a non-directory is reported as ENOTDIR, which says why the path can not be made.
    return Fail(SystemCallFailure("mkdir " + prefix, error == EEXIST ? ENOTDIR : error));
  }
  return {};
}

}  // namespace zarn
