// Test support (tests only): a libvirt table of fakes over an in-memory
// host, for the capability probes and network selector tests.
//
//   FakeHost& host = ResetFakeHost();
//   host.networks["default"] = true;                 // an active network
//   CapabilityCheck check = ProbeNWFilterApi(FakeLibvirt(), FakeConnection());
//   EXPECT_EQ(host.live_handles, 0);                 // every handle released
//
// Each handle the fakes return is a heap object counted in live_handles
// until its libvirt release function runs. Failures set libvirt's last
// error (read by CaptureLibvirtError) with the code libvirt would use.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/libvirt/api.h"

namespace zarn::hypervisor::testing {

// The defaults describe a healthy pool, so a test changes only the property it is about. A
// negative value in persistent, active or autostart makes the matching call fail, see PoolAnswer.
struct FakePool {
  std::string xml;  // the pool document
  int persistent = 1;
  int active = 1;
  int autostart = 1;
  int state = VIR_STORAGE_POOL_RUNNING;
  // 1 GiB free, against the fixed capacity of 10 GiB that PoolInfo reports.
  unsigned long long available = 1ULL << 30;
  bool xml_fails = false;
  bool info_fails = false;
};

// All state behind the fakes: what exists on the host, which calls fail, and what the code under
// test did. The maps are ordered, so lists come out sorted by name whatever order a test adds
// entries in.
struct FakeHost {
  std::map<std::string, FakePool> pools;
  std::map<std::string, bool> networks;      // name -> active
  std::map<std::string, std::string> filters;  // name -> document
  std::optional<std::string> domain_caps;    // absent: the call fails
  bool list_networks_fails = false;
  bool list_filters_fails = false;
  bool filter_xml_fails = false;
  // A name virNetworkGetName cannot read.
  std::string unreadable_network_name;

