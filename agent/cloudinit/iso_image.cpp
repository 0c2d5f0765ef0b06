/*
 * Drives libisofs in both directions. Building attaches each file to an image object as a memory
 * stream, then pulls the generated blocks from a burn source into a BoundedWriterAt, which
 * enforces the size limit. Reading presents the caller's bytes as a block device, imports the tree
 * and copies the root files out under a shrinking byte budget. Both directions first go through
 * the one-time library setup, and owning handles release the libisofs objects on early returns.
 */
#include "agent/cloudinit/iso_image.h"

#include <stdint.h>  // libisofs.h needs the fixed-width types first
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#define LIBISOFS_WITHOUT_LIBBURN
#include <libisofs/libisofs.h>

namespace zarn::cloudinit {
namespace {

// The ISO 9660 sector size, used both for reads from the burn source and for the blocks handed to
// the importer.
constexpr size_t kBlockSize = 2048;

Error LibisofsError(int code) {
  const char* text = iso_error_to_msg(code);
  return NewError(fmt::format("libisofs error 0x{:08X}: {}", static_cast<unsigned>(code),
                              text != nullptr ? text : "unknown"));
}

// libisofs keeps process-wide state that must be set up exactly once.
Result<void> InitLibisofs() {
  // The initialiser of a local static runs once even when several threads arrive together. Its
  // status is kept, so a failed setup is reported again on every later call rather than retried.
  static const int status = [] {
    int rc = iso_init();
    if (rc < 0) return rc;
    // Failures come back as values; keep the library off stderr and its
    // message queue empty.
    char never[] = "NEVER";
    char never_print[] = "NEVER";
    char prefix[] = "zarn-agent";
    iso_set_msgs_severities(never, never_print, prefix);
    return 1;
  }();
  if (status < 0) return Fail(LibisofsError(status));
  return {};
}

// Owning handles for libisofs objects.
struct ImageDeleter {
  void operator()(IsoImage* image) const { iso_image_unref(image); }
};
struct WriteOptsDeleter {
  void operator()(IsoWriteOpts* opts) const { iso_write_opts_free(opts); }
};
struct ReadOptsDeleter {
  void operator()(IsoReadOpts* opts) const { iso_read_opts_free(opts); }
};
struct FeaturesDeleter {
  void operator()(IsoReadImageFeatures* features) const { iso_read_image_features_destroy(features); }
};
struct DirIterDeleter {
  void operator()(IsoDirIter* iter) const { iso_dir_iter_free(iter); }
};
using ImageHandle = std::unique_ptr<IsoImage, ImageDeleter>;

// The burn source is shared with libisofs' generator thread: cancel it when
// reading stops early, then drop our reference as libburn's
// burn_source_free() would.
struct BurnSourceDeleter {
  void operator()(burn_source* source) const {
    if (--source->refcount < 1) {
      // The private data goes first because free_data needs the struct that holds it. With a count
      // of 2 the drop leaves 1, and nothing is freed here.
      if (source->free_data != nullptr) source->free_data(source);
      free(source);
    }
  }
};

Result<void> AddFile(IsoImage* image, const IsoFileEntry& file) {
  // The buffer comes from malloc because the stream takes it over and releases it with free(). An
  // empty file still asks for one byte, since malloc(0) may return null and would then be taken
  // for lack of memory.
  unsigned char* buffer = static_cast<unsigned char*>(malloc(file.content.empty() ? 1 : file.content.size()));
  if (buffer == nullptr) return Fail(NewError("out of memory"));
  if (!file.content.empty()) std::memcpy(buffer, file.content.data(), file.content.size());
  IsoStream* stream = nullptr;
  int rc = iso_memory_stream_new(buffer, file.content.size(), &stream);
  if (rc < 0) {
    // No stream was made, so the buffer still belongs to this function.
    free(buffer);
    return Fail(LibisofsError(rc));
  }
  // On success the new file node owns the stream's reference.
  rc = iso_image_add_new_file(image, iso_image_get_root(image), file.name.c_str(), stream, nullptr);
  if (rc < 0) {
    // The stream owns the buffer by now, so dropping the stream releases both; a free() here as
    // well would release the buffer twice.
    iso_stream_unref(stream);
    return Fail(LibisofsError(rc));
  }
  return {};
}

Result<void> WriteImage(IsoImage* image, IsoWriteOpts* opts, BoundedWriterAt& target) {
  burn_source* raw_source = nullptr;
  int rc = iso_image_create_burn_source(image, opts, &raw_source);
  if (rc < 0) return Fail(LibisofsError(rc));
  std::unique_ptr<burn_source, BurnSourceDeleter> source(raw_source);
  unsigned char block[kBlockSize];
  int64_t offset = 0;
  while (true) {
    // A positive count is the number of bytes delivered, zero is the end of the image, and a
    // negative count is a failure in the generator.
    int count = source->read_xt(source.get(), block, static_cast<int>(kBlockSize));
    if (count < 0) {
      source->cancel(source.get());
      return Fail(NewError("image generator failed"));
    }
    if (count == 0) return {};
    Result<void> written = target.WriteAt(
        std::string_view(reinterpret_cast<const char*>(block), static_cast<size_t>(count)), offset);
    // The first block that would pass the limit ends the loop, so the target never holds more than
    // the limit, however large the image would have become.
    if (!written) {
      source->cancel(source.get());
      return written;
    }
    offset += count;
  }
}

// ---- reading ----

// An IsoDataSource over bytes held by the caller for the whole import.
struct MemorySource {
  std::string_view image;
};

// The bytes are already in memory and belong to the caller, so opening, closing and freeing have
// nothing to do, but libisofs still needs functions to call.
int MemoryOpen(IsoDataSource*) { return ISO_SUCCESS; }
int MemoryClose(IsoDataSource*) { return ISO_SUCCESS; }
void MemoryFreeData(IsoDataSource*) {}

int MemoryReadBlock(IsoDataSource* source, uint32_t lba, uint8_t* buffer) {
  const MemorySource* memory = static_cast<const MemorySource*>(source->data);
  // The widening comes before the multiplication: block 2097152 starts at byte 4294967296, which
  // would wrap to 0 in 32 bits.
  uint64_t start = static_cast<uint64_t>(lba) * kBlockSize;
  if (buffer == nullptr || start >= memory->image.size()) return static_cast<int>(ISO_DATA_SOURCE_FAILURE);
  // The check above keeps this subtraction from wrapping. A short last block is padded with zeros:
  // in 5000 bytes, block 2 starts at 4096, so 904 bytes are copied and 1144 are cleared.
  size_t available = std::min(kBlockSize, memory->image.size() - static_cast<size_t>(start));
  std::memcpy(buffer, memory->image.data() + start, available);
  std::memset(buffer + available, 0, kBlockSize - available);
  return ISO_SUCCESS;
}

Result<std::string> ReadFileContent(IsoFile* file, size_t budget) {
  IsoStream* stream = iso_file_get_stream(file);
  if (stream == nullptr) return Fail(NewError("file has no content stream"));
  off_t size = iso_stream_get_size(stream);
  // The recorded size is compared with the budget before any memory is allocated for it.
  if (size < 0 || static_cast<uint64_t>(size) > budget) return Fail(NewError("file exceeds size limit"));
  int rc = iso_stream_open(stream);
  if (rc < 0) return Fail(LibisofsError(rc));
  std::string content(static_cast<size_t>(size), '\0');
  size_t filled = 0;
  // Read failures are stored here and leave the loop by break instead of returning, so that the
  // stream is closed on every path once it is open.
  Result<std::string> result;
  while (filled < content.size()) {
    int count = iso_stream_read(stream, content.data() + filled, content.size() - filled);
    if (count < 0) {
      result = Fail(LibisofsError(count));
      break;
    }
    // The end of the stream came before the recorded size was reached; without this check the loop
    // would never finish.
    if (count == 0) {
      result = Fail(NewError("file is shorter than its recorded size"));
      break;
    }
    filled += static_cast<size_t>(count);
  }
  iso_stream_close(stream);
  if (!result) return result;
  return content;
}

Result<IsoContents> ReadImportedTree(IsoImage* image, IsoReadImageFeatures* features, size_t size_limit) {
  IsoContents contents;
  const char* volume_id = iso_image_get_volume_id(image);
  contents.volume_id = volume_id != nullptr ? volume_id : "";
  contents.rock_ridge = iso_read_image_features_has_rockridge(features) != 0;

  IsoDirIter* raw_iter = nullptr;
  int rc = iso_dir_get_children(iso_image_get_root(image), &raw_iter);
  if (rc < 0) return Fail(LibisofsError(rc));
  std::unique_ptr<IsoDirIter, DirIterDeleter> iter(raw_iter);
  size_t budget = size_limit;
  IsoNode* node = nullptr;
  while (iso_dir_iter_next(iter.get(), &node) == 1) {
    const char* name_text = iso_node_get_name(node);
    std::string name = name_text != nullptr ? name_text : "";
    // Directories are listed by name and not entered, so files below the root do not appear in the
    // result.
    if (iso_node_get_type(node) != LIBISO_FILE) {
      contents.other_entries.push_back(name);
      continue;
    }
    Result<std::string> content = ReadFileContent(reinterpret_cast<IsoFile*>(node), budget);
    if (!content) return Fail(Wrap(name, content.error()));
    // This must precede the move below, which empties the content. The budget is shared by all
    // files: with a limit of 10000, a first file of 6000 bytes leaves 4000 for the rest. It cannot
    // wrap, because ReadFileContent refuses anything larger than the budget.
    budget -= content->size();
    contents.files[name] = std::move(*content);
  }
  return contents;
}

}  // namespace

// One shared value, so that callers can recognise this failure with Is() even after context has
// been wrapped around it.
const Error& ExceedsSizeLimit() {
  static const Error error = NewError("NoCloud ISO exceeds size limit");
  return error;
}

Result<void> BoundedWriterAt::WriteAt(std::string_view bytes, int64_t offset) {
  if (offset < 0) return Fail(ExceedsSizeLimit());
  uint64_t start = static_cast<uint64_t>(offset);
  // Comparing with the space left avoids an overflow in start + size, and testing start first
  // keeps limit_ - start from wrapping. With a limit of 8, six bytes at offset 3 are refused
  // because only 5 remain.
  if (start > limit_ || bytes.size() > limit_ - start) return Fail(ExceedsSizeLimit());
  size_t end = static_cast<size_t>(start) + bytes.size();
  // The buffer only grows, so a write inside the existing bytes keeps what follows it.
  if (buffer_.size() < end) buffer_.resize(end, '\0');
  std::memcpy(buffer_.data() + start, bytes.data(), bytes.size());
  return {};
}

Result<std::string> BuildIsoImage(std::string_view volume_id, const std::vector<IsoFileEntry>& files,
                                  size_t size_limit) {
  if (Result<void> ready = InitLibisofs(); !ready) return Fail(Wrap("create NoCloud ISO", ready.error()));
  // A string_view need not end in a null byte, which the C function below relies on.
  std::string volume_id_text(volume_id);
  IsoImage* raw_image = nullptr;
  int rc = iso_image_new(volume_id_text.c_str(), &raw_image);
  if (rc < 0) return Fail(Wrap("create NoCloud ISO", LibisofsError(rc)));
  ImageHandle image(raw_image);
  IsoWriteOpts* raw_opts = nullptr;
  rc = iso_write_opts_new(&raw_opts, 1);
  if (rc < 0) return Fail(Wrap("create NoCloud ISO", LibisofsError(rc)));
  std::unique_ptr<IsoWriteOpts, WriteOptsDeleter> opts(raw_opts);
  // Rock Ridge carries names such as "user-data" unchanged, while basic ISO 9660 names allow only
  // upper-case letters, digits and underscores.
  rc = iso_write_opts_set_rockridge(opts.get(), 1);
  if (rc < 0) return Fail(Wrap("create NoCloud ISO", LibisofsError(rc)));

  for (const IsoFileEntry& file : files) {
    if (Result<void> added = AddFile(image.get(), file); !added) {
      return Fail(Wrap(fmt::format("add NoCloud {}", file.name), added.error()));
    }
  }
  // The limit covers the whole image including its file system structures, so it is enforced on
  // the output rather than on the sum of the file sizes.
  BoundedWriterAt target(size_limit);
  if (Result<void> written = WriteImage(image.get(), opts.get(), target); !written) {
    return Fail(Wrap("write NoCloud ISO", written.error()));
  }
  return target.Take();
}

Result<IsoContents> ReadIsoImage(std::string_view image_bytes, size_t size_limit) {
  if (image_bytes.size() > size_limit) return Fail(Wrap("read ISO image", NewError("image exceeds size limit")));
  if (image_bytes.empty()) return Fail(Wrap("read ISO image", NewError("image is empty")));
  if (Result<void> ready = InitLibisofs(); !ready) return Fail(Wrap("read ISO image", ready.error()));

  IsoImage* raw_image = nullptr;
  int rc = iso_image_new(nullptr, &raw_image);
  if (rc < 0) return Fail(Wrap("read ISO image", LibisofsError(rc)));
  ImageHandle image(raw_image);
  IsoReadOpts* raw_opts = nullptr;
  rc = iso_read_opts_new(&raw_opts, 0);
  if (rc < 0) return Fail(Wrap("read ISO image", LibisofsError(rc)));
  std::unique_ptr<IsoReadOpts, ReadOptsDeleter> opts(raw_opts);

  MemorySource memory{image_bytes};
  IsoDataSource source{};
  source.version = 0;
  // This is the function's own reference and is not given up, so the library's releases do not
  // bring the count to zero and make it free an object on the stack.
  source.refcount = 1;
  source.open = MemoryOpen;
  source.close = MemoryClose;
  source.read_block = MemoryReadBlock;
  source.free_data = MemoryFreeData;
  source.data = &memory;

  IsoReadImageFeatures* raw_features = nullptr;
  rc = iso_image_import(image.get(), &source, opts.get(), &raw_features);
  // The handle takes the pointer before rc is checked, so it is released on failure too; a null
  // pointer is left alone.
  std::unique_ptr<IsoReadImageFeatures, FeaturesDeleter> features(raw_features);
  if (rc < 0) return Fail(Wrap("read ISO image", LibisofsError(rc)));
  Result<IsoContents> contents = ReadImportedTree(image.get(), features.get(), size_limit);
  // File streams of an imported image may read through the source until the
  // image is released; release it before `source` and `memory` go away.
  image.reset();
  if (!contents) return Fail(Wrap("read ISO image", contents.error()));
  return contents;
}

}  // namespace zarn::cloudinit
