// Owning handles for libvirt objects, released on every way out.
//
// A LibvirtHandle holds one libvirt pointer and the table function that
// releases it (virDomainFree, virConnectClose, ...). It is move-only and
// releases on destruction; `Release()` hands the pointer over to the caller.
//
//   Domain domain = OwnDomain(api, api.virDomainLookupByUUIDString(conn, uuid));
//   if (!domain) return Fail(CaptureLibvirtError(api, "virDomainLookupByUUIDString"));
//   ... domain.get() ...                         // freed when `domain` dies
//
// Arrays that libvirt allocates for list calls (virConnectListAllDomains and
// the like) are taken apart by OwnList(): every element becomes its own
// handle and the array itself is freed at once. Strings that libvirt returns
// for the caller to free (XML documents, paths) are copied out and freed by
// TakeLibvirtString().
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/hypervisor/libvirt/api.h"

namespace zarn::hypervisor {

template <class Pointer>
class LibvirtHandle {
 public:
  using ReleaseFunction = int (*)(Pointer);

  LibvirtHandle() = default;
  // Owns `pointer` (may be null) and releases it with `release`.
  LibvirtHandle(Pointer pointer, ReleaseFunction release) : pointer_(pointer), release_(release) {}
  ~LibvirtHandle() { Reset(); }

  LibvirtHandle(LibvirtHandle&& other) noexcept
      : pointer_(std::exchange(other.pointer_, nullptr)), release_(other.release_) {}
  LibvirtHandle& operator=(LibvirtHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      pointer_ = std::exchange(other.pointer_, nullptr);
      release_ = other.release_;
    }
    return *this;
  }
  LibvirtHandle(const LibvirtHandle&) = delete;
  LibvirtHandle& operator=(const LibvirtHandle&) = delete;

  Pointer get() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

  // Gives up ownership without releasing.
  Pointer Release() { return std::exchange(pointer_, nullptr); }

  // Releases now (if held). libvirt's release functions fail only for
  // invalid pointers, so their result is not reported.
  void Reset() {
    if (pointer_ != nullptr && release_ != nullptr) release_(pointer_);
    pointer_ = nullptr;
  }

 private:
  Pointer pointer_ = nullptr;
  ReleaseFunction release_ = nullptr;
};

using Connection = LibvirtHandle<virConnectPtr>;
using Domain = LibvirtHandle<virDomainPtr>;
using DomainSnapshot = LibvirtHandle<virDomainSnapshotPtr>;
using DomainCheckpoint = LibvirtHandle<virDomainCheckpointPtr>;
using Network = LibvirtHandle<virNetworkPtr>;
using NetworkFilter = LibvirtHandle<virNWFilterPtr>;
using StoragePool = LibvirtHandle<virStoragePoolPtr>;
using StorageVolume = LibvirtHandle<virStorageVolPtr>;
using Stream = LibvirtHandle<virStreamPtr>;

inline Connection OwnConnection(const LibvirtApi& api, virConnectPtr p) { return {p, api.virConnectClose}; }
inline Domain OwnDomain(const LibvirtApi& api, virDomainPtr p) { return {p, api.virDomainFree}; }
inline DomainSnapshot OwnDomainSnapshot(const LibvirtApi& api, virDomainSnapshotPtr p) {
  return {p, api.virDomainSnapshotFree};
}
inline DomainCheckpoint OwnDomainCheckpoint(const LibvirtApi& api, virDomainCheckpointPtr p) {
  return {p, api.virDomainCheckpointFree};
}
inline Network OwnNetwork(const LibvirtApi& api, virNetworkPtr p) { return {p, api.virNetworkFree}; }
inline NetworkFilter OwnNetworkFilter(const LibvirtApi& api, virNWFilterPtr p) { return {p, api.virNWFilterFree}; }
inline StoragePool OwnStoragePool(const LibvirtApi& api, virStoragePoolPtr p) { return {p, api.virStoragePoolFree}; }
inline StorageVolume OwnStorageVolume(const LibvirtApi& api, virStorageVolPtr p) { return {p, api.virStorageVolFree}; }
inline Stream OwnStream(const LibvirtApi& api, virStreamPtr p) { return {p, api.virStreamFree}; }

// Takes over an array of `count` objects from a libvirt list call: each
// element is owned by one handle and the array is freed before returning.
// A negative count (the call failed) or a null array gives an empty list.
template <class Pointer>
std::vector<LibvirtHandle<Pointer>> OwnList(Pointer* array, int count,
                                            typename LibvirtHandle<Pointer>::ReleaseFunction release) {
  std::vector<LibvirtHandle<Pointer>> handles;
  if (array == nullptr) return handles;
  if (count > 0) handles.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) handles.emplace_back(array[i], release);
  std::free(array);
  return handles;
}

// Copies a string that libvirt allocated for the caller and frees it.
// A null pointer (the call failed) gives std::nullopt.
inline std::optional<std::string> TakeLibvirtString(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  std::free(text);
  return copy;
}

}  // namespace zarn::hypervisor
