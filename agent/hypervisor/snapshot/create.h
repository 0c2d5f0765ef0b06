// Taking and listing snapshots of a managed VM's root disk.
//
// A snapshot is a full qcow2 copy of the running VM's root disk, made by a
// libvirt push backup into a fully allocated volume of the managed pool
// ("vsnap-<uuid hex>-<key>.qcow2", SnapshotVolumeName) and recorded as a
// <snapshot> entry of the managed metadata.
//
//   SnapshotHost host{.api = api, .conn = conn, .events = DomainJobEvents(), .clock = SystemClock(),
//                     .guest_agent_timeout_seconds = 30, .response_timeout_supported = true};
//   Result<Snapshot> made = CreateSnapshot(ctx, host, uuid, request);
//   Result<std::vector<Snapshot>> all = ListSnapshots(ctx, host, uuid);
//
// Contract:
//   - The request is checked before any libvirt call: the key
//     (snapshot_key, else snapshot_id) of 32 lower-case hex digits, a name
//     of 1 to 160 characters without control characters, a description of
//     at most 1024 bytes, the mode "filesystem" or "crash"; otherwise
//     ErrInvalidRequest "invalid_snapshot".
//   - Every failure before the volume is reserved is marked not applied
//     (unless it is uncertain). From the reservation on, the volume is
//     deleted on the way out while nothing may still write to it; a failed
//     deletion makes the outcome uncertain. Once a backup may run, the
//     volume stays and failures are uncertain, except a backup that libvirt
//     reports failed or cancelled: then the volume is deleted and the
//     failure is "snapshot_backup_failed".
//   - The guest's filesystems are frozen only around the start of the
//     backup, never across the copy.
//   - The entry records the consistency achieved and the volume's capacity;
//     the answer's created_at carries the full clock reading, the entry its
//     whole seconds.
//   - ListSnapshots reads only: entries in metadata order, "ready" when the
//     volume's capacity equals the entry's size, "invalid" when it differs,
//     "missing" without a volume.
//   - Every libvirt handle opened here is released on every way out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/records.h"
#include "agent/hypervisor/snapshot/backup_job.h"
#include "base/context/context.h"
#include "base/error.h"
#include "base/time/time.h"

namespace zarn::hypervisor {

// What the snapshot operations work with on one connection.
struct SnapshotHost {
  const LibvirtApi& api;
  virConnectPtr conn;
  const LibvirtEventBroadcaster& events;  // job-completed events (DomainJobEvents())
  const Clock& clock;
  int64_t guest_agent_timeout_seconds = 0;  // LocalConfig
  bool response_timeout_supported = false;  // the backend's guest-agent time-out flag
  BackupWaitTiming timing = kBackupWaitTiming;
};

// The snapshot key of a request: snapshot_key, else snapshot_id.
std::string SnapshotRequestKey(const SnapshotRequest& request);

// Nothing when the request is valid (see above); else "invalid_snapshot".
Result<void> ValidateSnapshotRequest(const SnapshotRequest& request);

// The path of `volume` when it is a file directly in the target directory
// of `pool`, a dir, fs or netfs pool; else ErrConflict
// "snapshot_pool_unsupported". The reads are translated with "read managed
// storage pool XML" and "read managed volume path".
Result<std::string> DirectManagedVolumePath(const LibvirtApi& api, virStoragePoolPtr pool, virStorageVolPtr volume);

Result<Snapshot> CreateSnapshot(const Context& ctx, const SnapshotHost& host, std::string_view uuid,
                                const SnapshotRequest& request);

Result<std::vector<Snapshot>> ListSnapshots(const Context& ctx, const SnapshotHost& host, std::string_view uuid);

}  // namespace zarn::hypervisor
