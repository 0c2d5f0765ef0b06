/*
 * Establishes whether a volume is gone from a libvirt directory pool, requiring both libvirt's
 * listing and the disk to agree. DirPoolVolumeAbsent supplies the real calls as steps, and
 * ProveDirPoolVolumeAbsent runs them in a fixed order: refresh, lookup, pool XML, file.
 * DirPoolVolumePath turns that XML and the volume name into the path to look for. A step that
 * fails yields an error, never a claim of absence.
 */
#include "agent/hypervisor/storage/evidence.h"

#include <sys/stat.h>

#include <cerrno>

#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "base/files/path.h"
#include "base/files/system_error.h"

namespace zarn::hypervisor {
namespace {

// Returns a view into the caller's text, empty when there is nothing but white space: " /a\n"
// gives "/a".
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The directory part of a clean absolute path ("/a/b" -> "/a", "/a" -> "/").
std::string_view DirectoryOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The name must be a single path component; a slash or ".." could lead to a file outside the
// pool's directory.
bool SafeVolumeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

const Error& UnsafeVolumeName() {
  static const Error error = zarn::NewError("storage volume name is not a safe filename");
  return error;
}

const Error& UnsupportedDirPool() {
  static const Error error = zarn::NewError("storage pool is not a supported dir pool");
  return error;
}

const Error& InvalidDirPoolTarget() {
  static const Error error = zarn::NewError("storage dir pool target is invalid");
  return error;
}

const Error& VolumePathEscapesTarget() {
  static const Error error = zarn::NewError("storage volume path escapes the pool target");
  return error;
}

Result<std::string> DirPoolVolumePath(std::string_view pool_xml, std::string_view name) {
  if (!SafeVolumeName(name)) return Fail(UnsafeVolumeName());
  Result<xml::Document> document = xml::Document::Parse(pool_xml);
  if (!document) return Fail(Wrap("parse storage pool XML", document.error()));
  xml::Element pool = document->Root();
  std::optional<xml::Element> target = pool.FirstChild("target");
  // Only in a dir pool does a volume name map straight to a file in the target directory, so other
  // pool types are refused.
  if (!pool.Is("pool") || pool.AttributeOr("type") != "dir" || !target) return Fail(UnsupportedDirPool());
  std::optional<xml::Element> path_element = target->FirstChild("path");
  // A missing path element counts as empty text, and white space around the path in the XML is
  // dropped.
  std::string target_path = CleanPath(TrimSpace(path_element ? path_element->Text() : ""));
  if (!target_path.starts_with('/') || target_path == "/") return Fail(InvalidDirPoolTarget());
  std::string volume_path = CleanPath(target_path + "/" + std::string(name));
  // The cleaned file path must sit directly in the target: "/srv/pool" and "a.img" give
  // "/srv/pool/a.img", whose directory is "/srv/pool" again.
  if (DirectoryOf(volume_path) != target_path) return Fail(VolumePathEscapesTarget());
  return volume_path;
}

Result<bool> ProveDirPoolVolumeAbsent(std::string_view name, const DirPoolAbsenceSteps& steps) {
  // The refresh comes first because libvirt answers lookups from its own record of the pool, which
  // can lag behind the disk.
  if (Result<void> refreshed = steps.refresh_pool(); !refreshed) return Fail(refreshed.error());
  Result<bool> listed = steps.volume_listed();
  if (!listed) return Fail(listed.error());
  // A listed volume settles the matter, so neither the XML nor the file is read.
  if (*listed) return false;
  Result<std::string> pool_xml = steps.read_pool_xml();
  if (!pool_xml) return Fail(pool_xml.error());
  Result<std::string> path = DirPoolVolumePath(*pool_xml, name);
  if (!path) return Fail(path.error());
  Result<bool> exists = steps.file_exists(*path);
  if (!exists) return Fail(exists.error());
  return !*exists;
}

// lstat examines the last component itself, so a dangling symbolic link still counts as existing.
// Only ENOENT means absent; a refused permission, for instance, is an error because it proves
// nothing.
Result<bool> PathExistsNoFollow(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) return true;
  // Saved at once, since building the message below could change errno.
  int error_number = errno;
  if (error_number == ENOENT) return false;
  return Fail(SystemCallFailure("lstat " + path, error_number));
}

Result<bool> DirPoolVolumeAbsent(const LibvirtApi& api, virStoragePoolPtr pool, const std::string& name) {
  // The steps capture this function's arguments by reference, so they must not outlive the call.
  DirPoolAbsenceSteps steps;
  steps.refresh_pool = [&]() -> Result<void> {
    if (api.virStoragePoolRefresh(pool, 0) < 0) {
      return Fail(TranslateLibvirtError("refresh storage pool for absence evidence",
                                        CaptureLibvirtError(api, "virStoragePoolRefresh")));
    }
    return {};
  };
  steps.volume_listed = [&]() -> Result<bool> {
    StorageVolume volume = OwnStorageVolume(api, api.virStorageVolLookupByName(pool, name.c_str()));
    if (volume) return true;
    // Captured before any further libvirt call, which could replace the thread's last error.
    Error failure = CaptureLibvirtError(api, "virStorageVolLookupByName");
    // Only libvirt's own "no such volume" answer counts as not listed; a lost connection, for
    // example, must not pass for absence.
    if (IsNoStorageVolume(failure)) return false;
    return Fail(TranslateLibvirtError("lookup storage volume for absence evidence", failure));
  };
  steps.read_pool_xml = [&]() -> Result<std::string> {
    std::optional<std::string> text = TakeLibvirtString(api.virStoragePoolGetXMLDesc(pool, 0));
    if (!text) {
      return Fail(TranslateLibvirtError("read storage pool definition for absence evidence",
                                        CaptureLibvirtError(api, "virStoragePoolGetXMLDesc")));
    }
    return *text;
  };
  steps.file_exists = PathExistsNoFollow;

  Result<bool> absent = ProveDirPoolVolumeAbsent(name, steps);
  if (!absent) {
    // Whatever step failed, the caller sees one unavailable error, with the original failure kept
    // as its cause.
    return Fail(NewError(ErrUnavailable(), "storage_absence_unconfirmed",
                         "storage volume absence could not be confirmed", absent.error()));
  }
  return absent;
}

}  // namespace zarn::hypervisor
