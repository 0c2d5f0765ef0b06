/*
 * Turns a failed libvirt call into an error value and reads the libvirt number back out of a
 * wrapped chain. The text is composed once, at construction, while number, domain and message are
 * also kept as separate fields.
 */
#include "agent/hypervisor/libvirt/error.h"

#include <utility>

#include <fmt/format.h>

namespace zarn::hypervisor {
namespace {

std::string LibvirtErrorText(std::string_view call, int code, int domain, std::string_view message) {
  if (message.empty()) return fmt::format("{}: libvirt error {} (domain {})", call, code, domain);
  return fmt::format("{}: {} (libvirt error {}, domain {})", call, message, code, domain);
}

}  // namespace

// The base is initialised before the members, so LibvirtErrorText reads `message` before the last
// initialiser moves it away.
LibvirtError::LibvirtError(std::string_view call, int code, int domain, std::string message)
    : ErrorNode(LibvirtErrorText(call, code, domain, message)),
      code_(code),
      domain_(domain),
      libvirt_message_(std::move(message)) {}

Error MakeLibvirtError(std::string_view call, int code, int domain, std::string message) {
  return MakeError<LibvirtError>(call, code, domain, std::move(message));
}

Error CaptureLibvirtError(const LibvirtApi& api, std::string_view call) {
  virErrorPtr last = api.virGetLastError();
  if (last == nullptr) return MakeLibvirtError(call, VIR_ERR_OK, VIR_FROM_NONE, "libvirt reported no error");
  // Copied because libvirt owns the text and may overwrite it; a null message becomes empty, which
  // selects the shorter format.
  std::string message = last->message != nullptr ? std::string(last->message) : std::string();
  return MakeLibvirtError(call, last->code, last->domain, std::move(message));
}

std::optional<int> LibvirtErrorCode(const Error& error) {
  const LibvirtError* found = FindNode<LibvirtError>(error);
  if (found == nullptr) return std::nullopt;
  return found->code();
}

}  // namespace zarn::hypervisor
