// Test support (tests only): image bytes for catalog imports without the
// image tools: a QCOW2 image whose header is the one qemu-img writes, an
// ISO whose volume descriptors are those of genisoimage (with or without
// an El Torito boot record), and patterned raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::hypervisor::testing {

inline void PutBigEndian(std::string& bytes, size_t offset, size_t width, uint64_t value) {
  for (size_t i = width; i > 0; --i) {
    bytes[offset + i - 1] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

// `size` patterned bytes (no header of any format).
inline std::string RawImage(uint64_t size) {
  std::string image(size, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + i / 511);
  return image;
}

// `size` bytes of a QCOW2 version 3 image of `virtual_size`: a header with
// 64 KiB clusters and its tables where qemu-img puts them, then patterned
// bytes.
inline std::string QCOW2Image(uint64_t size, uint64_t virtual_size = 64ULL << 20) {
  std::string image = RawImage(size);
  image.replace(0, 104, std::string(104, '\0'));
  image.replace(0, 4, "QFI\xfb");
  PutBigEndian(image, 4, 4, 3);             // version
  PutBigEndian(image, 20, 4, 16);           // cluster bits
  PutBigEndian(image, 24, 8, virtual_size);
  PutBigEndian(image, 36, 4, 1);            // L1 size
  PutBigEndian(image, 40, 8, 0x30000);      // L1 table offset
  PutBigEndian(image, 48, 8, 0x10000);      // refcount table offset
  PutBigEndian(image, 56, 4, 1);            // refcount table clusters
  PutBigEndian(image, 100, 4, 104);         // header length
  return image;
}

// An image of `size` bytes whose descriptors from sector 16 on are a
// primary volume descriptor, an El Torito boot record when `bootable`, and
// the set terminator.
inline std::string ISOImage(size_t size, bool bootable) {
  constexpr size_t kSector = 2048;
  std::string image(size, '\0');
  size_t sector = 16;
  auto put = [&](unsigned char type, std::string_view rest) {
    std::string descriptor(kSector, '\0');
    descriptor[0] = static_cast<char>(type);
    descriptor.replace(1, 6, std::string("CD001\x01", 6));
    descriptor.replace(7, rest.size(), rest);
    image.replace(sector++ * kSector, kSector, descriptor);
  };
  put(1, "");
  if (bootable) {
    std::string boot = "EL TORITO SPECIFICATION";
    boot.resize(64, '\0');
    boot += std::string("\x13\x00\x00\x00", 4);  // the boot catalog at sector 19
    put(0, boot);
  }
  put(255, "");
  return image;
}

}  // namespace zarn::hypervisor::testing
