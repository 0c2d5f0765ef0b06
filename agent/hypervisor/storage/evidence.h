// The absence proof of a volume in a directory storage pool.
//
// libvirt's word alone does not prove that a volume is gone: the proof
// refreshes the pool, asks libvirt for the volume, and then looks for the
// volume's file in the pool's directory without following links. A file
// that libvirt does not list (a dangling link, a FIFO, anything its refresh
// skips) still counts as present. The proof reads only; the refresh is its
// one effect on libvirt.
//
//   Result<bool> absent = DirPoolVolumeAbsent(api, pool.get(), "vm-1-root.qcow2");
//   if (!absent) return Fail(absent.error());   // "storage_absence_unconfirmed"
//   if (!*absent) ...                            // still present
//
// Every failure of the proof reaches the caller as the cause of one
// unavailable error, "storage_absence_unconfirmed", so a failed proof never
// reads as absence.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The plain failures of DirPoolVolumePath, compared by identity.
const Error& UnsafeVolumeName();          // "storage volume name is not a safe filename"
const Error& UnsupportedDirPool();        // "storage pool is not a supported dir pool"
const Error& InvalidDirPoolTarget();      // "storage dir pool target is invalid"
const Error& VolumePathEscapesTarget();   // "storage volume path escapes the pool target"

// The path of the volume `name` in the directory pool described by
// `pool_xml`: the pool's clean target path joined with the name. Fails with
// one of the errors above, or "parse storage pool XML: <error>".
Result<std::string> DirPoolVolumePath(std::string_view pool_xml, std::string_view name);

// The four reads the proof makes, so tests can stand in for libvirt and
// the file system.
struct DirPoolAbsenceSteps {
  // Refreshes the pool's view of its directory.
  std::function<Result<void>()> refresh_pool;
  // True when libvirt lists the volume; false, without error, when libvirt
  // says there is no such volume.
  std::function<Result<bool>()> volume_listed;
  // The pool's XML document.
  std::function<Result<std::string>()> read_pool_xml;
  // True when something exists at the path (a final link is not followed);
  // false, without error, when nothing does.
  std::function<Result<bool>(const std::string& path)> file_exists;
};

// True when the volume is proven absent; false when it is present; an
// error (unwrapped) when the proof could not be made.
Result<bool> ProveDirPoolVolumeAbsent(std::string_view name, const DirPoolAbsenceSteps& steps);

// lstat: true when `path` exists (links not followed), false when it does
// not (ENOENT); any other failure is an error.
Result<bool> PathExistsNoFollow(const std::string& path);

// The proof on the libvirt pool `pool`: libvirt failures are translated
// ("refresh storage pool for absence evidence", "lookup storage volume for
// absence evidence", "read storage pool definition for absence evidence")
// and every error comes back inside ErrUnavailable
// "storage_absence_unconfirmed".
Result<bool> DirPoolVolumeAbsent(const LibvirtApi& api, virStoragePoolPtr pool, const std::string& name);

}  // namespace zarn::hypervisor
