// Small ISO 9660 images with Rock Ridge names, built and read entirely in
// memory through libisofs; no temporary file is ever made.
//
//   Result<std::string> image = BuildIsoImage("CIDATA", {{"user-data", text}, ...}, kLimit);
//   Result<IsoContents> contents = ReadIsoImage(*image, kLimit);
//
// Only a flat root directory of regular files is supported, which is all a
// NoCloud seed needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarn::cloudinit {

// A growing in-memory byte buffer with a hard size limit, the target of the
// image writer.
class BoundedWriterAt {
 public:
  explicit BoundedWriterAt(size_t limit) : limit_(limit) {}

  // Writes `bytes` at `offset`, zero-filling any gap. A negative offset or a
  // write that would end beyond the limit fails with ExceedsSizeLimit() and
  // writes nothing.
  Result<void> WriteAt(std::string_view bytes, int64_t offset);

  const std::string& bytes() const { return buffer_; }
  std::string Take() { return std::move(buffer_); }

 private:
  size_t limit_;
  std::string buffer_;
};

// "NoCloud ISO exceeds size limit".
const Error& ExceedsSizeLimit();

struct IsoFileEntry {
  std::string name;
  std::string content;
};

// Builds an image with the given volume identifier, Rock Ridge extensions and
// the files in its root directory, at most `size_limit` bytes. Errors:
// "create NoCloud ISO: ...", "add NoCloud <name>: ...", "write NoCloud ISO: ..."
// (a too large image fails inside with ExceedsSizeLimit()).
Result<std::string> BuildIsoImage(std::string_view volume_id, const std::vector<IsoFileEntry>& files,
                                  size_t size_limit);

// What ReadIsoImage found in an image.
struct IsoContents {
  std::string volume_id;
  bool rock_ridge = false;
  // Root directory entries that are regular files, by their (Rock Ridge)
  // name. Directories and other node types are listed in other_entries.
  std::map<std::string, std::string> files;
  std::vector<std::string> other_entries;
};

// Reads an image held in memory. Images above `size_limit` bytes, or whose
// files together exceed it, are refused. Errors: "read ISO image: ...".
Result<IsoContents> ReadIsoImage(std::string_view image, size_t size_limit);

}  // namespace zarn::cloudinit
