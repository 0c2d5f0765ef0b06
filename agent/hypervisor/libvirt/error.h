// LibvirtError: one failed libvirt call, captured as an error value.
//
// libvirt keeps the last error of each thread in thread-local storage, and
// the next libvirt call on that thread may overwrite it. So a failure is
// captured on the failing thread right after the call returns, before any
// other libvirt call:
//
//   virDomainPtr domain = api.virDomainLookupByUUIDString(conn, uuid);
//   if (domain == nullptr) {
//     return Fail(CaptureLibvirtError(api, "virDomainLookupByUUIDString"));
//   }
//
// The captured node keeps libvirt's error number (virErrorNumber), its error
// domain (virErrorDomain) and its message; LibvirtErrorCode() finds the
// number anywhere in a wrapped chain, which is what the error translation
// (libvirt/error_translation.h) keys on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "base/error.h"

namespace zarn::hypervisor {

class LibvirtError : public ErrorNode {
 public:
  // `call` names the libvirt function that failed (for the text only).
  LibvirtError(std::string_view call, int code, int domain, std::string message);

  int code() const { return code_; }
  int domain() const { return domain_; }
  // libvirt's own message; may be empty.
  const std::string& libvirt_message() const { return libvirt_message_; }

 private:
  int code_;
  int domain_;
  std::string libvirt_message_;
};

// Builds a LibvirtError from libvirt's last error on this thread. When
// libvirt recorded none, the code is 0 (VIR_ERR_OK) and the message says so.
Error CaptureLibvirtError(const LibvirtApi& api, std::string_view call);

// A LibvirtError with the given fields, for tests and for failures that are
// reported by other means (a callback's error argument).
Error MakeLibvirtError(std::string_view call, int code, int domain, std::string message);

// The libvirt error number of the first LibvirtError in `error`'s chain.
std::optional<int> LibvirtErrorCode(const Error& error);

}  // namespace zarn::hypervisor
