/*
 * Moves storage volume bytes over non-blocking libvirt streams, for both downloads and uploads. A
 * thin adapter turns libvirt return codes into results, and a transfer object on top drives the
 * send and receive loops. When the stream cannot move data, the transfer arms an event callback
 * and sleeps until the event-loop thread disarms the stream and notifies the shared broadcaster,
 * then tries again. Every transfer ends through Finish or Abort, which remove the callback before
 * they end and free the stream.
 */
#include "agent/hypervisor/storage/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/operation/failure.h"
#include "base/log/log.h"

namespace zarn::hypervisor {
namespace {

// Registered with libvirt for every stream; `opaque` is the process's
// LibvirtApi table, which lives for ever. libvirt cannot unwind an exception:
// one is logged and dropped.
void LibvirtStorageStreamEventCallback(virStreamPtr stream, int /*events*/, void* opaque) noexcept {
  // Borrows the raw stream for the length of one callback. It never frees it; that stays with the
  // transfer's thread.
  struct Updater : StreamEventUpdater {
    Updater(const LibvirtApi& api, virStreamPtr stream) : api(api), stream(stream) {}
    Result<void> EventUpdateCallback(int events) override {
      if (api.virStreamEventUpdateCallback(stream, events) < 0) {
        return Fail(CaptureLibvirtError(api, "virStreamEventUpdateCallback"));
      }
      return {};
    }
    const LibvirtApi& api;
    virStreamPtr stream;
  };
  try {
    Updater updater(*static_cast<const LibvirtApi*>(opaque), stream);
    StorageStreamEventReady(updater, StorageStreamEvents());
  } catch (...) {
    LogCurrentException("libvirt storage stream event callback");
  }
}

// The libvirt call runs while the arguments are evaluated, so its error is captured before another
// libvirt call can replace it.
Result<void> CheckStreamCall(const LibvirtApi& api, int result, std::string_view call) {
  if (result < 0) return Fail(CaptureLibvirtError(api, call));
  return {};
}

}  // namespace

const Error& StreamEndOfInput() {
  static const Error error = NewError("storage stream reached end of input");
  return error;
}

const Error& StreamUnexpectedEndOfInput() {
  static const Error error = NewError("storage stream ended unexpectedly");
  return error;
}

const Error& StreamNoProgress() {
  static const Error error = NewError("storage stream made no progress");
  return error;
}

const Error& StorageDownloadExceededLength() {
  static const Error error = NewError("storage download exceeded expected length");
  return error;
}

// ---- LibvirtStorageStream ----

Result<void> LibvirtStorageStream::Abort() {
  return CheckStreamCall(api_, api_.virStreamAbort(stream_), "virStreamAbort");
}

// The const_cast only satisfies the void* parameter; the callback casts back to a const table. The
// last argument is null because the table has no owner that would need to free it.
Result<void> LibvirtStorageStream::EventAddCallback(int events) {
  void* table = const_cast<LibvirtApi*>(&api_);
  return CheckStreamCall(
      api_, api_.virStreamEventAddCallback(stream_, events, LibvirtStorageStreamEventCallback, table, nullptr),
      "virStreamEventAddCallback");
}

Result<void> LibvirtStorageStream::EventRemoveCallback() {
  return CheckStreamCall(api_, api_.virStreamEventRemoveCallback(stream_), "virStreamEventRemoveCallback");
}

Result<void> LibvirtStorageStream::EventUpdateCallback(int events) {
  return CheckStreamCall(api_, api_.virStreamEventUpdateCallback(stream_, events), "virStreamEventUpdateCallback");
}

Result<void> LibvirtStorageStream::Finish() {
  return CheckStreamCall(api_, api_.virStreamFinish(stream_), "virStreamFinish");
}

Result<void> LibvirtStorageStream::Free() {
  return CheckStreamCall(api_, api_.virStreamFree(stream_), "virStreamFree");
}

// Turns libvirt's 0 into the end-of-input error, so callers see the end as a failure to test with
// Is. Only -1 is a libvirt error here; -2 passes through as kStreamWouldBlock, and other negatives
// are left for StorageStreamTransfer::Recv to refuse.
Result<int64_t> LibvirtStorageStream::Recv(std::span<char> buffer) {
  int result = api_.virStreamRecv(stream_, buffer.data(), buffer.size());
  if (result == 0) return Fail(StreamEndOfInput());
  if (result == -1) return Fail(CaptureLibvirtError(api_, "virStreamRecv"));
  return result;
}

Result<int64_t> LibvirtStorageStream::Send(std::span<const char> bytes) {
  int result = api_.virStreamSend(stream_, bytes.data(), bytes.size());
  if (result == -1) return Fail(CaptureLibvirtError(api_, "virStreamSend"));
  return result;
}

// Disarming comes before notifying. In the other order, a woken transfer could re-arm the stream
// first and then have that arming wiped out, leaving it asleep with no event to wake it.
void StorageStreamEventReady(StreamEventUpdater& stream, StorageStreamEventBroadcaster& events) {
  (void)stream.EventUpdateCallback(0);
  events.Notify();
}

// ---- StorageStreamTransfer ----

StorageStreamTransfer::StorageStreamTransfer(std::unique_ptr<StorageStream> stream,
                                             StorageStreamEventBroadcaster& events)
    : stream_(std::move(stream)), events_(events) {}

// Covers early returns and exceptions. Nobody is left to take the result, so even an uncertain
// teardown is dropped here.
StorageStreamTransfer::~StorageStreamTransfer() {
  if (!closed_) (void)Abort(Canceled());
}

Result<void> StorageStreamTransfer::AddCallback(int events) {
  // Error and hang-up are always included, so a stream that dies wakes its waiter too. Waiting for
  // writable, for example, arms 2 | 4 | 8 = 14.
  events |= kStreamEventError | kStreamEventHangup;
  // A disarmed callback is still registered, only with no events, so it is armed again by an
  // update and not by a second add.
  if (callback_registered_) return stream_->EventUpdateCallback(events);
  if (Result<void> added = stream_->EventAddCallback(events); !added) return added;
  callback_registered_ = true;
  return {};
}

Result<void> StorageStreamTransfer::RemoveCallback() {
  if (!callback_registered_) return {};
  // On failure the flag stays true, which is what lets Abort try the removal again.
  if (Result<void> removed = stream_->EventRemoveCallback(); !removed) return removed;
  callback_registered_ = false;
  return {};
}

// The first would-block of a transfer only registers the callback and lets
// the caller retry at once; every later one waits for a wake-up.
Result<void> StorageStreamTransfer::AwaitReady(const Context& ctx, int direction, uint64_t snapshot) {
  // Must be read before AddCallback, which sets the flag.
  bool was_registered = callback_registered_;
  if (Result<void> armed = AddCallback(direction); !armed) return armed;
  if (!was_registered) return {};
  // The snapshot was taken before the stream call that would have blocked, so a notification
  // arriving between that call and this wait counts as newer than the snapshot.
  return events_.Wait(ctx, snapshot);
}

StreamSendResult StorageStreamTransfer::Send(const Context& ctx, std::span<const char> bytes) {
  StreamSendResult result;
  std::span<const char> rest = bytes;
  while (!rest.empty()) {
    // Checked on each round, so cancellation is noticed even when the stream never blocks.
    if (std::optional<Error> ended = ctx.Err()) {
      result.error = *ended;
      return result;
    }
    uint64_t snapshot = events_.Snapshot();
    // 600 KiB of input, for example, is offered as 262144, 262144 and 90112 bytes if each piece is
    // accepted whole.
    std::span<const char> piece = rest.first(std::min(rest.size(), kStorageStreamSendLimit));
    Result<int64_t> count = stream_->Send(piece);
    if (!count) {
      result.error = count.error();
      return result;
    }
    // Has to come before the range check below, which would take -2 for a stream without progress.
    if (*count == kStreamWouldBlock) {
      if (Result<void> ready = AwaitReady(ctx, kStreamEventWritable, snapshot); !ready) {
        result.error = ready.error();
        return result;
      }
      continue;
    }
    // A count of 0 would repeat the same piece for ever, and one above the piece size could push
    // subspan past the end of the input.
    if (*count < 1 || static_cast<uint64_t>(*count) > piece.size()) {
      result.error = StreamNoProgress();
      return result;
    }
    result.sent += static_cast<size_t>(*count);
    // A short send is normal: if 100000 of 262144 bytes are accepted, the next piece starts at
    // byte 100000.
    rest = rest.subspan(static_cast<size_t>(*count));
  }
  return result;
}

Result<size_t> StorageStreamTransfer::Recv(const Context& ctx, std::span<char> buffer) {
  while (true) {
    if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
    uint64_t snapshot = events_.Snapshot();
    Result<int64_t> count = stream_->Recv(buffer);
    if (!count) return Fail(count.error());
    if (*count == kStreamWouldBlock) {
      if (Result<void> ready = AwaitReady(ctx, kStreamEventReadable, snapshot); !ready) {
        return Fail(ready.error());
      }
      continue;
    }
    // Zero is let through here; ReceiveStorageDownload decides what it means.
    if (*count < 0 || static_cast<uint64_t>(*count) > buffer.size()) return Fail(StreamNoProgress());
    return static_cast<size_t>(*count);
  }
}

Result<void> StorageStreamTransfer::Finish(const Context& ctx) {
  // An ended context aborts the transfer even when all its data has already moved.
  if (std::optional<Error> ended = ctx.Err()) return Fail(Abort(*ended));
  if (Result<void> removed = RemoveCallback(); !removed) {
    return Fail(Abort(Wrap("remove storage stream callback", removed.error())));
  }
  if (Result<void> finished = stream_->Finish(); !finished) return Fail(Abort(finished.error()));
  // Set before Free, so a failed free is not followed by an Abort from the destructor on the same
  // stream.
  closed_ = true;
  return stream_->Free();
}

// Works in a fixed order: remove the callback, abort, free. A step that fails for good stops the
// ones after it, and each path sets closed_, so a later call or the destructor does nothing more.
Error StorageStreamTransfer::Abort(const Error& cause) {
  if (closed_) return cause;
  if (Result<void> removed = RemoveCallback(); !removed) {
    // One retry only. While the callback may still be registered, the event loop could use the
    // stream, so it is not freed.
    Result<void> retried = RemoveCallback();
    if (!retried) {
      closed_ = true;  // neither aborted nor freed: left to libvirt
      return operation::MarkUncertain(*Join({cause, WrapStreamCleanupError("remove callback", removed.error()),
                                             WrapStreamCleanupError("remove callback retry", retried.error())}));
    }
  }
  if (Result<void> aborted = stream_->Abort(); !aborted) {
    closed_ = true;  // not freed: left to libvirt
    return operation::MarkUncertain(*Join({cause, WrapStreamCleanupError("abort", aborted.error())}));
  }
  Result<void> freed = stream_->Free();
  closed_ = true;
  // Stays empty when the free succeeded, so the result then carries only the cause. A failed free
  // is reported but not marked uncertain, since the stream was already aborted.
  std::optional<Error> free_failure;
  if (!freed) free_failure = freed.error();
  return *Join({cause, WrapStreamCleanupError("free", free_failure)});
}

std::optional<Error> WrapStreamCleanupError(std::string_view step, const std::optional<Error>& error) {
  if (!error) return std::nullopt;
  return Wrap(fmt::format("{} storage stream", step), *error);
}

// ---- downloads and uploads ----

Result<std::string> ReceiveStorageDownload(const Context& ctx, StorageStreamTransfer& transfer, uint64_t length) {
  std::string received;
  received.reserve(length);
  std::string chunk(kStorageDownloadChunkSize, '\0');
  // Reads on until the stream reports its end, not until `length` is reached, so surplus data is
  // detected. With length 100000, chunks of 65536 and 34464 followed by the end succeed; one more
  // byte fails.
  while (true) {
    Result<size_t> count = transfer.Recv(ctx, chunk);
    if (count && *count > 0) {
      // Tested before appending, so `received` never grows past `length`.
      if (received.size() + *count > length) return Fail(transfer.Abort(StorageDownloadExceededLength()));
      received.append(chunk.data(), *count);
      continue;
    }
    // Only a successful read of 0 bytes gets here.
    if (count) return Fail(transfer.Abort(StreamNoProgress()));
    if (!Is(count.error(), StreamEndOfInput())) return Fail(transfer.Abort(count.error()));
    if (received.size() != length) return Fail(transfer.Abort(StreamUnexpectedEndOfInput()));
    // No Abort on failure: Finish has already closed the transfer.
    if (Result<void> finished = transfer.Finish(ctx); !finished) return Fail(finished.error());
    return received;
  }
}

Result<std::string> DownloadStorageVolume(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                          virStorageVolPtr volume, uint64_t offset, uint64_t length) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  if (length == 0 || length > kMaxStorageDownloadLength) {
    return Fail(NewError(fmt::format("invalid storage download length: {}", length)));
  }
  virStreamPtr stream = api.virStreamNew(conn, VIR_STREAM_NONBLOCK);
  if (stream == nullptr) return Fail(CaptureLibvirtError(api, "virStreamNew"));
  // From here the transfer owns the stream, and each later return finishes or aborts it.
  StorageStreamTransfer transfer(std::make_unique<LibvirtStorageStream>(api, stream));
  if (api.virStorageVolDownload(volume, stream, offset, length, 0) < 0) {
    return Fail(transfer.Abort(CaptureLibvirtError(api, "virStorageVolDownload")));
  }
  return ReceiveStorageDownload(ctx, transfer, length);
}

