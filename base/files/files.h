// File helpers over POSIX calls, with errors as values.
//
// Failed system calls give a SystemCallError ("<operation> <path>:
// <strerror>", e.g. "open /x: No such file or directory"). Every descriptor
// opened here is close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files/fd.h"
#include "base/files/system_error.h"

namespace zarn {

// Opens `path` with O_RDONLY | O_CLOEXEC.
Result<UniqueFd> OpenForReading(const std::string& path);

// The error node of a read that went past its limit:
// "file exceeds <limit> bytes". Find it with FindNode<FileTooLargeError>.
class FileTooLargeError : public ErrorNode {
 public:
  explicit FileTooLargeError(size_t limit);
  size_t limit() const { return limit_; }

 private:
  size_t limit_;
};

// Reads `fd` to its end, reading at most limit + 1 bytes. More than `limit`
// bytes fails with a FileTooLargeError. EINTR is retried.
Result<std::string> ReadAllBounded(int fd, size_t limit);

enum class PublishMode {
  kLinkNoReplace,   // link(2): an existing final name is an error
  kRenameReplace,   // rename(2): atomically replaces an existing final name
};

// The fixed error of PublishFile in kLinkNoReplace mode when `final_name`
// exists already: "file already exists". Test for it with Is.
const Error& FileAlreadyExists();

// Publishes `contents` as `directory`/`final_name` so that readers see
// either nothing (or the old file) or the whole new file:
//   1. creates `<temp_prefix><random>.tmp` in `directory` (mode 0600,
//      O_EXCL | O_CLOEXEC), writes all of `contents` and fsyncs it;
//   2. links it to `final_name` (never replacing) or renames it over
//      `final_name`, according to `mode`;
//   3. removes the temporary name (on failure too) and fsyncs `directory`.
// `final_name` and `temp_prefix` are names inside `directory`: a "/" in
// them, an empty name, "." or ".." is refused.
Result<void> PublishFile(const std::string& directory, const std::string& final_name,
                         std::string_view contents, std::string_view temp_prefix, PublishMode mode);

// fsyncs the directory `path`, making entries created or renamed in it
// durable.
Result<void> SyncDirectory(const std::string& path);

// Creates `path` and any missing parents with `mode` (less the umask), like
// mkdir -p.
// Existing directories are fine; an existing non-directory is an error.
Result<void> MakeDirectories(const std::string& path, mode_t mode);

}  // namespace zarn
