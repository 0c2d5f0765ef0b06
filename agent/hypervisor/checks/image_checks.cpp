/*
 * Decides from raw bytes whether a QCOW2 header or the descriptors of an ISO image are acceptable.
 * Both checks first make sure that the bytes they index exist, then decode fields at fixed offsets
 * with the small helpers and return the first refusal. They keep no state between calls, and their
 * refusals carry a public code and message.
 */
#include "agent/hypervisor/checks/image_checks.h"

#include "agent/hypervisor/hypervisor_error.h"

namespace zarn::hypervisor {
namespace {

// Shifts the bytes in from the most significant one: 00 01 00 00 gives 65536. The caller keeps
// offset + width inside `bytes` and width at 8 or less, as nothing is checked here.
uint64_t BigEndian(std::string_view bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// Runs from the last byte down to the first, so the byte at `offset` ends up lowest: 13 00 00 00
// gives 19.
uint32_t LittleEndian32(std::string_view bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 4; i > 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i - 1]);
  return value;
}

Error InvalidQCOW2(std::string message) {
  return NewError(ErrInvalidRequest(), "invalid_qcow2", std::move(message));
}

// Offset 0 divides evenly by any cluster size, so it is refused separately as an unset table.
bool ClusterAligned(uint64_t offset, uint64_t cluster_size) { return offset != 0 && offset % cluster_size == 0; }

constexpr std::string_view kQCOW2Magic = "QFI\xfb";
constexpr std::string_view kISOStandardIdentifier = "CD001";
constexpr std::string_view kElToritoIdentifier = "EL TORITO SPECIFICATION";
constexpr unsigned char kISOBootRecord = 0;
constexpr unsigned char kISOSetTerminator = 255;

// A boot record descriptor whose system identifier names El Torito and
// whose boot catalog pointer is set.
bool IsElToritoBootRecord(std::string_view descriptor) {
  if (static_cast<unsigned char>(descriptor[0]) != kISOBootRecord) return false;
  // 23 bytes is the exact length of the identifier, so a full match has no blanks to trim.
  std::string_view system = descriptor.substr(7, 23);
  while (!system.empty() && system.back() == ' ') system.remove_suffix(1);
  return system == kElToritoIdentifier && LittleEndian32(descriptor, 71) != 0;
}

}  // namespace

Result<uint64_t> ValidateQCOW2Header(std::string_view header) {
  // The size test guards all reads below; the furthest one ends at byte 103.
  if (header.size() < kQCOW2HeaderSize || header.substr(0, 4) != kQCOW2Magic) {
    return Fail(InvalidQCOW2("image does not contain a QCOW2 header"));
  }
  const uint64_t version = BigEndian(header, 4, 4);
  if (version != 2 && version != 3) {
    return Fail(NewError(ErrInvalidRequest(), "unsupported_qcow2", "QCOW2 version must be 2 or 3"));
  }
  if (BigEndian(header, 8, 8) != 0 || BigEndian(header, 16, 4) != 0) {
    return Fail(
        NewError(ErrInvalidRequest(), "qcow2_backing_file_forbidden", "QCOW2 backing files are not allowed"));
  }
  const uint64_t cluster_bits = BigEndian(header, 20, 4);
  // This range must be checked before the shift below: 9 gives clusters of 512 bytes, 21 gives 2
  // MiB, and a shift by 64 or more would be undefined.
  if (cluster_bits < 9 || cluster_bits > 21) return Fail(InvalidQCOW2("QCOW2 cluster size is invalid"));
  const uint64_t cluster_size = uint64_t{1} << cluster_bits;
  const uint64_t virtual_size = BigEndian(header, 24, 8);
  if (virtual_size == 0 || virtual_size > kQCOW2MaxVirtualSize) {
    return Fail(InvalidQCOW2("QCOW2 virtual size is outside the supported range"));
  }
  if (BigEndian(header, 32, 4) != 0) {
    return Fail(
        NewError(ErrInvalidRequest(), "qcow2_encryption_forbidden", "encrypted QCOW2 images are not allowed"));
  }
  if (BigEndian(header, 36, 4) == 0 || !ClusterAligned(BigEndian(header, 40, 8), cluster_size) ||
      !ClusterAligned(BigEndian(header, 48, 8), cluster_size) || BigEndian(header, 56, 4) == 0) {
    return Fail(InvalidQCOW2("QCOW2 allocation tables are incomplete"));
  }
  if (version == 3) {
    if (BigEndian(header, 72, 8) != 0) {
      return Fail(NewError(ErrInvalidRequest(), "unsupported_qcow2_features",
                           "QCOW2 image uses unsupported incompatible features"));
    }
    const uint64_t header_length = BigEndian(header, 100, 4);
    if (header_length < kQCOW2MinHeaderLength || header_length > kQCOW2MaxHeaderLength) {
      return Fail(InvalidQCOW2("QCOW2 header length is invalid"));
    }
  }
  return virtual_size;
}

Result<void> CheckISOBootRecord(std::string_view region) {
  bool bootable = false;
  for (size_t index = 0; index < kISOMaxDescriptors; ++index) {
    const size_t offset = index * kISODescriptorSize;
    // A partial descriptor at the end is not read. An empty region stops here at once and is
    // reported as not bootable.
    if (offset + kISODescriptorSize > region.size()) break;
    const std::string_view descriptor = region.substr(offset, kISODescriptorSize);
    if (descriptor.substr(1, 5) != kISOStandardIdentifier) {
      return Fail(NewError(ErrInvalidRequest(), "invalid_iso", "image is not a valid ISO 9660 filesystem"));
    }
    // The walk goes on after a boot record is found, so a later descriptor without the standard
    // identifier still fails the image.
    if (IsElToritoBootRecord(descriptor)) bootable = true;
    // Tested last, so the terminator itself must carry the standard identifier too.
    if (static_cast<unsigned char>(descriptor[0]) == kISOSetTerminator) break;
  }
  if (!bootable) {
    return Fail(NewError(ErrInvalidRequest(), "iso_not_bootable",
                         "ISO image does not contain an El Torito boot record"));
  }
  return {};
}

}  // namespace zarn::hypervisor
