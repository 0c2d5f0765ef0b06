#include "agent/hypervisor/catalog/download.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "agent/hypervisor/checks/image_checks.h"
#include "agent/hypervisor/checks/source_rules.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/storage/stream.h"
#include "agent/hypervisor/storage/volumes.h"
#include "agent/operation/failure.h"
#include "base/crypto/sha256.h"
#include "base/sync/thread.h"
#include "base/text/ascii.h"

namespace zarn::hypervisor {
namespace {

using operation::IsUncertain;
using operation::MarkNotApplied;
using operation::MarkUncertain;

// ---- the transfer ----

const Error& SourceEndedEarly() {
  static const Error error = NewError("source image ended before its declared size");
  return error;
}
const Error& SourceExceedsDeclaredSize() {
  static const Error error = NewError("source image exceeds declared size");
  return error;
}
const Error& SourceDigestMismatch() {
  static const Error error = NewError("source image SHA-256 mismatch");
  return error;
}

// Reads exactly buffer.size() bytes of the body; SourceEndedEarly() when
// it ends first.
Result<void> ReadFull(const Context& ctx, ImageResponse& body, std::span<char> buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    Result<size_t> read = body.Read(ctx, buffer.subspan(filled));
    if (!read) return Fail(read.error());
    if (*read == 0) return Fail(SourceEndedEarly());
    filled += std::min(*read, buffer.size() - filled);
  }
  return {};
}

// The body read ahead on a thread of its own, in order, while the caller
// hashes and sends what came before to the storage stream: the download
// overlaps the digest and the upload instead of taking turns with them. At
// most kReadAheadChunks chunks of kDownloadChunkSize are in flight.
class ReadAhead {
 public:
  static constexpr size_t kReadAheadChunks = 4;

  struct Chunk {
    std::vector<char> bytes;
    size_t size = 0;
  };

  ReadAhead(ImageResponse& body, uint64_t size) : body_(body), size_(size) {
    for (size_t i = 0; i < kReadAheadChunks; ++i) free_.push_back(Chunk{std::vector<char>(kDownloadChunkSize), 0});
  }

  // Starts reading `size` bytes (and the probe for one more) under `ctx`.
  Result<void> Start(const Context& ctx) {
    Result<std::thread> reader = StartOwnedThread([this, ctx] { ReadAll(ctx); });
    if (!reader) return Fail(reader.error());
    reader_ = std::move(*reader);
    return {};
  }

  // The next chunk in order; std::nullopt once the body is through, with
  // `failure` set when reading it failed.
  std::optional<Chunk> Next(std::optional<Error>& failure) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !filled_.empty() || finished_; });
    if (!filled_.empty()) {
      Chunk chunk = std::move(filled_.front());
      filled_.pop_front();
      return chunk;
    }
    failure = read_failure_;
    return std::nullopt;
  }

  void Recycle(Chunk chunk) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(chunk));
    changed_.notify_all();
  }

  // Stops the reader (its reads are cancelled through `cancel`) and waits
  // for it; also after the body is through.
  void StopAndJoin(const std::function<void()>& cancel) {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      changed_.notify_all();
    }
    cancel();
    if (reader_.joinable()) reader_.join();
  }

 private:
  void ReadAll(const Context& ctx) {
    std::optional<Error> failure = ReadBody(ctx);
    std::lock_guard lock(mu_);
    read_failure_ = std::move(failure);
    finished_ = true;
    changed_.notify_all();
  }

  std::optional<Error> ReadBody(const Context& ctx) {
    uint64_t copied = 0;
    while (copied < size_) {
      std::optional<Chunk> chunk = TakeFree();
      if (!chunk) return std::nullopt;  // the caller stopped
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk->bytes.size(), size_ - copied));
      Result<size_t> read = body_.Read(ctx, std::span<char>(chunk->bytes.data(), want));
      if (!read) return read.error();
      if (*read == 0) return SourceEndedEarly();
      chunk->size = std::min(*read, want);
      copied += chunk->size;
      std::lock_guard lock(mu_);
      filled_.push_back(std::move(*chunk));
      changed_.notify_all();
    }
    char probe = 0;
    Result<size_t> beyond = body_.Read(ctx, std::span<char>(&probe, 1));
    if (!beyond) return beyond.error();
    if (*beyond > 0) return SourceExceedsDeclaredSize();
    return std::nullopt;
  }

  std::optional<Chunk> TakeFree() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !free_.empty() || stopped_; });
    if (stopped_) return std::nullopt;
    Chunk chunk = std::move(free_.back());
    free_.pop_back();
    return chunk;
  }

  ImageResponse& body_;
  const uint64_t size_;
  std::thread reader_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Chunk> free_;            // guarded by mu_
  std::deque<Chunk> filled_;           // guarded by mu_, in body order
  bool finished_ = false;              // guarded by mu_: the reader is through
  std::optional<Error> read_failure_;  // guarded by mu_
  bool stopped_ = false;               // guarded by mu_: the caller needs no more
};