Result<void> UploadStorageVolume(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                 virStorageVolPtr volume, std::span<const char> bytes) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  virStreamPtr stream = api.virStreamNew(conn, VIR_STREAM_NONBLOCK);
  if (stream == nullptr) {
    return Fail(TranslateLibvirtError("create storage upload stream", CaptureLibvirtError(api, "virStreamNew")));
  }
  StorageStreamTransfer transfer(std::make_unique<LibvirtStorageStream>(api, stream));
  if (api.virStorageVolUpload(volume, stream, 0, bytes.size(), 0) < 0) {
    // Captured before Abort, whose own libvirt calls could overwrite the error.
    Error failure = CaptureLibvirtError(api, "virStorageVolUpload");
    return Fail(MutationLibvirtError("open storage upload", transfer.Abort(failure)));
  }
  if (StreamSendResult sent = transfer.Send(ctx, bytes); sent.error) {
    return Fail(MutationLibvirtError("upload storage volume", transfer.Abort(*sent.error)));
  }
  // The upload counts as done only once this succeeds; Send returning without error means just
  // that the stream accepted the bytes.
  if (Result<void> finished = transfer.Finish(ctx); !finished) {
    return Fail(MutationLibvirtError("finish storage upload", finished.error()));
  }
  return {};
}

CancelableContext StorageRollbackContext(const Context& ctx) {
  // The timeout goes on the outside, so the rollback ignores the operation's cancellation but
  // still has its own limit.
  return WithTimeout(WithoutCancel(ctx), kStorageRollbackTimeout);
}

}  // namespace zarn::hypervisor
