/*
 * Turns a requested consistency mode into what the guest can deliver, over a thin adapter that
 * maps libvirt's negative return codes and missing strings to Result errors. The adapter passes
 * libvirt's failure on untranslated, because PrepareSnapshotConsistency picks between fallback and
 * failure by the raw code. For "filesystem" the order is ping, response time-out, freeze; a
 * refusal in the first two steps can still end in a crash-consistent copy, while a refused freeze
 * is an error. When the result says frozen, the caller owes the guest a thaw.
 */
#include "agent/hypervisor/snapshot/consistency.h"

#include <limits>
#include <optional>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/snapshot/outcome.h"

namespace zarn::hypervisor {
namespace {

constexpr int kAgentCommandTimeout = 112;  // VIR_ERR_AGENT_COMMAND_TIMEOUT
constexpr int kAgentUnresponsive = 86;     // VIR_ERR_AGENT_UNRESPONSIVE
constexpr int kArgumentUnsupported = 74;   // VIR_ERR_ARGUMENT_UNSUPPORTED
constexpr int kNoSupport = 3;              // VIR_ERR_NO_SUPPORT

// An error that carries no libvirt code matches nothing, so the callers below treat it as a real
// failure and not as a reason to fall back.
bool HasCode(const Error& error, std::initializer_list<int> codes) {
  const std::optional<int> code = LibvirtErrorCode(error);
  if (!code) return false;
  for (int wanted : codes) {
    if (*code == wanted) return true;
  }
  return false;
}

// Shared answer of the three fallbacks. It is not frozen, so a caller that gets it has nothing to
// thaw.
const SnapshotConsistency kCrash{.mode = "crash", .frozen = false};

}  // namespace

Result<void> LibvirtSnapshotGuestAgent::AgentSetResponseTimeout(int timeout_seconds) {
  if (api_.virDomainAgentSetResponseTimeout(domain_, timeout_seconds, 0) < 0) {
    return Fail(CaptureLibvirtError(api_, "virDomainAgentSetResponseTimeout"));
  }
  return {};
}

Result<void> LibvirtSnapshotGuestAgent::FSFreeze() {
  if (api_.virDomainFSFreeze(domain_, nullptr, 0, 0) < 0) return Fail(CaptureLibvirtError(api_, "virDomainFSFreeze"));
  return {};
}

Result<void> LibvirtSnapshotGuestAgent::FSThaw() {
  if (api_.virDomainFSThaw(domain_, nullptr, 0, 0) < 0) return Fail(CaptureLibvirtError(api_, "virDomainFSThaw"));
  return {};
}

Result<std::string> LibvirtSnapshotGuestAgent::QemuAgentCommand(const std::string& command, int timeout_seconds) {
  std::optional<std::string> answer =
      TakeLibvirtString(api_.virDomainQemuAgentCommand(domain_, command.c_str(), timeout_seconds, 0));
  if (!answer) return Fail(CaptureLibvirtError(api_, "virDomainQemuAgentCommand"));
  return *answer;
}

bool SnapshotGuestAgentProbeUnavailable(const Error& error) {
  return HasCode(error, {kAgentUnresponsive, kArgumentUnsupported, kAgentCommandTimeout});
}

bool SnapshotGuestAgentTimeoutUnsupported(const Error& error) {
  return HasCode(error, {kNoSupport, kLibvirtOperationUnsupported, kArgumentUnsupported});
}

Result<SnapshotConsistency> PrepareSnapshotConsistency(SnapshotGuestAgent& agent, std::string_view mode,
                                                       int64_t guest_agent_timeout_seconds,
                                                       bool response_timeout_supported) {
  // Other modes pass through unchecked and without touching the agent; the creation path has
  // already limited them to "crash".
  if (mode != "filesystem") return SnapshotConsistency{.mode = std::string(mode), .frozen = false};
  if (!response_timeout_supported) return kCrash;

  // The ping runs before anything changes in the guest, so an absent agent costs at most the short
  // ping time-out and leaves nothing to undo.
  if (Result<std::string> ping = agent.QemuAgentCommand(std::string(kGuestPingCommand), kGuestPingTimeoutSeconds);
      !ping) {
    if (SnapshotGuestAgentProbeUnavailable(ping.error())) return kCrash;
    return Fail(TranslateLibvirtError("probe QEMU guest agent for filesystem snapshot", ping.error()));
  }
  // libvirt takes an int; a configured time-out beyond it waits as long as
  // libvirt can.
  const int timeout = guest_agent_timeout_seconds > std::numeric_limits<int>::max()
                          ? std::numeric_limits<int>::max()
                          : static_cast<int>(guest_agent_timeout_seconds);
  // Set before the freeze so that the wait for the agent's answer is already bounded when the
  // guest stops writing.
  if (Result<void> set = agent.AgentSetResponseTimeout(timeout); !set) {
    if (SnapshotGuestAgentTimeoutUnsupported(set.error())) return kCrash;
    return Fail(TranslateLibvirtError("set QEMU guest agent response timeout for filesystem snapshot", set.error()));
  }

  Result<void> frozen = agent.FSFreeze();
  if (frozen) return SnapshotConsistency{.mode = "filesystem", .frozen = true};
  const Error freeze_failed = NewError(ErrConflict(), "snapshot_filesystem_freeze_failed",
                                       "QEMU guest agent could not freeze guest filesystems", frozen.error());
  // A freeze that reports failure may still have frozen some filesystems, so the thaw is sent
  // regardless.
  Result<void> thawed = agent.FSThaw();
  if (thawed) return Fail(freeze_failed);
  // With both calls failed the guest's state is unknown, hence uncertain; both errors are joined
  // to keep the cause.
  return Fail(AsUncertain(*
      Join({freeze_failed, MutationLibvirtError("thaw guest filesystems after ambiguous freeze", thawed.error())})));
}

}  // namespace zarn::hypervisor