// Sends `head` and then the body up to `size` bytes in all through
// `transfer`, feeding every byte into `digest`, and makes sure the body
// holds no byte more. The body is read ahead while the stream sends.
std::optional<Error> CopyToStream(const Context& ctx, std::string_view head, ImageResponse& body, uint64_t size,
                                  StorageStreamTransfer& transfer, Sha256Stream& digest) {
  StorageStreamWriter writer(ctx, transfer);
  auto send = [&](std::string_view bytes) {
    digest.Update(bytes);
    return writer.Write(std::span<const char>(bytes.data(), bytes.size())).error;
  };
  if (std::optional<Error> failed = send(head)) return failed;

  ReadAhead ahead(body, size - std::min<uint64_t>(size, head.size()));
  auto [read_ctx, cancel_reads] = WithCancel(ctx);
  if (Result<void> started = ahead.Start(read_ctx); !started) return started.error();
  std::optional<Error> failure;
  while (std::optional<ReadAhead::Chunk> chunk = ahead.Next(failure)) {
    failure = send(std::string_view(chunk->bytes.data(), chunk->size));
    if (failure) break;
    ahead.Recycle(std::move(*chunk));
  }
  ahead.StopAndJoin(cancel_reads);
  return failure;
}

// The public failure of the transfer for the error `transfer_error` that
// its abort or finish gave, after the volume was dealt with.
Error TransferFailure(const LibvirtApi& api, virStorageVolPtr volume, const Error& transfer_error) {
  const Error failure =
      transfer_error.message().find("SHA-256") != std::string::npos
          ? NewError(ErrInvalidRequest(), "sha256_mismatch", "source image SHA-256 does not match", transfer_error)
          : NewError(ErrUnavailable(), "image_import_failed", "image import did not complete", transfer_error);
  if (IsUncertain(transfer_error)) return MarkUncertain(failure);
  if (api.virStorageVolDelete(volume, 0) == 0) return failure;
  const Error rollback =
      MutationLibvirtError("roll back imported image", CaptureLibvirtError(api, "virStorageVolDelete"));
  return MarkUncertain(Join({failure, rollback}));
}

// What DownloadVolume knows once the answer's head has been checked.
struct CheckedSource {
  std::unique_ptr<ImageResponse> body;
  uint64_t size = 0;
  uint64_t capacity = 0;
  std::string head;  // the QCOW2 header, sent before the rest of the body
};

// Steps before anything exists on the host.
Result<CheckedSource> OpenSource(const Context& ctx, ImageSource& source, const DownloadRequest& request) {
  Result<boost::urls::url> url = ValidateRemoteSource(request.source_url);
  if (!url) return Fail(url.error());
  if (!ValidSourceToken(request.source_token)) return Fail(InvalidSourceToken());
  url->set_scheme_id(boost::urls::scheme::https);  // the URL as requested: "https" in lower case
  Result<std::unique_ptr<ImageResponse>> answer = source.Get(ctx, url->buffer(), request.source_token);
  if (!answer) {
    if (Is(answer.error(), ImageRequestInvalid())) {
      return Fail(
          NewError(ErrInvalidRequest(), "invalid_source_url", "source URL request is invalid", answer.error()));
    }
    return Fail(
        NewError(ErrUnavailable(), "source_download_failed", "source image could not be downloaded", answer.error()));
  }
  CheckedSource checked;
  checked.body = std::move(*answer);
  ImageResponse& body = *checked.body;
  if (body.status() != 200) {
    return Fail(NewError(ErrUnavailable(), "source_download_failed", "source image server returned a non-200 status"));
  }
  const std::string encoding_header = body.header("Content-Encoding");
  std::string_view encoding = encoding_header;
  while (!encoding.empty() && IsAsciiSpace(encoding.front())) encoding.remove_prefix(1);
  while (!encoding.empty() && IsAsciiSpace(encoding.back())) encoding.remove_suffix(1);
  if (!encoding.empty() && !EqualsAsciiIgnoreCase(encoding, "identity")) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_source_encoding",
                         "source image must use identity content encoding"));
  }
  Result<int64_t> size = ResolveImportSourceSize(body.content_length(), request.declared_size, request.size_limit);
  if (!size) return Fail(size.error());
  checked.size = static_cast<uint64_t>(*size);
  checked.capacity = checked.size;
  if (request.format == "qcow2") {
    checked.head.resize(kQCOW2HeaderSize);
    if (Result<void> read = ReadFull(ctx, body, checked.head); !read) {
      return Fail(NewError(ErrInvalidRequest(), "invalid_qcow2", "QCOW2 header is incomplete", read.error()));
    }
    Result<uint64_t> virtual_size = ValidateQCOW2Header(checked.head);
    if (!virtual_size) return Fail(virtual_size.error());
    checked.capacity = *virtual_size;
  }
  return checked;
}

}  // namespace

