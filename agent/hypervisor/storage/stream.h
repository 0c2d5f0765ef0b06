// Storage volume transfers over non-blocking libvirt streams.
//
// No thread ever waits inside libvirt for stream data or buffer space. Every
// stream is opened with VIR_STREAM_NONBLOCK; when it is not ready, the
// transfer arms a stream event callback and sleeps on StorageStreamEvents()
// (libvirt/event_loop.h) under the caller's context, so a cancelled
// operation stops waiting at once:
//
//   StorageStreamTransfer transfer(std::make_unique<LibvirtStorageStream>(api, stream));
//   if (StreamSendResult sent = transfer.Send(ctx, bytes); sent.error) {
//     return Fail(transfer.Abort(*sent.error));      // tears the stream down
//   }
//   if (Result<void> done = transfer.Finish(ctx); !done) return Fail(done.error());
//
// Contract of a transfer:
//   - Owned and used by one thread at a time. The libvirt callback runs on
//     the event-loop thread and touches only the stream (it disarms itself)
//     and the broadcaster, never the transfer.
//   - Finish ends a complete transfer; Abort gives one up. Either closes the
//     transfer; afterwards no stream operation runs again and Abort returns
//     its cause unchanged.
//   - A transfer destroyed while still open is aborted, so no libvirt stream
//     outlives its owner.
//   - Abort's result always carries the cause (Is(result, cause) holds and
//     its text contains the cause's text). It is an uncertain outcome
//     (operation::IsUncertain) exactly when the stream could not be torn
//     down and was left to libvirt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// libvirt's stream event bits (virStreamEventType).
inline constexpr int kStreamEventReadable = 1;
inline constexpr int kStreamEventWritable = 2;
inline constexpr int kStreamEventError = 4;
inline constexpr int kStreamEventHangup = 8;

// What Send and Recv of a non-blocking stream return when it cannot move
// data now.
inline constexpr int64_t kStreamWouldBlock = -2;

// The stream has ended (libvirt's Recv returned 0).
const Error& StreamEndOfInput();
// The stream ended before the expected number of bytes arrived.
const Error& StreamUnexpectedEndOfInput();
// A stream call returned a count that moves the transfer nowhere.
const Error& StreamNoProgress();

// The one stream operation that the event callback uses.
class StreamEventUpdater {
 public:
  virtual ~StreamEventUpdater() = default;
  // virStreamEventUpdateCallback.
  virtual Result<void> EventUpdateCallback(int events) = 0;
};

// The operations of one stream that a transfer uses.
class StorageStream : public StreamEventUpdater {
 public:
  virtual Result<void> Abort() = 0;
  // Registers the callback that wakes StorageStreamEvents() (see
  // StorageStreamEventReady) for `events`.
  virtual Result<void> EventAddCallback(int events) = 0;
  virtual Result<void> EventRemoveCallback() = 0;
  virtual Result<void> Finish() = 0;
  virtual Result<void> Free() = 0;
  // Bytes read, kStreamWouldBlock, or an error; StreamEndOfInput() once the
  // stream has ended.
  virtual Result<int64_t> Recv(std::span<char> buffer) = 0;
  // Bytes accepted, or kStreamWouldBlock, or an error; never 0 without an
  // error.
  virtual Result<int64_t> Send(std::span<const char> bytes) = 0;
};

// A libvirt stream (virStreamPtr) seen as a StorageStream. Does not free
// the stream on destruction: Free does (the transfer calls it).
class LibvirtStorageStream : public StorageStream {
 public:
  // `api` must stay valid for the life of the process (the registered
  // callback keeps a pointer to it).
  LibvirtStorageStream(const LibvirtApi& api, virStreamPtr stream) : api_(api), stream_(stream) {}

  Result<void> Abort() override;
  Result<void> EventAddCallback(int events) override;
  Result<void> EventRemoveCallback() override;
  Result<void> EventUpdateCallback(int events) override;
  Result<void> Finish() override;
  Result<void> Free() override;
  Result<int64_t> Recv(std::span<char> buffer) override;
  Result<int64_t> Send(std::span<const char> bytes) override;

 private:
  const LibvirtApi& api_;
  virStreamPtr stream_;
};

// What the stream callback does: disarms the stream (EventUpdateCallback(0),
// failure ignored) and notifies `events`. Each arming thus wakes the waiters
// at most once; the next wait arms again.
void StorageStreamEventReady(StreamEventUpdater& stream, StorageStreamEventBroadcaster& events);

// The most bytes handed to one stream Send. libvirt's remote streams refuse
// (rather than shorten) a Send larger than one RPC message (32 MiB), so a
// large input goes out in pieces of this size, each still sent in place.
inline constexpr size_t kStorageStreamSendLimit = 256 * 1024;

