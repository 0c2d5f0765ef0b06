// Test support (tests only): the bookkeeping of an in-memory libvirt host
// that answers through a table of fake functions.
//
//   struct FakeHost : testing::FakeLibvirtCalls {
//     std::map<std::string, FakeVolume> volumes;  // what the host holds
//   };
//   FakeHost* host = nullptr;  // set by the fixture
//
//   virStoragePoolPtr FakePoolLookupByName(virConnectPtr, const char* name) {
//     if (host->Fails("virStoragePoolLookupByName", name)) return nullptr;
//     return host->Handle<virStoragePoolPtr>(new FakePoolHandle{name});
//   }
//
// A test scripts failures per libvirt function in `failures`, reads the
// calls made in `calls`, and checks at its end that `live_handles` is 0.
// The fake functions report errors the way libvirt does: they set
// `last_error`, which virGetLastError returns.
#pragma once

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace zarn::hypervisor::testing {

// Makes a call fail with libvirt error `code` after `successes` calls that
// succeed.
struct FakeFailure {
  int code = 0;
  int successes = 0;
};

// What the fake's storage pool and volume handles point at.
struct FakePoolHandle {
  std::string pool;
};
struct FakeVolumeHandle {
  std::string pool;
  std::string name;
};

// The object behind a handle the fake handed out.
template <class Object, class Pointer>
Object& Of(Pointer pointer) {
  return *reinterpret_cast<Object*>(pointer);
}

struct FakeLibvirtCalls {
  std::map<std::string, FakeFailure> failures;  // by libvirt function name
  std::vector<std::string> calls;               // "<function> <subject>"
  int live_handles = 0;                         // handed out, not yet freed
  int error_domain = VIR_FROM_NONE;             // of every error set

  virError last_error{};
  std::string last_message;

  // Sets libvirt error `code` as the last error; returns -1, what a failed
  // libvirt call returns.
  int SetError(int code) {
    last_message = "fake libvirt failure " + std::to_string(code);
    last_error.code = code;
    last_error.domain = error_domain;
    last_error.message = last_message.data();
    return -1;
  }

  // Records the call of `function` on `subject`; true when it is to fail
  // (the error is then set).
  bool Fails(const std::string& function, const std::string& subject) {
    calls.push_back(function + " " + subject);
    auto found = failures.find(function);
    if (found == failures.end()) return false;
    if (found->second.successes > 0) {
      --found->second.successes;
      return false;
    }
    SetError(found->second.code);
    return true;
  }

  // True when `call` ("<function> <subject>") was made.
  bool Called(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }

  // Hands `object` out as a libvirt handle.
  template <class Pointer, class Object>
  Pointer Handle(Object* object) {
    ++live_handles;
    return reinterpret_cast<Pointer>(object);
  }

  // Frees a handle Handle gave out; returns 0.
  template <class Object, class Pointer>
  int Free(Pointer pointer) {
    --live_handles;
    delete &Of<Object>(pointer);
    return 0;
  }
};

}  // namespace zarn::hypervisor::testing
