// Test support (tests only): the guest agent of a running test guest, seen
// through virsh (an observer independent of the system's own libvirt
// calls), and the report the test guest writes at boot.
//
//   Result<double> seconds = WaitForGuestAgent(uuid, 30.0);
//   Result<std::string> text = ReadGuestFile(uuid, "/run/guest-report");
//   Result<void> written = WriteGuestFile(uuid, "/data/note", "text");
//   GuestReport report = ParseGuestReport(*text);
//   report.Value("hostname"), report.Values("address") ...
//
// Every command names the domain by UUID or name and waits at most
// kGuestAgentCommandSeconds for the agent's answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/tree.h"

namespace zarn::testing {

inline constexpr int kGuestAgentCommandSeconds = 5;

// Runs the guest-agent command `command` (a JSON object such as
// {"execute":"guest-ping"}) and returns the member "return" of the answer.
Result<json::Value> GuestAgentCommand(const std::string& domain, const std::string& command);

// Sends guest-ping until it answers, for at most `limit_seconds`; the
// seconds waited.
Result<double> WaitForGuestAgent(const std::string& domain, double limit_seconds);

// The whole content of file `path` in the guest, read through
// guest-file-open, guest-file-read (base64) and guest-file-close.
Result<std::string> ReadGuestFile(const std::string& domain, const std::string& path);

// Replaces the content of file `path` in the guest with `content`, through
// guest-file-open (mode "w"), guest-file-write and guest-file-close; the
// bytes reach the guest's page cache (a filesystem freeze writes them out).
Result<void> WriteGuestFile(const std::string& domain, const std::string& path, std::string_view content);

// The test guest's /run/guest-report: "key=value" lines in order, a list
// repeating its key (scripts/guest-image.d/init describes the keys).
class GuestReport {
 public:
  // The first value of `key`, if any.
  std::optional<std::string> Value(std::string_view key) const;
  // Every value of `key`, in order.
  std::vector<std::string> Values(std::string_view key) const;

  std::vector<std::pair<std::string, std::string>> lines;
};

// Lines without "=" are ignored.
GuestReport ParseGuestReport(std::string_view text);

}  // namespace zarn::testing