  // Raised by NewHandle and lowered by FreeHandle. Above 0 at the end of a test means a leaked
  // handle, below 0 a release too many.
  int live_handles = 0;
  int domain_caps_calls = 0;
  std::string domain_caps_arguments;  // "emulator|arch|machine|virttype|flags"
  virError last_error{};
};

// One object for the whole program, as the inline keyword gives every translation unit the same
// variable. Nothing locks it, so the fakes belong on one thread.
inline FakeHost fake_host;

// Clears data, failure switches, counters and the last error in place, so references from earlier
// calls stay valid. Handles still held are not freed; releasing one after a reset takes
// live_handles below 0.
inline FakeHost& ResetFakeHost() {
  fake_host = FakeHost{};
  return fake_host;
}

// What every fake handle points to.
struct FakeObject {
  std::string name;
};

// A unique non-null address to pass around. The fakes ignore their connection argument, and
// nothing may read through this pointer as a real connection.
inline virConnectPtr FakeConnection() {
  static char connection;
  return reinterpret_cast<virConnectPtr>(&connection);
}

namespace fake_internal {

// libvirt's handle types are opaque to callers, so the pointer can lead to a FakeObject instead.
// Only functions of this table may receive it.
template <class Pointer>
Pointer NewHandle(const std::string& name) {
  ++fake_host.live_handles;
  return reinterpret_cast<Pointer>(new FakeObject{name});
}

// Serves pools, networks and filters alike, since each handle is a FakeObject underneath. There is
// no reference count: one call deletes the object, and names obtained through NameOf or
// NetworkName die with it.
template <class Pointer>
int FreeHandle(Pointer handle) {
  --fake_host.live_handles;
  delete reinterpret_cast<FakeObject*>(handle);
  return 0;
}

template <class Pointer>
const std::string& NameOf(Pointer handle) {
  return reinterpret_cast<FakeObject*>(handle)->name;
}

// Starts from an empty record so nothing of an earlier failure remains; the message pointer stays
// null and only code and domain are set.
inline void SetError(int code) {
  fake_host.last_error = virError{};
  fake_host.last_error.code = code;
  fake_host.last_error.domain = VIR_FROM_NONE;
}

// Allocated with malloc, because callers release strings from libvirt with free.
inline char* Duplicate(const std::string& text) { return strdup(text.c_str()); }

// Looks the pool up by name on each call, so an open handle sees later changes to the map and gets
// null once the pool is removed from it.
inline FakePool* PoolOf(virStoragePoolPtr pool) {
  auto found = fake_host.pools.find(NameOf(pool));
  return found == fake_host.pools.end() ? nullptr : &found->second;
}

// Copies `names` into a malloc'ed array of new handles, as libvirt does.
template <class Pointer>
int ListOf(const std::vector<std::string>& names, Pointer** out) {
  // One zeroed element more than there are names: it ends the list with a null and keeps the
  // allocation non-empty for an empty list. The caller owns the array and each handle in it.
  auto* array = static_cast<Pointer*>(std::calloc(names.size() + 1, sizeof(Pointer)));
  for (size_t i = 0; i < names.size(); ++i) array[i] = NewHandle<Pointer>(names[i]);
  *out = array;
  return static_cast<int>(names.size());
}

// Points into the host's own record, which the next failure or reset overwrites. It is not null
// even without a failure; the code is 0 then.
inline virErrorPtr LastError() { return &fake_host.last_error; }
inline void ResetLastError() { fake_host.last_error = virError{}; }

inline char* GetDomainCapabilities(virConnectPtr, const char* emulator, const char* arch, const char* machine,
                                   const char* virttype, unsigned int flags) {
  ++fake_host.domain_caps_calls;
  // Recorded before the failure test, so failing calls are logged too. A null emulator with
  // "x86_64", "q35", "kvm" and flags 0 gives "(null)|x86_64|q35|kvm|0". The other strings must not
  // be null.
  fake_host.domain_caps_arguments = std::string(emulator == nullptr ? "(null)" : emulator) + "|" + arch + "|" +
                                    machine + "|" + virttype + "|" + std::to_string(flags);
  if (!fake_host.domain_caps) {
    SetError(VIR_ERR_OPERATION_UNSUPPORTED);
    return nullptr;
  }
  return Duplicate(*fake_host.domain_caps);
}

// ---- storage pools ----

inline virStoragePoolPtr PoolLookup(virConnectPtr, const char* name) {
  // A failed lookup creates no handle, so live_handles stays unchanged and the caller has nothing
  // to release.
  if (!fake_host.pools.contains(name)) {
    SetError(VIR_ERR_NO_STORAGE_POOL);
    return nullptr;
  }
  return NewHandle<virStoragePoolPtr>(name);
}

inline char* PoolXml(virStoragePoolPtr pool, unsigned int) {
  FakePool* found = PoolOf(pool);
  if (found == nullptr || found->xml_fails) {
    SetError(VIR_ERR_INTERNAL_ERROR);
    return nullptr;
  }
  return Duplicate(found->xml);
}

// The member pointer selects which field to answer with, which lets three calls share one failure
// path: a pool that is gone or a negative field sets the error and returns -1.
inline int PoolAnswer(virStoragePoolPtr pool, int FakePool::*field) {
  FakePool* found = PoolOf(pool);
  if (found == nullptr || found->*field < 0) {
    SetError(VIR_ERR_INTERNAL_ERROR);
    return -1;
  }
  return found->*field;
}

inline int PoolIsPersistent(virStoragePoolPtr pool) { return PoolAnswer(pool, &FakePool::persistent); }
inline int PoolIsActive(virStoragePoolPtr pool) { return PoolAnswer(pool, &FakePool::active); }
// Unlike the two calls above, the return value is only a status here; the setting itself goes out
// through the pointer, which is left untouched on failure.
inline int PoolAutostart(virStoragePoolPtr pool, int* autostart) {
  int answer = PoolAnswer(pool, &FakePool::autostart);
  if (answer < 0) return -1;
  *autostart = answer;
  return 0;
}

inline int PoolInfo(virStoragePoolPtr pool, virStoragePoolInfoPtr info) {
  FakePool* found = PoolOf(pool);
  if (found == nullptr || found->info_fails) {
    SetError(VIR_ERR_INTERNAL_ERROR);
    return -1;
  }
  // Only state and available follow the pool; capacity and allocation are the same for each one.
  info->state = found->state;
  info->capacity = 10ULL << 30;
  info->allocation = 0;
  info->available = found->available;
  return 0;
}

// ---- networks ----

inline int ListNetworks(virConnectPtr, virNetworkPtr** out, unsigned int flags) {
  if (fake_host.list_networks_fails) {
    SetError(VIR_ERR_INTERNAL_ERROR);
    return -1;
  }
  std::vector<std::string> names;
  for (const auto& [name, active] : fake_host.networks) {
    // Inactive networks are left out only when the caller asks for active ones. With "default"
    // active and "lab" inactive, the ACTIVE flag lists one network and flags of 0 list both.
    if (active || (flags & VIR_CONNECT_LIST_NETWORKS_ACTIVE) == 0) names.push_back(name);
  }
  return ListOf(names, out);
}

inline virNetworkPtr NetworkLookup(virConnectPtr, const char* name) {
  if (!fake_host.networks.contains(name)) {
    SetError(VIR_ERR_NO_NETWORK);
    return nullptr;
  }
  return NewHandle<virNetworkPtr>(name);
}

// at() throws when a test removes the network while a handle to it is open.
inline int NetworkIsActive(virNetworkPtr network) { return fake_host.networks.at(NameOf(network)) ? 1 : 0; }

// The string belongs to the handle: the caller must not free it, and it is valid until the handle
// is released.
inline const char* NetworkName(virNetworkPtr network) {
  const std::string& name = NameOf(network);
  if (name == fake_host.unreadable_network_name) return nullptr;
  return name.c_str();
}

// ---- network filters ----

inline int ListFilters(virConnectPtr, virNWFilterPtr** out, unsigned int) {
  if (fake_host.list_filters_fails) {
    SetError(VIR_ERR_INTERNAL_ERROR);
    return -1;
  }
  std::vector<std::string> names;
  for (const auto& entry : fake_host.filters) names.push_back(entry.first);
  return ListOf(names, out);
}

inline virNWFilterPtr FilterLookup(virConnectPtr, const char* name) {
  if (!fake_host.filters.contains(name)) {
    SetError(VIR_ERR_NO_NWFILTER);
    return nullptr;
  }
  return NewHandle<virNWFilterPtr>(name);
}

inline char* FilterXml(virNWFilterPtr filter, unsigned int) {
  if (fake_host.filter_xml_fails) {
    SetError(VIR_ERR_INTERNAL_ERROR);
    return nullptr;
  }
  return Duplicate(fake_host.filters.at(NameOf(filter)));
}

}  // namespace fake_internal

// The table of fakes (only the entries the probes use are set).
inline const LibvirtApi& FakeLibvirt() {
  // Built once, on first use, and constant after that. It holds functions only, while their data
  // lives in fake_host, so a reset needs no new table.
  static const LibvirtApi api = [] {
    using namespace fake_internal;
    LibvirtApi table;
    table.virGetLastError = &LastError;
    table.virResetLastError = &ResetLastError;
    table.virConnectGetDomainCapabilities = &GetDomainCapabilities;
    table.virStoragePoolLookupByName = &PoolLookup;
    table.virStoragePoolGetXMLDesc = &PoolXml;
    table.virStoragePoolIsPersistent = &PoolIsPersistent;
    table.virStoragePoolIsActive = &PoolIsActive;
    table.virStoragePoolGetAutostart = &PoolAutostart;
    table.virStoragePoolGetInfo = &PoolInfo;
    table.virStoragePoolFree = &FreeHandle<virStoragePoolPtr>;
    table.virConnectListAllNetworks = &ListNetworks;
    table.virNetworkLookupByName = &NetworkLookup;
    table.virNetworkIsActive = &NetworkIsActive;
    table.virNetworkGetName = &NetworkName;
    table.virNetworkFree = &FreeHandle<virNetworkPtr>;
    table.virConnectListAllNWFilters = &ListFilters;
    table.virNWFilterLookupByName = &FilterLookup;
    table.virNWFilterGetXMLDesc = &FilterXml;
    table.virNWFilterFree = &FreeHandle<virNWFilterPtr>;
    return table;
  }();
  return api;
}

// A dir pool document with this target.
inline std::string DirPoolXml(const std::string& name, const std::string& target, const std::string& type = "dir") {
  // The values go in without XML escaping, so callers pass text free of markup characters. Another
  // type gives a pool document that is not a directory pool.
  return "<pool type='" + type + "'><name>" + name + "</name><target><path>" + target + "</path></target></pool>";
}

// The "clean-traffic" filter as libvirt ships it (shortened).
inline std::string CleanTrafficXml(const std::string& name = "clean-traffic") {
  // Only the name attribute varies; UUID and filter references stay the same under a different
  // name.
  return "<filter name='" + name +
         "' chain='root'><uuid>4a4a2f4e-0000-4000-8000-000000000001</uuid>"
         "<filterref filter='no-mac-spoofing'/><filterref filter='no-ip-spoofing'/></filter>";
}

}  // namespace zarn::hypervisor::testing
