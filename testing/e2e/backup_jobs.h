// The backup jobs of a running guest seen and steered from outside the
// agent, for live and end-to-end tests of snapshots: a root disk filled
// with a pattern before the guest starts (so a copy has data to move), the
// QEMU job of a running backup found and slowed down (so a test can act
// while it runs), and libvirt's view of the current and the last completed
// job as `virsh domjobinfo` prints it.
//
//   FillImage(root_path, 0x5a, 1 << 30);                       // guest shut off
//   Result<std::string> job = ThrottleBackupOnceRunning(uuid, 1 << 20, 60s);
//   ... the backup now takes minutes ...
//   Virsh("domjobabort " + uuid);
//   WaitForNoDomainJob(uuid, 60s);
//   DomainJobInfo(uuid, DomainJobView::kLastCompletedKept)     // "Cancelled", "Backup"
//
// The throttle goes through the QEMU monitor (`virsh qemu-monitor-command`,
// which marks the domain tainted): libvirt offers no bandwidth for a push
// backup. Every wait is bounded by its timeout and polls, so a slow host
// only makes it slower.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace zarn::testing {

// Writes `length` bytes of `pattern` from offset 0 into the qcow2 image at
// `path` with qemu-io. The image must not be in use.
Result<void> FillImage(const std::string& path, uint8_t pattern, uint64_t length);

// True when qemu-io reads `length` bytes of `pattern` from offset 0 of the
// qcow2 image at `path` (opened read-only, sharing its lock).
Result<bool> ImageHoldsPattern(const std::string& path, uint8_t pattern, uint64_t length);

// Waits up to `timeout` for a QEMU backup job of domain `uuid`, then limits
// its speed to `bytes_per_second`; the job's QEMU id. Fails when no backup
// job showed (also when one ran and ended between two looks).
Result<std::string> ThrottleBackupOnceRunning(const std::string& uuid, uint64_t bytes_per_second,
                                              std::chrono::milliseconds timeout);

// Waits up to `timeout` until libvirt reports no current job for `uuid`.
Result<void> WaitForNoDomainJob(const std::string& uuid, std::chrono::milliseconds timeout);

// What `virsh domjobinfo` prints of a domain's job: the current one, or
// the retained statistics of the last completed one, read without
// discarding them (--completed --keep-completed).
enum class DomainJobView { kCurrent, kLastCompletedKept };
struct DomainJobInfo {
  std::string type;       // "None", "Unbounded", "Completed", "Failed", "Cancelled", ...
  std::string operation;  // "Backup", ...; empty when not reported
};
Result<DomainJobInfo> ReadDomainJobInfo(const std::string& uuid, DomainJobView view);

}  // namespace zarn::testing