Error RollbackImportedVolume(const LibvirtApi& api, virStorageVolPtr volume, const Error& failure,
                             std::string_view label) {
  if (IsUncertain(failure)) return failure;
  if (api.virStorageVolDelete(volume, 0) == 0) return failure;
  const Error rollback = MutationLibvirtError(fmt::format("roll back {} volume", label),
                                              CaptureLibvirtError(api, "virStorageVolDelete"));
  return MarkUncertain(Join({failure, rollback}));
}

Result<DownloadedVolume> DownloadVolume(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                        ImageSource& source, const DownloadRequest& request) {
  // Until the creation mark nothing exists on the host: every failure is
  // not applied (an ended context stays uncertain).
  Result<CheckedSource> checked = OpenSource(ctx, source, request);
  if (!checked) return Fail(*MarkNotApplied(checked.error()));
  Result<std::string> definition = StorageVolumeXML(request.volume_name, checked->capacity, request.format);
  if (!definition) return Fail(*MarkNotApplied(definition.error()));
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);

  // The creation mark: from here on the volume may exist.
  StorageVolume volume = OwnStorageVolume(api, api.virStorageVolCreateXML(request.pool, definition->c_str(), 0));
  if (!volume) {
    return Fail(MarkUncertain(
        MutationLibvirtError("create imported image volume", CaptureLibvirtError(api, "virStorageVolCreateXML"))));
  }
  virStreamPtr stream = api.virStreamNew(conn, VIR_STREAM_NONBLOCK);
  if (stream == nullptr) {
    const Error failure = TranslateLibvirtError("create image upload stream", CaptureLibvirtError(api, "virStreamNew"));
    return Fail(RollbackImportedVolume(api, volume.get(), failure, "imported image"));
  }
  StorageStreamTransfer transfer(std::make_unique<LibvirtStorageStream>(api, stream));
  if (api.virStorageVolUpload(volume.get(), stream, 0, checked->size, 0) < 0) {
    const Error aborted = transfer.Abort(CaptureLibvirtError(api, "virStorageVolUpload"));
    return Fail(RollbackImportedVolume(api, volume.get(), MutationLibvirtError("open imported image upload", aborted),
                                       "imported image"));
  }

  Sha256Stream digest;
  std::optional<Error> failure = CopyToStream(ctx, checked->head, *checked->body, checked->size, transfer, digest);
  const std::string sha256 = DigestHex(digest.Finish());
  if (!failure && !request.expected_sha256.empty() && sha256 != request.expected_sha256) {
    failure = SourceDigestMismatch();
  }
  std::optional<Error> transfer_error;
  if (failure) {
    transfer_error = transfer.Abort(*failure);
  } else if (Result<void> finished = transfer.Finish(ctx); !finished) {
    transfer_error = finished.error();
  }
  if (transfer_error) return Fail(TransferFailure(api, volume.get(), *transfer_error));
  DownloadedVolume done;
  done.volume = std::move(volume);
  done.bytes_written = checked->size;
  done.sha256 = sha256;
  return done;
}

Result<void> VerifyBootableISO(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                               virStorageVolPtr volume, uint64_t size) {
  if (size < static_cast<uint64_t>(kMinimumImportSourceSize)) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_iso", "ISO image must be at least 1 MiB"));
  }
  auto incomplete = [](std::optional<Error> cause) {
    return NewError(ErrInvalidRequest(), "invalid_iso", "ISO image descriptor region is incomplete",
                    std::move(cause));
  };
  Result<std::string> region =
      DownloadStorageVolume(ctx, api, conn, volume, kISODescriptorRegionOffset, kISODescriptorRegionSize);
  if (!region) {
    if (Is(region.error(), StreamUnexpectedEndOfInput())) return Fail(incomplete(region.error()));
    return Fail(TranslateLibvirtError("read ISO verification stream", region.error()));
  }
  if (region->size() != kISODescriptorRegionSize) return Fail(incomplete(std::nullopt));
  return CheckISOBootRecord(*region);
}

}  // namespace zarn::hypervisor
