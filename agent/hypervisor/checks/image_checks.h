// The checks of downloaded image bytes, before and after they become a
// volume: the QCOW2 header of a template (read from the first bytes of the
// download, before any volume exists) and the ISO 9660 descriptors of a
// rescue image or user ISO (read back from the finished volume). Pure
// functions over bytes; the callers fetch them.
//
//   Result<uint64_t> capacity = ValidateQCOW2Header(first_104_bytes);
//   Result<void> bootable = CheckISOBootRecord(region);   // 128 KiB from offset 32,768
//
// Contract:
//   - ValidateQCOW2Header tests the header's fields in a fixed order and
//     reports the first that fails, as an ErrInvalidRequest with its public
//     code and message; a header that passes gives its virtual size.
//   - CheckISOBootRecord walks the volume descriptors from the region's
//     start and answers whether one of them is an El Torito boot record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace zarn::hypervisor {

// The bytes of a QCOW2 header that ValidateQCOW2Header reads.
inline constexpr size_t kQCOW2HeaderSize = 104;
// The largest virtual size accepted (4 TiB).
inline constexpr uint64_t kQCOW2MaxVirtualSize = 4ULL << 40;
// The accepted range of a version 3 header's length field.
inline constexpr uint32_t kQCOW2MinHeaderLength = 104;
inline constexpr uint32_t kQCOW2MaxHeaderLength = 1 << 20;

// Checks the first kQCOW2HeaderSize bytes of an image (all fields
// big-endian), in this order, and gives the virtual size:
//   magic "QFI\xfb" in at least 104 bytes  invalid_qcow2 "image does not contain a QCOW2 header"
//   version 2 or 3                         unsupported_qcow2
//   no backing file (offset, name size)    qcow2_backing_file_forbidden
//   cluster bits 9 to 21                   invalid_qcow2 (cluster size)
//   virtual size 1 to 4 TiB                invalid_qcow2 (virtual size)
//   no encryption                          qcow2_encryption_forbidden
//   L1 size, L1 and refcount table offsets (cluster-aligned), refcount
//   clusters all set                       invalid_qcow2 (allocation tables)
//   version 3: no incompatible features    unsupported_qcow2_features
//   version 3: header length 104 to 1 MiB  invalid_qcow2 (header length)
// A version 2 header ends before byte 72; its bytes 72 to 103 are ignored.
Result<uint64_t> ValidateQCOW2Header(std::string_view header);

// Where the ISO check reads the volume: the descriptors from sector 16 on.
inline constexpr uint64_t kISODescriptorRegionOffset = 32768;
inline constexpr size_t kISODescriptorRegionSize = 131072;
inline constexpr size_t kISODescriptorSize = 2048;
// At most this many descriptors are walked.
inline constexpr size_t kISOMaxDescriptors = 64;

// Walks the 2048-byte volume descriptors of `region` (the bytes from offset
// 32,768 of an image) from its start, at most kISOMaxDescriptors, until the
// set terminator (type 255) or the region's end. Every descriptor walked
// must carry "CD001" at bytes 1 to 5, else invalid_iso "image is not a
// valid ISO 9660 filesystem". Without a boot record (type 0) whose system
// identifier (bytes 7 to 29, trailing blanks removed) is "EL TORITO
// SPECIFICATION" and whose boot catalog pointer (bytes 71 to 74, little
// endian) is not 0: iso_not_bootable. Both ErrInvalidRequest.
Result<void> CheckISOBootRecord(std::string_view region);

}  // namespace zarn::hypervisor