// How far a Send got: every byte was sent when `error` is absent.
struct StreamSendResult {
  size_t sent = 0;
  std::optional<Error> error;
};

class StorageStreamTransfer {
 public:
  // `events` is woken by the stream's callback; the process's broadcaster
  // unless a test passes its own.
  explicit StorageStreamTransfer(std::unique_ptr<StorageStream> stream,
                                 StorageStreamEventBroadcaster& events = StorageStreamEvents());
  ~StorageStreamTransfer();

  StorageStreamTransfer(const StorageStreamTransfer&) = delete;
  StorageStreamTransfer& operator=(const StorageStreamTransfer&) = delete;

  // Sends all of `bytes`, at most kStorageStreamSendLimit per stream call,
  // waiting for buffer space as needed. Stops with the
  // context's error when `ctx` ends, or with the stream's error; `sent`
  // counts the bytes sent until then. An empty input touches nothing.
  StreamSendResult Send(const Context& ctx, std::span<const char> bytes);

  // Reads what the stream has, waiting until it has something: a count
  // from 0 to the buffer's size, or an error (StreamEndOfInput() at the
  // end).
  Result<size_t> Recv(const Context& ctx, std::span<char> buffer);

  // Ends a complete transfer and frees the stream. A failure before the
  // stream's own Finish succeeded aborts the transfer (the error is Abort's
  // result); a failure of the final free is returned as it is.
  Result<void> Finish(const Context& ctx);

  // Gives the transfer up: removes the callback, aborts and frees the
  // stream, and returns `cause` together with any teardown failure.
  Error Abort(const Error& cause);

  bool closed() const { return closed_; }
  bool callback_registered() const { return callback_registered_; }

 private:
  // Arms the callback for `events` plus error and hang-up.
  Result<void> AddCallback(int events);
  Result<void> RemoveCallback();
  // The would-block step shared by Send and Recv.
  Result<void> AwaitReady(const Context& ctx, int direction, uint64_t snapshot);

  std::unique_ptr<StorageStream> stream_;
  StorageStreamEventBroadcaster& events_;
  bool callback_registered_ = false;
  bool closed_ = false;
};

// Lets a copy loop write into a transfer.
class StorageStreamWriter {
 public:
  StorageStreamWriter(Context ctx, StorageStreamTransfer& transfer) : ctx_(std::move(ctx)), transfer_(transfer) {}

  // Exactly transfer.Send(ctx, bytes).
  StreamSendResult Write(std::span<const char> bytes) { return transfer_.Send(ctx_, bytes); }

 private:
  Context ctx_;
  StorageStreamTransfer& transfer_;
};

// "<step> storage stream: <error>"; absent for an absent error.
std::optional<Error> WrapStreamCleanupError(std::string_view step, const std::optional<Error>& error);

// The largest download length (2^63-1).
inline constexpr uint64_t kMaxStorageDownloadLength = 9223372036854775807ULL;
// Size of the receive buffer of a download.
inline constexpr size_t kStorageDownloadChunkSize = 65536;

// "storage download exceeded expected length".
const Error& StorageDownloadExceededLength();

// Receives exactly `length` bytes from a started download, then finishes
// the transfer. Any failure aborts the transfer (StreamUnexpectedEndOfInput()
// when the stream ends early) and returns no bytes.
Result<std::string> ReceiveStorageDownload(const Context& ctx, StorageStreamTransfer& transfer, uint64_t length);

// Reads `length` bytes of `volume` from `offset` through a non-blocking
// stream on `conn`. Length 0 or above kMaxStorageDownloadLength fails with
// "invalid storage download length: <n>" before any stream exists. libvirt
// failures are returned untranslated (the caller names the step).
Result<std::string> DownloadStorageVolume(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                          virStorageVolPtr volume, uint64_t offset, uint64_t length);

// Writes `bytes` to `volume` from offset 0 through a non-blocking stream on
// `conn`, failures translated: "create storage upload stream", and as
// mutations (a lost connection is uncertain) "open storage upload",
// "upload storage volume" and "finish storage upload".
Result<void> UploadStorageVolume(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                 virStorageVolPtr volume, std::span<const char> bytes);

// How long a rollback may run after its operation's context ended.
inline constexpr std::chrono::seconds kStorageRollbackTimeout{30};

// A context with `ctx`'s values that its end does not cancel, expiring
// kStorageRollbackTimeout from now. Call `cancel` when the rollback is done.
CancelableContext StorageRollbackContext(const Context& ctx);

}  // namespace zarn::hypervisor
