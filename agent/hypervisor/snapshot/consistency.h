// Snapshot consistency through the QEMU guest agent: freezing the guest's
// filesystems for the start of a backup, with the fallbacks to a
// crash-consistent copy.
//
//   LibvirtSnapshotGuestAgent agent(api, domain.get());
//   Result<SnapshotConsistency> prepared =
//       PrepareSnapshotConsistency(agent, request.consistency_mode, local.guest_agent_timeout_seconds, supported);
//   ... start the backup ...
//   if (prepared->frozen) ... thaw at once ...
//
// Contract:
//   - "filesystem" becomes "crash" without error when the response time-out
//     is unsupported by the libvirt in use, when the agent is not there
//     (ping refused with 86, 74 or 112) or when setting its time-out is
//     refused (3, 84 or 74). The achieved mode is what is recorded.
//   - The guest is frozen only when the result says so; a failed freeze is
//     followed by a thaw, so a failure never leaves it frozen unless the
//     error is uncertain.
//   - Any other libvirt failure is translated with the step named.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The view of a libvirt domain the consistency preparation uses. Each call
// returns libvirt's own (untranslated) failure.
class SnapshotGuestAgent {
 public:
  virtual ~SnapshotGuestAgent() = default;
  virtual Result<void> AgentSetResponseTimeout(int timeout_seconds) = 0;  // flags 0
  virtual Result<void> FSFreeze() = 0;                                     // every filesystem, flags 0
  virtual Result<void> FSThaw() = 0;                                       // every filesystem, flags 0
  virtual Result<std::string> QemuAgentCommand(const std::string& command, int timeout_seconds) = 0;
};

// SnapshotGuestAgent over a libvirt domain handle, which stays the caller's.
class LibvirtSnapshotGuestAgent : public SnapshotGuestAgent {
 public:
  LibvirtSnapshotGuestAgent(const LibvirtApi& api, virDomainPtr domain) : api_(api), domain_(domain) {}
  Result<void> AgentSetResponseTimeout(int timeout_seconds) override;
  Result<void> FSFreeze() override;
  Result<void> FSThaw() override;
  Result<std::string> QemuAgentCommand(const std::string& command, int timeout_seconds) override;

 private:
  const LibvirtApi& api_;
  virDomainPtr domain_;
};

struct SnapshotConsistency {
  std::string mode;  // "filesystem" or "crash": what was achieved
  bool frozen = false;
};

// The agent's ping: {"execute":"guest-ping"}.
inline constexpr std::string_view kGuestPingCommand = R"({"execute":"guest-ping"})";
// How long the ping may take.
inline constexpr int kGuestPingTimeoutSeconds = 5;

// True when `error` carries libvirt code 86, 74 or 112: no agent to ask.
bool SnapshotGuestAgentProbeUnavailable(const Error& error);
// True when `error` carries libvirt code 3, 84 or 74.
bool SnapshotGuestAgentTimeoutUnsupported(const Error& error);

// A mode other than "filesystem" is returned unchanged. For "filesystem":
// the fallbacks above, else ping, set the response time-out and freeze.
// A failed freeze is thawed: ErrConflict "snapshot_filesystem_freeze_failed"
// when the thaw worked, an uncertain error when it failed too.
Result<SnapshotConsistency> PrepareSnapshotConsistency(SnapshotGuestAgent& agent, std::string_view mode,
                                                       int64_t guest_agent_timeout_seconds,
                                                       bool response_timeout_supported);

}  // namespace zarn::hypervisor
