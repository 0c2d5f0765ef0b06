// Importing an image: the streaming download of an HTTPS source into a new
// storage volume, the rollback of an import step that failed after the
// volume was created, and the boot check of an imported ISO.
//
//   DownloadRequest request;             // pool, volume name, format, source, limits
//   Result<DownloadedVolume> done = DownloadVolume(ctx, api, conn, source, request);
//   if (!done) return Fail(done.error());          // classified: see below
//   if (Result<void> iso = VerifyBootableISO(ctx, api, conn, done->volume.get(), done->bytes_written); !iso) {
//     return Fail(RollbackImportedVolume(api, done->volume.get(), iso.error(), "rescue template"));
//   }
//
// The image flows from the HTTP body through the SHA-256 digest into a
// libvirt upload stream in one pass: it is never held whole in memory or on
// disk. The body is read ahead on a thread of its own while the caller
// hashes and sends the chunks before it, so the download and the upload
// overlap. The only buffers are the QCOW2 header (put back in front of the
// rest of the body), the few read-ahead chunks, one byte for the overrun
// probe and the ISO descriptor region.
//
// Failure classes (agent/operation/failure.h):
//   - Everything up to the volume's creation (source URL and token rules,
//     the answer's status, encoding and size, the QCOW2 header) changes
//     nothing and is marked not applied.
//   - A failed creation request is uncertain: the volume may exist.
//   - After the creation a failure is definite once the volume is deleted
//     again, and uncertain when it is left: the failure itself was
//     uncertain (a lost connection, a stream that could not be torn down,
//     the end of the context, which leaves the partial volume in place) or
//     the delete failed.
//   - The end of the context is uncertain at every step, also before the
//     creation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/hypervisor/catalog/image_source.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The most bytes read from the body at once.
inline constexpr size_t kDownloadChunkSize = 256 * 1024;

struct DownloadRequest {
  virStoragePoolPtr pool = nullptr;  // the pool the volume is created in (not owned)
  std::string volume_name;
  std::string format;          // "qcow2" or "raw"
  int64_t declared_size = 0;  // 0: none
  std::string source_url;
  std::string source_token;  // "" when none; sent as the bearer credential only
  int64_t size_limit = 0;
  std::string expected_sha256;  // 64 lowercase hex characters, "" when none
};

struct DownloadedVolume {
  StorageVolume volume;         // the new volume, owned by the caller
  uint64_t bytes_written = 0;   // the resolved source size
  std::string sha256;           // lowercase hex of exactly those bytes
};

// Downloads `request.source_url` from `source` into a new volume of
// `request.pool` (the steps and their failures in order):
//   1. the source URL rule ("invalid_source_url") and the token rule
//      ("invalid_source_token") of checks/source_rules.h;
//   2. GET through `source` ("invalid_source_url" "source URL request is
//      invalid" when no request can be built from it; "source_download_failed"
//      when no answer came);
//   3. status exactly 200 ("source_download_failed"), Content-Encoding empty
//      or "identity" ("invalid_source_encoding"), the size S from the
//      Content-Length and the declared size (ResolveImportSourceSize);
//   4. for "qcow2" the first 104 bytes checked by ValidateQCOW2Header (their
//      virtual size is the capacity); for "raw" the capacity is S;
//   5. the volume created ("create imported image volume", uncertain), an
//      upload stream opened ("create image upload stream", "open imported
//      image upload"; rolled back as "imported image");
//   6. exactly S bytes copied, then one more byte must not come; the SHA-256
//      of the bytes compared with the expected one; the stream finished.
//      A failure there is "sha256_mismatch" when its text names SHA-256,
//      else "image_import_failed".
Result<DownloadedVolume> DownloadVolume(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                        ImageSource& source, const DownloadRequest& request);

// The failure of an import step that ran after `volume` was created, once
// the volume is dealt with: an uncertain failure is returned unchanged and
// the volume left alone; otherwise the volume is deleted and the failure
// returned as it is (definite), or, when the delete fails, joined with
// "roll back <label> volume" and marked uncertain. Does not free `volume`.
// Labels: "imported image", "template image", "rescue template", "user ISO".
Error RollbackImportedVolume(const LibvirtApi& api, virStorageVolPtr volume, const Error& failure,
                             std::string_view label);

// Whether `volume` (of `size` bytes written) holds an ISO 9660 image with an
// El Torito boot record: "invalid_iso" below 1 MiB or when the descriptor
// region cannot be read whole; "read ISO verification stream" for other
// read failures; then CheckISOBootRecord. Changes nothing.
Result<void> VerifyBootableISO(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                               virStorageVolPtr volume, uint64_t size);

}  // namespace zarn::hypervisor
